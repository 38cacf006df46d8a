// Where the automation tick starts reading the operations changes after a
// start: a change made while the first maintenance pass is still short of its
// automation step fires its rule once; a change from before the stop never
// fires. The passes are held before that step by the server's test seam (a
// pause file naming the first pass it holds), and a later held pass shows
// that the passes before it have run.

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace automation_start_e2e {

using json = nlohmann::json;
using support::Member;

class AutomationFromTheStart : public ::testing::Test {
 protected:
  void SetUp() override {
    hold_from(0);
    server_ = std::make_unique<support::TestServer>(
        support::TestServer::Env{{"QUORVANE_TEST_AUTOMATION_PAUSE", pause_.string()}}, true);
  }
  // A held pass would keep the stopping server waiting for it.
  void TearDown() override { std::filesystem::remove(pause_); }

  // Passes from `pass` on wait before their automation step; those before go on.
  void hold_from(std::uint64_t pass) { std::ofstream(pause_) << pass; }
  bool held(std::uint64_t pass) {
    return server_->process().wait_for_output("[tick] pass " + std::to_string(pass) +
                                              " held before the automation tick\n");
  }

  // The owner registers first; M holds manageOperations, P does not.
  void sign_up() {
    server_->register_member("owner");
    m_account_ = server_->register_member("mara");
    p_account_ = server_->register_member("piet");
    const auto role = server_->admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    ASSERT_EQ(role.status, 200) << role.body;
    const std::string role_id = json::parse(role.body).value("id", "");
    const auto granted = server_->admin("PUT", "/admin/members/" + m_account_.user_id + "/roles",
                                        json{{"roleIds", {role_id}}}.dump());
    ASSERT_EQ(granted.status, 200) << granted.body;
  }
  void sign_in() {
    m_ = std::make_unique<Member>(*server_, m_account_);
    p_ = std::make_unique<Member>(*server_, p_account_);
    ASSERT_TRUE(m_->welcomed && p_->welcomed);
  }

  // An operation in staging with P confirmed, ready to go live; its id.
  std::string staged_operation(const std::string& name) {
    const std::string id = m_->ok("ops.operation.create", {{"name", name}}).value("id", "");
    EXPECT_FALSE(id.empty()) << name;
    for (const char* status : {"published", "staging"}) set_status(id, status);
    EXPECT_TRUE(p_->ok("ops.participation.set",
                       {{"operationId", id}, {"rsvp", "yes"}, {"idempotencyKey", "yes-" + name}, {"expectedRevision", 0}})
                    .is_object())
        << name;
    return id;
  }
  void set_status(const std::string& op, const std::string& status) {
    EXPECT_TRUE(m_->ok("ops.operation.setStatus", {{"id", op}, {"status", status}}).is_object()) << status;
  }
  // Enabled by M: going live tells P.
  std::string live_rule() {
    const json saved = m_->ok(
        "automation.rule.set",
        {{"name", "Live alert"},
         {"definition",
          {{"trigger", "operationStatus"},
           {"conditions", json::array({{{"field", "status"}, {"op", "eq"}, {"value", "live"}}})},
           {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {p_account_.user_id}}, {"text", "Live"}}})}}}});
    const std::string id = saved.value("id", "");
    EXPECT_FALSE(id.empty()) << saved.dump();
    EXPECT_EQ(m_->ok("automation.rule.setStatus", {{"id", id}, {"status", "enabled"}})["status"], "enabled");
    return id;
  }

  // Lets the held first pass go on, and the next, and waits for the third to
  // be held: by then the two before it have read every change there was and
  // sent their notices. The notices P got, and the rule's executions.
  struct Fired {
    std::vector<json> notices;
    json executions;
  };
  Fired release_first_two_passes(const std::string& rule) {
    hold_from(2);
    if (!held(2)) {
      ADD_FAILURE() << "the third pass was never held";
      return {};
    }
    return {p_->settle("automationNotice"), m_->ok("automation.executions", {{"id", rule}})};
  }

  support::TempDir seam_{"qv-seam"};
  std::filesystem::path pause_ = seam_.path() / "pause";
  std::unique_ptr<support::TestServer> server_;
  support::TestServer::Account m_account_, p_account_;
  std::unique_ptr<Member> m_, p_;
};

TEST_F(AutomationFromTheStart, AChangeWhileTheFirstPassIsHeldFiresItsRuleOnce) {
  ASSERT_TRUE(held(0));
  sign_up();
  sign_in();
  const std::string op = staged_operation("Raid");
  const std::string rule = live_rule();
  set_status(op, "live");

  const Fired fired = release_first_two_passes(rule);
  ASSERT_EQ(fired.notices.size(), 1u) << json(fired.notices).dump();
  EXPECT_EQ(fired.notices[0]["operationId"], op);
  EXPECT_EQ(fired.notices[0]["ruleId"], rule);
  EXPECT_EQ(fired.notices[0]["text"], "Live");
  ASSERT_EQ(fired.executions.size(), 1u) << fired.executions.dump();
  EXPECT_EQ(fired.executions[0]["operationId"], op);
  EXPECT_EQ(fired.executions[0]["outcome"], "performed");
  EXPECT_TRUE(fired.executions[0].value("triggerKey", "").starts_with("operationStatus:" + op + ":live:"))
      << fired.executions.dump();
}

TEST_F(AutomationFromTheStart, AChangeFromBeforeTheStopNeverFiresAfterARestart) {
  ASSERT_TRUE(held(0));
  sign_up();
  sign_in();
  const std::string old_op = staged_operation("Before");
  const std::string new_op = staged_operation("After");
  const std::string rule = live_rule();
  set_status(old_op, "live");
  // Killed while its first pass is held: no tick has seen the change.
  ASSERT_EQ(::kill(server_->process().pid(), SIGKILL), 0);
  ASSERT_EQ(server_->process().wait_exit(), -SIGKILL);

  server_->restart();
  ASSERT_TRUE(held(0));
  sign_in();
  set_status(new_op, "live");

  // Only the change after the start fires.
  const Fired fired = release_first_two_passes(rule);
  ASSERT_EQ(fired.notices.size(), 1u) << json(fired.notices).dump();
  EXPECT_EQ(fired.notices[0]["operationId"], new_op);
  ASSERT_EQ(fired.executions.size(), 1u) << fired.executions.dump();
  EXPECT_EQ(fired.executions[0]["operationId"], new_op);
}

}  // namespace automation_start_e2e
