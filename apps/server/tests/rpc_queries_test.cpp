// The dispatcher's server, user and hub queries and the castrel list writes,
// over a real auth store, hub, event bus and castrel lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "live/live_hub.hpp"
#include "rpc_fixture.hpp"

namespace {

using rpc_test::json;
using rpc_test::outcome;

// Runs the hub, server, user and castrel methods through the same request path a session uses, and
// compares each answer with exact JSON or error text. SetUp fills a fresh auth store with one
// custom role and four accounts that differ in roles and disabled state. The tests then name the
// caller per request: ok() unwraps answers that must succeed, while call() with outcome() checks
// refusals. Between requests they change the shared state_ directly (calls, event bus, voice
// settings, the store's file), so the answers must follow the live state.
class Queries : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // One permission name is real and one is unknown. Both are stored and listed with the role,
    // but just the real one may turn into a capability.
    ASSERT_TRUE(state_.auth->create_role("Ops", "#ff0000", 50, {"manageOperations", "noSuchPermission"}));
    // The id is known only after creation, so it is read back by place: roles come highest first,
    // and position 50 puts Ops between Owner and Member. The accounts below need it, so the role
    // has to exist first.
    ops_role_ = state_.auth->list_roles()[1].id;
    // Creation times rise in insertion order, which the member list test relies on: olga comes
    // first and otto last, whereas sorting by username would put otto before paula.
    add_account("usr_owner", "olga", {"role_owner", "role_member"}, false, "2024-01-01T00:00:01Z");
    add_account("usr_ops", "oscar", {"role_member", ops_role_}, false, "2024-01-01T00:00:02Z");
    add_account("usr_plain", "paula", {"role_member"}, false, "2024-01-01T00:00:03Z");
    add_account("usr_off", "otto", {}, true, "2024-01-01T00:00:04Z");
  }

  // A failure is recorded but does not stop the test; the caller then gets a null value. No
  // session row is stored for "ses_any", so these methods are exercised with the user id alone
  // deciding the outcome.
  json ok(const std::string& user, const std::string& method, json params = json::object()) {
    auto r = call(user, "ses_any", method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << outcome(r);
    return r ? *r : json();
  }

  // Publishes pictures whose quorvane module gains one entity each time, so
  // each publish adds exactly one event to the bus.
  void publish_events(int n) {
    hubbus::HubState picture;
    picture.modules.push_back({hubbus::ModuleKind::quorvane, "Quorvane", hubbus::ComponentHealth::operational, "t",
                               {}, {}});
    // The reset sets the baseline that already contains the module, so the first publish differs
    // from it by one entity and nothing else.
    state_.hub_bus->reset(picture);
    for (int i = 0; i < n; ++i) {
      picture.modules[0].entities.push_back(
          {"e" + std::to_string(i), "E", "thing", hubbus::ComponentHealth::operational, std::nullopt});
      // A fatal assertion in a helper leaves just the helper; the calling test would go on with
      // fewer events.
      ASSERT_EQ(state_.hub_bus->publish(picture, "2024-01-01T00:00:00Z").size(), 1u);
    }
  }

  std::string ops_role_;
};

// Without a key the elements themselves must be strings; with one, each element must be an object
// holding a string under it. Anything else throws and fails the test.
std::vector<std::string> texts(const json& array, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(key ? v.at(key).get<std::string>() : v.get<std::string>());
  return out;
}

TEST_F(Queries, ServerInfo) {
  const json expected{
      {"name", "Quorvane Server"}, {"description", ""}, {"icon", "\xF0\x9F\x90\x86"}, {"accent", ""},
      {"welcome", ""},             {"rules", ""},       {"landingChannelId", ""},    {"iconImage", ""},
      {"bannerImage", ""},         {"voice", "off"},
      {"features", {"profilePrecondition", "presenceActivity", "callJoinedAt"}},
  };
  EXPECT_EQ(ok("usr_plain", "server.info"), expected);
  // Default-constructed settings are enough: the answer changes as soon as the pointer is set,
  // with no restart of the state between the two requests.
  state_.voice = std::make_shared<const voice::VoiceSettings>();
  EXPECT_EQ(ok("usr_plain", "server.info")["voice"], "configured");
}

