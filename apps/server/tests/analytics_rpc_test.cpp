// The "analytics." methods through the session's dispatcher over real
// operations.db, preflight.db and analytics.db files: who may call each
// method (tested before its params are read), the policy's answers and the
// error a failing policy write gives, the report's window and start runs,
// and the usage counts the session keeps while telemetry is on.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/core/served_families.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "training/store.hpp"

namespace analytics_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

// A: administrator; S: manageServer only; M: manageOperations only; P: a
// plain member.
class AnalyticsMethods : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.preflight, "preflight.db"));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.training, "training.db"));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.analytics, "analytics.db", rpc::served_family_names()));
    auto server_role = state_.auth->create_role("Server", "", 1, {"manageServer"});
    auto ops_role = state_.auth->create_role("Ops", "", 2, {"manageOperations"});
    ASSERT_TRUE(server_role && ops_role);
    add_account("usr_a", "ada", {"role_owner"});
    add_account("usr_s", "sol", {server_role->id});
    add_account("usr_m", "mara", {ops_role->id});
    add_account("usr_p", "piet");
  }

  rpc::RpcResult as(const std::string& user, const std::string& method, json params = json::object()) {
    return call(user, "ses_" + user.substr(4), method, std::move(params));
  }

  void set_telemetry(bool on) {
    ASSERT_EQ(outcome(as("usr_a", "analytics.policy.set", {{"telemetryEnabled", on}})), "ok");
  }
};

TEST_F(AnalyticsMethods, EachMethodTestsItsAuthorityBeforeItsParams) {
  constexpr const char* kOperationsOrServer = "403 operations or server authority required";
  constexpr const char* kServer = "403 server authority required";
  struct Case {
    const char* method;
    bool operations_may;  // else server authority only
    bool reads_params;
  };
  constexpr Case kCases[] = {
      {"analytics.report", true, true},       {"analytics.trend", true, true},
      {"analytics.policy.get", true, false},  {"analytics.snapshot", false, true},
      {"analytics.adoption", false, true},    {"analytics.purge", false, false},
      {"analytics.policy.set", false, true},
  };
  for (const Case& c : kCases) {
    for (const char* user : {"usr_p", "usr_m", "usr_s", "usr_a"}) {
      const std::string who = user;
      const bool allowed = who == "usr_a" || who == "usr_s" || (who == "usr_m" && c.operations_may);
      // Params no method can read: a refusal comes before they are looked at.
      const std::string expected = !allowed         ? std::string(c.operations_may ? kOperationsOrServer : kServer)
                                   : c.reads_params ? "400 invalid " + std::string(c.method) + " params"
                                                    : "ok";
      EXPECT_EQ(outcome(as(user, c.method, json("unreadable"))), expected) << c.method << " by " << user;
    }
  }
}

TEST_F(AnalyticsMethods, ThePolicyIsReadByOperationsAndSetByServerAuthority) {
  const auto fresh = as("usr_m", "analytics.policy.get");
  ASSERT_EQ(outcome(fresh), "ok");
  EXPECT_EQ(*fresh, (json{{"minCohort", 5}, {"retentionDays", 365}, {"telemetryEnabled", false},
                          {"revision", 0}, {"updatedAt", ""}, {"updatedBy", ""}}));

  struct Refusal {
    json params;
    const char* answer;
  };
  const Refusal refusals[] = {
      {{{"minCohort", 0}}, "400 minCohort must be 1\u20131000"},
      {{{"minCohort", 1001}}, "400 minCohort must be 1\u20131000"},
      {{{"retentionDays", -1}}, "400 retentionDays must be 0\u20133650"},
      {{{"retentionDays", 3651}}, "400 retentionDays must be 0\u20133650"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(outcome(as("usr_a", "analytics.policy.set", r.params)), r.answer);

  // The sent revision and author are not looked at.
  const auto first = as("usr_a", "analytics.policy.set",
                        {{"telemetryEnabled", true}, {"revision", 41}, {"updatedBy", "usr_p"}});
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*first)["updatedBy"], "usr_a");
  EXPECT_EQ((*first)["minCohort"], 5);
  EXPECT_TRUE((*first)["telemetryEnabled"].get<bool>());
  const auto second = as("usr_s", "analytics.policy.set", {{"minCohort", 1}, {"retentionDays", 3650}, {"revision", 0}});
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_EQ((*second)["revision"], 2);
  EXPECT_EQ((*second)["updatedBy"], "usr_s");
  EXPECT_EQ(*as("usr_m", "analytics.policy.get"), *second);
}

