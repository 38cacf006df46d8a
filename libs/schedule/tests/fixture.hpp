#pragma once
// A schedule store on a real schedule.db in a temporary folder, and small SQL
// helpers that look at the file behind the store's back.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "schedule/store.hpp"
#include "support/temp_dir.hpp"

namespace schedule_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";

inline sql::Connection open_db(const std::filesystem::path& path) {
  auto db = sql::Connection::open(path);
  if (!db) throw std::runtime_error(db.error().message);
  return std::move(*db);
}

inline void exec(const std::filesystem::path& path, const std::string& text) {
  auto db = open_db(path);
  auto r = db.exec(text);
  ASSERT_TRUE(r) << r.error().message;
}

// Column 0 of every row as text.
inline std::vector<std::string> column(const std::filesystem::path& path, const std::string& text) {
  auto db = open_db(path);
  auto st = db.prepare(text);
  if (!st) throw std::runtime_error(st.error().message);
  std::vector<std::string> out;
  while (*st->step() == sql::Step::row) out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
  return out;
}

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-schedule"};
  std::filesystem::path path = dir / "schedule.db";
  std::shared_ptr<schedule::ScheduleStore> store = open_store();

  std::shared_ptr<schedule::ScheduleStore> open_store(schedule::ScheduleStoreOptions options = {}) {
    auto s = schedule::ScheduleStore::open(path, std::move(options));
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
};

}  // namespace schedule_test
