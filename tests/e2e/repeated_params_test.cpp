// A member given twice in a request's params, through the running server: in
// every family the params record refuses it with the family's fixed answer,
// at the top of the params and inside a nested record, while the same params
// without the repeat are read. Nothing the refused call carried is stored.
// The members read beside the records (a guarded press's key and revision,
// the account's own methods) refuse a repeat the same way.

#include <algorithm>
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

// The members a guarded press and the account's own methods read beside any
// record: given twice (the second value the one a parsed value keeps) each is
// refused with the method's answer, and nothing of it is stored. The same
// calls without the repeat then go through.
TEST_F(RepeatedParams, GuardedPressesAndAccountMethodsRefuseAMemberGivenTwice) {
  support::Member owner(server_, owner_);
  ASSERT_TRUE(owner.welcomed);
  support::Member ann(server_, server_.register_member("ann"));
  ASSERT_TRUE(ann.welcomed);
  // Ann takes part in a live operation, where she may raise requests.
  const std::string op = owner.ok("ops.operation.create", {{"name", "Dawn"}}).value("id", "");
  ASSERT_FALSE(op.empty());
  const std::string in_op = R"({"operationId":")" + op + R"(",)";
  ASSERT_EQ(outcome(ann.call_text("ops.participation.set",
                                  in_op + R"("rsvp":"yes","idempotencyKey":"join","expectedRevision":0})")),
            "ok");
  for (const char* status : {"published", "staging", "live"})
    ASSERT_EQ(outcome(owner.call("ops.operation.setStatus", {{"id", op}, {"status", status}})), "ok") << status;

  const auto signs_in = [&](const std::string& password) {
    const json body = {{"credentials", {{"username", "ann"}, {"password", password}}},
                       {"device", {{"name", "d"}, {"platform", "p"}}}};
    return server_.post("/auth/login", body.dump()).status == 200;
  };
  const auto session_ids = [&] {
    std::vector<std::string> ids;
    for (const json& s : ann.ok("auth.sessions.list", nullptr)) ids.push_back(s.value("id", ""));
    return ids;
  };
  // A second sign-in of ann's, for the revocations to name.
  const std::vector<std::string> first = session_ids();
  ASSERT_TRUE(signs_in("long enough pw"));
  std::string other;
  for (const std::string& id : session_ids())
    if (std::find(first.begin(), first.end(), id) == first.end()) other = id;
  ASSERT_FALSE(other.empty());
  const json ops_before = owner.ok("ops.snapshot", json::object());

  struct Twice {
    std::string method;
    std::string params;
    std::string refusal;
  };
  const std::string ps = "400 invalid ops.participation.set params";
  const std::string rc = "400 invalid ops.request.create params";
  const std::string pw = "400 invalid auth.password.change params";
  const std::vector<Twice> rows = {
      {"ops.participation.set", in_op + R"("rsvp":"maybe","idempotencyKey":"a1","expectedRevision":1,)"
                                        R"("idempotencyKey":"a2"})", ps},
      {"ops.participation.set", in_op + R"("rsvp":"maybe","expectedRevision":0,"idempotencyKey":"b1",)"
                                        R"("expectedRevision":1})", ps},
      {"ops.participation.set", in_op + R"("rsvp":"maybe","idempotencyKey":"b2","expectedRevision":1,)"
                                        R"("expectedRevision":1})", ps},
      {"ops.request.create", in_op + R"("kind":"repair","idempotencyKey":"c1","idempotencyKey":"c2"})", rc},
      {"ops.request.create", in_op + R"("kind":"repair","idempotencyKey":"d1","expectedRevision":1,)"
                                     R"("expectedRevision":2})", rc},
      {"auth.sessions.revoke", R"({"id":"sess_none","id":")" + other + R"("})", "400 id required"},
      {"auth.sessions.revoke", R"({"id":")" + other + R"(","id":")" + other + R"("})", "400 id required"},
      {"auth.password.change", R"({"currentPassword":"long enough pw","newPassword":"first new password",)"
                               R"("newPassword":"second new password"})", pw},
      {"auth.password.change", R"({"currentPassword":"not the password","newPassword":"third new password",)"
                               R"("currentPassword":"long enough pw"})", pw},
  };
  for (const Twice& row : rows)
    EXPECT_EQ(outcome(ann.call_text(row.method, row.params)), row.refusal) << row.method << " " << row.params;

  // No participation changed, no request raised, no key recorded; the
  // password and the other session are as they were.
  const json ops_after = owner.ok("ops.snapshot", json::object());
  EXPECT_EQ(ops_after["seq"], ops_before["seq"]);
  EXPECT_EQ(ops_after["participations"], ops_before["participations"]);
  EXPECT_EQ(ops_after["requests"], json::array());
  EXPECT_TRUE(signs_in("long enough pw"));
  for (const char* never : {"first new password", "second new password", "third new password"})
    EXPECT_FALSE(signs_in(never)) << never;
  const std::vector<std::string> lived = session_ids();
  EXPECT_NE(std::find(lived.begin(), lived.end(), other), lived.end());

  // Without the repeat, under the keys the refused presses would have used.
  const json changed = ann.call_text("ops.participation.set",
                                     in_op + R"("rsvp":"maybe","idempotencyKey":"a2","expectedRevision":1})");
  EXPECT_EQ(support::at(changed, "/result/rsvp"), "maybe") << changed.dump();
  const json raised = ann.call_text("ops.request.create", in_op + R"("kind":"repair","idempotencyKey":"c2"})");
  EXPECT_EQ(support::at(raised, "/result/status"), "open") << raised.dump();
  EXPECT_EQ(outcome(ann.call_text("auth.sessions.revoke", R"({"id":")" + other + R"("})")), "ok");
  EXPECT_EQ(outcome(ann.call_text("auth.password.change",
                                  R"({"currentPassword":"long enough pw","newPassword":"second new password"})")),
            "ok");
  EXPECT_TRUE(signs_in("second new password"));
  EXPECT_FALSE(signs_in("long enough pw"));
}

}  // namespace repeated_params_e2e
