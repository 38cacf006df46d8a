#pragma once
// Between the wrapper's connections and the long reads' gate: what every
// connection does after a commit in write-ahead mode.

#include <sqlite3.h>

namespace common::sqlite::detail {

// The library's write-ahead hook (sqlite3_wal_hook): what its own hook does
// (a passive checkpoint past a thousand frames), and a reset of a log left
// past the threshold while no long read of the file is inside its gate.
int after_commit(void* unused, sqlite3* db, const char* name, int frames);

}  // namespace common::sqlite::detail
