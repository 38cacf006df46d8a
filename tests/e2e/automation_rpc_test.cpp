// The automation rule methods through the running server: the router's
// share of the names, operations authority before the params, the store's
// validation messages as answers, revisions and rollback, removal, and the
// "automationChanged" frame to every connection after each write.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "managers.hpp"
#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace automation_rpc_e2e {

using namespace ops_e2e;

json notify_definition(const std::string& trigger = "orderIssued") {
  return {{"trigger", trigger},
          {"conditions", json::array({{{"field", "priority"}, {"op", "in"}, {"value", "high, critical"}}})},
          {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageOperations"}, {"text", "heads up"}}})}};
}

json rule_params(const std::string& name, json definition = notify_definition()) {
  return {{"name", name}, {"description", "tells the leads"}, {"definition", std::move(definition)}};
}

class AutomationRpc : public ManagerAndMember {
 protected:
  // The "automationChanged" frame each of these connections got, checked for
  // its shape: an event without id, stream or seq, carrying {id, type}.
  void expect_changed(const std::vector<Member*>& members, const std::string& id) {
    for (Member* member : members) {
      const json frame = member->frame("automationChanged");
      ASSERT_FALSE(frame.is_null()) << member->user_id << " got no automationChanged";
      EXPECT_EQ(frame["payload"], (json{{"id", id}, {"type", "automationChanged"}}));
      EXPECT_EQ(frame["kind"], "event");
      EXPECT_EQ(frame["v"], 1);
      for (const char* key : {"id", "stream", "seq"}) EXPECT_FALSE(frame.contains(key)) << key;
      EXPECT_NE(member->last_frame_text().find(R"("payload":{"id":")" + id + R"(","type":"automationChanged"})"),
                std::string::npos)
          << member->last_frame_text();
    }
  }

};

TEST_F(AutomationRpc, TheFamilyIsTakenByExactPrefixAndTheRightComesBeforeTheParams) {
  Member& m = *m_;
  Member& p = *p_;
  for (const char* method : {"automation.rule.set", "automation.rule.remove", "automation.rule.rollback",
                             "automation.rule.setStatus", "automation.rule.revisions", "automation.dryRun",
                             "automation.approve", "automation.executions"}) {
    for (const json& junk : {json("abc"), json(5), json::array({1, 2, 3, 4, 5, 6}), json::object()})
      EXPECT_EQ(p.fail(method, junk), "403 operations authority required") << method << " " << junk.dump();
    EXPECT_EQ(m.fail(method, "abc"), std::string("400 invalid ") + method + " params");
    EXPECT_EQ(m.fail(method, json::array({1})), std::string("400 invalid ") + method + " params");
  }
  // The state needs no authority and reads no params.
  EXPECT_EQ(p.fail("automation.state", "abc"), "ok");
  // Names of the family that are none of its methods, the prefix alone, one
  // letter more than a method, and the methods not served yet.
  for (const char* name : {"automation.", "packs.", "automation.rule.sets", "automation.rule.se", "automation.State",
                           "automation.dryrun"}) {
    EXPECT_EQ(m.fail(name, json::object()), std::string("400 unsupported method: ") + name);
    EXPECT_EQ(p.fail(name, json::object()), std::string("400 unsupported method: ") + name);
  }
  // Declined by the family: the dispatcher's own answer, for the name as sent.
  for (const char* name : {"automation", "packs", "Automation.rule.set", "automation_rule.set"})
    EXPECT_EQ(m.fail(name, json::object()), std::string("400 unsupported method: ") + name);
  EXPECT_TRUE(m.settle("automationChanged").empty());
}

TEST_F(AutomationRpc, SavingARuleAnswersTheStoredRuleAndTellsEveryConnection) {
  Member& m = *m_;
  Member& p = *p_;
  Member m_desk(server_, m_account_);
  ASSERT_TRUE(m_desk.welcomed);

  const json rule = m.ok("automation.rule.set", rule_params("  Lead alert  "));
  ASSERT_TRUE(rule.is_object());
  const std::string id = rule.value("id", "");
  EXPECT_TRUE(id.starts_with("rule_")) << id;
  EXPECT_EQ(rule["name"], "Lead alert");
  EXPECT_EQ(rule["description"], "tells the leads");
  EXPECT_EQ(rule["status"], "disabled");
  EXPECT_EQ(rule["revision"], 1);
  EXPECT_EQ(rule["ownerId"], m.user_id);
  EXPECT_EQ(rule["updatedBy"], m.user_id);
  EXPECT_EQ(rule["packId"], "");
  EXPECT_EQ(rule["executions"], 0);
  EXPECT_EQ(rule["lastRunAt"], "");
  EXPECT_EQ(rule["pausedReason"], "");
  EXPECT_EQ(rule["createdAt"], rule["updatedAt"]);
  // The definition comes back normalised, every key written.
  EXPECT_EQ(at(rule, "/definition/schema"), "quorvane.rule/1");
  EXPECT_EQ(at(rule, "/definition/quotaPerHour"), 60);
  EXPECT_EQ(at(rule, "/definition/maxRetries"), 0);
  EXPECT_EQ(at(rule, "/definition/actions/0"),
            (json{{"kind", "notifyRole"}, {"target", "manageOperations"}, {"targets", json::array()},
                  {"text", "heads up"}, {"detail", ""}, {"delayMinutes", 0}, {"requiresApproval", false}}));
  expect_changed({&m, &m_desk, &p}, id);

  // Array form, in declared order; another manager's save makes them the owner.
  const auto kai_account = manager("kai");
  Member kai(server_, kai_account);
  ASSERT_TRUE(kai.welcomed);
  json definition = json::array({"", "orderIssued", json::array(),
                                 json::array({json::array({"notifyMembers", "", json::array({m.user_id}), "ping"})}),
                                 700, 9});
  const json updated = kai.ok("automation.rule.set", json::array({id, "Lead alert", "", definition}));
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["ownerId"], kai.user_id);
  EXPECT_EQ(updated["revision"], 2);
  EXPECT_EQ(updated["createdAt"], rule["createdAt"]);
  EXPECT_EQ(at(updated, "/definition/quotaPerHour"), 600);
  EXPECT_EQ(at(updated, "/definition/maxRetries"), 3);
  expect_changed({&m, &p, &kai}, id);

  // Failed saves answer the store's message and tell nobody.
  struct Refused {
    json params;
    std::string answer;
  };
  json stray_action = notify_definition();
  stray_action["actions"][0]["note"] = "remember";
  json stray_key = notify_definition();
  stray_key["Trigger"] = "orderIssued";
  const std::vector<Refused> refusals = {
      {rule_params("x", notify_definition("OrderIssued")),
       "400 trigger must be one of "
       "operationStatus|orderIssued|requestRaised|preflightNoGo|qualificationExpiring|trackCompleted|"
       "knowledgePublished"},
      {rule_params("x", stray_action), "400 invalid automation.rule.set params"},
      {rule_params("x", stray_key), "400 invalid automation.rule.set params"},
      {rule_params("   ", notify_definition()), "400 name is required (\u2264120 chars)"},
      {rule_params("x", json::object()), "400 trigger must be one of "
                                         "operationStatus|orderIssued|requestRaised|preflightNoGo|"
                                         "qualificationExpiring|trackCompleted|knowledgePublished"},
      {{{"id", "rule_nobody"}, {"name", "x"}, {"definition", notify_definition()}}, "404 not found"},
      {{{"definition", nullptr}}, "400 invalid automation.rule.set params"},
  };
  for (const Refused& r : refusals) EXPECT_EQ(m.fail("automation.rule.set", r.params), r.answer) << r.params.dump();
  EXPECT_TRUE(m.settle("automationChanged").empty());
  EXPECT_TRUE(p.settle("automationChanged").empty());
}

TEST_F(AutomationRpc, StatusRollbackRevisionsAndRemoval) {
  Member& m = *m_;
  Member& p = *p_;
  const json made = m.ok("automation.rule.set", rule_params("First"));
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty());
  json second = notify_definition("requestRaised");
  second["quotaPerHour"] = 5;
  EXPECT_EQ(m.ok("automation.rule.set",
                 {{"id", id}, {"name", "Second"}, {"description", "now for requests"}, {"definition", second}})["revision"],
            2);

  EXPECT_EQ(m.fail("automation.rule.setStatus", {{"id", id}, {"status", "Enabled"}}),
            "400 status must be one of disabled|enabled|paused");
  EXPECT_EQ(m.fail("automation.rule.setStatus", {{"id", "rule_nobody"}, {"status", "enabled"}}), "404 not found");
  const json enabled = m.ok("automation.rule.setStatus", {{"id", id}, {"status", "enabled"}});
  EXPECT_EQ(enabled["status"], "enabled");
  EXPECT_EQ(enabled["revision"], 3);
  EXPECT_EQ(enabled["name"], "Second");

  EXPECT_EQ(m.fail("automation.rule.rollback", {{"id", id}, {"revision", 9}}), "404 not found");
  EXPECT_EQ(m.fail("automation.rule.rollback", {{"id", id}, {"revision", -1}}),
            "400 invalid automation.rule.rollback params");
  const json rolled = m.ok("automation.rule.rollback", json::array({id, "", 1}));
  EXPECT_EQ(rolled["revision"], 4);
  EXPECT_EQ(rolled["name"], "First");
  EXPECT_EQ(rolled["status"], "disabled");
  // The description is not part of a revision: the current one stays.
  EXPECT_EQ(rolled["description"], "now for requests");
  EXPECT_EQ(at(rolled, "/definition/trigger"), "orderIssued");
  EXPECT_EQ(at(rolled, "/definition/quotaPerHour"), 60);

  // Four frames, one per write, in order; the refused ones sent nothing.
  std::vector<std::string> ids;
  for (const json& payload : p.settle("automationChanged")) ids.push_back(payload.value("id", ""));
  EXPECT_EQ(ids, std::vector<std::string>(4, id));
  (void)m.settle("automationChanged");

  EXPECT_EQ(p.fail("automation.rule.revisions", {{"id", id}}), "403 operations authority required");
  const json revisions = m.ok("automation.rule.revisions", {{"id", id}});
  ASSERT_EQ(revisions.size(), 4u) << revisions.dump();
  std::vector<std::string> seen;
  for (const json& r : revisions)
    seen.push_back(std::to_string(r.value("revision", 0)) + " " + r.value("name", "") + " " + r.value("status", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 First disabled", "2 Second disabled", "3 Second enabled",
                                            "4 First disabled"}));
  EXPECT_EQ(revisions[0]["ruleId"], id);
  EXPECT_EQ(revisions[0]["by"], m.user_id);
  EXPECT_EQ(at(revisions[1], "/definition/quotaPerHour"), 5);
  EXPECT_EQ(m.ok("automation.rule.revisions", {{"id", "rule_nobody"}}), json::array());
  EXPECT_TRUE(p.settle("automationChanged").empty()) << "a read sends no frame";

  EXPECT_EQ(m.ok("automation.rule.remove", {{"id", id}}), (json{{"removed", true}}));
  expect_changed({&m, &p}, id);
  EXPECT_EQ(m.fail("automation.rule.remove", {{"id", id}}), "404 not found");
  EXPECT_TRUE(p.settle("automationChanged").empty()) << "a failed removal sends no frame";
  EXPECT_TRUE(m.settle("automationChanged").empty());
  // The history outlives the rule; the rule itself is gone.
  EXPECT_EQ(m.ok("automation.rule.revisions", {{"id", id}}).size(), 4u);
  EXPECT_EQ(m.fail("automation.rule.setStatus", {{"id", id}, {"status", "enabled"}}), "404 not found");
}

