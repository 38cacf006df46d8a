#pragma once
// A schedule store on a real schedule.db in a temporary folder, and small SQL
// helpers that look at the file behind the store's back.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "schedule/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace schedule_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";

using support::open_db;
using support::exec;
using support::column;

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

// The operations store beside the schedule, its lines kept off the output.
inline std::shared_ptr<operations::OpsStore> open_quiet_ops(const std::filesystem::path& path) {
  operations::OpsStoreOptions o;
  o.log = [](const std::string&) {};
  auto s = operations::OpsStore::open(path, std::move(o));
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

// An operation of a hand-built operations picture.
inline operations::Operation picture_operation(std::string id, std::string scheduled_at,
                                               std::string status = "published") {
  operations::Operation o;
  o.name = "Name of " + id;
  o.id = std::move(id);
  o.status = std::move(status);
  o.scheduled_at = std::move(scheduled_at);
  return o;
}

// Runs write(0) .. write(count - 1) in one batch of the store's grouped
// writes, in index order: a write that keeps nothing holds the file until
// they all wait behind it. False when they did not all queue.
inline bool in_one_batch(schedule::ScheduleStore& store, int count, const std::function<void(int)>& write) {
  return support::burst_in_one_batch(
      count,
      [&](const std::function<void()>& inside) {
        auto held = store.write("acc_hold", kNow,
                                [&](sql::Connection&, std::vector<schedule::ScheduleOp>&) -> schedule::Result<void> {
                                  inside();
                                  return {};
                                });
        EXPECT_TRUE(held);
      },
      [&] { return store.writes_waiting(); }, write);
}

}  // namespace schedule_test
