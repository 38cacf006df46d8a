// Automation rules firing in the running server: the once-a-second tick over
// the operations changes, the actions performed as the rule's owner, the
// notices, approvals, the hourly quota, an owner who lost operations
// authority, a knowledge document's publication, and the dry run and state
// methods. Manager M and a second manager K hold manageOperations, G holds
// manageLogistics, P neither.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ops_fixture.hpp"
#include "sqlite_rows.hpp"

namespace automation_runner_e2e {

using namespace ops_e2e;

// Matches the move to live and no other, so a rule with this condition stays quiet when the
// operation goes on to "completing".
json live_condition() { return json::array({{{"field", "status"}, {"op", "eq"}, {"value", "live"}}}); }

// Each test starts with an operation in staging, one step from live, and most then save a rule and
// move the operation to make it fire. The tick works on its own time, so results are waited for
// through frames or repeated reads, not read once. K does most of the reading of rules and
// executions, which keeps those checks working after M has lost the role.
class AutomationRunnerE2e : public OpsServer {
 protected:
  void SetUp() override {
    server_.register_member("owner");
    m_account_ = manager("mara");
    k_account_ = manager("kai");
    g_account_ = server_.register_member("gus");
    p_account_ = server_.register_member("piet");
    const auto role = server_.admin("POST", "/admin/roles", R"({"name":"Logistics","permissions":["manageLogistics"]})");
    ASSERT_EQ(role.status, 200) << role.body;
    const std::string role_id = json::parse(role.body)["id"];
    ASSERT_EQ(server_.admin("PUT", "/admin/members/" + g_account_.user_id + "/roles",
                            json{{"roleIds", {role_id}}}.dump())
                  .status,
              200);

    // An operation in staging with P confirmed, made beside the stopped server.
    server_.stop();
    {
      // The inner braces close this store before the server is started again on the same files.
      auto s = store();
      ASSERT_TRUE(s);
      const std::string now = common::now_rfc3339();
      operations::OperationCreateParams p;
      p.name = "Raid";
      auto made = s->create_operation(p, m_account_.user_id, now);
      ASSERT_TRUE(made) << made.error().text();
      op_ = made->value.id;
      // These two changes stay in the journal. With the later move to live they make the three
      // that the dry run test counts.
      for (const char* status : {"published", "staging"})
        ASSERT_TRUE(s->set_operation_status_manual(op_, status, m_account_.user_id, now));
      operations::ParticipationPatch yes;
      yes.rsvp = "yes";
      ASSERT_TRUE(s->set_participation_unkeyed(op_, p_account_.user_id, yes, p_account_.user_id, now));
    }
    // The connections are opened after this, as a restart would end them.
    server_.restart();
    m_ = std::make_unique<Member>(server_, m_account_);
    k_ = std::make_unique<Member>(server_, k_account_);
    g_ = std::make_unique<Member>(server_, g_account_);
    p_ = std::make_unique<Member>(server_, p_account_);
    ASSERT_TRUE(m_->welcomed && k_->welcomed && g_->welcomed && p_->welcomed);
  }

