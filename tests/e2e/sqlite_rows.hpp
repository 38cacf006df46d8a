#pragma once
// Reading and changing the data files of a running server beside it. The
// server's requests and ticks write them at any moment, so every connection
// made here waits for the other's lock (through the wrapper's busy handler,
// up to a minute) instead of failing on the first one it meets.

#include <expected>
#include <filesystem>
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

}  // namespace e2e
