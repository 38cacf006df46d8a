// The "onboarding." methods through the running server: the organisation and
// member checklists on a fresh server, marks set by hand with their rights,
// notes and live "onboardingChanged" frames (to every connection, or only to
// the marking member's own), the archetype preview that writes nothing, and
// the application whose operations changes go out in creation order without
// a quick-action frame, once however often it is pressed at the same time.

#include <set>
#include <string>
#include <vector>

#include "ops_fixture.hpp"

namespace onboarding_rpc_e2e {

using namespace ops_e2e;

// The order counts as well as the names: the fresh-server test compares the served step ids with
// this list as a sequence, so a swapped pair fails like an absent step. Its length is the 10
// expected as orgTotal.
const char* const kOrgSteps[] = {"identity",     "archetype", "structure", "comms",     "connectivity",
                                 "branding",     "members",   "firstEvent", "rehearsal", "ready"};

// Keeps the order of the steps. An entry without an id becomes an empty string and holds its
// place, so the comparison shows where the list went wrong.
std::vector<std::string> step_ids(const json& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.value("id", ""));
  return out;
}

// Gives a copy of the first step with that id, or null if there is none. Indexing the returned
// temporary by key yields null again, so an expectation on an absent step fails by comparison;
// once stored in a const json, the same indexing throws.
json step_of(const json& steps, const std::string& id) {
  for (const auto& s : steps)
    if (s.value("id", "") == id) return s;
  return nullptr;
}

// The whole frame: an event without stream and seq.
const json kChanged = {{"kind", "event"}, {"payload", {{"type", "onboardingChanged"}}}, {"v", 1}};

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For the bytes
// C3 A9, one character, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not.
std::size_t count_chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class OnboardingRpc : public OpsServer {
 protected:
  // M holds manageOperations; P (with a second connection) and Q do not.
  void SetUp() override {
    // The owner opens no connection in these tests but still counts as a member: with mara, pia
    // and quin it makes the 4 that the fresh-server test expects.
    server_.register_member("owner");
    m_account_ = manager("mara");
    p_account_ = server_.register_member("pia");
    q_account_ = server_.register_member("quin");
    m_ = std::make_unique<Member>(server_, m_account_);
    p_ = std::make_unique<Member>(server_, p_account_);
    // Same account, separate connection: it lets a test tell a frame sent to the account from one
    // sent to the calling connection alone.
    p2_ = std::make_unique<Member>(server_, p_account_);
    q_ = std::make_unique<Member>(server_, q_account_);
    ASSERT_TRUE(m_->welcomed && p_->welcomed && p2_->welcomed && q_->welcomed);
  }

  support::TestServer::Account m_account_, p_account_, q_account_;
  // Members of the derived class are destroyed before those of the base, so the connections go
  // before the server they talk to.
  std::unique_ptr<Member> m_, p_, p2_, q_;
};