TEST_F(Queries, ServerMe) {
  // An administrator role grants all sixteen, in index order.
  json me = ok("usr_owner", "server.me");
  EXPECT_EQ(me["roleIds"], (json{"role_owner", "role_member"}));
  std::vector<std::string> all;
  for (auth::Permission p : auth::Permission::all()) all.emplace_back(p.name());
  // The vectors are compared element by element, so a changed order fails just as a missing
  // permission does.
  EXPECT_EQ(texts(me["capabilities"]), all);
  EXPECT_EQ(me["account"], (json{{"id", "usr_owner"}, {"username", "olga"}, {"createdAt", "2024-01-01T00:00:01Z"}}));

  // Unknown permission names grant nothing.
  me = ok("usr_ops", "server.me");
  // oscar was given role_member first, yet the Ops role leads: the ids follow the rank of the
  // roles, not the order of assignment.
  EXPECT_EQ(me["roleIds"], (json{ops_role_, "role_member"}));
  EXPECT_EQ(me["capabilities"], (json{"manageOperations"}));

  me = ok("usr_plain", "server.me");
  EXPECT_EQ(me, (json{{"account", {{"createdAt", "2024-01-01T00:00:03Z"}, {"id", "usr_plain"}, {"username", "paula"}}},
                      {"capabilities", json::array()},
                      {"roleIds", {"role_member"}}}));

  // An account that cannot be found: null, not an error.
  me = ok("usr_gone", "server.me");
  EXPECT_EQ(me, (json{{"account", nullptr}, {"capabilities", json::array()}, {"roleIds", json::array()}}));
}

TEST_F(Queries, ServerRolesAndMembers) {
  const json roles = ok("usr_plain", "server.roles");
  EXPECT_EQ(texts(roles, "name"), (std::vector<std::string>{"Owner", "Ops", "Member"}));
  // The unknown permission name is returned here as stored, although server.me leaves it out of
  // the capabilities.
  EXPECT_EQ(roles[1], (json{{"id", ops_role_},
                            {"name", "Ops"},
                            {"color", "#ff0000"},
                            {"position", 50},
                            {"protected", false},
                            {"permissions", {"manageOperations", "noSuchPermission"}}}));
  EXPECT_EQ(roles[0]["protected"], true);

  const json members = ok("usr_plain", "server.members");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0], (json{{"id", "usr_owner"}, {"username", "olga"}, {"disabled", false},
                              {"roleIds", {"role_owner", "role_member"}}}));
  // Disabled members are listed, and nothing else of the account leaves.
  EXPECT_EQ(members[3],
            (json{{"id", "usr_off"}, {"username", "otto"}, {"disabled", true}, {"roleIds", json::array()}}));

  // Without the store both lists are empty, not errors.
  std::filesystem::remove(db_path());
  // Removing the database file affects every later read in the test, so this step has to stay
  // last.
  EXPECT_EQ(ok("usr_plain", "server.roles"), json::array());
  EXPECT_EQ(ok("usr_plain", "server.members"), json::array());
}

