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
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace schedule_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";

using support::open_db;
using support::exec;
using support::column;

// Column 0 of every row as text.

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