TEST_F(OnboardingRpc, AFreshServerShowsBothChecklistsFromItsFacts) {
  const auto named = server_.admin("PUT", "/admin/identity", R"({"name":"Night Watch"})");
  ASSERT_EQ(named.status, 200) << named.body;
  // A disabled account is no member.
  const auto off = server_.register_member("gone");
  // Five accounts are registered by now; disabling this one leaves the 4 that the members fact
  // must show.
  ASSERT_EQ(server_.admin("POST", "/admin/members/" + off.user_id + "/disabled", R"({"disabled":true})").status, 200);

  Member& p = *p_;
  // Whatever params come are ignored.
  const json state = p.ok("onboarding.state", "anything");
  EXPECT_EQ(step_ids(state["org"]["steps"]), std::vector<std::string>(std::begin(kOrgSteps), std::end(kOrgSteps)));
  // The whole object is compared, so an extra or absent key fails too. A derived step names no
  // marker: time, account and note stay empty even though it is done.
  EXPECT_EQ(step_of(state["org"]["steps"], "identity"),
            (json{{"id", "identity"}, {"status", "done"}, {"source", "derived"}, {"at", ""}, {"by", ""}, {"note", ""}}));
  // Voice is configured in this fixture, and four accounts are active.
  EXPECT_EQ(at(state, "/facts/voiceConfigured"), true);
  EXPECT_EQ(at(state, "/facts/members"), 4);
  EXPECT_EQ(step_of(state["org"]["steps"], "members")["source"], "derived");
  EXPECT_EQ(step_of(state["org"]["steps"], "archetype")["status"], "pending");
  EXPECT_EQ(state["orgTotal"], 10);
  EXPECT_EQ(state["meTotal"], 8);
  EXPECT_EQ(state["orgDone"], 3);
  EXPECT_EQ(state["meDone"], 0);
  // Three steps are done already, yet the revision is 0: steps derived from facts do not raise it.
  // The first mark by hand takes it to 1 in the next test.
  EXPECT_EQ(at(state, "/org/revision"), 0);
  EXPECT_EQ(at(state, "/org/archetype"), "");
  // The expected value is itself null, and operator[] on a const json has no defined result for an
  // absent key, so presence has to be asserted first.
  ASSERT_TRUE(state["org"].contains("applied"));
  EXPECT_TRUE(state["org"]["applied"].is_null());
  EXPECT_EQ(at(state, "/me/accountId"), p.user_id);
  EXPECT_EQ(at(state, "/me/steps").size(), 8u);
  // No profile: no callsign and no visibility.
  EXPECT_EQ(at(state, "/facts/callsign"), "");
  EXPECT_EQ(at(state, "/facts/profileVisibility"), "");
  EXPECT_FALSE(state.value("computedAt", "").empty());
}

TEST_F(OnboardingRpc, OrganisationMarksNeedAuthorityAndReachEveryConnection) {
  Member& m = *m_;
  Member& p = *p_;
  // The caller's right is checked before the params are read: whatever their shape, P gets the
  // 403, while the same null from M below gets as far as the 400.
  for (const json& junk : {json(nullptr), json("x"), json::object()}) {
    EXPECT_EQ(p.fail("onboarding.org.step", junk), "403 operations authority required");
    EXPECT_EQ(p.fail("onboarding.org.apply", junk), "403 operations authority required");
  }
  EXPECT_EQ(m.fail("onboarding.org.step", nullptr), "400 invalid onboarding.org.step params");
  EXPECT_EQ(m.fail("onboarding.org.step", json::array({"a", "b", "c", "d"})), "400 invalid onboarding.org.step params");
  EXPECT_EQ(m.fail("onboarding.org.step", {{"step", "Ready"}, {"status", "done"}}),
            "400 step must be one of "
            "identity|archetype|structure|comms|connectivity|branding|members|firstEvent|rehearsal|ready");
  EXPECT_EQ(m.fail("onboarding.org.step", {{"step", "ready"}, {"status", "Done"}}),
            "400 status must be one of pending|done|skipped");
  // Refused marks send nothing.
  EXPECT_TRUE(q_->settle("onboardingChanged").empty());

  // Two-byte characters tell a limit in characters from one in bytes: 600 characters cut to 500
  // leave 1000 bytes, the substr below, while a cut at 500 bytes would leave 250 characters.
  std::string note;
  for (int i = 0; i < 600; ++i) note += "\xC3\xA9";  // 600 characters, 1200 bytes
  const json state = m.ok("onboarding.org.step", {{"step", "branding"}, {"status", "done"}, {"note", note}});
  const json branding = step_of(state["org"]["steps"], "branding");
  EXPECT_EQ(branding["status"], "done");
  EXPECT_EQ(branding["source"], "manual");
  EXPECT_EQ(branding["by"], m.user_id);
  EXPECT_EQ(count_chars(branding["note"].get<std::string>()), 500u);
  EXPECT_EQ(branding["note"], note.substr(0, 1000));
  EXPECT_EQ(at(state, "/org/revision"), 1);
  // Every connection is told, the marking one before its reply.
  EXPECT_EQ(m.arrived("onboardingChanged"), kChanged);
  for (Member* member : {p_.get(), p2_.get(), q_.get()})
    EXPECT_EQ(member->frame("onboardingChanged"), kChanged) << member->user_id;

  // The array form reads step, status, note in that order.
  const json second = m.ok("onboarding.org.step", json::array({"branding", "skipped"}));
  EXPECT_EQ(step_of(second["org"]["steps"], "branding")["note"], "");
  EXPECT_EQ(at(second, "/org/revision"), 2);
  // frame() above already took the first announcement from this connection, so exactly the one for
  // the second mark is left.
  EXPECT_EQ(q_->settle("onboardingChanged").size(), 1u);
}

