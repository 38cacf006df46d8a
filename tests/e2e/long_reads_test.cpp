// Where the server runs its long reads, seen from outside: each whole listing
// closes its own store's gate (so its log keeps its bound), one member's long
// reads leave threads to another's, and the reads that run on the blocking
// pool go past a closed gate. The server runs on two CPUs, so its pools have
// their smallest sizes whatever the machine.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace long_reads_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;

constexpr unsigned kCpus = 2;
constexpr std::uint64_t kThreshold = 64 * 1024;

std::uint64_t log_bytes(const fs::path& database) {
  std::error_code ec;
  const auto size = fs::file_size(database.string() + "-wal", ec);
  return ec ? 0 : size;
}

// Writes of the test's own into `database` until its log has grown by more
// than the threshold and is past it.
void grow_log(const fs::path& database) {
  ASSERT_EQ(e2e::sqlite_exec(database, "CREATE TABLE IF NOT EXISTS test_pad(v BLOB)"), "");
  const std::uint64_t from = log_bytes(database);
  for (int i = 0; i < 1000 && (log_bytes(database) <= from + kThreshold || log_bytes(database) <= kThreshold); ++i)
    ASSERT_EQ(e2e::sqlite_exec(database, "INSERT INTO test_pad(v) VALUES(randomblob(3000))"), "");
  ASSERT_GT(log_bytes(database), from + kThreshold);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A read of the test's own holds the file's log (as another process's read
// does), so a long read that finds the log past its threshold closes the
// gate to reset it, which the server reports. A listing run as a short read
// would never close it, and under back-to-back listings the log would grow
// without bound.
TEST(LongReadRouting, EachWholeListingClosesItsOwnStoresGate) {
  e2e::ReadSeam seam;
  support::TestServer server(seam.env({{"QUORVANE_TEST_WAL_THRESHOLD_BYTES", std::to_string(kThreshold)}}), true,
                             false, std::nullopt, kCpus);
  Member boss(server, server.register_owner("boss"));
  ASSERT_TRUE(boss.welcomed);
  const std::string op = boss.ok("ops.operation.create", {{"name", "Watched"}}).value("id", "");
  boss.ok("channel.create", {{"name", "talk"}});  // the chat file is made on first use
  const fs::path data = server.dir().path() / "data";
  struct Case {
    const char* method;
    json params;
    const char* file;
  } cases[] = {
      {"server.members", json::object(), "auth.db"},
      {"ops.snapshot", json::object(), "operations.db"},
      {"ops.operation.lifecycle", {{"operationId", op}}, "operations.db"},
      {"schedule.snapshot", json::object(), "schedule.db"},
      {"automation.executions", {{"id", "rule_none"}}, "automation.db"},
      {"automation.state", json::object(), "automation.db"},
      {"training.state", json::object(), "training.db"},
      {"message.search", {{"query", "hello"}}, "messaging.db"},
  };
  const std::string closed = "[store] long reads waiting: 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const fs::path database = data / c.file;
    auto reader = e2e::open_server_file(database, true);
    ASSERT_TRUE(reader);
    auto snapshot = common::sqlite::Transaction::begin(*reader, common::sqlite::Transaction::Mode::deferred);
    auto held = reader->prepare("SELECT COUNT(*) FROM sqlite_schema");
    ASSERT_TRUE(snapshot && held && held->step());
    grow_log(database);
    const std::size_t before = count_of(server.process().err(), closed);
    boss.patience = std::chrono::seconds(60);
    const json reply = boss.call(c.method, c.params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
    EXPECT_EQ(count_of(server.process().err(), closed), before + 1) << server.process().err();
  }
}

// One member's searches, more than its share of the chat store's long-read
// threads, held in the middle: another member's search still finds a thread,
// and is answered once it is let go while the first member's are still held.
TEST(LongReadTurns, OneMembersLongReadsLeaveThreadsToAnothers) {
  e2e::ReadSeam seam;
  // Four long-read threads for the chat store, two of them one member's at most.
  support::TestServer server(seam.env({{"QUORVANE_MEMBER_THREADS", "2"}, {"QUORVANE_MEMBER_REQUESTS", "8"}}), true,
                             false, std::nullopt, kCpus);
  Member boss(server, server.register_owner("boss"));
  ASSERT_TRUE(boss.welcomed);
  const std::string talk = boss.ok("channel.create", {{"name", "talk"}}).value("id", "");
  boss.ok("message.send", {{"channelId", talk}, {"body", "hello there"}});
  const auto busy = server.register_member("busy");
  std::vector<std::unique_ptr<Member>> busy_connections;
  for (int i = 0; i < 4; ++i) {
    busy_connections.push_back(std::make_unique<Member>(server, busy));
    ASSERT_TRUE(busy_connections.back()->welcomed);
  }
  Member other(server, server.register_member("other"));
  ASSERT_TRUE(other.welcomed);
  const json search = {{"query", "hello"}};

  seam.hold_only("message.search");
  std::vector<std::string> busy_requests;
  for (auto& m : busy_connections) busy_requests.push_back(m->send("message.search", search));
  ASSERT_NE(e2e::ReadSeam::paused_after(server.process(), "message.search", 1), 0u) << server.process().err();
  const std::string request = other.send("message.search", search);
  ASSERT_NE(e2e::ReadSeam::paused_after(server.process(), "message.search", 2), 0u) << server.process().err();
  // The first three held go on: the busy member's two and the other's one.
  seam.let_go(3);
  other.patience = std::chrono::seconds(60);
  const json reply = other.reply(request);
  ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
  EXPECT_EQ(reply["result"].size(), 1u);
  seam.release();
  for (std::size_t i = 0; i < busy_connections.size(); ++i) {
    busy_connections[i]->patience = std::chrono::seconds(60);
    EXPECT_TRUE(busy_connections[i]->reply(busy_requests[i]).contains("result"));
  }
}

// The schedule file's gate held closed: a snapshot held inside it and
// another waiting. The staffing reports, whose whole reads of the schedule
// run on the blocking pool, are answered meanwhile, more of them at once
// than the pool has threads: none of its threads waits at the gate.
TEST(LongReadRouting, ReadsOfTheBlockingPoolGoPastAClosedGate) {
  constexpr int kReads = 40;  // the blocking pool has 32 threads on two CPUs
  e2e::ReadSeam seam;
  support::TestServer server(seam.env({{"QUORVANE_TEST_WAL_THRESHOLD_BYTES", std::to_string(kThreshold)},
                                       {"QUORVANE_TEST_LONG_READ_DRAIN_MS", "3600000"},
                                       {"QUORVANE_MEMBER_REQUESTS", std::to_string(kReads + 8)},
                                       {"QUORVANE_MEMBER_THREADS", std::to_string(kReads + 8)}}),
                             true, false, std::nullopt, kCpus);
  const auto owner = server.register_owner("boss");
  Member boss(server, owner);
  Member holder(server, server.register_member("holder"));
  Member closer(server, server.register_member("closer"));
  ASSERT_TRUE(boss.welcomed && holder.welcomed && closer.welcomed);
  const std::string op =
      boss.ok("ops.operation.create", {{"name", "Staffed"}, {"scheduledAt", "2030-05-01T18:00:00Z"}}).value("id", "");
  const fs::path schedule = server.dir().path() / "data" / "schedule.db";
  ASSERT_EQ(e2e::sqlite_exec(schedule,
                             "INSERT INTO sched_occurrences(id,series_id,local_date,scheduled_at,ends_at,status,"
                             "operation_id,updated_at) VALUES('occ_1','ser_1','2030-05-01','2030-05-01T18:00:00Z',"
                             "'2030-05-01T20:00:00Z','materialized','" +
                                 op + "','2030-01-01T00:00:00Z')"),
            "");
  std::vector<std::unique_ptr<Member>> readers;
  for (int i = 0; i < kReads; ++i) {
    readers.push_back(std::make_unique<Member>(server, owner));
    ASSERT_TRUE(readers.back()->welcomed);
  }
  const json staffing = {{"operationId", op}};
  const auto report = [](json reply) {
    json result = reply.value("result", json());
    if (result.is_object()) result.erase("computedAt");
    return result;
  };
  const json before = report(boss.call("schedule.staffing", staffing));
  ASSERT_EQ(before.value("operationId", ""), op) << before;

  seam.hold_only("schedule.occurrences");
  const std::string held = holder.send("schedule.snapshot", json::object());
  const std::uint64_t number = e2e::ReadSeam::paused_after(server.process(), "schedule.occurrences", 0);
  ASSERT_NE(number, 0u) << server.process().err();
  grow_log(schedule);
  const std::string waiting = closer.send("schedule.snapshot", json::object());
  ASSERT_TRUE(server.process().wait_for_output("[store] long reads waiting: 1\n")) << server.process().err();

  std::vector<std::string> requests;
  for (auto& r : readers) requests.push_back(r->send("schedule.staffing", staffing));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    readers[i]->patience = std::chrono::seconds(60);
    const json reply = readers[i]->reply(requests[i]);
    ASSERT_EQ(report(reply), before) << i << ": " << reply.dump().substr(0, 300);
  }
  // Still closed: the snapshot that waits has not gone in.
  EXPECT_EQ(e2e::ReadSeam::paused_after(server.process(), "schedule.occurrences", number, std::chrono::seconds(0)),
            0u);

  seam.release();
  holder.patience = closer.patience = std::chrono::seconds(60);
  EXPECT_TRUE(holder.reply(held).contains("result"));
  EXPECT_TRUE(closer.reply(waiting).contains("result"));
}

}  // namespace long_reads_e2e