// A policy that cannot be written is a training storage failure, logged as
// one; a policy that cannot be read is an analytics one.
TEST_F(AnalyticsMethods, AFailingPolicyStoreAnswersTheFamilysStorageErrors) {
  {
    auto db = common::sqlite::Connection::open(dir_ / "analytics.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TABLE an_policy"));
  }
  testing::internal::CaptureStderr();
  const auto set = as("usr_a", "analytics.policy.set", {{"minCohort", 3}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(set), "500 training storage failed");
  EXPECT_TRUE(err.starts_with("[training] storage error: ")) << err;
  EXPECT_EQ(outcome(as("usr_m", "analytics.policy.get")), "500 analytics storage failed");
  EXPECT_EQ(outcome(as("usr_m", "analytics.report")), "500 analytics storage failed");
}

TEST_F(AnalyticsMethods, TheDefaultWindowIsTheNinetyDaysBeforeNow) {
  const std::int64_t before = static_cast<std::int64_t>(common::now_unix_ms());
  const auto report = as("usr_m", "analytics.report", nullptr);
  ASSERT_EQ(outcome(report), "ok");
  const std::int64_t to = static_cast<std::int64_t>(common::parse_time_ms((*report)["to"].get<std::string>()));
  const std::int64_t from = static_cast<std::int64_t>(common::parse_time_ms((*report)["from"].get<std::string>()));
  EXPECT_GE(to, before - 1000);  // now, to the second at least
  EXPECT_EQ(to - from, 90 * rpc_test::kDayMs);
  EXPECT_EQ((*report)["computedAt"], (*report)["to"]);
  EXPECT_EQ((*report)["snapshotId"], 0);
  EXPECT_EQ((*report)["metrics"].size(), 11u);

  const auto given = as("usr_m", "analytics.report", {{"to", "2026-04-01T00:00:00Z"}});
  ASSERT_EQ(outcome(given), "ok");
  EXPECT_EQ((*given)["from"], "2026-01-01T00:00:00Z");
  EXPECT_EQ((*given)["to"], "2026-04-01T00:00:00Z");
}

// The newest run of the operation is a manual one; its start run is the
// older one, whatever came after.
TEST_F(AnalyticsMethods, AnOperationsStartRunIsItsNewestRunTriggeredByStart) {
  constexpr const char* kAt = "2026-03-01T08:00:00Z";
  operations::OperationCreateParams p;
  p.name = "Night Ops";
  p.commander_id = "usr_m";
  p.scheduled_at = "2026-03-01T09:00:00Z";
  auto made = state_.ops->create_operation(p, "usr_m", kAt);
  ASSERT_TRUE(made) << made.error().text();
  const std::string op = made->value.id;
  operations::ParticipationPatch yes;
  yes.rsvp = "yes";
  ASSERT_TRUE(state_.ops->set_participation_unkeyed(op, "usr_p", yes, "usr_p", kAt));
  for (const char* status : {"published", "staging", "live", "completing", "completed"}) {
    const auto moved = state_.ops->set_operation_status_manual(op, status, "usr_m", kAt);
    ASSERT_TRUE(moved) << status << ": " << moved.error().text();
  }
  const auto run = [&](const char* trigger, const char* verdict, std::uint64_t blockers) {
    preflight::PreflightResult r;
    r.operation_id = op;
    r.trigger = trigger;
    r.verdict = verdict;
    r.blockers = blockers;
    r.computed_at = kAt;
    ASSERT_TRUE(state_.preflight->record_run(r));
  };
  run("start", "noGo", 3);
  run("manual", "go", 0);

  const auto report = as("usr_m", "analytics.report", {{"from", "2026-02-01T00:00:00Z"}, {"to", "2026-04-01T00:00:00Z"}});
  ASSERT_EQ(outcome(report), "ok");
  const json& metrics = (*report)["metrics"];
  ASSERT_EQ(metrics.size(), 11u);
  EXPECT_EQ(metrics[0]["key"], "operationsCompleted");
  EXPECT_EQ(metrics[0]["value"], 1.0);
  EXPECT_EQ(metrics[5]["key"], "readinessGoRate");
  EXPECT_EQ(metrics[5]["n"], 1);
  EXPECT_EQ(metrics[5]["value"], 0.0);
  EXPECT_EQ(metrics[6]["key"], "readinessBlockersAtStart");
  EXPECT_EQ(metrics[6]["value"], 3.0);
}

