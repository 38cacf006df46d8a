// The start runs over real operations.db, schedule.db and preflight.db files
// and a real hub: which operations get a run, what is sent and fired, and
// that a quiet journal is not read again every second.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "quiet_ops.hpp"
#include "recorded_triggers.hpp"
#include "rpc_fixture.hpp"
#include "schedule/store.hpp"

namespace preflight_start_runs_test {

using nlohmann::json;

using rpc_test::RecordedTriggers;

class StartRuns : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    reopen_ops();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    reopen_preflight();
    state_.automation_triggers = triggers_;
    add_account("usr_m", "mara");
    add_account("usr_u", "ulf");
    add_account("usr_x", "xan", {"role_member"}, true);
    queue_ = connect("usr_m", "ses_m").queue;
    // Every picture the step reads is counted.
    seams_.ops_picture = [this]() -> std::expected<ops_rpc::OpsPicture, operations::OpsError> {
      ++picture_reads_;
      auto s = state_.ops->snapshot();
      if (!s) return std::unexpected(s.error());
      return std::make_shared<const operations::OpsSnapshot>(std::move(*s));
    };
  }

  // A fresh handle, as after a restart: the change ring starts empty.
  void reopen_ops() {
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
  }
  // A fresh handle: no start-run cursor.
  void reopen_preflight() {
    ASSERT_NO_FATAL_FAILURE(open_store(state_.preflight, "preflight.db"));
  }

  std::string operation(const std::string& name, const std::string& commander) {
    operations::OperationCreateParams p;
    p.name = name;
    p.commander_id = commander;
    auto made = state_.ops->create_operation(p, "usr_m", kAt);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->value.id : "";
  }
  void answer(const std::string& op, const std::string& account, const char* rsvp) {
    operations::ParticipationPatch patch;
    patch.rsvp = rsvp;
    auto set = state_.ops->set_participation_unkeyed(op, account, patch, account, kAt);
    ASSERT_TRUE(set) << set.error().text();
  }
  void unit_led_by(const std::string& op, const std::string& name, const std::string& leader) {
    operations::UnitCreateParams p;
    p.operation_id = op;
    p.name = name;
    p.leader_id = leader;
    auto made = state_.ops->create_unit(p, "usr_m", kAt);
    ASSERT_TRUE(made) << made.error().text();
  }
  void set_status(const std::string& op, std::initializer_list<const char*> path) {
    for (const char* status : path) {
      auto set = state_.ops->set_operation_status_manual(op, status, "usr_m", kAt);
      ASSERT_TRUE(set) << status << ": " << set.error().text();
    }
  }
  void go_live(const std::string& op) { set_status(op, {"published", "staging", "live"}); }

  void tick(const char* now = kTick) { ops_rpc::run_preflight_start_runs(state_, now, seams_); }

  std::vector<preflight::PreflightRunSummary> runs(const std::string& op) {
    auto listed = state_.preflight->list_runs(op);
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? *listed : std::vector<preflight::PreflightRunSummary>{};
  }

  // The operation ids of the "preflightChanged" frames queued since the last look.
  std::vector<std::string> changed_frames() {
    std::vector<std::string> ids;
    while (auto f = queue_->try_pop()) {
      const json frame = json::parse(f->frame->text());
      if (frame["payload"]["type"] != "preflightChanged") continue;
      EXPECT_FALSE(frame.contains("stream")) << frame.dump();
      EXPECT_FALSE(frame.contains("seq")) << frame.dump();
      EXPECT_EQ(frame["payload"].size(), 2u) << frame.dump();
      ids.push_back(frame["payload"]["operationId"].get<std::string>());
    }
    return ids;
  }

  static constexpr const char* kAt = "2026-03-01T10:00:00Z";
  static constexpr const char* kTick = "2026-03-01T10:05:00Z";
  std::shared_ptr<RecordedTriggers> triggers_ = std::make_shared<RecordedTriggers>();
  std::shared_ptr<server::OutboundQueue> queue_;
  ops_rpc::StartRunSeams seams_;
  int picture_reads_ = 0;
};

