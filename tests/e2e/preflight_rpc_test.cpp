// The "preflight." methods through the running server: an operation's
// readiness evaluated, overridden, recorded and replayed, what-if scenarios
// that store nothing, the match policy, requirements and matching; and the
// start run the tick records once when an operation goes live.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ops_roster_fixture.hpp"

namespace preflight_rpc_e2e {

using namespace ops_e2e;

// The finding with that id, or null.
json finding(const json& result, const std::string& id) {
  for (const auto& f : result.value("findings", json::array()))
    if (f.value("id", "") == id) return f;
  return nullptr;
}

std::vector<std::string> values_of(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(key, ""));
  return out;
}

std::vector<std::uint64_t> versions_of(const json& runs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : runs) out.push_back(r.value("version", std::uint64_t{0}));
  return out;
}

class PreflightRpc : public OpsRoster {
 protected:
  // M holds manageOperations, U does not; both signed in.
  void SetUp() override {
    owner_ = server_.register_member("owner");
    m_account_ = manager("mara");
    u_account_ = server_.register_member("ulf");
    sign_in();
  }

  void sign_in() {
    m_ = std::make_unique<Member>(server_, m_account_);
    u_ = std::make_unique<Member>(server_, u_account_);
    ASSERT_TRUE(m_->welcomed && u_->welcomed);
  }

  // The next "preflightChanged" frame for the operation on that connection.
  static json changed(Member& who, const std::string& operation_id) {
    return who.frame("preflightChanged",
                     [&](const json& payload) { return payload.value("operationId", "?") == operation_id; });
  }

  support::TestServer::Account owner_, m_account_, u_account_;
  std::unique_ptr<Member> m_, u_;
};