  // Saved and enabled by M; its id.
  std::string enabled_rule(const std::string& name, const json& definition) {
    // Saving leaves a rule disabled, so a second call is needed before it can fire. M saves it and
    // so becomes its owner, in whose name the actions are performed.
    const json saved = m_->ok("automation.rule.set", {{"name", name}, {"definition", definition}});
    const std::string id = saved.value("id", "");
    EXPECT_FALSE(id.empty()) << saved.dump();
    EXPECT_EQ(m_->ok("automation.rule.setStatus", {{"id", id}, {"status", "enabled"}})["status"], "enabled");
    return id;
  }
  // Sent by M, so it works only while M holds operations authority. The test that takes the role
  // away moves the operation through K instead.
  void set_status(const std::string& status) {
    EXPECT_TRUE(m_->ok("ops.operation.setStatus", {{"id", op_}, {"status", status}}).is_object()) << status;
  }
  // The rule as "automation.state" lists it to K.
  json listed_rule(const std::string& id) {
    const json state = k_->ok("automation.state", json::object());
    for (const json& r : state["rules"])
      if (r["id"] == id) return r;
    // A rule that is not in the list comes back as null.
    return {};
  }
  // K's view of the rule's executions, newest first, once `done` holds.
  json executions_when(const std::string& rule_id, const std::function<bool(const json&)>& done) {
    // The last list read is returned even when `done` never held, so callers check the size again
    // and print what was there.
    json listed;
    eventually([&] {
      listed = k_->ok("automation.executions", {{"id", rule_id}});
      return done(listed);
    });
    return listed;
  }
  std::int64_t stored_executions() {
    // Counts the rows of all rules in the database file itself, so an execution stored by a dry
    // run would show up whatever rule id it carried. A file that cannot be opened gives -1.
    auto db = e2e::open_server_file(data() / "automation.db");
    EXPECT_TRUE(db);
    if (!db) return -1;
    auto st = db->prepare("SELECT COUNT(*) FROM au_executions");
    EXPECT_TRUE(st && st->step());
    return st ? st->column_int64(0) : -1;
  }