TEST_F(StartRuns, ANoGoRunFiresWithItsOpenBlockersAGoRunFiresNothing) {
  // Three blockers: the commander declined, and two units are led by a
  // disabled account. One of them is overridden.
  const std::string blocked = operation("Blocked", "usr_m");
  answer(blocked, "usr_m", "no");
  answer(blocked, "usr_u", "yes");
  unit_led_by(blocked, "Alpha", "usr_x");
  unit_led_by(blocked, "Bravo", "usr_x");
  ASSERT_TRUE(state_.preflight->set_override(blocked, "commander:usr_m:declined", "he flies anyway", "usr_m", kAt));
  // Nothing in the way: the commander takes part.
  const std::string ready = operation("Ready", "usr_m");
  answer(ready, "usr_m", "yes");
  go_live(blocked);
  go_live(ready);

  tick();

  const auto blocked_runs = runs(blocked);
  ASSERT_EQ(blocked_runs.size(), 1u);
  EXPECT_EQ(blocked_runs[0].trigger, "start");
  EXPECT_EQ(blocked_runs[0].by, "");
  EXPECT_EQ(blocked_runs[0].computed_at, kTick);
  EXPECT_EQ(blocked_runs[0].verdict, "noGo");
  EXPECT_EQ(blocked_runs[0].blockers, 3);
  const auto ready_runs = runs(ready);
  ASSERT_EQ(ready_runs.size(), 1u);
  EXPECT_EQ(ready_runs[0].trigger, "start");
  EXPECT_EQ(ready_runs[0].verdict, "go");

  // Only the no-go fires, keyed by its run, counting what still blocks.
  automation::AutomationTrigger expected;
  expected.kind = "preflightNoGo";
  expected.key = "preflightNoGo:" + blocked + ":1";
  expected.at = kTick;
  expected.operation_id = blocked;
  expected.subject_id = blocked;
  expected.facts = {{"blockers", "2"}, {"verdict", "noGo"}};
  EXPECT_EQ(triggers_->fired(), std::vector<automation::AutomationTrigger>{expected});
  EXPECT_EQ(triggers_->nows(), std::vector<std::string>{kTick});

  // One frame each, in ascending order of the ids.
  auto in_order = std::vector<std::string>{blocked, ready};
  std::ranges::sort(in_order);
  EXPECT_EQ(changed_frames(), in_order);

}

// After a start the change ring is empty: while the journal stays where the
// cursor stands, a tick reads nothing; an operation that then goes live is
// still found, once.
TEST_F(StartRuns, AQuietJournalIsNotReadAgainAndOneStartRunPerOperation) {
  const std::string op = operation("Night Ops", "usr_m");
  answer(op, "usr_m", "yes");
  set_status(op, {"published", "staging"});
  reopen_ops();

  tick();  // no cursor yet: every live operation, from one picture
  EXPECT_EQ(picture_reads_, 1);
  for (const char* now : {"2026-03-01T10:05:01Z", "2026-03-01T10:05:02Z", "2026-03-01T10:05:03Z"}) tick(now);
  EXPECT_EQ(picture_reads_, 1) << "a quiet journal was read again";
  EXPECT_TRUE(runs(op).empty());
  EXPECT_TRUE(changed_frames().empty());

  set_status(op, {"live"});
  tick();
  const auto first = runs(op);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].trigger, "start");
  EXPECT_EQ(first[0].by, "");
  EXPECT_EQ(first[0].version, 1);
  EXPECT_EQ(changed_frames(), std::vector<std::string>{op});
  const int reads = picture_reads_;

  // Live again after completing: it has its start run.
  set_status(op, {"completing", "live"});
  tick();
  tick("2026-03-01T10:05:09Z");
  EXPECT_EQ(runs(op).size(), 1u);
  EXPECT_EQ(picture_reads_, reads) << "an operation with its start run needs no picture";

  // A restart takes every live operation again, and skips this one.
  reopen_ops();
  reopen_preflight();
  tick("2026-03-01T10:06:00Z");
  EXPECT_EQ(picture_reads_, reads + 1);
  EXPECT_EQ(runs(op).size(), 1u);
  EXPECT_TRUE(changed_frames().empty());
}

// An operation that went live and is gone from the picture before the tick
// cannot be evaluated: logged, skipped, and the others still get theirs.
TEST_F(StartRuns, AFailedEvaluationIsLoggedAndTheOthersGoOn) {
  tick();  // the cursor at the empty journal
  const std::string gone = operation("Gone", "usr_m");
  answer(gone, "usr_m", "yes");
  go_live(gone);
  set_status(gone, {"aborted", "archived"});
  const std::string kept = operation("Kept", "usr_m");
  answer(kept, "usr_m", "yes");
  go_live(kept);

  testing::internal::CaptureStderr();
  tick();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[preflight] start run failed for " + gone + ": Some(\"not found\")\n"), std::string::npos)
      << err;
  EXPECT_TRUE(runs(gone).empty());
  EXPECT_EQ(runs(kept).size(), 1u);
  EXPECT_EQ(changed_frames(), std::vector<std::string>{kept});
}

}  // namespace preflight_start_runs_test