TEST_F(PreflightRpc, AnOperationEvaluatedOverriddenRecordedAndImagined) {
  Member& m = *m_;
  Member& u = *u_;
  const std::string x = make_op(m);
  ASSERT_FALSE(x.empty());

  // Anyone evaluates; nobody has answered, so the roster blocks.
  const json first = u.ok("preflight.evaluate", {{"operationId", x}});
  EXPECT_EQ(first["verdict"], "noGo");
  EXPECT_EQ(first["trigger"], "manual");
  EXPECT_EQ(first["by"], u.user_id);
  EXPECT_EQ(first["version"], 0);
  EXPECT_EQ(first["blockers"], 1);
  EXPECT_EQ(at(finding(first, "roster:" + x + ":nobody"), "/severity"), "blocker");
  for (const std::string& id : {"qualifications:" + x + ":none", "availability:" + x + ":unscheduled",
                                "health:" + x + ":server"})
    EXPECT_FALSE(finding(first, id).is_null()) << id << " in " << first["findings"].dump();
  std::vector<std::string> checks;
  for (const auto& [name, state] : first["checks"].items()) checks.push_back(name);
  EXPECT_EQ(checks, (std::vector<std::string>{"assets", "availability", "commander", "comms", "health", "leaders",
                                              "logistics", "qualifications", "roster", "stations"}));
  EXPECT_EQ(values_of(first["sources"], "domain"),
            (std::vector<std::string>{"operations", "schedule", "logistics", "server"}));
  // Recording needs the permission, and the right comes before the params.
  EXPECT_EQ(u.fail("preflight.snapshot", "abc"), "403 operations authority required");
  EXPECT_EQ(u.fail("preflight.snapshot", {{"operationId", x}}), "403 operations authority required");

  // An override reaches every connection as a reload nudge.
  const std::string nobody = "roster:" + x + ":nobody";
  const json set = m.ok("preflight.override.set", {{"operationId", x}, {"findingId", nobody}, {"reason", " ok "}});
  EXPECT_EQ(set["by"], m.user_id);
  for (Member* who : {&m, &u}) {
    const json frame = changed(*who, x);
    ASSERT_FALSE(frame.is_null());
    EXPECT_EQ(frame["payload"], (json{{"operationId", x}, {"type", "preflightChanged"}}));
    EXPECT_FALSE(frame.contains("stream"));
    EXPECT_FALSE(frame.contains("seq"));
  }
  const json overridden = u.ok("preflight.evaluate", {{"operationId", x}});
  EXPECT_EQ(overridden["verdict"], "goWithOverrides");
  EXPECT_EQ(overridden["overridden"], 1);
  EXPECT_EQ(at(finding(overridden, nobody), "/overrideRecord/reason"), "ok");

  // Recorded runs number on and read back as they were stored.
  const json v1 = m.ok("preflight.snapshot", {{"operationId", x}});
  const json v2 = m.ok("preflight.snapshot", {{"operationId", x}});
  EXPECT_EQ(v1["version"], 1);
  EXPECT_EQ(v2["version"], 2);
  EXPECT_EQ(v1["by"], m.user_id);
  EXPECT_FALSE(changed(u, x).is_null());
  EXPECT_FALSE(changed(u, x).is_null());
  const json runs = u.ok("preflight.runs", {{"operationId", x}});
  EXPECT_EQ(versions_of(runs), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(values_of(runs, "trigger"), (std::vector<std::string>{"manual", "manual"}));
  EXPECT_EQ(u.ok("preflight.run", {{"operationId", x}, {"version", 1}}), v1);
  EXPECT_EQ(u.fail("preflight.run", {{"operationId", x}, {"version", 9}}), "404 not found");

  // What if U took part: the roster no longer blocks, and nothing is kept.
  const json scenario = {{"assign", {{{"accountId", u.user_id}}}}, {"label", "with ulf"}};
  const json imagined = u.ok("preflight.evaluate", {{"operationId", x}, {"scenario", scenario}});
  EXPECT_EQ(imagined["trigger"], "whatIf");
  EXPECT_EQ(imagined["scenario"], (json{{"assign", {{{"accountId", u.user_id}, {"role", ""}, {"unitId", ""}}}},
                                        {"label", "with ulf"},
                                        {"rsvp", json::array()},
                                        {"stations", json::array()}}));
  EXPECT_TRUE(finding(imagined, nobody).is_null()) << imagined["findings"].dump();
  EXPECT_EQ(versions_of(u.ok("preflight.runs", {{"operationId", x}})), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(finding(u.ok("preflight.evaluate", {{"operationId", x}}), nobody).is_null());

  // Weights are kept within 0..5; a policy change concerns every operation.
  const json policy =
      m.ok("preflight.policy.set", {{"wQualification", -1}, {"wAvailability", 2.5}, {"wConflict", 12}});
  EXPECT_EQ(policy["wQualification"], 0.0);
  EXPECT_EQ(policy["wAvailability"], 2.5);
  EXPECT_EQ(policy["wConflict"], 5.0);
  EXPECT_EQ(policy["revision"], 1);
  EXPECT_EQ(policy["updatedBy"], m.user_id);
  EXPECT_FALSE(changed(u, "").is_null());
  EXPECT_EQ(u.ok("preflight.policy.get", nullptr), policy);
}

TEST_F(PreflightRpc, RequirementsAreCheckedAndMatchingRanksEnabledMembers) {
  Member& m = *m_;
  const auto dora = server_.register_member("dora");
  const auto disabled = server_.admin("POST", "/admin/members/" + dora.user_id + "/disabled", R"({"disabled":true})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;

  const std::string x = make_op(m);
  const std::string y = make_op(m);
  const std::string alpha = make_unit(m, x);
  const std::string other = make_unit(m, y);
  const std::string pilot = m.ok("ops.qualification.upsert", {{"name", "Pilot"}}).value("id", "");
  ASSERT_FALSE(pilot.empty());

  EXPECT_EQ(m.fail("preflight.requirement.set",
                   {{"operationId", x}, {"qualificationId", "qual_none"}, {"scope", "member"}}),
            "400 no such qualification");
  EXPECT_EQ(m.fail("preflight.requirement.set",
                   {{"operationId", x}, {"unitId", other}, {"qualificationId", pilot}, {"scope", "member"}}),
            "400 unit must belong to the operation");
  const json req = m.ok("preflight.requirement.set",
                        {{"operationId", x}, {"unitId", alpha}, {"qualificationId", pilot}, {"scope", "member"}});
  EXPECT_TRUE(req.value("id", "").starts_with("pfr")) << req;
  EXPECT_FALSE(changed(m, x).is_null());
  EXPECT_EQ(values_of(m.ok("preflight.requirements", {{"operationId", x}}), "id"),
            std::vector<std::string>{req.value("id", "")});

  const json match = m.ok("preflight.match", {{"operationId", x}, {"unitId", alpha}});
  EXPECT_EQ(match["requiredQualifications"], json::array({pilot}));
  const auto ids = values_of(match["candidates"], "accountId");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{owner_.user_id, m.user_id, u_->user_id}));
  EXPECT_EQ(match["considered"], 3);
  // Excluded ones last, then by total, best first.
  for (std::size_t i = 1; i < match["candidates"].size(); ++i) {
    const json& a = match["candidates"][i - 1];
    const json& b = match["candidates"][i];
    EXPECT_TRUE(!a["excluded"].get<bool>() || b["excluded"].get<bool>()) << match.dump();
    if (a["excluded"] == b["excluded"]) {
      EXPECT_GE(a["total"].get<double>(), b["total"].get<double>()) << match.dump();
    }
  }
}

// Going live records one start run at the next tick; going live again, or a
// restart, adds none, while an operation that went live meanwhile gets its own.
TEST_F(PreflightRpc, GoingLiveRecordsOneStartRun) {
  Member& m = *m_;
  Member& u = *u_;
  const std::string x = make_op(m);
  join(m, u, x);
  go_live(m, x);

  const json frame = changed(u, x);
  ASSERT_FALSE(frame.is_null()) << "no start run announced";
  const json runs = u.ok("preflight.runs", {{"operationId", x}});
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0]["trigger"], "start");
  EXPECT_EQ(runs[0]["by"], "");
  EXPECT_EQ(runs[0]["version"], 1);
  const json stored = u.ok("preflight.run", {{"operationId", x}, {"version", 1}});
  EXPECT_EQ(stored["operationStatus"], "live");

  // Live again; a second operation going live after it shows the ticks have
  // passed X's changes.
  for (const char* s : {"completing", "live"})
    ASSERT_EQ(m.fail("ops.operation.setStatus", {{"id", x}, {"status", s}}), "ok") << s;
  const std::string y = make_op(m);
  join(m, u, y);
  go_live(m, y);
  ASSERT_FALSE(changed(u, y).is_null());
  EXPECT_EQ(u.ok("preflight.runs", {{"operationId", x}}).size(), 1u);

  // One more goes live while the server is down.
  m_.reset();
  u_.reset();
  server_.stop();
  std::string z;
  {
    auto seeded = store();
    ASSERT_TRUE(seeded);
    operations::OperationCreateParams p;
    p.name = "Late";
    p.commander_id = m_account_.user_id;
    auto made = seeded->create_operation(p, m_account_.user_id, "2030-01-01T00:00:00Z");
    ASSERT_TRUE(made) << made.error().text();
    z = made->value.id;
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    ASSERT_TRUE(seeded->set_participation_unkeyed(z, u_account_.user_id, yes, u_account_.user_id,
                                                  "2030-01-01T00:00:00Z"));
    for (const char* s : {"published", "staging", "live"})
      ASSERT_TRUE(seeded->set_operation_status_manual(z, s, m_account_.user_id, "2030-01-01T00:00:00Z")) << s;
  }
  server_.restart();
  sign_in();
  ASSERT_TRUE(eventually([&] { return u_->ok("preflight.runs", {{"operationId", z}}).size() == 1; }));
  EXPECT_EQ(u_->ok("preflight.runs", {{"operationId", z}})[0]["trigger"], "start");
  EXPECT_EQ(u_->ok("preflight.runs", {{"operationId", x}}).size(), 1u);
  EXPECT_EQ(u_->ok("preflight.runs", {{"operationId", y}}).size(), 1u);
}

}  // namespace preflight_rpc_e2e