TEST_F(Queries, UserResolve) {
  struct Case {
    json params;
    std::vector<std::string> ids;  // the userIds of the answer, in order
  };
  // The answer keeps the order of the request, skips unknown ids, repeats duplicates and includes
  // disabled accounts. In the last case the outer array holds the positional params and the inner
  // one is the id list.
  const std::vector<Case> cases{
      {{{"userIds", {"usr_ops", "usr_nobody", "usr_owner"}}}, {"usr_ops", "usr_owner"}},
      {{{"userIds", {"usr_ops", "usr_ops"}}}, {"usr_ops", "usr_ops"}},
      {{{"userIds", {"usr_off"}}}, {"usr_off"}},
      {{{"userIds", json::array()}}, {}},
      {json::array({json::array({"usr_plain"})}), {"usr_plain"}},
  };
  for (const auto& c : cases) {
    const json r = ok("usr_plain", "user.resolve", c.params);
    EXPECT_EQ(texts(r, "userId"), c.ids) << c.params;
  }

  const json one = ok("usr_plain", "user.resolve", {{"userIds", {"usr_owner"}}});
  ASSERT_EQ(one.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : one[0].items()) keys.push_back(key);
  // Object keys iterate alphabetically, hence displayName first. Comparing the whole key list
  // makes the test fail if any further account field is added to the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"displayName", "userId"}));
  EXPECT_EQ(one[0]["displayName"], "olga");

  // Many ids in one request, known ones scattered among unknown ones.
  json many = json::array();
  std::vector<std::string> expected;
  // Positions 7, 107, ... 407 and 42, 142, ... 442 are known, so 10 of the 500 ids resolve,
  // alternating between the two accounts. The remaining 490 must vanish without shifting the
  // order.
  for (int i = 0; i < 500; ++i) {
    if (i % 100 == 7) {
      many.push_back("usr_ops");
      expected.push_back("usr_ops");
    } else if (i % 100 == 42) {
      many.push_back("usr_plain");
      expected.push_back("usr_plain");
    } else {
      many.push_back("usr_missing_" + std::to_string(i));
    }
  }
  EXPECT_EQ(texts(ok("usr_plain", "user.resolve", {{"userIds", many}}), "userId"), expected);
}

TEST_F(Queries, UserResolveRefusalsAndStoreLoss) {
  // A missing, null, non-array or non-string list is an error, unlike the empty list, which is
  // readable and resolves to nothing.
  for (const json& params : {json(nullptr), json::object(), json{{"userIds", "usr_ops"}}, json{{"userIds", {1, 2}}},
                             json{{"userIds", nullptr}}, json("usr_ops")})
    EXPECT_EQ(outcome(call("usr_plain", "ses_any", "user.resolve", params)), "400 invalid user.resolve params")
        << params;
  std::filesystem::remove(db_path());
  EXPECT_EQ(ok("usr_plain", "user.resolve", {{"userIds", {"usr_ops"}}}), json::array());
}

TEST_F(Queries, HubStateResyncAndHistory) {
  // The two registrations produce the connections metric of 2 below. The variables keep their
  // queues alive until the test ends.
  const rpc_test::Conn a = connect("usr_plain", "s1");
  const rpc_test::Conn b = connect("usr_ops", "s2");
  const json picture = ok("usr_plain", "hub.state");
  EXPECT_EQ(texts(picture["modules"], "module"), (std::vector<std::string>{"quorvane", "castrel", "pellix", "orrin"}));
  EXPECT_EQ(picture["modules"][0]["metrics"][0],
            (json{{"key", "connections"}, {"label", "Connections"}, {"value", 2.0}}));
  EXPECT_EQ(picture["overall"], "unknown");
  EXPECT_EQ(picture["generatedAt"], picture["modules"][0]["generatedAt"]);

  // Calls in progress are counted and listed, one room per call in channel order.
  state_.calls->join("chn_b", "usr_plain");
  // Three members in chn_b and one in chn_a give 2 rooms and 4 participants. chn_b is joined first
  // but listed second, which shows that the order comes from the channel id.
  state_.calls->join("chn_b", "usr_ops");
  state_.calls->join("chn_b", "usr_owner");
  state_.calls->join("chn_a", "usr_off");
  const json in_calls = ok("usr_plain", "hub.state")["modules"][0];
  EXPECT_EQ(in_calls["metrics"][1], (json{{"key", "voice_rooms"}, {"label", "Active voice rooms"}, {"value", 2.0}}));
  EXPECT_EQ(in_calls["metrics"][2], (json{{"key", "voice_participants"}, {"label", "In voice"}, {"value", 4.0}}));
  EXPECT_EQ(in_calls["entities"],
            json::parse(R"([{"detail":"1 in voice","health":"operational","id":"chn_a","kind":"voice_room","label":"chn_a"},)"
                        R"({"detail":"3 in voice","health":"operational","id":"chn_b","kind":"voice_room","label":"chn_b"}])"));

  publish_events(300);
  // The resync answer comes from the picture held by the bus, not from a newly built one: it has
  // the 300 published entities, while the live calls would give two.
  const json resync = ok("usr_plain", "hub.resync");
  EXPECT_EQ(resync["seq"], 300);
  EXPECT_EQ(resync["state"]["modules"][0]["entities"].size(), 300u);

  struct Case {
    json params;
    std::size_t count;
    std::uint64_t first_seq;
  };
  // With 300 events the first sequence number is 300 - count + 1: 251 for the default of 50, 291
  // for 10, and 45 when the ring's 256 cap the request. A limit of 0 is honoured as no events, so
  // its first_seq is not looked at.
  const std::vector<Case> cases{
      {json::object(), 50, 251},
      {json{{"limit", nullptr}}, 50, 251},
      {json{{"limit", 0}}, 0, 0},
      {json{{"limit", 1}}, 1, 300},
      {json{{"limit", 1000}}, 256, 45},  // the ring holds 256
      {json::array({10}), 10, 291},
      // Unreadable params mean the default, not an error.
      {json::array(), 50, 251},
      {json("x"), 50, 251},
      {json(nullptr), 50, 251},
      {json{{"limit", -5}}, 50, 251},
      {json{{"limit", 2.5}}, 50, 251},
  };
  for (const auto& c : cases) {
    const json events = ok("usr_plain", "hub.history", c.params);
    // The count must be fatal, because front() and back() below need a non-empty array.
    ASSERT_EQ(events.size(), c.count) << c.params;
    if (c.count == 0) continue;
    EXPECT_EQ(events.front()["seq"], c.first_seq) << c.params;
    EXPECT_EQ(events.back()["seq"], 300) << c.params;
  }
}