TEST_F(OnboardingRpc, AMembersOwnMarkReachesOnlyThatMembersConnections) {
  Member& p = *p_;
  EXPECT_EQ(p.fail("onboarding.member.step", nullptr), "400 invalid onboarding.member.step params");
  EXPECT_EQ(p.fail("onboarding.member.step", {{"step", "Callsign"}, {"status", "done"}}),
            "400 step must be one of callsign|privacy|availability|qualifications|hangar|media|assignment|practice");

  // P lacks manageOperations and still succeeds: a member's own list needs no authority. The time
  // cannot be known beforehand, so the step's "at" is held against the list's updatedAt from the
  // same reply.
  const json state = p.ok("onboarding.member.step", {{"step", "media"}, {"status", "done"}, {"note", "headset"}});
  EXPECT_EQ(step_of(state["me"]["steps"], "media"),
            (json{{"id", "media"}, {"status", "done"}, {"source", "manual"}, {"at", at(state, "/me/updatedAt")},
                  {"by", p.user_id}, {"note", "headset"}}));
  EXPECT_EQ(state["meDone"], 1);
  EXPECT_EQ(at(state, "/me/revision"), 1);
  EXPECT_EQ(at(state, "/org/revision"), 0);

  EXPECT_EQ(p.arrived("onboardingChanged"), kChanged);
  EXPECT_EQ(p2_->frame("onboardingChanged"), kChanged);
  EXPECT_TRUE(q_->settle("onboardingChanged").empty());
  EXPECT_TRUE(m_->settle("onboardingChanged").empty());
  // Q's own list is untouched.
  EXPECT_EQ(at(q_->ok("onboarding.state", nullptr), "/me/revision"), 0);
}

TEST_F(OnboardingRpc, APreviewWritesNothingAndAnApplicationAnnouncesItsChangesInOrder) {
  Member& m = *m_;
  Member& p = *p_;
  const json before = m.ok("ops.snapshot", json::object());
  const json preview = p.ok("onboarding.org.preview", {{"archetype", "trading"}});
  // Each inner list needs its three strings to stay an array; nlohmann::json turns a braced list
  // made up of two-element lists that start with a string into an object.
  EXPECT_EQ(preview["comms"], (json{{"Convoy Command", "leaders", "leaders"},
                                    {"Hauler Net", "unit", "unit"},
                                    {"Escort Net", "unit", "unit"},
                                    {"Depot", "logistics", "logistics"}}));
  EXPECT_EQ(preview["rehearsalName"], "Rehearsal \xE2\x80\x94 Trading / Logistics Guild");
  EXPECT_EQ(preview["existingQualifications"], json::array());
  EXPECT_EQ(m.ok("ops.snapshot", json::object()), before);
  EXPECT_EQ(p.fail("onboarding.org.preview", {{"archetype", "Trading"}}),
            "400 archetype must be one of fleet|milsim|mining|trading|social|blank");
  EXPECT_EQ(p.fail("onboarding.org.preview", nullptr), "400 invalid onboarding.org.preview params");
  EXPECT_EQ(m.fail("onboarding.org.apply", {{"archetype", "Fleet"}}),
            "400 archetype must be one of fleet|milsim|mining|trading|social|blank");
  EXPECT_EQ(at(m.ok("onboarding.state", nullptr), "/org/revision"), 0);
  EXPECT_TRUE(q_->settle_any({"opsEvent", "onboardingChanged"}).empty());

  const json applied = m.ok("onboarding.org.apply", {{"archetype", "fleet"}});
  EXPECT_EQ(applied["archetype"], "fleet");
  EXPECT_EQ(applied["appliedBy"], m.user_id);
  EXPECT_EQ(applied["qualificationIds"].size(), 6u);
  EXPECT_EQ(applied["unitIds"].size(), 5u);
  EXPECT_EQ(applied["templateIds"].size(), 5u);

  const auto frames = q_->settle_any({"opsEvent", "onboardingChanged", "actionsChanged"});
  // One application gives 6 qualifications, 1 operation, 5 units and 5 room templates, 17 opsEvent
  // frames, and then one onboardingChanged. A stray actionsChanged is in the watched set, so it
  // would make 19.
  ASSERT_EQ(frames.size(), 18u);
  std::vector<std::string> kinds;
  std::uint64_t last_seq = 0;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["type"], "opsEvent") << i;
    const auto seq = at(frames[i], "/event/seq").get<std::uint64_t>();
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    kinds.push_back(at(frames[i], "/event/op/type").get<std::string>());
  }
  std::vector<std::string> expected(6, "upsertQualification");
  expected.push_back("upsertOperation");
  expected.insert(expected.end(), 5, "upsertUnit");
  expected.insert(expected.end(), 5, "upsertRoomTemplate");
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(frames.back(), (json{{"type", "onboardingChanged"}}));
  // Index 6 is the first frame after the six qualifications, the operation itself.
  EXPECT_EQ(at(frames[6], "/event/op/operation/id"), applied["operationId"]);

  // The checklist sees the application.
  const json state = p.ok("onboarding.state", nullptr);
  EXPECT_EQ(at(state, "/org/applied"), applied);
  EXPECT_EQ(at(state, "/org/archetype"), "fleet");
  for (const char* step : {"archetype", "structure", "comms", "firstEvent"})
    EXPECT_EQ(step_of(state["org"]["steps"], step)["source"], "derived") << step;
  EXPECT_EQ(at(state, "/facts/rehearsalOperationId"), applied["operationId"]);
  EXPECT_EQ(at(state, "/facts/rehearsalStatus"), "draft");
  EXPECT_EQ(at(state, "/facts/roomTemplates"), 5);
}