  support::TestServer::Account m_account_, k_account_, g_account_, p_account_;
  std::unique_ptr<Member> m_, k_, g_, p_;
  std::string op_;
};

TEST_F(AutomationRunnerE2e, GoingLiveNotifiesTheHoldersOfThePermissionOnceAndIsListedAsPerformed) {
  // The target of notifyRole is a permission here, not the name of a role: G is reached because
  // the "Logistics" role holds manageLogistics.
  const std::string rule = enabled_rule(
      "Live alert", {{"trigger", "operationStatus"},
                     {"conditions", live_condition()},
                     {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageLogistics"}, {"text", "Op is live"}}})}});
  set_status("live");

  // The wait spans the runner's next tick, since the status change itself is answered without
  // waiting for the rule. A null frame means that no notice came.
  const json notice = g_->frame("automationNotice");
  ASSERT_FALSE(notice.is_null()) << "G got no notice";
  const json& payload = notice["payload"];
  EXPECT_EQ(payload["text"], "Op is live");
  EXPECT_EQ(payload["trigger"], "operationStatus");
  EXPECT_EQ(payload["operationId"], op_);
  EXPECT_EQ(payload["ruleId"], rule);
  EXPECT_TRUE(payload["at"].is_string());
  // Without these keys the frame has no place in a numbered stream. A client ties it to its rule
  // and execution through the payload.
  for (const char* key : {"id", "stream", "seq"}) EXPECT_FALSE(notice.contains(key)) << key;
  // Written as a value: keys in byte order.
  EXPECT_NE(g_->last_frame_text().find(R"("payload":{"at":")"), std::string::npos) << g_->last_frame_text();
  EXPECT_NE(g_->last_frame_text().find(R"(","trigger":"operationStatus","type":"automationNotice"})"),
            std::string::npos)
      << g_->last_frame_text();

  const json listed = executions_when(rule, [](const json& l) { return l.size() == 1; });
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  // The notice names the stored execution, so the two can be matched.
  EXPECT_EQ(listed[0]["id"], payload["executionId"]);
  EXPECT_EQ(listed[0]["outcome"], "performed");
  EXPECT_EQ(listed[0]["attempts"], 1);
  EXPECT_EQ(listed[0]["source"], "live");
  EXPECT_EQ(listed_rule(rule)["executions"], 1);
  // Exactly one notice, to G alone.
  EXPECT_TRUE(g_->settle("automationNotice").empty());
  // M owns the rule but lacks the targeted permission, so owning a rule does not by itself bring
  // its notices.
  EXPECT_TRUE(p_->settle("automationNotice").empty());
  EXPECT_TRUE(m_->settle("automationNotice").empty());
}

TEST_F(AutomationRunnerE2e, AnApprovalStepHoldsTheRestUntilAManagerDecides) {
  // The middle action splits the rule: the one before it runs at once, and the one after it waits
  // for a decision.
  const std::string rule =
      enabled_rule("Debrief gate", {{"trigger", "operationStatus"},
                                    {"conditions", live_condition()},
                                    {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageLogistics"}, {"text", "Live"}},
                                                             {{"kind", "requestApproval"}},
                                                             {{"kind", "addAnnotation"}, {"text", "Review"}}})}});
  set_status("live");
  // The question goes to M, and its text is built from the rule's name. The execution id in it is
  // the one automation.approve takes.
  const json asked = m_->frame("automationNotice");
  ASSERT_FALSE(asked.is_null()) << "M was not asked";
  EXPECT_EQ(asked["payload"]["text"], "Debrief gate \u2014 an action awaits your approval");
  const std::string id = asked["payload"]["executionId"];
  EXPECT_FALSE(g_->frame("automationNotice").is_null()) << "the step before the approval ran";

  const json state = m_->ok("automation.state", json::object());
  ASSERT_EQ(state["approvals"].size(), 1u) << state.dump();
  EXPECT_EQ(state["approvals"][0]["id"], id);
  EXPECT_EQ(state["approvals"][0]["outcome"], "awaitingApproval");
  EXPECT_TRUE(m_->ok("debrief.annotations", {{"operationId", op_}}).empty()) << "nothing past the approval yet";
  (void)p_->settle_any({"automationChanged", "debriefChanged"});

  // K may decide although M owns the rule. The execution records K as the one who decided, while
  // the annotation it lets through is written as M's.
  const json approved = k_->ok("automation.approve", {{"id", id}, {"approve", true}});
  EXPECT_EQ(approved["id"], id);
  EXPECT_EQ(approved["outcome"], "approved");
  EXPECT_EQ(approved["decidedBy"], k_->user_id);
  const json notes = m_->ok("debrief.annotations", {{"operationId", op_}});
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["title"], "Review");
  EXPECT_EQ(notes[0]["kind"], "note");
  // The body names the rule by id, so a reader of the debrief can tell which automation wrote the
  // note.
  EXPECT_EQ(notes[0]["body"], "automation \u00b7 " + rule);
  EXPECT_EQ(notes[0]["visibility"], "leaders");
  EXPECT_EQ(notes[0]["authorId"], m_->user_id);
  // P's earlier frames were cleared before the approval, so what is collected here comes from the
  // decision and the action it released.
  const auto seen = p_->settle_any({"automationChanged", "debriefChanged"});
  // The id is empty here, whereas a write to a rule sends that rule's id.
  EXPECT_NE(std::ranges::find(seen, json{{"id", ""}, {"type", "automationChanged"}}), seen.end());
  EXPECT_NE(std::ranges::find(seen, json{{"id", op_}, {"type", "debriefChanged"}}), seen.end());

  // A decision is final: deciding again is a conflict, even with the same answer, and the message
  // gives the outcome already recorded.
  const json again = k_->call("automation.approve", {{"id", id}, {"approve", true}});
  EXPECT_EQ(support::outcome(again), "409 execution is approved");
  EXPECT_EQ(at(again, "/error/kind"), "conflict") << again.dump();

  // Live again later: a new firing; a decision without "approve" rejects it.
  set_status("completing");
  // The move to "completing" does not meet the condition, so M's next notice can only come from
  // this second move to live.
  set_status("live");
  const json second = m_->frame("automationNotice");
  ASSERT_FALSE(second.is_null());
  const json rejected = m_->ok("automation.approve", {{"id", second["payload"]["executionId"]}});
  EXPECT_EQ(rejected["outcome"], "rejected");
  // Still the one note from the approved run: rejecting drops the rest of the actions.
  EXPECT_EQ(m_->ok("debrief.annotations", {{"operationId", op_}}).size(), 1u);
  EXPECT_TRUE(m_->ok("automation.state", json::object())["approvals"].empty());
}

TEST_F(AutomationRunnerE2e, PastItsHourlyQuotaARuleIsThrottledPausedAndItsOwnerTold) {
  // Without conditions the rule fires on each status change. With a quota of 1, the move to live
  // uses it up and the move to "completing" goes over it.
  const std::string rule = enabled_rule(
      "Chatty", {{"trigger", "operationStatus"},
                 {"quotaPerHour", 1},
                 {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {p_->user_id}}, {"text", "moved"}}})}});
  set_status("live");
  // Waiting for this notice makes sure that the first firing has used the quota before the second
  // change is made.
  ASSERT_FALSE(p_->frame("automationNotice").is_null());
  set_status("completing");
  // P is the rule's target, but the quota message goes to M as the owner. It is the rule's name
  // followed by the text that is also stored as the pause reason.
  const json told = m_->frame("automationNotice");
  ASSERT_FALSE(told.is_null()) << "M was not told";
  EXPECT_EQ(told["payload"]["text"], "Chatty: quota of 1 executions per hour exceeded");

  // The throttled firing is stored as an execution too, so two are listed although one acted. The
  // newest comes first.
  const json listed = executions_when(rule, [](const json& l) { return l.size() == 2; });
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["outcome"], "throttled");
  EXPECT_EQ(listed[0]["id"], told["payload"]["executionId"]);
  EXPECT_EQ(listed[1]["outcome"], "performed");
  const json r = listed_rule(rule);
  EXPECT_EQ(r["status"], "paused");
  EXPECT_EQ(r["pausedReason"], "quota of 1 executions per hour exceeded");
  // The first notice was already taken by frame(), so an empty list means that the throttled
  // firing did not reach P.
  EXPECT_TRUE(p_->settle("automationNotice").empty());
}

