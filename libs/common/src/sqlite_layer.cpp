/*
 * Builds an SQLite VFS that sits on top of another one and passes file and path calls down to it,
 * letting an optional callback inspect or replace result codes. SQLite allocates a File for each
 * open; open_file gives it a second, separately allocated handle that belongs to the VFS below,
 * and the method tables forward to that handle. The Calls and Layer objects are held by pointer,
 * so they must outlive the files and the VFS that use them.
 */
#include "common/sqlite_layer.hpp"

#include <cerrno>
#include <cstring>

namespace common::sqlite_layer {

namespace {

// Valid only while File starts with its sqlite3_file part, since SQLite hands back the pointer to
// that part.
File* layer_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return layer_file(file)->real; }

// The callback's return value replaces the code, so it can turn a success into a failure that
// SQLite then acts on.
int seen(const File* f, int rc) { return f->calls->seen != nullptr ? f->calls->seen(rc) : rc; }

// Args are spelled out at each use so that the instance has exactly the signature of its table
// slot. Clearing errno first means a value found by the callback was not left by an earlier call.
template <auto Method, class... Args>
int forwarded(sqlite3_file* file, Args... args) {
  sqlite3_file* real = real_of(file);
  errno = 0;
  return seen(layer_file(file), (real->pMethods->*Method)(real, args...));
}

// A read callback takes over completely: neither the errno reset nor seen is applied here to its
// result.
int file_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  File* f = layer_file(file);
  if (f->calls->read != nullptr) return f->calls->read(f, buf, amount, offset);
  return forwarded<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>(file, buf, amount, offset);
}

int file_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  // Freed whatever xClose returned, as this handle was allocated in open_file and SQLite knows
  // nothing of it.
  sqlite3_free(real);
  return rc;
}

// The slots written as lambdas return a size, a set of flags or nothing, so there is no result
// code to show to the callback.
constexpr sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = forwarded<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>,
    .xTruncate = forwarded<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    .xSync = forwarded<&sqlite3_io_methods::xSync, int>,
    .xFileSize = forwarded<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    .xLock = forwarded<&sqlite3_io_methods::xLock, int>,
    .xUnlock = forwarded<&sqlite3_io_methods::xUnlock, int>,
    .xCheckReservedLock = forwarded<&sqlite3_io_methods::xCheckReservedLock, int*>,
    .xFileControl = forwarded<&sqlite3_io_methods::xFileControl, int, void*>,
    .xSectorSize = [](sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); },
    .xDeviceCharacteristics =
        [](sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); },
    .xShmMap = forwarded<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>,
    .xShmLock = forwarded<&sqlite3_io_methods::xShmLock, int, int, int>,
    .xShmBarrier = [](sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); },
    .xShmUnmap = forwarded<&sqlite3_io_methods::xShmUnmap, int>,
    .xFetch = forwarded<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>,
    .xUnfetch = forwarded<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>,
};

// Without the log's index and the mapped reads, for a file whose own calls
// have none.
const sqlite3_io_methods kMethodsV1 = [] {
  sqlite3_io_methods methods = kMethods;
  // The later slots stay filled; SQLite checks iVersion before it uses them.
  methods.iVersion = 1;
  return methods;
}();

}  // namespace

int open_file(sqlite3_vfs* below, const Calls& calls, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags, bool marked) {
  File* f = layer_file(file);
  f->base.pMethods = nullptr;  // no close for a file that did not open
  // Set before the open below, because seen reads it.
  f->calls = &calls;
  f->marked = marked;
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(below->szOsFile));
  if (f->real == nullptr) return SQLITE_NOMEM;
  // Zeroed so that a null pMethods afterwards reliably means xOpen never set it.
  std::memset(f->real, 0, static_cast<std::size_t>(below->szOsFile));
  errno = 0;
  const int rc = seen(f, below->xOpen(below, name, f->real, flags, out_flags));
  if (rc != SQLITE_OK) {
    // A failed xOpen may still leave methods that need closing, and the callback may have rejected
    // an open that succeeded. SQLite won't close either, since the outer pMethods is still null.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    return rc;
  }
  // A file below with version 1 or 2 gets the reduced table; 3 or more gets the full one, so no
  // missing slot is called.
  f->base.pMethods = f->real->pMethods->iVersion >= 3 ? &kMethods : &kMethodsV1;
  return SQLITE_OK;
}

namespace {

const Layer& made_of(sqlite3_vfs* vfs) { return *static_cast<const Layer*>(vfs->pAppData); }
sqlite3_vfs* under(sqlite3_vfs* vfs) { return made_of(vfs).below(); }
int seen_by(sqlite3_vfs* vfs, int rc) {
  const Calls& calls = made_of(vfs).calls;
  return calls.seen != nullptr ? calls.seen(rc) : rc;
}

}  // namespace

// The name is kept by pointer too, and made.below() must already return a VFS here.
sqlite3_vfs layer(const char* name, const Layer& made) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 1;
  vfs.szOsFile = sizeof(File);
  vfs.mxPathname = made.below()->mxPathname;
  vfs.zName = name;
  vfs.pAppData = const_cast<Layer*>(&made);
  vfs.xOpen = made.open;
  vfs.xDelete = [](sqlite3_vfs* v, const char* n, int sync) {
    errno = 0;
    return seen_by(v, under(v)->xDelete(under(v), n, sync));
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* out) {
    errno = 0;
    return seen_by(v, under(v)->xAccess(under(v), n, f, out));
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
    errno = 0;
    return seen_by(v, under(v)->xFullPathname(under(v), n, size, out));
  };
  // From here on calls go straight down: xRandomness, for instance, returns a byte count, which
  // seen would take for a result code.
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* n) { return under(v)->xDlOpen(under(v), n); };
  vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { under(v)->xDlError(under(v), n, out); };
  vfs.xDlSym = [](sqlite3_vfs* v, void* lib, const char* sym) { return under(v)->xDlSym(under(v), lib, sym); };
  vfs.xDlClose = [](sqlite3_vfs* v, void* lib) { under(v)->xDlClose(under(v), lib); };
  vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return under(v)->xRandomness(under(v), n, out); };
  vfs.xSleep = [](sqlite3_vfs* v, int us) { return under(v)->xSleep(under(v), us); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* now) { return under(v)->xCurrentTime(under(v), now); };
  vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return under(v)->xGetLastError(under(v), n, out); };
  return vfs;
}

}  // namespace common::sqlite_layer
