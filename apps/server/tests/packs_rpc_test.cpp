// The packs and automation router over a real hub and a real automation.db:
// which names it takes, the two ways store failures are answered, and the
// change frame.

#include "rpc/automation/packs_rpc.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "live/hub.hpp"
#include "operations/error.hpp"
#include "rpc/automation/packs_params.hpp"
#include "rpc_fixture.hpp"

namespace packs_rpc_test {

using nlohmann::json;
using operations::OpsError;
using rpc_test::outcome;

// Calls the router directly with a user id, over the fixture's state and a fresh automation.db for
// each test. usr_m holds the owner role and passes the authority check; usr_p has no role and is
// the one refused, and also serves as the listening connection.
class PacksRpc : public rpc_test::RpcFixture {
 protected:
  // The base SetUp runs first, and the accounts and store are added on top of it. The ASSERT keeps
  // a failed open from being dereferenced on the next line.
  void SetUp() override {
    RpcFixture::SetUp();
    add_account("usr_m", "mara", {"role_owner"});
    add_account("usr_p", "piet");
    auto store = automation::AutomationStore::open(dir_ / "automation.db");
    ASSERT_TRUE(store) << store.error().text();
    state_.automation = std::make_shared<const automation::AutomationStore>(std::move(*store));
  }

  // An empty answer means the router does not take the name at all. It is turned into code 0,
  // "declined", so that tests can tell it from a 400 for a name that has the right prefix but no
  // such method.
  rpc::RpcResult route(const std::string& user, std::string_view method, json params) {
    auto answer = packs_rpc::route(method, std::move(params), state_, user);
    if (!answer) return std::unexpected(rpc::RpcError::make(0, "declined"));
    return std::move(*answer);
  }

  // A rule the store accepts, with one trigger and one action; everything else in the definition
  // is left at its default.
  static json rule_params() {
    return {{"name", "Lead alert"},
            {"definition",
             {{"trigger", "orderIssued"}, {"actions", json::array({{{"kind", "requestApproval"}}})}}}};
  }