TEST_F(AutomationRunnerE2e, ARuleWhoseOwnerLostOperationsAuthorityFailsAndIsPaused) {
  const std::string rule = enabled_rule(
      "Orphan", {{"trigger", "operationStatus"},
                 {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {p_->user_id}}, {"text", "x"}}})}});
  // An empty list takes away all of M's roles. It comes after the rule is enabled, because M could
  // not save or enable it without the role.
  ASSERT_EQ(server_.admin("PUT", "/admin/members/" + m_->user_id + "/roles", R"({"roleIds":[]})").status, 200);
  // M would now be refused, so K moves the operation.
  EXPECT_TRUE(k_->ok("ops.operation.setStatus", {{"id", op_}, {"status", "live"}}).is_object());

  // The outcome is part of the wait, not just the count, because the row can be listed before its
  // action has been refused.
  const json listed = executions_when(rule, [](const json& l) { return l.size() == 1 && l[0]["outcome"] == "failed"; });
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["outcome"], "failed");
  EXPECT_EQ(listed[0]["failure"], "owner lost operations authority; rule paused");
  const json r = listed_rule(rule);
  EXPECT_EQ(r["status"], "paused");
  // The execution and the rule carry different texts: the first says why this run failed, the
  // second why the rule stopped.
  EXPECT_EQ(r["pausedReason"], "owner no longer has operations authority");
  EXPECT_TRUE(p_->settle("automationNotice").empty());
}

