// The training step of the maintenance tick over real operations.db,
// training.db and analytics.db files: one reminder, event and trigger per
// expiry however often the tick runs, the minute between passes, and the
// analytics half that runs whatever happened to the reminders.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "automation/trigger.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/core/served_families.hpp"
#include "rpc/training/periodic_maintenance.hpp"
#include "quiet_ops.hpp"
#include "recorded_triggers.hpp"
#include "rpc_fixture.hpp"
#include "training/store.hpp"

namespace training_maintenance_test {

using nlohmann::json;
using rpc_test::outcome;

using rpc_test::RecordedTriggers;

// P holds Pilot until ten days from now (inside the 30-day window) on two
// connections; Q holds nothing and is connected too.
class TrainingMaintenance : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.training, "training.db"));
    state_.automation_triggers = triggers_;
    ASSERT_NO_FATAL_FAILURE(open_store(state_.analytics, "analytics.db", rpc::served_family_names()));
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_p", "piet");
    add_account("usr_q", "quin");
    p1_ = connect("usr_p", "ses_p1").queue;
    p2_ = connect("usr_p", "ses_p2").queue;
    q_ = connect("usr_q", "ses_q").queue;

    now_ms_ = static_cast<std::int64_t>(common::now_unix_ms());
    now_ = common::ms_to_rfc3339(now_ms_);
    auto pilot = state_.ops->upsert_qualification("", "Pilot", "Flight", "", "usr_m", now_);
    ASSERT_TRUE(pilot);
    pilot_ = pilot->value.id;
    expires_ = common::ms_to_rfc3339(now_ms_ + 10 * rpc_test::kDayMs);
    ASSERT_TRUE(state_.ops->grant_member_qualification("usr_p", pilot_, expires_, "", "usr_m", now_));
    for (const auto& queue : {p1_, p2_, q_}) drain(queue);  // the set-up's own changes
  }

  std::string at(std::int64_t offset_ms) const { return common::ms_to_rfc3339(now_ms_ + offset_ms); }

  // The payloads that reached a connection since the last look.
  static std::vector<json> drain(const std::shared_ptr<server::OutboundQueue>& queue) {
    std::vector<json> payloads;
    while (auto f = queue->try_pop()) payloads.push_back(json::parse(f->frame->text())["payload"]);
    return payloads;
  }

  std::shared_ptr<RecordedTriggers> triggers_ = std::make_shared<RecordedTriggers>();
  std::shared_ptr<server::OutboundQueue> p1_, p2_, q_;
  std::int64_t now_ms_ = 0;
  std::string now_, pilot_, expires_;
  training_rpc::MaintenanceClock clock_;
};

