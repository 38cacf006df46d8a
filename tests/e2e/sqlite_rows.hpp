#pragma once
// Column 0 of every row of one statement, read from a data file the running
// server keeps ("cannot open" when the file does not open), and statements
// run on such a file.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> sqlite_rows(const std::filesystem::path& db_path, const char* sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open"};
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs statements on such a file; the library's error text, empty on success.
inline std::string sqlite_exec(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    error = "cannot open";
  } else {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) error = err ? err : "failed";
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return error;
}

}  // namespace e2e