TEST_F(AutomationRunnerE2e, OnlyAnEnabledOwnerWithAuthorityActsAndTheOthersRulesPause) {
  // Three managers each save one rule that tells P and raises a request; then
  // one loses the role and one is disabled on the admin plane.
  struct Case {
    // Also the text of both actions, so a request or notice can be traced to the rule it came
    // from.
    std::string owner;
    std::string change;  // admin request path, empty for none
    std::string body;
    bool acts;
  };
  // The owner who keeps the role shows that the rule itself works, so the failures of the other
  // two come from the change made to each owner.
  const std::vector<Case> cases = {
      {"nora", "", "", true},
      {"olaf", "/roles", R"({"roleIds":[]})", false},
      {"dina", "/disabled", R"({"disabled":true})", false},
  };
  std::vector<std::string> rules;
  for (const auto& c : cases) {
    const auto account = manager(c.owner);
    // Lives for one turn of the loop, so when the rules fire later the test holds no connection
    // for their owners.
    Member owner(server_, account);
    ASSERT_TRUE(owner.welcomed) << c.owner;
    // Two actions make two executions for each firing, which is why the wait below expects two
    // rows.
    const json saved = owner.ok(
        "automation.rule.set",
        {{"name", c.owner},
         {"definition",
          {{"trigger", "operationStatus"},
           {"conditions", live_condition()},
           {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {p_->user_id}}, {"text", c.owner}},
                                    {{"kind", "createRequest"}, {"text", c.owner}}})}}}});
    rules.push_back(saved.value("id", ""));
    ASSERT_EQ(owner.ok("automation.rule.setStatus", {{"id", rules.back()}, {"status", "enabled"}})["status"],
              "enabled");
    // The change comes last in the turn, since saving and enabling the rule need the authority it
    // removes.
    if (!c.change.empty()) {
      const auto changed = server_.admin(c.change == "/roles" ? "PUT" : "POST",
                                         "/admin/members/" + account.user_id + c.change, c.body);
      ASSERT_EQ(changed.status, 200) << c.owner << " " << changed.body;
    }
  }
  // One move fires all three rules.
  set_status("live");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // An execution reads "performed" until its action has run; a refused
    // one then turns "failed".
    const std::string expected = c.acts ? "performed" : "failed";
    const json listed = executions_when(rules[i], [&](const json& l) {
      return l.size() == 2 && l[0].value("outcome", "") == expected && l[1].value("outcome", "") == expected;
    });
    ASSERT_EQ(listed.size(), 2u) << c.owner << " " << listed.dump();
    // Both actions of a refused rule carry the same failure, so the second is refused like the
    // first.
    for (const json& e : listed) {
      EXPECT_EQ(e.value("outcome", ""), expected) << c.owner << " " << e.dump();
      if (!c.acts) EXPECT_EQ(e.value("failure", ""), "owner lost operations authority; rule paused") << c.owner;
    }
    const json r = listed_rule(rules[i]);
    EXPECT_EQ(r.value("status", ""), c.acts ? "enabled" : "paused") << c.owner << " " << r.dump();
    if (!c.acts) EXPECT_EQ(r.value("pausedReason", ""), "owner no longer has operations authority") << c.owner;
  }

  // Only the acting owner's request and notice exist; the request comes second.
  auto s = store();
  // A second store on the files of the running server; the test only reads through it.
  ASSERT_TRUE(s);
  std::vector<std::string> requests;
  eventually([&] {
    auto snapshot = s->snapshot();
    // Cleared on each try, so that a repeated read does not list a request twice. A failed
    // snapshot leaves the list empty and is tried again.
    requests.clear();
    if (snapshot)
      for (const auto& request : snapshot->requests) requests.push_back(request.note);
    return !requests.empty();
  });
  // The whole list is compared, so a request from either refused rule would fail here. Their
  // executions have already been seen as failed by this point.
  EXPECT_EQ(requests, std::vector<std::string>{"nora"});
  std::vector<std::string> notices;
  for (const json& payload : p_->settle("automationNotice")) notices.push_back(payload.value("text", ""));
  EXPECT_EQ(notices, std::vector<std::string>{"nora"});
}

