// A scheduled operation made while the server goes down, or while the
// schedule store cannot be written, between the two stores: after a restart
// every occurrence has exactly one operation and names it. The server is
// held between the two steps by its test seam (a pause file).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace schedule_interrupted_e2e {

using json = nlohmann::json;

enum class Between { killed, schedule_locked };

// "YYYY-MM-DD" and "HH:MM" of an instant, in UTC.
std::pair<std::string, std::string> utc_date_and_minute(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day d{day};
  const hh_mm_ss hms{floor<minutes>(t - day)};
  char date[16], minute[8];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  std::snprintf(minute, sizeof minute, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return {date, minute};
}

// Holds the write lock of a database file until it goes.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& path) {
    auto db = e2e::open_server_file(path);
    if (!db || !db->exec("BEGIN IMMEDIATE")) return;
    db_ = std::move(*db);
  }
  bool held() const { return db_.has_value(); }
  // Closing the connection rolls its transaction back.
  void release() { db_.reset(); }

 private:
  std::optional<common::sqlite::Connection> db_;
};

class InterruptedMaterialisation : public ::testing::TestWithParam<Between> {
 protected:
  support::TempDir seam_{"qv-seam"};
  std::filesystem::path pause_ = seam_.path() / "pause";
  support::TestServer server_{{{"QUORVANE_TEST_SWEEP_PAUSE", pause_.string()}}, true};

  std::filesystem::path data() const { return server_.dir().path() / "data"; }

  // A member holding manageOperations through a role of the admin plane.
  support::TestServer::Account manager() {
    server_.register_member("owner");
    auto account = server_.register_member("mara");
    const auto made =
        server_.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    const std::string role = json::parse(made.body, nullptr, false).value("id", "");
    const auto granted =
        server_.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role}}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
    return account;
  }

  std::vector<std::string> rows(const char* file, const char* sql) const { return e2e::sqlite_rows(data() / file, sql); }
};

TEST_P(InterruptedMaterialisation, EveryOccurrenceEndsWithOneOperationAfterARestart) {
  const auto account = manager();
  { std::ofstream(pause_) << "hold"; }
  // Daily from an hour from now, two days ahead: the first two dates are
  // materialised at once, the third not within the hour.
  const auto start = std::chrono::system_clock::now() + std::chrono::hours(1);
  const auto [first_date, at] = utc_date_and_minute(start);
  const std::string first = first_date;
  const std::string second = utc_date_and_minute(start + std::chrono::hours(24)).first;
  support::Member m(server_, account);
  ASSERT_TRUE(m.welcomed);
  m.send("schedule.series.create", {{"name", "Dawn Watch"},
                                    {"tz", "UTC"},
                                    {"freq", "daily"},
                                    {"startLocal", first + "T" + at},
                                    {"horizonDays", 2}});

  // Held between its first operation and the recording of its occurrence.
  const std::regex paused_line(R"(sweep paused: (\S+) made for (\S+)\n)");
  std::smatch held;
  std::string err;
  ASSERT_TRUE(support::eventually(
      [&] {
        err = server_.process().err();
        return std::regex_search(err, held, paused_line);
      },
      std::chrono::seconds(60)))
      << err;
  const std::string made_op = held[1], occurrence = held[2];
  EXPECT_EQ(rows("operations.db", "SELECT id FROM ops_operations"), std::vector<std::string>{made_op});

  if (GetParam() == Between::killed) {
    ASSERT_EQ(::kill(server_.process().pid(), SIGKILL), 0);
    EXPECT_EQ(server_.process().wait_exit(), -SIGKILL);
    std::filesystem::remove(pause_);
  } else {
    WriteLock lock(data() / "schedule.db");
    ASSERT_TRUE(lock.held());
    std::filesystem::remove(pause_);
    // The sweep goes on to the next date once the first recording has given
    // up: a second operation is the sign.
    ASSERT_TRUE(support::eventually(
        [&] { return rows("operations.db", "SELECT id FROM ops_operations").size() >= 2; },
        std::chrono::seconds(60)));
    EXPECT_EQ(rows("schedule.db", ("SELECT status FROM sched_occurrences WHERE id = '" + occurrence + "'").c_str()),
              std::vector<std::string>{"planned"});
    // Stopped while the store is still locked, so nothing is recorded before the restart.
    server_.stop();
    lock.release();
  }

  server_.restart();
  const auto materialised = [&](const std::string& date) {
    const std::string sql = "SELECT status FROM sched_occurrences WHERE local_date = '" + date + "'";
    return rows("schedule.db", sql.c_str()) == std::vector<std::string>{"materialized"};
  };
  // Two operations once both are recorded: a third would be the second one
  // of an occurrence.
  const auto two_operations = [&] {
    return rows("operations.db", "SELECT count(*) FROM ops_operations") == std::vector<std::string>{"2"};
  };
  ASSERT_TRUE(support::eventually([&] { return materialised(first) && materialised(second) && two_operations(); },
                                  std::chrono::seconds(60)))
      << json(rows("operations.db", "SELECT id || ' ' || name FROM ops_operations")).dump() << "\n"
      << json(rows("schedule.db", "SELECT id || ' ' || status || ' ' || operation_id FROM sched_occurrences")).dump();

  // One operation per occurrence, each named by exactly one occurrence, and
  // the first one is the one made before the interruption.
  EXPECT_EQ(rows("schedule.db", ("SELECT operation_id FROM sched_occurrences WHERE id = '" + occurrence + "'").c_str()),
            std::vector<std::string>{made_op});
  const auto ops = rows("operations.db", "SELECT id FROM ops_operations");
  const auto names = rows("operations.db", "SELECT name || ' ' || scheduled_at FROM ops_operations");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  std::map<std::string, int> named;
  for (const auto& id :
       rows("schedule.db", "SELECT operation_id FROM sched_occurrences WHERE status = 'materialized'"))
    ++named[id];
  ASSERT_EQ(named.size(), ops.size());
  for (const auto& id : ops) EXPECT_EQ(named[id], 1) << id;
  EXPECT_EQ(rows("operations.db", ("SELECT status FROM ops_operations WHERE id = '" + made_op + "'").c_str()),
            std::vector<std::string>{"published"});
}

INSTANTIATE_TEST_SUITE_P(Schedule, InterruptedMaterialisation,
                         ::testing::Values(Between::killed, Between::schedule_locked), [](const auto& info) {
                           return info.param == Between::killed ? "KilledBetweenTheStores"
                                                                : "ScheduleStoreLockedBetweenTheStores";
                         });

}  // namespace schedule_interrupted_e2e