  // Renames the tables through a second connection to the same file. The store opened in SetUp
  // stays open, but its next statement on these tables fails, which gives a real storage error.
  // Both tables have to go, so that listing revisions fails as well as writing rules.
  void break_rules_table() {
    auto db = common::sqlite::Connection::open(dir_ / "automation.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("ALTER TABLE au_rules RENAME TO au_rules_gone; ALTER TABLE au_revisions RENAME TO gone"));
  }
};

// The prefix includes its dot, matches by exact case and must start the name, so a leading space
// or a word before it is declined.
TEST_F(PacksRpc, TakesExactlyTheTwoPrefixes) {
  for (const char* name : {"automation", "packs", "Automation.rule.set", "PACKS.export", "automation_rule", "pack.s",
                           "automatio.n", "", " automation.rule.set", "trelm.automation.state"})
    EXPECT_EQ(outcome(route("usr_m", name, json::object())), "0 declined") << name;
  // These have a prefix the router takes but name no method. The answer repeats the name as sent,
  // trailing space included.
  for (const char* name : {"automation.", "packs.", "automation.rule", "packs.exports", "automation.state "})
    EXPECT_EQ(outcome(route("usr_m", name, json::object())), std::string("400 unsupported method: ") + name);
  EXPECT_EQ(outcome(route("usr_m", "automation.rule.revisions", json::object())), "ok");
  // The same call that succeeds for usr_m is refused here, so the caller's authority decides and
  // not the params.
  EXPECT_EQ(outcome(route("usr_p", "automation.rule.revisions", json::object())), "403 operations authority required");
  // Null params count as an empty object in this family.
  EXPECT_EQ(outcome(route("usr_m", "automation.rule.revisions", nullptr)), "ok");
  // The refusal is about the name field and not "invalid params": null was read as an empty object
  // and got as far as the rule's own checks.
  EXPECT_EQ(outcome(route("usr_m", "automation.rule.set", nullptr)), "400 name is required (\u2264120 chars)");
}

// A refusal the caller can act on keeps its own text and is not logged. A storage failure is the
// other way round: the details go to the log and the caller gets a fixed message.
TEST_F(PacksRpc, StoreErrorsAnswerAsEveryStoreOfTheServerAndStorageIsLogged) {
  struct Case {
    OpsError error;
    std::string answer;
    std::optional<std::string> kind;
  };
  // Three different errors share code 409, and only kind tells them apart; 404 and 400 carry no
  // kind. stale(7, 6) puts the current revision first and the caller's second.
  const std::vector<Case> cases = {
      {OpsError::not_found(), "404 not found", std::nullopt},
      {OpsError::invalid("status must be one of disabled|enabled|paused"),
       "400 status must be one of disabled|enabled|paused", std::nullopt},
      {OpsError::conflict("execution is approved"), "409 execution is approved", "conflict"},
      {OpsError::lifecycle("too late"), "409 too late", "lifecycle"},
      {OpsError::stale(7, 6), "409 changed by someone else (revision 7, you have 6) \u2014 refresh and try again",
       "stale"},
  };
  // The capture starts and ends inside each pass, because GoogleTest allows one stderr capture at
  // a time and any output then belongs to that case.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const rpc::RpcError e = packs_rpc::packs_store_error(c.error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::to_string(e.code) + " " + e.message, c.answer);
    EXPECT_EQ(e.kind, c.kind) << c.answer;
  }
  ::testing::internal::CaptureStderr();
  const OpsError storage = OpsError::storage_text("disk I/O error");
  const rpc::RpcError e = packs_rpc::packs_store_error(storage);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[packs] storage error: " + storage.text() + "\n");
  EXPECT_EQ(e, rpc::RpcError::make(500, "packs storage failed"));
}

// The order matters: one write succeeds first, to give a rule id and to show that the connection
// does receive frames. Without that, the empty queue at the end would prove nothing.
TEST_F(PacksRpc, AFailedWriteIsLoggedAndAFailedListIsNotAndNeitherIsAnnounced) {
  // The listener is neither the writer nor someone with authority, so the change frame reaches
  // other users' connections too.
  rpc_test::Conn conn = connect("usr_p", "ses_p");
  const auto made = route("usr_m", "automation.rule.set", rule_params());
  ASSERT_TRUE(made) << outcome(made);
  const std::string id = (*made)["id"];
  {
    // Popping this frame also empties the queue for the last check of the test, which would find a
    // second frame from this write as well.
    auto f = conn.queue->try_pop();
    ASSERT_TRUE(f);
    const json frame = json::parse(f->frame->text());
    EXPECT_EQ(frame, (json{{"v", 1}, {"kind", "event"}, {"payload", {{"id", id}, {"type", "automationChanged"}}}}));
  }

  break_rules_table();
  // Each of the four writes fails in the store and goes through the logging path. The id belongs
  // to the rule made before the tables were renamed.
  for (const auto& [method, params] :
       {std::pair{"automation.rule.set", rule_params()}, std::pair{"automation.rule.remove", json{{"id", id}}},
        std::pair{"automation.rule.setStatus", json{{"id", id}, {"status", "enabled"}}},
        std::pair{"automation.rule.rollback", json{{"id", id}, {"revision", 1}}}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(route("usr_m", method, params)), "500 packs storage failed") << method;
    // rfind with position 0 tests only the start of the text; what follows comes from the storage
    // layer and is not pinned.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[packs] storage error: storage: ", 0), 0u) << method;
  }
  ::testing::internal::CaptureStderr();
  // The listing gives the caller the same 500 as the writes but leaves the log empty.
  EXPECT_EQ(outcome(route("usr_m", "automation.rule.revisions", json{{"id", id}})), "500 packs storage failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(conn.queue->try_pop()) << "a failed write announces nothing";
}

// Covers three records: the ids shared by several methods, the dry run, and the rule with its
// nested definition.
TEST(PacksParams, BothFormsDefaultsAndRefusals) {
  using packs_rpc::IdParams;
  auto id = [](json params) { return packs_rpc::parse_id_params("automation.approve", std::move(params)); };
  EXPECT_EQ(id(json::array()).value(), IdParams{});
  EXPECT_EQ(id(json::object()).value(), IdParams{});
  EXPECT_EQ(id(nullptr).value(), IdParams{});
  // The array fills all five fields in order, so the six elements in the refused list below are
  // one too many.
  EXPECT_EQ(id(json::array({"exec_1", "enabled", 3, true, 20})).value(), (IdParams{"exec_1", "enabled", 3, true, 20}));
  // Fields not named keep their defaults, "" and 0, and the unknown "other" is skipped.
  EXPECT_EQ(id(json{{"id", "exec_1"}, {"approve", true}, {"other", 1}}).value(), (IdParams{"exec_1", "", 0, true, 0}));
  for (const json& bad : {json::array({"a", "b", -1}), json::array({"a", "b", 1.5}), json::array({1, 2, 3, 4, 5, 6}),
                          json{{"id", nullptr}}, json{{"limit", -1}}, json("exec_1"), json(true)})
    EXPECT_EQ(id(bad).error(), rpc::RpcError::make(400, "invalid automation.approve params")) << bad.dump();

  auto dry = [](json params) {
    return packs_rpc::read_packs_params<packs_rpc::DryRunParams>("automation.dryRun", std::move(params));
  };
  // The empty array stands for a definition with every field at its default. hours is signed, and
  // a negative value is not refused at this stage.
  EXPECT_EQ(dry(json::array({json::array(), -5}))->hours, -5);
  EXPECT_FALSE(dry(json::array({json::array(), 1.5})));
  EXPECT_FALSE(dry(json{{"definition", nullptr}}));

  auto rule = [](json params) {
    return packs_rpc::read_packs_params<packs_rpc::RuleParams>("automation.rule.set", std::move(params));
  };
  // A six-element definition array reads like the object with the same keys.
  const json as_array = json::array({"quorvane.rule/1", "orderIssued", json::array({json::array({"kind", "eq", "x"})}),
                                     json::array({json::array({"pauseRule"})}), 5, 1});
  // The same rule with its keys spelled out. Conditions and actions are nested records with an
  // array form of their own: ["kind","eq","x"] fills field, op and value.
  const json as_object = {{"schema", "quorvane.rule/1"},
                          {"trigger", "orderIssued"},
                          {"conditions", json::array({{{"field", "kind"}, {"op", "eq"}, {"value", "x"}}})},
                          {"actions", json::array({{{"kind", "pauseRule"}}})},
                          {"quotaPerHour", 5},
                          {"maxRetries", 1}};
  // The definition is the fourth element of the array. The object form leaves out the fields sent
  // as "" here, which comes to the same thing.
  const auto a = rule(json::array({"", "n", "", as_array}));
  const auto o = rule(json{{"name", "n"}, {"definition", as_object}});
  // Both reads must have worked before the arrows below dereference them.
  ASSERT_TRUE(a && o);
  EXPECT_EQ(a->definition, o->definition);
  EXPECT_EQ(a->definition.conditions.size(), 1u);
  // An array that stops before the definition gives a default one, whereas a string in that place
  // is refused.
  EXPECT_EQ(rule(json::array({"", "n", ""}))->definition, automation::RuleDefinition{});
  EXPECT_FALSE(rule(json::array({"", "n", "", "text"})));
  // The definition refuses keys it does not know, and values of another type.
  for (const char* bad : {R"({"Trigger":"orderIssued"})", R"({"actions":[{"kind":"notifyRole","note":"x"}]})",
                          R"({"conditions":[{"field":"a","op":"eq","value":5}]})", R"({"quotaPerHour":10.0})",
                          R"({"actions":[["notifyRole","","","",""]]})"})
    EXPECT_FALSE(rule(json{{"definition", json::parse(bad)}})) << bad;
}

}  // namespace packs_rpc_test