// Without a limit the trend reads 24 snapshots and the adoption 30 days of
// 40 rows each; the library alone would read one.
TEST_F(AnalyticsMethods, TrendAndAdoptionHaveTheirOwnDefaults) {
  analytics::AnalyticsReport report;
  report.from = report.to = report.computed_at = common::now_rfc3339();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(analytics::save_snapshot(*state_.analytics, report, "usr_a"));
  {
    auto db = common::sqlite::Connection::open(dir_ / "analytics.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                         "INSERT INTO an_adoption (day, family, calls, errors) "
                         "SELECT date('2026-01-01', '-' || (i / 40) || ' days'), 'f' || (100 + i % 40), 1, 0 FROM n"));
  }
  struct Case {
    const char* method;
    json params;
    std::size_t size;
  };
  const Case cases[] = {
      {"analytics.trend", json::object(), 24},  {"analytics.trend", {{"limit", 2}}, 2},
      {"analytics.adoption", json::object(), 1200}, {"analytics.adoption", {{"days", 1}}, 40},
  };
  for (const Case& c : cases) {
    const auto answer = as("usr_a", c.method, c.params);
    ASSERT_EQ(outcome(answer), "ok") << c.method;
    const json& list = std::string_view(c.method) == "analytics.trend" ? (*answer)["points"] : *answer;
    EXPECT_EQ(list.size(), c.size) << c.method << " " << c.params.dump();
  }
}

// Counted by family only when the server serves it: made-up names all land
// in one "other" row; the session's own "auth." methods are not counted.
TEST_F(AnalyticsMethods, TelemetryCountsServedFamiliesAndEverythingElseAsOther) {
  set_telemetry(true);
  for (int i = 0; i < 1000; ++i) EXPECT_NE(outcome(as("usr_p", "nosuch" + std::to_string(i) + ".call")), "ok");
  EXPECT_EQ(outcome(as("usr_p", "training.state")), "ok");
  EXPECT_NE(outcome(as("usr_p", "analytics.purge")), "ok");
  (void)send("usr_p", "ses_p", json{{"method", 7}});  // no method text
  (void)as("usr_p", "auth.sessions.list");

  const auto rows = as("usr_a", "analytics.adoption", {{"days", 1}});
  ASSERT_EQ(outcome(rows), "ok");
  const std::string day = common::now_rfc3339().substr(0, 10);
  // The policy set above and the adoption call itself were counted too, but
  // the adoption call after its own flush.
  EXPECT_EQ(*rows, (json{{{"calls", 2}, {"day", day}, {"errors", 1}, {"family", "analytics"}},
                         {{"calls", 1001}, {"day", day}, {"errors", 1001}, {"family", "other"}},
                         {{"calls", 1}, {"day", day}, {"errors", 0}, {"family", "training"}}}));

  // Switched off: nothing more is counted.
  set_telemetry(false);
  (void)as("usr_p", "training.state");
  EXPECT_TRUE(state_.analytics->pending_counts().empty());
}

}  // namespace analytics_rpc_test
