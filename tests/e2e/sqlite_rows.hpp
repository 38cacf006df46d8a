#pragma once
// Reading and changing the data files of a running server beside it. The
// server's requests and ticks write them at any moment, so every connection
// made here waits for the other's lock (through the wrapper's busy handler,
// up to a minute) instead of failing on the first one it meets.

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"

namespace e2e {

inline constexpr int kServerFileLockWaitMs = 60'000;

// A connection of its own to one of the server's files; read-only ones never
// create the file.
inline std::expected<common::sqlite::Connection, common::sqlite::Error> open_server_file(
    const std::filesystem::path& db_path, bool read_only = false) {
  namespace flags = common::sqlite::open_flags;
  return common::sqlite::Connection::open(
      db_path, {.flags = read_only ? flags::readonly : flags::store_default, .busy_timeout_ms = kServerFileLockWaitMs});
}

// Column 0 of every row of one statement ("" for NULL); "cannot open" when
// the file does not open, "error: <text>" in place of the rows when the
// statement fails.
inline std::vector<std::string> sqlite_rows(const std::filesystem::path& db_path, std::string_view statement) {
  auto db = open_server_file(db_path, true);
  if (!db) return {"cannot open"};
  auto st = db->prepare(statement);
  if (!st) return {"error: " + st.error().message};
  std::vector<std::string> out;
  for (;;) {
    auto step = st->step();
    if (!step) return {"error: " + step.error().message};
    if (*step == common::sqlite::Step::done) return out;
    out.push_back(st->column_text(0));
  }
}

// Runs statements on such a file; the library's error text, empty on success.
inline std::string sqlite_exec(const std::filesystem::path& db_path, std::string_view statements) {
  auto db = open_server_file(db_path);
  if (!db) return "cannot open";
  auto done = db->exec(statements);
  return done ? "" : done.error().message;
}

// Whether a server's opening of the store at `db_path` has ended, that of
// the chat store coming after its listening line (its purge opens it, the
// roll-back of a journal left and any migration first): in write-ahead mode,
// the switch committed, no roll-back journal beside it. A stop from then on
// leaves nothing that a reader must roll back. The header is read before the
// journal is looked for: the switch is committed once its journal is gone.
inline bool opened_in_write_ahead_mode(const std::filesystem::path& db_path) {
  char header[20] = {};
  std::ifstream in(db_path, std::ios::binary);
  const bool wal = in.read(header, sizeof header) && header[18] == 2 && header[19] == 2;
  return wal && !std::filesystem::exists(db_path.string() + "-journal");
}

}  // namespace e2e