TEST_F(Queries, CastrelWritesNeedPermissionAfterReadableParams) {
  struct Case {
    const char* user;
    const char* method;
    json params;
    std::string expected;
  };
  // Unreadable params give 400 even to a caller without the permission, so the shape is checked
  // before the role. The numbers sit just past the limits: 4294967296 is one more than 32 unsigned
  // bits hold, and the texts are one longer than 128, 120 and 60.
  const std::vector<Case> cases{
      {"usr_plain", "castrel.addSquadron", json::object(), "400 invalid castrel.addSquadron params"},
      {"usr_plain", "castrel.addSquadron", nullptr, "400 invalid castrel.addSquadron params"},
      {"usr_plain", "castrel.addSquadron", {{"id", "s"}, {"name", "S"}, {"pilots", 4}},
       "403 permission required: manageOperations"},
      {"usr_plain", "castrel.addOperation", {{"id", "o"}, {"name", "O"}},
       "400 invalid castrel.addOperation params"},
      {"usr_plain", "castrel.addOperation", {{"id", "o"}, {"name", "O"}, {"phase", "p"}},
       "403 permission required: manageOperations"},
      {"usr_off", "castrel.addOperation", {{"id", "o"}, {"name", "O"}, {"phase", "p"}},
       "403 permission required: manageOperations"},
      {"usr_ops", "castrel.addSquadron", {{"id", "s"}, {"name", "S"}, {"pilots", 4294967296}},
       "400 invalid castrel.addSquadron params"},
      {"usr_ops", "castrel.addSquadron", {{"id", "s"}, {"name", "S"}, {"pilots", -1}},
       "400 invalid castrel.addSquadron params"},
      {"usr_ops", "castrel.addSquadron", {{"id", std::string(129, 'i')}, {"name", "S"}, {"pilots", 1}},
       "400 id exceeds 128 bytes"},
      {"usr_ops", "castrel.addSquadron", {{"id", "s"}, {"name", std::string(121, 'n')}, {"pilots", 1}},
       "400 name exceeds 120 characters"},
      {"usr_ops", "castrel.addOperation", {{"id", "o"}, {"name", "O"}, {"phase", std::string(61, 'p')}},
       "400 phase exceeds 60 characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call(c.user, "ses_any", c.method, c.params)), c.expected) << c.user << " " << c.params;
  // A refused write must leave no trace: neither list has grown and no change was signalled to the
  // hub.
  EXPECT_TRUE(state_.castrel->squadrons().empty());
  EXPECT_TRUE(state_.castrel->operations().empty());
  EXPECT_FALSE(hub_changed_signalled());
}

TEST_F(Queries, CastrelWritesAnswerTheFreshPicture) {
  json picture = ok("usr_ops", "castrel.addSquadron", {{"id", "sq1"}, {"name", "Blue"}, {"pilots", 20000}});
  // Each look consumes the signal, so every later check speaks only for the writes made since the
  // previous one.
  EXPECT_TRUE(hub_changed_signalled());
  const json castrel = picture["modules"][1];
  EXPECT_EQ(castrel["module"], "castrel");
  ASSERT_EQ(castrel["entities"].size(), 1u);
  EXPECT_EQ(castrel["entities"][0]["detail"], "10000 pilots");  // capped

  // The array form works, and an administrator needs no explicit grant.
  picture = ok("usr_owner", "castrel.addOperation", json::array({"op1", "Dawn", "enRoute"}));
  // Squadrons come before operations among the entities, so the new operation is at index 1 after
  // sq1.
  EXPECT_EQ(picture["modules"][1]["entities"][1], (json{{"id", "op1"},
                                                        {"label", "Dawn"},
                                                        {"kind", "operation"},
                                                        {"health", "operational"},
                                                        {"detail", "enRoute"}}));

  // Adding sq2 to sq100 brings the list to exactly 100 together with sq1.
  for (int i = 2; i <= 100; ++i)
    ASSERT_EQ(outcome(call("usr_ops", "ses_any", "castrel.addSquadron",
                           {{"id", "sq" + std::to_string(i)}, {"name", "S"}, {"pilots", 1}})),
              "ok");
  // This one look takes the signals of the operation and the 99 squadrons together. Without it the
  // check after the replacement could pass on an old signal.
  EXPECT_TRUE(hub_changed_signalled());
  // Replacing an existing id is not refused for the limit; the 101st is.
  EXPECT_EQ(outcome(call("usr_ops", "ses_any", "castrel.addSquadron", {{"id", "sq1"}, {"name", "Red"}, {"pilots", 2}})),
            "ok");
  EXPECT_TRUE(hub_changed_signalled());
  EXPECT_EQ(outcome(call("usr_ops", "ses_any", "castrel.addSquadron", {{"id", "sq101"}, {"name", "S"}, {"pilots", 1}})),
            "409 squadron limit reached (100)");
  EXPECT_FALSE(hub_changed_signalled());
  EXPECT_EQ(state_.castrel->squadrons().size(), 100u);
  // Red was written under sq1, the oldest id, but stands last: a replacement moves the entry to
  // the end instead of keeping its place.
  EXPECT_EQ(state_.castrel->squadrons().back().name, "Red");
}

TEST_F(Queries, RelayedEventsCarryTheTimeOfTheirPicture) {
  // Starting from the live picture leaves only the operation and the call below as new entities
  // for the relay to report.
  state_.hub_bus->reset(ws::build_hub_state(state_));
  ok("usr_ops", "castrel.addOperation", {{"id", "op1"}, {"name", "Dawn"}, {"phase", "planning"}});
  state_.calls->join("chn_v", "usr_plain");
  server::relay_hub_events(state_);

  const hubbus::HubSnapshot published = state_.hub_bus->snapshot();
  // 256 is the full size of the ring, so no event of this short run is left out.
  const std::vector<hubbus::HubEvent> events = state_.hub_bus->history(256);
  std::vector<std::string> upserted;
  for (const hubbus::HubEvent& e : events) {
    EXPECT_EQ(e.at, published.state.generated_at) << e.kind;
    // Other kinds of event may occur as well; they are checked for their time but not for their
    // text.
    if (e.kind == "entity.upserted") upserted.push_back(*e.summary);
  }
  // Summaries read "label (id)". The call was made after the operation but comes first, because
  // the events follow module order and quorvane precedes castrel.
  EXPECT_EQ(upserted, (std::vector<std::string>{"chn_v (chn_v)", "Dawn (op1)"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().seq, published.seq);
}

}  // namespace