// automation.db opens in its place of the store order, through its own
// migrations: a file that is not a database stops the server there.
TEST(AutomationStartup, AnUnusableAutomationDatabaseStopsTheServerBeforeThePackStore) {
  support::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "automation.db") << std::string(4096, 'x'); }
  support::make_owner_only(data);
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = {{"QUORVANE_DATA", data.string()}, {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
  support::Process p(std::move(o));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err(), "quorvane-server: FATAL: automation.db migration failed: sqlite: file is not a database "
                     "\xE2\x80\x94 refusing to start against a stale/partially migrated schema (data: " +
                         data.string() + ")\n");
  EXPECT_TRUE(std::filesystem::exists(data / "analytics.db"));
  EXPECT_FALSE(std::filesystem::exists(data / "packs.db"));
}

// A rule's page of executions held in the middle of its read by the server's
// test seam: another manager's rule save is answered meanwhile, and the page,
// once let go, is the rule's newest executions in time order.
class HeldExecutionsRead : public e2e::HeldReadTest<> {};

TEST_F(HeldExecutionsRead, ARuleSaveIsAnsweredWhileAPageIsHeld) {
  server_.register_member("owner");
  Member reader(server_, manager("mara"));
  Member writer(server_, manager("wim"));
  ASSERT_TRUE(reader.welcomed && writer.welcomed);
  const std::string id = writer.ok("automation.rule.set", rule_params("Watched")).value("id", "");
  ASSERT_FALSE(id.empty());
  // 300 executions a second apart, every other one with a fraction, so text
  // order is not time order; written beside the running server.
  ASSERT_EQ(e2e::sqlite_exec(server_.dir().path() / "data" / "automation.db",
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                             "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, "
                             "outcome, action_index, action_kind, label_json, source) SELECT printf('exec_%03d', i), '" +
                                 id + "', 1, 'k' || i, 'orderIssued', strftime('%Y-%m-%dT%H:%M:%S', "
                                 "'2026-03-01T10:00:00', printf('+%d seconds', i)) || CASE WHEN i % 2 = 1 THEN '.5' "
                                 "ELSE '' END || 'Z', 'performed', 0, 'notifyRole', '{}', 'live' FROM n"),
            "");

  seam_.hold();
  const std::string page = reader.send("automation.executions", {{"id", id}, {"limit", 50}});
  ASSERT_TRUE(e2e::ReadSeam::paused(server_.process(), "automation.executions"));
  EXPECT_EQ(writer.ok("automation.rule.set", {{"id", id}, {"name", "Watched, renamed"},
                                              {"definition", notify_definition()}})
                .value("name", ""),
            "Watched, renamed");
  seam_.release();

  reader.patience = std::chrono::seconds(60);
  const json answer = reader.reply(page);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  std::vector<std::string> ids;
  for (const json& e : answer["result"]) ids.push_back(e.value("id", ""));
  std::vector<std::string> newest;
  for (int i = 299; i > 249; --i) newest.push_back(fmt::format("exec_{:03}", i));
  EXPECT_EQ(ids, newest);
}

}  // namespace automation_rpc_e2e
