// "trelm.snapshot" through the running server without voice: what a plain
// member, an administrator and a participant of a live operation see, with
// the readiness verdict of the live operation filled in.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"

namespace trelm_e2e {

using json = nlohmann::json;
using support::Member;

// Each test builds its operations as M, takes one snapshot as the viewer under test and compares
// the lists in it by exact content and order. The server starts with an empty environment, so
// voice counts as a degraded source in the answers. Roles are assigned over the admin interface
// before the connections open, and the three connections stay open during a test, which the online
// figures depend on.
std::vector<std::string> values_of(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value(key, ""));
  return out;
}

// The owner (every permission), M with manageOperations and P without any.
class TrelmRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto owner = server_.register_member("owner");
    const auto m = server_.register_member("mara");
    // The role has to exist before it can be assigned: its id is made by the server and read from
    // this answer for the PUT below.
    const auto made = server_.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    const std::string role = json::parse(made.body, nullptr, false).value("id", "");
    ASSERT_FALSE(role.empty()) << made.body;
    const auto granted = server_.admin("PUT", "/admin/members/" + m.user_id + "/roles",
                                       json{{"roleIds", {role}}}.dump());
    ASSERT_EQ(granted.status, 200) << granted.body;
    const auto owned = server_.admin("PUT", "/admin/members/" + owner.user_id + "/roles",
                                     R"({"roleIds":["role_owner","role_member"]})");
    ASSERT_EQ(owned.status, 200) << owned.body;
    const auto p = server_.register_member("pia");
    // Opened only after the roles are set, so each connection starts with its final permissions.
    owner_ = std::make_unique<Member>(server_, owner);
    m_ = std::make_unique<Member>(server_, m);
    p_ = std::make_unique<Member>(server_, p);
    ASSERT_TRUE(owner_->welcomed && m_->welcomed && p_->welcomed);
  }

  void TearDown() override {
    // The server's stderr is printed for failed tests only, which keeps passing runs quiet.
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  std::string published(const std::string& name, const std::string& at) {
    const std::string id = m_->ok("ops.operation.create", {{"name", name}, {"scheduledAt", at}}).value("id", "");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(support::outcome(m_->call("ops.operation.setStatus", {{"id", id}, {"status", "published"}})), "ok");
    return id;
  }

  // Declared before the connections, so it is destroyed after them.
  support::TestServer server_{{}, true};
  std::unique_ptr<Member> owner_, m_, p_;
};

TEST_F(TrelmRpc, APlainMemberWithoutVoice) {
  // The later operation is created first, so picking "next" by order of creation would give the
  // wrong one.
  published("Later", "2031-06-10T19:00:00Z");
  const std::string sooner = published("Sooner", "2031-06-05T19:00:00Z");
  // The draft has the earliest date of the three, and is still not "next", because it was never
  // published.
  m_->ok("ops.operation.create", {{"name", "Draft"}, {"scheduledAt", "2031-06-01T19:00:00Z"}});

  const json overview = p_->ok("trelm.snapshot", json::object());
  EXPECT_EQ(overview["viewerId"], p_->user_id);
  EXPECT_EQ(overview["lanes"], json::array({"member"}));
  EXPECT_EQ(overview["degraded"], json::array({"voice"}));
  EXPECT_EQ(overview["active"], json::array());
  EXPECT_EQ(overview["risks"], json::array());
  EXPECT_EQ(overview["next"]["operationId"], sooner);
  // P has not answered for the operation; being next does not depend on taking part.
  EXPECT_EQ(overview["next"]["participating"], false);
  const json& sources = overview["sources"];
  EXPECT_EQ(values_of(sources, "domain"), (std::vector<std::string>{"operations", "calls", "server"}));
  // Pairs by position with the domains above: only "calls" is unavailable, as there is no voice.
  EXPECT_EQ(values_of(sources, "state"), (std::vector<std::string>{"live", "unavailable", "live"}));
  EXPECT_EQ(sources[0]["seq"], overview["opsSeq"]);
  EXPECT_GT(overview["opsSeq"].get<std::uint64_t>(), 0u);
  // One time stamps the snapshot and its sources, so they can be compared for equality.
  for (const auto& source : sources) EXPECT_EQ(source["at"], overview["generatedAt"]);

  EXPECT_EQ(p_->fail("trelm.other", json::object()), "400 unsupported method: trelm.other");
}

