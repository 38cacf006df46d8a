// A member given twice in a request's params, through the running server: in
// every family the params record refuses it with the family's fixed answer,
// at the top of the params and inside a nested record, while the same params
// without the repeat are read. Nothing the refused call carried is stored.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"

namespace repeated_params_e2e {

using json = nlohmann::json;
using support::outcome;

struct Row {
  std::string method;
  std::string once;   // the params as read, without a repeat
  std::string twice;  // the same with a member given twice
  std::string refusal;
};

class RepeatedParams : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = server_.register_member("owner");
    const auto granted = server_.admin("PUT", "/admin/members/" + owner_.user_id + "/roles",
                                       R"({"roleIds":["role_owner","role_member"]})");
    ASSERT_EQ(granted.status, 200) << granted.body;
  }

  support::TestServer server_{{}, true};
  support::TestServer::Account owner_;
};

// A training step holding "id" twice, inside the track's list of steps.
std::string track(const std::string& step_tail) {
  return R"({"name":"Basic flight","steps":[{"id":"s1","title":"Ground school","kind":"checklist",)"
         R"("description":"","evidenceRequired":false)" +
         step_tail + "}]}";
}

TEST_F(RepeatedParams, EveryFamilyRefusesAMemberGivenTwice) {
  support::Member owner(server_, owner_);
  ASSERT_TRUE(owner.welcomed);
  const std::string channel = owner.ok("channel.create", {{"name", "briefing"}}).value("id", "");
  ASSERT_FALSE(channel.empty());
  const std::string in_channel = R"({"channelId":")" + channel + R"(",)";

  const std::vector<Row> rows = {
      {"channel.create", R"({"name":"dock"})", R"({"name":"hangar","name":"bay"})",
       "400 invalid channel.create params"},
      {"message.send", in_channel + R"("body":"hi"})", in_channel + R"("body":"hi","body":"again"})",
       "400 invalid message.send params"},
      {"presence.set", R"({"state":"away"})", R"({"state":"away","state":"online"})",
       "400 invalid presence.set params"},
      {"user.resolve", R"({"userIds":[]})", R"({"userIds":[],"userIds":[]})", "400 invalid user.resolve params"},
      {"castrel.addOperation", R"({"id":"op1","name":"Dawn","phase":"planning"})",
       R"({"id":"op2","name":"Dawn","phase":"planning","name":"Dusk"})", "400 invalid castrel.addOperation params"},
      {"ops.operation.create", R"({"name":"Dawn"})", R"({"name":"Dawn","name":"Dusk"})",
       "400 invalid ops.operation.create params"},
      {"schedule.series.remove", R"({"id":"ser_none"})", R"({"id":"ser_none","id":"ser_none"})",
       "400 invalid schedule.series.remove params"},
      {"preflight.evaluate", R"({"operationId":"op_none"})", R"({"operationId":"op_none","operationId":"op_x"})",
       "400 invalid preflight.evaluate params"},
      {"debrief.timeline", R"({"operationId":"op_none"})", R"({"operationId":"op_none","operationId":"op_none"})",
       "400 invalid debrief.timeline params"},
      {"knowledge.get", R"({"id":"kd_none"})", R"({"id":"kd_none","id":"kd_x"})", "400 invalid knowledge.get params"},
      {"training.track.set", track(""), track(R"(,"id":"s2")"), "400 invalid training.track.set params"},
      {"analytics.policy.set", R"({"minCohort":7})", R"({"minCohort":7,"minCohort":6})",
       "400 invalid analytics.policy.set params"},
      {"automation.rule.remove", R"({"id":"rule_none"})", R"({"id":"rule_none","id":"rule_x"})",
       "400 invalid automation.rule.remove params"},
      {"onboarding.member.step", R"({"step":"media","status":"done"})",
       R"({"step":"media","status":"done","status":"skipped"})", "400 invalid onboarding.member.step params"},
      {"catalog.search", R"({"query":"agri"})", R"({"query":"agri","query":"agri"})",
       "400 invalid catalog.search params"},
      {"position.share.set", R"({"operationId":"op_none","enabled":true})",
       R"({"operationId":"op_none","enabled":true,"enabled":false})", "400 invalid params for position.share.set"},
      {"actions.available", R"({"operationId":"op_none"})", R"({"operationId":"op_none","operationId":"op_x"})",
       "400 invalid actions.available params"},
  };
  for (const Row& row : rows) {
    EXPECT_NE(outcome(owner.call_text(row.method, row.once)), row.refusal) << row.method << " " << row.once;
    EXPECT_EQ(outcome(owner.call_text(row.method, row.twice)), row.refusal) << row.method << " " << row.twice;
  }

  // The refused policy change left the one read before it; the refused
  // message was not posted.
  EXPECT_EQ(owner.ok("analytics.policy.get", json::object())["minCohort"], 7);
  const json listed = owner.ok("message.list", {{"channelId", channel}});
  std::vector<std::string> bodies;
  for (const auto& m : listed.is_array() ? listed : listed.value("messages", json::array()))
    bodies.push_back(m.value("body", ""));
  EXPECT_EQ(bodies, std::vector<std::string>{"hi"});

  // A repeat the records do not read passes: under a key no record has, and
  // inside a value kept as it came.
  EXPECT_EQ(outcome(owner.call_text("presence.set", R"({"state":"idle","note":1,"note":2})")), "ok");
  EXPECT_EQ(outcome(owner.call_text("analytics.policy.set", R"({"minCohort":8,"extra":{"a":1,"a":2}})")), "ok");
}

}  // namespace repeated_params_e2e