TEST_F(TrainingMaintenance, AnExpiringGrantRemindsItsMemberAndTheRulesOnce) {
  training_rpc::run_periodic_maintenance(state_, now_, clock_);

  const std::vector<json> first = drain(p1_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "trainingReminder");
  const json& reminder = first[0]["reminder"];
  EXPECT_EQ(reminder["accountId"], "usr_p");
  EXPECT_EQ(reminder["qualificationId"], pilot_);
  EXPECT_EQ(reminder["qualificationName"], "Pilot");
  EXPECT_EQ(reminder["expiresAt"], expires_);
  EXPECT_EQ(first[0].size(), 2u) << first[0].dump();
  EXPECT_EQ(drain(p2_), first) << "every connection of the member";
  EXPECT_TRUE(drain(q_).empty()) << "nobody else";

  const auto fired = triggers_->fired();
  ASSERT_EQ(fired.size(), 1u);
  const std::string id = reminder["id"];
  EXPECT_EQ(fired[0].kind, "qualificationExpiring");
  EXPECT_EQ(fired[0].key, "qualificationExpiring:" + id);
  EXPECT_EQ(fired[0].at, now_);
  EXPECT_EQ(fired[0].operation_id, "");
  EXPECT_EQ(fired[0].subject_id, pilot_);
  EXPECT_EQ(fired[0].facts, (std::map<std::string, std::string>{
                                {"accountId", "usr_p"}, {"expiresAt", expires_}, {"qualificationId", pilot_}}));

  // Half a minute later the step does nothing; a minute later a pass runs and
  // finds the expiry already reminded.
  training_rpc::run_periodic_maintenance(state_, at(30'000), clock_);
  EXPECT_EQ(clock_.last_run_ms, now_ms_);
  training_rpc::run_periodic_maintenance(state_, at(61'000), clock_);
  EXPECT_EQ(clock_.last_run_ms, now_ms_ + 61'000);
  EXPECT_TRUE(drain(p1_).empty());
  EXPECT_EQ(triggers_->fired().size(), 1u);

  // The member lists the reminder; another member does not.
  auto listed = call("usr_p", "ses_p1", "training.reminders");
  ASSERT_EQ(outcome(listed), "ok");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], reminder);
  auto others = call("usr_q", "ses_q", "training.reminders");
  ASSERT_EQ(outcome(others), "ok");
  EXPECT_TRUE(others->empty());
}

TEST_F(TrainingMaintenance, PassesRunAMinuteApartAndNotBeforeAClockSetBackCatchesUp) {
  struct Tick {
    std::int64_t offset_ms;
    std::int64_t last_run_after;  // offset of the last pass once the tick ran
  };
  constexpr Tick kTicks[] = {
      {0, 0},                   // the first tick runs a pass
      {59'999, 0},              // less than a minute later: nothing
      {60'000, 60'000},         // exactly a minute: a pass
      {60'000 - 3'600'000, 60'000},  // the clock set back an hour: nothing
      {119'999, 60'000},        // still short of a minute past the last pass
      {120'000, 120'000},
  };
  for (const Tick& t : kTicks) {
    training_rpc::run_periodic_maintenance(state_, at(t.offset_ms), clock_);
    EXPECT_EQ(clock_.last_run_ms, now_ms_ + t.last_run_after) << t.offset_ms;
  }
  // The expiry was reminded once over all the passes.
  EXPECT_EQ(triggers_->fired().size(), 1u);
  EXPECT_EQ(drain(p1_).size(), 1u);
}

TEST_F(TrainingMaintenance, AMovedExpiryIsRemindedAgain) {
  training_rpc::run_periodic_maintenance(state_, now_, clock_);
  const std::string moved = common::ms_to_rfc3339(now_ms_ + 20 * rpc_test::kDayMs);
  ASSERT_TRUE(state_.ops->grant_member_qualification("usr_p", pilot_, moved, "", "usr_m", now_));
  const std::vector<json> before = drain(p1_);  // the first reminder and the new grant's change
  training_rpc::run_periodic_maintenance(state_, at(60'000), clock_);

  const auto fired = triggers_->fired();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_NE(fired[0].key, fired[1].key);
  EXPECT_EQ(fired[1].facts.at("expiresAt"), moved);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["type"], "trainingReminder");
  const std::vector<json> events = drain(p1_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reminder"]["expiresAt"], moved);
}

// With the operations store unreadable no reminder goes out, but the usage
// counters are written and the analytics retention still applies.
TEST_F(TrainingMaintenance, TheAnalyticsHalfRunsWhenTheOperationsStoreFails) {
  analytics::AnalyticsPolicy policy;
  policy.telemetry_enabled = true;
  policy.retention_days = 30;
  ASSERT_TRUE(analytics::set_policy(*state_.analytics, policy, "usr_m", now_));
  analytics::AnalyticsReport old;
  old.from = old.to = old.computed_at = at(-40 * rpc_test::kDayMs);
  ASSERT_TRUE(analytics::save_snapshot(*state_.analytics, old, "usr_m"));
  analytics::AnalyticsReport recent = old;
  recent.computed_at = at(-rpc_test::kDayMs);
  const auto kept = analytics::save_snapshot(*state_.analytics, recent, "usr_m");
  ASSERT_TRUE(kept);

  // Counted by the session, written by the pass.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(call("usr_p", "ses_p1", "training.state")), "ok");
  EXPECT_NE(outcome(call("usr_p", "ses_p1", "training.enroll", {{"trackId", "trk_none"}})), "ok");
  {
    auto db = common::sqlite::Connection::open(dir_ / "operations.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TABLE ops_operations"));
  }
  training_rpc::run_periodic_maintenance(state_, now_, clock_);

  EXPECT_TRUE(triggers_->fired().empty());
  EXPECT_TRUE(drain(p1_).empty());
  EXPECT_TRUE(state_.analytics->pending_counts().empty()) << "every counter taken out of memory";
  const auto rows = analytics::list_adoption(*state_.analytics, 1);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (analytics::AnalyticsAdoptionRow{now_.substr(0, 10), "training", 3, 1}));
  const auto trend = analytics::list_trend(*state_.analytics, 10);
  ASSERT_TRUE(trend) << trend.error().text();
  ASSERT_EQ(trend->points.size(), 1u) << "the snapshot past the 30 days is gone";
  EXPECT_EQ(trend->points[0].snapshot_id, kept->snapshot_id);
}

}  // namespace training_maintenance_test