TEST_F(OnboardingRpc, ApplicationsPressedTogetherMakeOneSet) {
  Member& m = *m_;
  const auto replies = m.call_all({{"onboarding.org.apply", {{"archetype", "fleet"}}},
                                   {"onboarding.org.apply", {{"archetype", "fleet"}}},
                                   {"onboarding.org.apply", {{"archetype", "fleet"}}}});
  ASSERT_EQ(replies.size(), 3u);
  // A refused call has no "result" to read from these const replies, so the outcomes are asserted
  // before the results are compared.
  for (const auto& reply : replies) ASSERT_EQ(support::outcome(reply), "ok") << reply.dump();
  EXPECT_EQ(replies[0]["result"], replies[1]["result"]);
  EXPECT_EQ(replies[0]["result"], replies[2]["result"]);

  const auto frames = q_->settle_any({"opsEvent", "onboardingChanged", "actionsChanged"});
  std::size_t ops_frames = 0, changed = 0;
  for (const auto& f : frames) {
    if (f["type"] == "opsEvent") ++ops_frames;
    if (f["type"] == "onboardingChanged") ++changed;
    EXPECT_NE(f["type"], "actionsChanged");
  }
  // 17 is the count of a single application, so two of the three presses wrote nothing; each press
  // still announces onboardingChanged, and the revision rises just once.
  EXPECT_EQ(ops_frames, 17u);
  EXPECT_EQ(changed, 3u);
  const json snapshot = m.ok("ops.snapshot", json::object());
  EXPECT_EQ(snapshot["operations"].size(), 1u);
  EXPECT_EQ(snapshot["qualifications"].size(), 6u);
  EXPECT_EQ(at(m.ok("onboarding.state", nullptr), "/org/revision"), 1);
}

TEST_F(OnboardingRpc, OnlyTheFamilysExactNamesAreServed) {
  Member& p = *p_;
  for (const char* name : {"onboarding.other", "onboarding.", "onboarding.State", "onboarding.org.step.x"})
    EXPECT_EQ(p.fail(name, json::object()), std::string("400 unsupported method: ") + name);
  // Without the dot the name is not this family's: it goes on down the chain.
  EXPECT_EQ(p.fail("onboarding", json::object()), "400 unsupported method: onboarding");
}

}  // namespace onboarding_rpc_e2e
