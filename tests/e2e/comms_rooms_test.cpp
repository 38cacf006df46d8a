// Operations comms rooms through the running server: a chat channel bound to
// a comms group is open only to the room's members while its operation runs,
// and closed to them once the operation has ended; its events reach only who
// may use it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace comms_rooms_test {

using json = nlohmann::json;
using support::Member;

constexpr const char* kAt = "2026-03-01T10:00:00Z";

class CommsRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = server_.register_member("alpha");
    b_ = server_.register_member("bravo");
    ASSERT_FALSE(a_.token.empty() || b_.token.empty());
    server_.stop();

    auto store = open_store();
    ASSERT_TRUE(store);
    operations::OperationCreateParams raid;
    raid.name = "Raid";
    raid.commander_id = "usr_commander";
    auto op = store->create_operation(raid, "usr_commander", kAt);
    ASSERT_TRUE(op) << op.error().text();
    op_id_ = op->value.id;
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    ASSERT_TRUE(store->set_participation_unkeyed(op_id_, a_.user_id, yes, a_.user_id, kAt));
    for (const char* s : {"published", "staging", "live"})
      ASSERT_TRUE(store->set_operation_status_manual(op_id_, s, "usr_commander", kAt));

    auto channel =
        messaging::create_channel(data() / "store", "wks_server", "raid-net", "voice", std::nullopt, "", 0);
    ASSERT_TRUE(channel) << channel.error().message;
    channel_ = channel->id;
    // The room is the operation's planned net, so the server's comms
    // reconcile keeps it bound.
    auto planned = store->plan_comms_groups(op_id_);
    ASSERT_TRUE(planned);
    const auto net = std::find_if(planned->begin(), planned->end(), [](const auto& g) { return g.kind == "operations"; });
    ASSERT_NE(net, planned->end());
    auto group = *net;
    group.channel_id = channel_;
    auto derived = store->derive_comms_groups(op_id_, {group}, {}, "usr_commander", kAt);
    ASSERT_TRUE(derived) << derived.error().text();
  }

  std::filesystem::path data() const { return server_.dir().path() / "data"; }

  std::shared_ptr<operations::OpsStore> open_store() {
    auto store = operations::OpsStore::open(data() / "operations.db");
    EXPECT_TRUE(store);
    return store ? *store : nullptr;
  }

  json send(Member& m, const std::string& body) {
    return m.call("message.send", {{"channelId", channel_}, {"body", body}});
  }

  support::TestServer server_;
  support::TestServer::Account a_, b_;
  std::string op_id_, channel_;
};

TEST_F(CommsRooms, OnlyMembersUseALiveRoomAndNobodyOnceItsOperationHasEnded) {
  server_.restart();
  {
    Member a(server_, a_);
    Member b(server_, b_);
    ASSERT_TRUE(a.welcomed && b.welcomed);

    EXPECT_EQ(support::outcome(send(a, "in the net")), "ok");
    EXPECT_EQ(a.frame("message")["payload"]["message"]["body"], "in the net");
    EXPECT_EQ(support::outcome(a.call("call.join", {{"channelId", channel_}})), "ok");

    EXPECT_EQ(support::outcome(send(b, "let me in")), "403 not a member of this comms net");
    EXPECT_EQ(support::outcome(b.call("call.join", {{"channelId", channel_}})), "403 not a member of this comms net");
    // Neither the message nor the call reached the outsider.
    EXPECT_TRUE(b.settle_any({"message", "call"}).empty());
  }
  server_.stop();

  {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (const char* s : {"completing", "completed"})
      ASSERT_TRUE(store->set_operation_status_manual(op_id_, s, "usr_commander", kAt));
    auto room = store->find_room_by_channel(channel_);
    ASSERT_TRUE(room && *room);
    EXPECT_TRUE((*room)->member_ids.empty());
    // Ended without a recorded teardown: the server keeps the room, sealed.
    auto db = store->open_connection();
    ASSERT_TRUE(db && db->exec("UPDATE ops_operations SET comms_teardown = ''"));
  }

  server_.restart();
  Member a(server_, a_);
  Member b(server_, b_);
  ASSERT_TRUE(a.welcomed && b.welcomed);
  EXPECT_EQ(support::outcome(send(a, "still here?")), "403 not a member of this comms net");
  EXPECT_EQ(support::outcome(a.call("call.join", {{"channelId", channel_}})), "403 not a member of this comms net");
  EXPECT_EQ(support::outcome(send(b, "and me?")), "403 not a member of this comms net");
}

}  // namespace comms_rooms_test
