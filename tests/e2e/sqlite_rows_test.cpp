// The helpers that read and change a running server's files wait for a lock
// another connection holds, as the server's own writes hold them, instead of
// failing on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/lock_waits.hpp"
#include "common/sqlite.hpp"
#include "sqlite_rows.hpp"
#include "support/temp_dir.hpp"

namespace sqlite_rows_e2e {

namespace sql = common::sqlite;

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
  return out;
}

// Each helper starts while another connection holds the file exclusively
// with a write of its own under way; only once the helper is seen waiting
// does the holder commit, and the helper then runs on the committed file.
TEST(ServerFileHelpers, WaitForAnotherConnectionsLockAndThenRun) {
  support::TempDir dir{"qv-server-file"};
  const auto file = dir / "held.db";
  ASSERT_EQ(e2e::sqlite_exec(file, "CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1)"), "");
  struct Case {
    const char* what;
    int held_value;                       // what the holder writes meanwhile
    std::function<std::string()> helper;  // run while the file is held
    std::string answer;
  };
  const Case cases[] = {
      {"rows read", 2, [&] { return joined(e2e::sqlite_rows(file, "SELECT v FROM t ORDER BY v")); }, "1,2"},
      {"statements run", 3, [&] { return e2e::sqlite_exec(file, "INSERT INTO t VALUES (4)"); }, ""},
      {"a transaction of its own",
       5,
       [&]() -> std::string {
         auto db = e2e::open_server_file(file);
         if (!db) return db.error().message;
         auto done = db->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (6); COMMIT");
         return done ? "" : done.error().message;
       },
       ""},
  };
  auto holder = sql::Connection::open(file, {.busy_timeout_ms = 0});
  ASSERT_TRUE(holder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (" + std::to_string(c.held_value) + ")"));
    const std::uint64_t before = sql::lock_waits_begun();
    auto waiter = std::async(std::launch::async, c.helper);
    while (sql::lock_waits_begun() == before && waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      std::this_thread::yield();
    const bool waited = sql::lock_waits_begun() != before;
    ASSERT_TRUE(holder->exec("COMMIT"));
    const std::string answer = waiter.get();
    EXPECT_TRUE(waited) << "answered without waiting: " << answer;
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(joined(e2e::sqlite_rows(file, "SELECT v FROM t ORDER BY v")), "1,2,3,4,5,6");
}

// What a read that cannot run answers, so a check shows it instead of
// comparing against no rows.
TEST(ServerFileHelpers, AReadThatCannotRunSaysWhy) {
  support::TempDir dir{"qv-server-file"};
  EXPECT_EQ(e2e::sqlite_rows(dir / "missing.db", "SELECT 1"), std::vector<std::string>{"cannot open"});
  ASSERT_EQ(e2e::sqlite_exec(dir / "made.db", "CREATE TABLE t(v)"), "");
  EXPECT_EQ(e2e::sqlite_rows(dir / "made.db", "SELECT v FROM gone"),
            std::vector<std::string>{"error: no such table: gone"});
}

}  // namespace sqlite_rows_e2e