TEST_F(AutomationRunnerE2e, ADryRunSimulatesTheRecentJournalAndTheStateShowsMembersNothing) {
  const json definition = {
      {"trigger", "operationStatus"},
      {"conditions", live_condition()},
      {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageLogistics"}, {"text", "Op is live"}}})}};
  // No rule is saved yet, so this move is in the journal without having made an execution.
  set_status("live");
  const std::int64_t before = stored_executions();

  // The definition is sent with the call and need not belong to a saved rule. With hours 0 the
  // scan still reaches back over the earlier changes: published, staging and live are three, and
  // one of them matches.
  const json result = m_->ok("automation.dryRun", {{"definition", definition}, {"hours", 0}});
  // The three status changes of the week; the move to live matches.
  EXPECT_EQ(result["triggersScanned"], 3) << result.dump();
  ASSERT_EQ(result["executions"].size(), 1u) << result.dump();
  const json& e = result["executions"][0];
  EXPECT_EQ(e["source"], "dryRun");
  EXPECT_EQ(e["operationId"], op_);
  EXPECT_EQ(e["actionKind"], "notifyRole");
  // A simulated execution has no id because it is not stored.
  EXPECT_EQ(e["id"], "");
  EXPECT_EQ(stored_executions(), before);
  EXPECT_TRUE(g_->settle("automationNotice").empty()) << "a dry run performs nothing";

  // A dry run checks the definition before it simulates anything, and one without actions is
  // refused.
  EXPECT_EQ(m_->fail("automation.dryRun", {{"definition", {{"trigger", "operationStatus"}}}}),
            "400 a rule needs 1\u20135 actions");
  EXPECT_EQ(p_->fail("automation.dryRun", {{"definition", definition}}), "403 operations authority required");
  // Saved so that there is a rule for M to see and for P not to see.
  enabled_rule("Seen by managers", definition);
  const json member_view = p_->ok("automation.state", json::object());
  // computedAt changes with each call, so it is copied from the answer, and its type is checked on
  // its own below. The rest must match exactly: a member gets empty lists, not a refusal.
  EXPECT_EQ(member_view, (json{{"approvals", json::array()}, {"computedAt", member_view["computedAt"]},
                               {"rules", json::array()}}));
  EXPECT_TRUE(member_view["computedAt"].is_string());
  EXPECT_EQ(m_->ok("automation.state", json::object())["rules"].size(), 1u);
}

TEST_F(AutomationRunnerE2e, PublishingAKnowledgeDocumentFiresItsRuleOnce) {
  const std::string rule = enabled_rule(
      "Read up", {{"trigger", "knowledgePublished"},
                  {"conditions", json::array({{{"field", "kind"}, {"op", "eq"}, {"value", "sop"}}})},
                  {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {p_->user_id}}, {"text", "New SOP"}}})}});
  // The link is what ties the document to an operation; the notice below carries that operation's
  // id.
  const json doc = m_->ok("knowledge.set", {{"title", "Docking"},
                                            {"body", "Step one."},
                                            {"kind", "sop"},
                                            {"links", json::array({{{"kind", "operation"}, {"id", op_}, {"label", "Raid"}}})}});
  const std::string id = doc.value("id", "");
  ASSERT_FALSE(id.empty()) << doc.dump();
  // Saving the draft already meets the kind condition, so silence here shows that the trigger is
  // the publication, not the save.
  EXPECT_TRUE(p_->settle("automationNotice").empty()) << "a draft fires nothing";
  const json published = m_->ok("knowledge.setStatus", {{"id", id}, {"status", "published"}});
  ASSERT_EQ(published["status"], "published");

  const json notice = p_->frame("automationNotice");
  ASSERT_FALSE(notice.is_null()) << "P got no notice";
  EXPECT_EQ(notice["payload"]["text"], "New SOP");
  EXPECT_EQ(notice["payload"]["trigger"], "knowledgePublished");
  EXPECT_EQ(notice["payload"]["operationId"], op_);
  const json listed = executions_when(rule, [](const json& l) { return !l.empty(); });
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["outcome"], "performed");
  // The key joins the trigger, the document and the published revision. A document doc_x published
  // at revision 2 would give "knowledgePublished:doc_x:2", and another revision a different key.
  EXPECT_EQ(listed[0]["triggerKey"], "knowledgePublished:" + id + ":" + std::to_string(published["publishedRevision"].get<int>()));
  // The trigger is fired before the reply: one notice, one execution.
  EXPECT_TRUE(p_->settle("automationNotice").empty());
  EXPECT_EQ(k_->ok("automation.executions", {{"id", rule}}).size(), 1u);
}

}  // namespace automation_runner_e2e
