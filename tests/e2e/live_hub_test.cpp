// The live hub picture against the real binary: calls in progress counted and
// listed as voice rooms, and hub events stamped with the time of the picture
// they came from.

#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"

using json = nlohmann::json;

namespace live_hub_test {

using support::at;
using support::Member;

class LiveHub : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  // A connected member; a manager holds the owner role, granted over the admin plane.
  std::unique_ptr<Member> join(const std::string& name, bool manager = false) {
    const auto a = server_.register_member(name);
    if (manager) {
      const auto granted = server_.admin("PUT", "/admin/members/" + a.user_id + "/roles",
                                         R"({"roleIds":["role_owner","role_member"]})");
      EXPECT_EQ(granted.status, 200) << granted.body;
    }
    auto m = std::make_unique<Member>(server_, a);
    EXPECT_TRUE(m->welcomed) << name;
    return m;
  }

  support::TestServer server_{{}, /*with_admin=*/true};
};

TEST_F(LiveHub, CallsInProgressAreCountedAndListedAsVoiceRooms) {
  auto alice = join("alice", true);
  auto bob = join("bob");
  auto carol = join("carol");
  const std::string first = alice->ok("channel.create", {{"name", "one"}, {"kind", "voice"}})["id"];
  const std::string second = alice->ok("channel.create", {{"name", "two"}, {"kind", "voice"}})["id"];
  alice->ok("call.join", {{"channelId", first}});
  bob->ok("call.join", {{"channelId", first}});
  carol->ok("call.join", {{"channelId", second}});

  const json quorvane = alice->ok("hub.state", json::object())["modules"][0];
  ASSERT_EQ(quorvane["module"], "quorvane");
  EXPECT_EQ(quorvane["metrics"][0]["key"], "connections");
  EXPECT_EQ(quorvane["metrics"][1], (json{{"key", "voice_rooms"}, {"label", "Active voice rooms"}, {"value", 2.0}}));
  EXPECT_EQ(quorvane["metrics"][2], (json{{"key", "voice_participants"}, {"label", "In voice"}, {"value", 3.0}}));
  auto room = [](const std::string& channel, const char* detail) {
    return json{{"id", channel}, {"label", channel}, {"kind", "voice_room"}, {"health", "operational"},
                {"detail", detail}};
  };
  // Channel ids are time-ordered, so the first channel sorts first.
  EXPECT_EQ(quorvane["entities"], json::array({room(first, "2 in voice"), room(second, "1 in voice")}));

  // The relay turns the new rooms into events for every connection.
  for (const std::string& channel : {first, second}) {
    const json event = carol->frame("hubEvent", [&](const json& p) {
      return at(p, "/event/kind") == "entity.upserted" && at(p, "/event/op/entity/id") == channel;
    });
    ASSERT_FALSE(event.is_null()) << channel;
    EXPECT_EQ(at(event, "/payload/event/module"), "quorvane");
    EXPECT_EQ(at(event, "/payload/event/op/entity/kind"), "voice_room");
  }

  // The last one out ends the room: it leaves the picture.
  carol->ok("call.leave", {{"channelId", second}});
  const json removed = alice->frame("hubEvent", [&](const json& p) {
    return at(p, "/event/kind") == "entity.removed" && at(p, "/event/op/id") == second;
  });
  EXPECT_FALSE(removed.is_null());
  const json after = alice->ok("hub.state", json::object())["modules"][0];
  EXPECT_EQ(after["metrics"][1]["value"], 1.0);
  EXPECT_EQ(after["metrics"][2]["value"], 2.0);
  EXPECT_EQ(after["entities"], json::array({room(first, "2 in voice")}));
}

TEST_F(LiveHub, EventsCarryTheTimeOfThePublishedPicture) {
  auto alice = join("alice", true);
  alice->ok("castrel.addOperation", {{"id", "op1"}, {"name", "Dawn"}, {"phase", "planning"}});
  const json added = alice->frame("hubEvent", [](const json& p) {
    return at(p, "/event/module") == "castrel" && at(p, "/event/kind") == "entity.upserted";
  });
  ASSERT_FALSE(added.is_null());
  EXPECT_EQ(at(added, "/payload/event/summary"), "Dawn (op1)");

  // The bus's picture is the one the latest events were compared from: its
  // time is theirs.
  const json resync = alice->ok("hub.resync", json::object());
  const json seq = resync["seq"];
  const json latest = seq == at(added, "/payload/event/seq")
                          ? added
                          : alice->frame("hubEvent", [&](const json& p) { return at(p, "/event/seq") == seq; });
  ASSERT_FALSE(latest.is_null()) << resync.dump();
  EXPECT_EQ(at(latest, "/payload/event/at"), at(resync, "/state/generatedAt"));
}

}  // namespace live_hub_test
