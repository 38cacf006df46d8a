// Where the server runs its long reads, seen from outside: each whole listing
// closes its own store's gate (so its log keeps its bound), one member's long
// reads leave threads to another's, the reads that run on the blocking pool
// go past a closed gate, and one store's gate held closed with its threads
// full holds up nothing of the other stores. The server runs on two CPUs, so
// its pools have their smallest sizes whatever the machine.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managers.hpp"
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

// The stores whose long reads have a queue of threads of their own.
enum class Store { accounts, automation, chat, operations, schedule, training };

// Every long read the server runs on a store's queue, with the store it reads.
struct LongReadOf {
  const char* method;
  Store store;
};
constexpr LongReadOf kLongReads[] = {
    {"automation.executions", Store::automation}, {"automation.state", Store::automation},
    {"message.search", Store::chat},              {"ops.operation.lifecycle", Store::operations},
    {"ops.snapshot", Store::operations},          {"schedule.snapshot", Store::schedule},
    {"server.members", Store::accounts},          {"training.state", Store::training},
};

// One store's gate held closed: `method` held by the seam (as `read`) inside
// it, and more of them waiting than the store's queue has threads.
struct HeldGate {
  const char* name;
  Store store;
  const char* file;
  const char* method;
  const char* read;
};

std::string name_of(const ::testing::TestParamInfo<HeldGate>& info) { return info.param.name; }
void PrintTo(const HeldGate& c, std::ostream* os) { *os << c.name; }

class LongReadGates : public ::testing::TestWithParam<HeldGate> {
 protected:
  // More than the blocking pool's threads; a connection has one request at a
  // time, so each waits on one of its own.
  static constexpr int kWaiting = 40;

  void SetUp() override {
    boss_ = std::make_unique<Member>(server_, owner_);
    held_ = std::make_unique<Member>(server_, e2e::register_manager(server_, "held", role_));
    pager_ = std::make_unique<Member>(server_, server_.register_member("pager"));
    ASSERT_TRUE(boss_->welcomed && held_->welcomed && pager_->welcomed);
    const auto reader = e2e::register_manager(server_, "reader", role_);
    for (int i = 0; i < kWaiting; ++i) {
      readers_.push_back(std::make_unique<Member>(server_, reader));
      ASSERT_TRUE(readers_.back()->welcomed);
    }
    for (std::size_t i = 0; i < std::size(kLongReads); ++i) {
      others_.push_back(std::make_unique<Member>(server_, owner_));
      ASSERT_TRUE(others_.back()->welcomed);
    }
    server_.register_member("signer", "signer's long pw");

    // Something for each held read to read, so that the seam is reached.
    talk_ = boss_->ok("channel.create", {{"name", "talk"}}).value("id", "");
    ASSERT_TRUE(send());
    operation_ = boss_->ok("ops.operation.create", {{"name", "Watched"}}).value("id", "");
    ASSERT_TRUE(boss_->ok("schedule.series.create", {{"name", "Ops Night"},
                                                     {"tz", "UTC"},
                                                     {"freq", "weekly"},
                                                     {"startLocal", "2030-03-20T19:30"},
                                                     {"durationMinutes", 90},
                                                     {"count", 3},
                                                     {"horizonDays", 14}})
                    .is_object());
    rule_ = boss_->ok("automation.rule.set", rule(0)).value("id", "");
    ASSERT_FALSE(operation_.empty() || rule_.empty());
    ASSERT_EQ(e2e::sqlite_exec(data() / "automation.db",
                               "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, "
                               "outcome, action_index, action_kind, label_json, source) VALUES ('exec_1', '" +
                                   rule_ + "', 1, 'k', 'orderIssued', '2026-03-01T10:00:00Z', 'performed', 0, "
                                           "'notifyRole', '{}', 'live')"),
              "");
    const std::string track = boss_->ok("training.track.set", track_params(0)).value("id", "");
    ASSERT_FALSE(track.empty());
    ASSERT_TRUE(boss_->ok("training.enroll", {{"trackId", track}}).is_object());
  }