TEST_F(TrelmRpc, AnAdministratorSeesTheServerRisks) {
  const json overview = owner_->ok("trelm.snapshot", json::object());
  EXPECT_EQ(overview["lanes"], json::array({"member", "commander", "logistics", "admin"}));
  // Asserted, since the second entry is indexed below. The warning comes before the info entry.
  ASSERT_EQ(values_of(overview["risks"], "id"), (std::vector<std::string>{"voice-unconfigured", "server-online"}));
  EXPECT_EQ(values_of(overview["risks"], "urgency"), (std::vector<std::string>{"warning", "info"}));
  const json& online = overview["risks"][1];
  // Owner, M and P with one connection each. The title's arguments are strings, while "count"
  // below is a number.
  EXPECT_EQ(online["title"], (json{{"key", "trelm.risk.online"}, {"args", {{"users", "3"}, {"connections", "3"}}}}));
  EXPECT_EQ(online["count"], 3);
  EXPECT_EQ(online["action"], (json{{"type", "openStatus"}}));
  EXPECT_EQ(online["detail"], nullptr);
}

TEST_F(TrelmRpc, AParticipantOfALiveOperation) {
  const std::string op =
      m_->ok("ops.operation.create", {{"name", "Night Ops"}, {"scheduledAt", "2031-06-05T19:00:00Z"}}).value("id", "");
  const std::string unit = m_->ok("ops.unit.create", {{"operationId", op}, {"name", "Alpha"}}).value("id", "");
  // P answers first. No participation exists yet, hence revision 0; M's assignment then expects 1
  // and uses a key of its own, so it is not taken for a repeat.
  ASSERT_EQ(p_->fail("ops.participation.set",
                     {{"operationId", op}, {"rsvp", "yes"}, {"idempotencyKey", "k1"}, {"expectedRevision", 0}}),
            "ok");
  ASSERT_EQ(m_->fail("ops.participation.set", {{"operationId", op},
                                               {"accountId", p_->user_id},
                                               {"unitId", unit},
                                               {"idempotencyKey", "k2"},
                                               {"expectedRevision", 1}}),
            "ok");
  // The operation is led to "live" one status at a time, and the failing step is named in the
  // message.
  for (const char* s : {"published", "staging", "live"})
    ASSERT_EQ(m_->fail("ops.operation.setStatus", {{"id", op}, {"status", s}}), "ok") << s;

  const json overview = p_->ok("trelm.snapshot", json::object());
  ASSERT_EQ(overview["active"].size(), 1u) << overview.dump();
  const json& card = overview["active"][0];
  EXPECT_EQ(card["operationId"], op);
  EXPECT_EQ(card["status"], "live");
  EXPECT_EQ(card["participating"], true);
  EXPECT_EQ(card["commanding"], false);
  EXPECT_EQ(card["unitName"], "Alpha");
  EXPECT_EQ(values_of(card["checks"], "key"),
            (std::vector<std::string>{"rsvp", "assignment", "checkin", "asset", "orders", "comms"}));
  // Index 1 is "assignment", fulfilled by M putting P into Alpha.
  EXPECT_EQ(card["checks"][1]["done"], true);
  // P has not checked in, so this check is open and carries the action that would close it.
  EXPECT_EQ(card["checks"][2], (json{{"key", "checkin"},
                                     {"done", false},
                                     {"applicable", true},
                                     {"action", {{"type", "checkIn"}, {"operationId", op}}}}));
  const json evaluated = p_->ok("preflight.evaluate", {{"operationId", op}});
  // Without this, two empty verdicts would satisfy the comparison below.
  EXPECT_NE(card["preflightVerdict"], "");
  EXPECT_EQ(card["preflightVerdict"], evaluated["verdict"]);
  // The open check-in is the only thing asked of P, and its id joins the kind with the operation's
  // id.
  EXPECT_EQ(values_of(overview["needsAction"], "id"), (std::vector<std::string>{"checkin:" + op}));
  const json live = overview["liveNow"];
  ASSERT_EQ(values_of(live, "id"), (std::vector<std::string>{"op:" + op})) << live.dump();
  // P is the one participant and has not checked in: 0 of 1.
  EXPECT_EQ(live[0]["count"], 0);
  EXPECT_EQ(live[0]["capacity"], 1);
  // Three status changes leave one entry, which shows the latest status.
  EXPECT_EQ(values_of(overview["recent"], "id"), (std::vector<std::string>{"lifecycle:" + op}));
  EXPECT_EQ(overview["recent"][0]["title"]["args"]["status"], "live");
}

}  // namespace trelm_e2e
