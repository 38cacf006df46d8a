// The "analytics." methods through the running server: the policy as a
// manager reads it and only server authority sets it, usage counted per
// family while telemetry is on, the report over operations run with the
// operations methods (a figure about too few members withheld), the limit
// of a report's period, and snapshots, their trend and the purge.

#include <string>
#include <vector>

#include "common/time.hpp"
#include "ops_roster_fixture.hpp"
#include "sqlite_rows.hpp"

namespace analytics_rpc_e2e {

using namespace ops_e2e;

// Each test starts with four connected callers whose rights differ, since most cases pair an
// accepted call with the same call refused. A passes the server authority checks, M may read the
// policy, report and trend but not write, and P is refused even the report.
class AnalyticsRpc : public OpsRoster {
 protected:
  // A holds administrator; M holds manageOperations
  // only; P and Q are members.
  void SetUp() override {
    a_account_ = server_.register_member("owner");
    const auto role = server_.admin("POST", "/admin/roles", R"({"name":"Admins","permissions":["administrator"]})");
    ASSERT_EQ(role.status, 200) << role.body;
    const std::string role_id = json::parse(role.body).value("id", "");
    const auto granted = server_.admin("PUT", "/admin/members/" + a_account_.user_id + "/roles",
                                       json{{"roleIds", {role_id}}}.dump());
    ASSERT_EQ(granted.status, 200) << granted.body;
    // The connections open after the role is granted, so A's session never runs without it.
    a_ = std::make_unique<Member>(server_, a_account_);
    m_ = std::make_unique<Member>(server_, manager("mara"));
    p_ = std::make_unique<Member>(server_, server_.register_member("piet"));
    q_ = std::make_unique<Member>(server_, server_.register_member("quinn"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a connection
    // that was not welcomed.
    ASSERT_TRUE(a_->welcomed && m_->welcomed && p_->welcomed && q_->welcomed);
  }

  // An operation taken live and completed by M, with P and Q answering yes
  // and P checked in.
  void completed_operation() {
    // The ASSERTs here return from this helper alone. A test that called it goes on, and fails
    // later on its own figures.
    const std::string op = make_op(*m_);
    ASSERT_FALSE(op.empty());
    join(*m_, *p_, op);
    join(*m_, *q_, op);
    ASSERT_EQ(support::outcome(press(*p_, op, {{"checkedIn", true}}, 1)), "ok");
    go_live(*m_, op);
    // The operation is moved one status at a time after going live, and the failure text names the
    // status that was refused.
    for (const char* s : {"completing", "completed"})
      ASSERT_EQ(support::outcome(m_->call("ops.operation.setStatus", {{"id", op}, {"status", s}})), "ok") << s;
  }

  // Kept beyond SetUp because a test that restarts the server has to connect A again.
  support::TestServer::Account a_account_;
  std::unique_ptr<Member> a_, m_, p_, q_;
};

TEST_F(AnalyticsRpc, ThePolicyIsReadByAManagerAndSetByServerAuthority) {
  // Revision 0 with an empty updatedAt and updatedBy is a policy nobody has set yet. The whole
  // object is compared, so an added or missing key fails too.
  EXPECT_EQ(m_->ok("analytics.policy.get", json::object()),
            (json{{"minCohort", 5}, {"retentionDays", 365}, {"telemetryEnabled", false}, {"revision", 0},
                  {"updatedAt", ""}, {"updatedBy", ""}}));
  EXPECT_EQ(m_->fail("analytics.policy.set", {{"telemetryEnabled", true}}), "403 server authority required");
  // Zero is the first value below the range. The refused call must not count as a change: the next
  // accepted set answers revision 1.
  EXPECT_EQ(a_->fail("analytics.policy.set", {{"minCohort", 0}}), "400 minCohort must be 1\u20131000");
  const json set = a_->ok("analytics.policy.set", {{"telemetryEnabled", true}});
  EXPECT_EQ(set["revision"], 1);
  EXPECT_EQ(set["updatedBy"], a_account_.user_id);
  EXPECT_TRUE(set["telemetryEnabled"].get<bool>());
  EXPECT_EQ(m_->ok("analytics.policy.get", json::object()), set);
}

TEST_F(AnalyticsRpc, CallsAreCountedPerFamilyWhileTelemetryIsOn) {
  // Before telemetry: not counted.
  (void)p_->ok("training.state", json::object());
  a_->ok("analytics.policy.set", {{"telemetryEnabled", true}});
  (void)p_->ok("training.state", json::object());
  (void)p_->ok("training.state", json::object());
  // fail() gives "ok" when a call succeeds, so this asserts a refusal without fixing its text. The
  // refused call still belongs to the training family and adds one call and one error.
  EXPECT_NE(p_->fail("training.enroll", {{"trackId", "trk_none"}}), "ok");
  EXPECT_NE(p_->fail("made.up", json::object()), "ok");

  const json rows = a_->ok("analytics.adoption", json::object());
  const std::string day = common::now_rfc3339().substr(0, 10);
  // Both stay null when their family has no row, and the comparisons below then fail and print all
  // the rows.
  json training, other;
  for (const json& row : rows) {
    EXPECT_EQ(row["day"], day) << row;
    if (row["family"] == "training") training = row;
    if (row["family"] == "other") other = row;
  }
  // Two good calls and the refused enroll make 3 calls and 1 error. The call made before telemetry
  // would have made it 4.
  EXPECT_EQ(training, (json{{"day", day}, {"family", "training"}, {"calls", 3}, {"errors", 1}})) << rows;
  // A method name of no known family is counted under "other", not under the prefix it was sent
  // with.
  EXPECT_EQ(other, (json{{"day", day}, {"family", "other"}, {"calls", 1}, {"errors", 1}})) << rows;
  EXPECT_EQ(m_->fail("analytics.adoption", json::object()), "403 server authority required");
}

TEST_F(AnalyticsRpc, TheReportListsElevenMetricsAndWithholdsSmallCohorts) {
  // Run twice so that the number of answers and the number of people differ: two members on two
  // operations give n 4 and cohort 2.
  completed_operation();
  completed_operation();
  const json report = m_->ok("analytics.report", json::object());
  const std::vector<std::string> keys = {"operationsCompleted",      "operationsAbortedOrCancelled",
                                         "rsvpToAttendance",         "noShowRate",
                                         "fillHours",                "readinessGoRate",
                                         "readinessBlockersAtStart", "logisticsFulfillment",
                                         "requestTurnaroundMinutes", "orderAckRate",
                                         "completionQuality"};
  ASSERT_EQ(report["metrics"].size(), keys.size()) << report;
  // The order is checked along with the names, and the lookups by index below rely on it.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(report["metrics"][i]["key"], keys[i]);
  const json& completed = report["metrics"][0];
  EXPECT_EQ(completed["value"], 2.0);
  // This n of 2 is also under the minimum of five, yet the value is shown: it counts operations,
  // not members.
  EXPECT_EQ(completed["n"], 2);
  // Four yes answers from two members, under the minimum cohort of five.
  const json& attendance = report["metrics"][2];
  // A withheld value may be absent or null; either form passes.
  EXPECT_FALSE(attendance.contains("value") && !attendance["value"].is_null()) << attendance;
  EXPECT_EQ(attendance["reason"], "cohortTooSmall");
  EXPECT_EQ(attendance["n"], 4);
  EXPECT_EQ(attendance["cohort"], 2);
  // Zero marks a report that was computed but not stored. A stored snapshot has an id of 1 or
  // more.
  EXPECT_EQ(report["snapshotId"], 0);
  EXPECT_EQ(report["policy"]["minCohort"], 5);
  EXPECT_EQ(p_->fail("analytics.report", json::object()), "403 operations or server authority required");
}

TEST_F(AnalyticsRpc, SnapshotsMakeATrendAndThePurgeRemovesThem) {
  completed_operation();
  EXPECT_EQ(m_->fail("analytics.snapshot", json::object()), "403 server authority required");
  // With no snapshots the trend is still a successful answer, with an empty list and a note key of
  // its own.
  const json empty = m_->ok("analytics.trend", json::object());
  EXPECT_EQ(empty["points"], json::array());
  EXPECT_EQ(empty["note"]["key"], "anl.trend.none");

  const json stored = a_->ok("analytics.snapshot", json::object());
  ASSERT_GE(stored["snapshotId"].get<std::uint64_t>(), 1u) << stored;
  EXPECT_EQ(stored["metrics"][0]["value"], 1.0);
  const json trend = m_->ok("analytics.trend", json::object());
  ASSERT_EQ(trend["points"].size(), 1u) << trend;
  EXPECT_EQ(trend["points"][0]["snapshotId"], stored["snapshotId"]);
  // The trend gives back the metrics as the snapshot call answered them.
  EXPECT_EQ(trend["points"][0]["metrics"], stored["metrics"]);
  EXPECT_EQ(trend["note"]["key"], "anl.trend.note");
  // The stored text carries the row's own id.
  EXPECT_EQ(e2e::sqlite_rows(data() / "analytics.db", "SELECT json_extract(report_json, '$.snapshotId') FROM an_snapshots"),
            std::vector<std::string>{std::to_string(stored["snapshotId"].get<std::uint64_t>())});

  // The refused purge must leave the row in place, or A's purge below could not remove 1.
  EXPECT_EQ(m_->fail("analytics.purge", json::object()), "403 server authority required");
  EXPECT_EQ(a_->ok("analytics.purge", json::object()), (json{{"removed", 1}}));
  // Purging when nothing is left succeeds and reports 0.
  EXPECT_EQ(a_->ok("analytics.purge", json::object()), (json{{"removed", 0}}));
  EXPECT_EQ(m_->ok("analytics.trend", json::object())["points"], json::array());
}

// A period of exactly 50,000 journal entries is computed; one more is
// refused, and a refused snapshot stores nothing.
TEST_F(AnalyticsRpc, APeriodOfMoreThanFiftyThousandEntriesIsRefused) {
  // Puts an entry in the journal, whose op the fill below copies. It concerns a qualification, so
  // the copies add no operations to the report.
  m_->ok("ops.qualification.upsert", {{"name", "Pilot"}, {"category", "Flight"}});
  const std::filesystem::path ops_db = data() / "operations.db";
  // The server is stopped so that the rows are written while it does not hold the database.
  server_.stop();
  const std::vector<std::string> head = e2e::sqlite_rows(ops_db, "SELECT max(seq) FROM ops_events");
  ASSERT_EQ(head.size(), 1u);
  // The copies are numbered on from the highest seq so that none collides. With a base of 7, the
  // June 1 entries take 8 to 50007 and the June 3 entry takes 50008.
  const std::string base = head[0];
  // 50,000 copies of the entry on 2025-06-01, one more on 2025-06-03.
  const std::string fill =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50001) "
      "INSERT INTO ops_events (seq, at, actor_id, op) SELECT " + base + " + i, "
      "CASE WHEN i <= 50000 THEN '2025-06-01T12:00:00Z' ELSE '2025-06-03T12:00:00Z' END, 'usr_seed', "
      "(SELECT op FROM ops_events WHERE seq = " + base + ") FROM n;"
      "COMMIT;";
  // sqlite_exec answers the error text, which is empty on success.
  ASSERT_EQ(e2e::sqlite_exec(ops_db, fill), "");
  server_.restart();
  // The earlier connection belonged to the stopped server. M, P and Q are not used again, so only
  // A is connected anew.
  a_ = std::make_unique<Member>(server_, a_account_);
  ASSERT_TRUE(a_->welcomed);
  // Each call reads 50,000 entries: minutes for a sanitizer server on a
  // machine whose every core is busy.
  a_->patience = std::chrono::minutes(5);

  const json exact = a_->ok("analytics.report", {{"from", "2025-06-01T00:00:00Z"}, {"to", "2025-06-02T00:00:00Z"}});
  EXPECT_EQ(exact["metrics"].size(), 11u) << exact;
  EXPECT_EQ(exact["operations"], 0);
  // Ending on June 4 takes in the June 3 entry as well, which makes 50,001.
  const json over = {{"from", "2025-06-01T00:00:00Z"}, {"to", "2025-06-04T00:00:00Z"}};
  for (const char* method : {"analytics.report", "analytics.snapshot"})
    EXPECT_EQ(a_->fail(method, over), "422 analytics window exceeds 50000 events; narrow the period") << method;
  EXPECT_EQ(e2e::sqlite_rows(data() / "analytics.db", "SELECT count(*) FROM an_snapshots"),
            std::vector<std::string>{"0"});
}

}  // namespace analytics_rpc_e2e
