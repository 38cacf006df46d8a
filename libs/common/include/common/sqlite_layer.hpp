#pragma once
// A file system layer of the storage library put over another: each file it
// opens is one of the layer below, whose calls it forwards, with a read of
// its own where it takes reads, and each call's result seen as it returns
// (the system's errno still as the call left it).

#include <sqlite3.h>

namespace common::sqlite_layer {

struct Calls;

// A file of a layer: `real`, the layer below's, made as it opens.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  const Calls* calls;
  bool marked;  // what the layer's open made of its name
};

struct Calls {
  // A read in place of the layer below's; none: forwarded.
  int (*read)(File* file, void* buf, int amount, sqlite3_int64 offset) = nullptr;
  // Each forwarded call's result, returned as this returns it; none: as is.
  int (*seen)(int rc) = nullptr;
};

// Opens `name` through `below` as a File of `calls` in `file` (a layer's
// szOsFile is sizeof(File)); the open's result passes through calls.seen.
int open_file(sqlite3_vfs* below, const Calls& calls, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, bool marked = false);

struct Layer {
  sqlite3_vfs* (*below)() = nullptr;  // the layer below, at each call
  // Its files' open (with open_file).
  int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;
  // Of the calls of the layer itself on a name (its removal, the look at
  // it, its full path), `seen` sees the results too.
  Calls calls;
};

// A layer named `name` as `made` says, which outlives it.
sqlite3_vfs layer(const char* name, const Layer& made);

}  // namespace common::sqlite_layer