  void TearDown() override {
    seam_.release();
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  fs::path data() const { return server_.dir().path() / "data"; }

  json params_of(const std::string& method) const {
    if (method == "message.search") return {{"query", "hello"}};
    if (method == "ops.operation.lifecycle") return {{"operationId", operation_}};
    if (method == "automation.executions") return {{"id", rule_}};
    return json::object();
  }

  static json rule(int n) {
    return {{"name", "Rule " + std::to_string(n)},
            {"definition",
             {{"trigger", "orderIssued"},
              {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageOperations"}, {"text", "hi"}}})}}}};
  }
  static json track_params(int n) {
    return {{"name", "Drill " + std::to_string(n)},
            {"steps", json::array({{{"id", ""},
                                     {"title", "Range day"},
                                     {"kind", "event"},
                                     {"description", ""},
                                     {"evidenceRequired", false}}})}};
  }

  bool send() {
    const std::string body = "hello " + std::to_string(sent_++);
    const json reply = boss_->ok("message.send", {{"channelId", talk_}, {"body", body}});
    return reply.is_object() && reply.value("body", "") == body;
  }

  // One write of a member to the store's file, answered.
  bool write(Store store) {
    const int n = ++writes_;
    switch (store) {
      case Store::accounts: return !server_.register_member("pad" + std::to_string(n)).token.empty();
      case Store::automation: return boss_->ok("automation.rule.set", rule(n)).is_object();
      case Store::chat: return send();
      case Store::operations:
        return boss_->ok("ops.operation.create", {{"name", "Pad " + std::to_string(n)}}).is_object();
      case Store::schedule:
        return boss_->ok("schedule.availability.set", {{"kind", "absence"},
                                                        {"tz", "UTC"},
                                                        {"startsAt", "2030-05-01T17:00:00Z"},
                                                        {"endsAt", "2030-05-01T19:00:00Z"},
                                                        {"note", "away " + std::to_string(n)}})
            .is_object();
      case Store::training: return boss_->ok("training.track.set", track_params(n)).is_object();
    }
    return false;
  }

  e2e::ReadSeam seam_;
  // The gate stays closed for as long as the read is held; one member may
  // have every waiting read in flight at once.
  support::TestServer server_{seam_.env({{"QUORVANE_TEST_WAL_THRESHOLD_BYTES", std::to_string(kThreshold)},
                                         {"QUORVANE_TEST_LONG_READ_DRAIN_MS", "3600000"},
                                         {"QUORVANE_MEMBER_REQUESTS", std::to_string(kWaiting + 8)},
                                         {"QUORVANE_MEMBER_THREADS", std::to_string(kWaiting + 8)}}),
                              true, false, std::nullopt, kCpus};
  support::TestServer::Account owner_ = server_.register_owner("boss");
  std::string role_;
  std::unique_ptr<Member> boss_, held_, pager_;
  std::vector<std::unique_ptr<Member>> readers_;
  // One connection for each other store's long read, all in flight at once.
  std::vector<std::unique_ptr<Member>> others_;
  std::string talk_, operation_, rule_;
  int sent_ = 0;
  int writes_ = 0;
};

// One store's long read held inside its file's closed gate, and more of that
// store's long reads waiting behind it than the blocking pool and the
// store's queue have threads: writes of that store, sign-ins, pages and
// every long read of each other store go on meanwhile, for none of them
// waits at that gate nor for a thread that a waiting read holds; none of the
// waiting reads gets in. Once the held read ends, every one is answered and
// the log is reset. A long read run on another store's queue waits behind
// that store's reads here. The server runs on two CPUs, so the pools have
// their smallest sizes whatever the machine (32 blocking threads, 4 for
// each store's long reads).
TEST_P(LongReadGates, ReadsWaitingAtOneStoresGateHoldUpNoWriteSignInPageOrLongReadOfAnotherStore) {
  const HeldGate& c = GetParam();
  const fs::path database = data() / c.file;
  const json params = params_of(c.method);

  seam_.hold_only(c.read);
  const std::string held_request = held_->send(c.method, params);
  const std::uint64_t number = e2e::ReadSeam::paused_after(server_.process(), c.read, 0);
  ASSERT_NE(number, 0u) << server_.process().err();
  // The member's writes grow the log while the held read keeps it.
  for (int i = 0; i < 400 && log_bytes(database) <= kThreshold; ++i) ASSERT_TRUE(write(c.store));
  ASSERT_GT(log_bytes(database), kThreshold);

  // The first of them closes the gate; as many wait behind it as the
  // store's long reads have threads left.
  std::vector<std::string> requests;
  for (const auto& r : readers_) requests.push_back(r->send(c.method, params));
  ASSERT_TRUE(server_.process().wait_for_output("[store] long reads waiting: 3\n", std::chrono::seconds(60)))
      << server_.process().err();

  // Each answered while the read is still held.
  boss_->patience = std::chrono::seconds(60);
  EXPECT_TRUE(write(c.store));
  auto signed_in = std::async(std::launch::async, [&] {
    return server_
        .post("/auth/login",
              R"({"credentials":{"username":"signer","password":"signer's long pw"},"device":{"name":"d","platform":"p"}})")
        .status;
  });
  const bool sign_in_answered = signed_in.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(sign_in_answered);
  pager_->patience = std::chrono::seconds(60);
  const json page = pager_->reply(pager_->send("message.list", {{"channelId", talk_}, {"limit", 50}}));
  EXPECT_EQ(page.value("result", json::object()).value("messages", json::array()).size(),
            static_cast<std::size_t>(std::min(sent_, 50)))
      << page.dump().substr(0, 300);
  // Every long read of each other store, all in flight at once.
  std::vector<std::string> asked(std::size(kLongReads));
  for (std::size_t i = 0; i < std::size(kLongReads); ++i)
    if (kLongReads[i].store != c.store)
      asked[i] = others_[i]->send(kLongReads[i].method, params_of(kLongReads[i].method));
  for (std::size_t i = 0; i < std::size(kLongReads); ++i) {
    if (asked[i].empty()) continue;
    others_[i]->patience = std::chrono::seconds(60);
    const json reply = others_[i]->reply(asked[i]);
    EXPECT_TRUE(reply.contains("result")) << kLongReads[i].method << ": " << reply.dump().substr(0, 300);
  }
  // None of the waiting reads got in meanwhile: only the first one was held,
  // and no more than the store's threads reached the gate.
  EXPECT_EQ(e2e::ReadSeam::paused_after(server_.process(), c.read, number, std::chrono::seconds(0)), 0u);
  EXPECT_EQ(server_.process().err().find("[store] long reads waiting: 4"), std::string::npos);

  seam_.release();
  if (sign_in_answered) EXPECT_EQ(signed_in.get(), 200);
  held_->patience = std::chrono::seconds(60);
  EXPECT_TRUE(held_->reply(held_request).contains("result"));
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    readers_[i]->patience = std::chrono::seconds(60);
    const json reply = readers_[i]->reply(requests[i]);
    ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
  }
  // The reset came with the gate's opening; the log stays under the threshold.
  EXPECT_TRUE(write(c.store));
  EXPECT_TRUE(held_->call(c.method, params).contains("result"));
  EXPECT_LE(log_bytes(database), kThreshold);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, LongReadGates,
    ::testing::Values(HeldGate{"accounts", Store::accounts, "auth.db", "server.members", "auth.members"},
                      HeldGate{"automation", Store::automation, "automation.db", "automation.executions",
                               "automation.executions"},
                      HeldGate{"chat", Store::chat, "messaging.db", "message.search", "message.search"},
                      HeldGate{"operations", Store::operations, "operations.db", "ops.snapshot", "ops.snapshot"},
                      HeldGate{"schedule", Store::schedule, "schedule.db", "schedule.snapshot", "schedule.occurrences"},
                      HeldGate{"training", Store::training, "training.db", "training.state", "training.enrollments"}),
    name_of);

}  // namespace long_reads_e2e
