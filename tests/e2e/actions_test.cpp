// Quick actions through the running server: routing and params of
// "actions.", and the lists that members with different permissions get over
// an operations picture seeded into the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operations/logistics.hpp"
#include "operations/store.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace {

using json = nlohmann::json;
using support::at;
using support::Member;

// Every write that seeds the store carries this one fixed time.
constexpr const char* kAt = "2026-03-01T10:00:00Z";
// This id belongs to no registered member. As the actor of the seeding, the mission's leader and
// the transfer's only crew, it keeps those roles away from the four members under test.
constexpr const char* kSeed = "usr_seed";

// "id group weight" of every action of a reply.
std::vector<std::string> lines(const json& reply) {
  // The order of the reply is kept, so comparing these lines checks the sorting too. An entry
  // reads like "order:acknowledge:<id> primary 10"; a missing key throws and fails the test.
  std::vector<std::string> out;
  for (const auto& a : reply.at("actions"))
    out.push_back(a.at("id").get<std::string>() + " " + a.at("group").get<std::string>() + " " +
                  std::to_string(a.at("weight").get<std::int64_t>()));
  return out;
}

// A live operation with pilot P (not checked in, "active") and an issued
// order to P; a published one that P joined too; a mission led by someone
// else and a transfer crewed by others. Members: P, an administrator, a
// holder of the three managing permissions and a member without any.
class QuickActions : public ::testing::Test {
 protected:
  // The order matters: members and roles are made through the running server, then it is stopped,
  // the operations store is seeded directly, and the server is started again on the seeded data.
  void SetUp() override {
    pilot_ = server_.register_member("pilot");
    admin_ = server_.register_member("admin");
    trio_ = server_.register_member("trio");
    plain_ = server_.register_member("plain");
    grant(admin_, "Admins", R"(["administrator"])");
    grant(trio_, "Managers", R"(["manageOperations","manageMissions","manageLogistics"])");
    // With the server stopped, the seeding is the only user of the database file, and the
    // restarted process reads the result from disk.
    server_.stop();

    // The result wraps a pointer to the store, hence the double dereference below. Both live only
    // until SetUp ends.
    auto opened = operations::OpsStore::open(server_.dir().path() / "data" / "operations.db");
    ASSERT_TRUE(opened);
    auto& store = **opened;
    live_ = create_operation(store, "Raid");
    published_ = create_operation(store, "Later");
    join(store, live_, pilot_.user_id);
    join(store, published_, pilot_.user_id);
    // The operation is taken to "live" one status at a time, through "published" and "staging".
    for (const char* s : {"published", "staging", "live"})
      ASSERT_TRUE(store.set_operation_status_manual(live_, s, kSeed, kAt)) << s;
    // This one stays at "published", where the pilot's participation brings no actions yet; the
    // pilot test later stages it and sees them appear.
    ASSERT_TRUE(store.set_operation_status_manual(published_, "published", kSeed, kAt));

    operations::OrderIssueParams order;
    order.operation_id = live_;
    order.text = "Hold the ridge";
    // The pilot is the only recipient, so the order's three actions can appear in the pilot's list
    // alone.
    order.recipient_ids = {pilot_.user_id};
    auto issued = store.issue_order(order, kSeed, kAt);
    ASSERT_TRUE(issued) << issued.error().text();
    order_ = issued->value.id;

    operations::MissionCreateParams mission;
    mission.operation_id = live_;
    mission.title = "Escort";
    // With a leader from outside, the mission's activation can only be offered on the strength of
    // a permission.
    mission.leader_id = kSeed;
    auto made = store.create_mission(mission, kSeed, kAt);
    ASSERT_TRUE(made) << made.error().text();

    seed_transfer(store);

    auto snapshot = store.snapshot();
    ASSERT_TRUE(snapshot);
    // The journal position after the seeding is a lower bound for the opsSeq of later replies; an
    // exact match is not possible, as the server may add entries.
    seq_ = snapshot->seq;
    server_.restart();
  }

  void TearDown() override {
    // The server's own error output is printed only for a failed test.
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  // Creates a role and gives it to one member. The permissions arrive as the text of a JSON array
  // and are pasted in as they are. A failed ASSERT leaves only this helper, not SetUp.
  void grant(const support::TestServer::Account& who, const std::string& name, const std::string& permissions) {
    const auto role =
        server_.admin("POST", "/admin/roles",
                      R"({"name":")" + name + R"(","color":"#112233","position":5,"permissions":)" + permissions + "}");
    ASSERT_EQ(role.status, 200) << role.body;
    const auto id = json::parse(role.body)["id"].get<std::string>();
    const auto assigned =
        server_.admin("PUT", "/admin/members/" + who.user_id + "/roles", json({{"roleIds", {id}}}).dump());
    ASSERT_EQ(assigned.status, 200) << assigned.body;
  }

  // Stock reserved for an approved request of the live operation, moved by a
  // transfer crewed by someone else.
  void seed_transfer(operations::OpsStore& store) {
    auto source = store.upsert_location({"", "Depot", "warehouse", "", "", false}, kSeed, kAt);
    ASSERT_TRUE(source) << source.error().text();
    auto destination = store.upsert_location({"", "Front", "fob", "", "", false}, kSeed, kAt);
    ASSERT_TRUE(destination) << destination.error().text();
    operations::ItemParams fuel;
    fuel.name = "Fuel";
    auto item = store.upsert_item(fuel, kSeed, kAt);
    ASSERT_TRUE(item) << item.error().text();
    // Ten units are counted in at the source, enough for the six that are requested, approved and
    // reserved below.
    auto position = store.adjust_stock(item->value.id, source->value.id, "", 10, "count", kSeed, kAt);
    ASSERT_TRUE(position) << position.error().text();
    operations::LogRequestParams asked;
    asked.operation_id = live_;
    asked.item_id = item->value.id;
    asked.quantity = 6;
    auto request = store.create_log_request(asked, kSeed, kAt);
    ASSERT_TRUE(request) << request.error().text();
    auto decided = store.decide_log_request(nullptr, {request->value.id, "approved", 6, "", "", ""}, kSeed, kAt);
    ASSERT_TRUE(decided) << decided.error().text();
    // The reservation ties six units of this stock position to the approved request; the transfer
    // then names only the reservation.
    auto reserved = store.reserve_stock({position->value.id, 6, request->value.id, "", "", ""}, kSeed, kAt);
    ASSERT_TRUE(reserved) << reserved.error().text();
    operations::TransferCreateParams transfer;
    transfer.operation_id = live_;
    transfer.source_location_id = source->value.id;
    transfer.destination_location_id = destination->value.id;
    // No member under test is in the crew, so the transfer's actions reach the administrator and
    // the manager through their permissions only.
    transfer.crew_ids = {kSeed};
    transfer.reservation_ids = {reserved->value.id};
    auto moved = store.create_transfer(transfer, kSeed, kAt);
    ASSERT_TRUE(moved) << moved.error().text();
  }

  // Opens the store a second time beside the running server and reads its newest journal number.
  // It gives 0 when the store or the head cannot be read, which then fails the caller's upper
  // bound instead of passing unnoticed.
  std::uint64_t journal_head() {
    auto opened = operations::OpsStore::open(server_.dir().path() / "data" / "operations.db");
    EXPECT_TRUE(opened);
    if (!opened) return 0;
    auto head = (*opened)->journal_head();
    return head ? *head : 0;
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty id is returned.
  static std::string create_operation(operations::OpsStore& store, const std::string& name) {
    operations::OperationCreateParams params;
    params.name = name;
    auto op = store.create_operation(params, kSeed, kAt);
    EXPECT_TRUE(op) << op.error().text();
    return op ? op->value.id : std::string();
  }

  // The account answers "yes" and is "active" but is not checked in, which is why the pilot is
  // offered check_in along with the state changes.
  static void join(operations::OpsStore& store, const std::string& op, const std::string& account) {
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    yes.operational_state = "active";
    auto joined = store.set_participation_unkeyed(op, account, yes, account, kAt);
    EXPECT_TRUE(joined) << joined.error().text();
  }

  // The second argument turns on the admin plane that grant() needs. The server is built with the
  // fixture, so it is there before SetUp registers members.
  support::TestServer server_{{}, true};
  support::TestServer::Account pilot_, admin_, trio_, plain_;
  std::string live_, published_, order_;
  std::uint64_t seq_ = 0;
};

TEST_F(QuickActions, RoutingAndParams) {
  Member m(server_, plain_);
  ASSERT_TRUE(m.welcomed);
  // Unknown names under the prefix get 404, wrong types 400. An explicit null for a key is
  // refused, while an unknown key is ignored. The array form gives the fields by position.
  const struct {
    std::string method;
    json params;
    std::string outcome;
  } cases[] = {
      {"actions.nope", json::object(), "404 unknown method actions.nope"},
      {"actions.", json::object(), "404 unknown method actions."},
      {"actions.available", {{"operationId", 5}}, "400 invalid actions.available params"},
      {"actions.available", {{"operationId", nullptr}}, "400 invalid actions.available params"},
      {"actions.available", 5, "400 invalid actions.available params"},
      // Lacking only the s of the prefix, the name goes on to the dispatcher's own table.
      {"action.available", json::object(), "400 unsupported method: action.available"},
      {"actions.available", {{"operationId", "x"}, {"unknownKey", 1}}, "ok"},
      {"actions.available", json::array({"x", "", ""}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::outcome(m.call(c.method, c.params)), c.outcome) << c.method;

  // Null as the whole params is accepted and equals an empty query: the reply echoes all three
  // fields as empty strings.
  const json empty = m.ok("actions.available", nullptr);
  EXPECT_EQ(empty.at("query"), (json{{"operationId", ""}, {"targetId", ""}, {"targetType", ""}}));
  EXPECT_EQ(empty.at("viewerId"), plain_.user_id);
  // The server may journal changes of its own once started (comms rooms).
  EXPECT_GE(empty.at("opsSeq").get<std::uint64_t>(), seq_);
  // The journal is read after the reply came, and it only grows, so its head cannot be below the
  // number that the reply reported.
  EXPECT_LE(empty.at("opsSeq").get<std::uint64_t>(), journal_head());
  EXPECT_EQ(empty.at("actions"), json::array());
  EXPECT_TRUE(empty.at("generatedAt").is_string());
}

TEST_F(QuickActions, APilotGetsOrderParticipationAndEscalations) {
  Member m(server_, pilot_);
  ASSERT_TRUE(m.welcomed);
  const json reply = m.ok("actions.available", json::object());
  const std::string op = live_;
  // The list runs by rising weight, from 5 to 105, with primary first and escalations last. The
  // published operation adds nothing, although the pilot joined it as well.
  EXPECT_EQ(
      lines(reply),
      (std::vector<std::string>{
          "participation:check_in:" + op + " primary 5", "order:acknowledge:" + order_ + " primary 10",
          "participation:rtb:" + op + " primary 30", "order:clarify:" + order_ + " secondary 40",
          "order:unable:" + order_ + " secondary 50", "participation:servicing:" + op + " secondary 60",
          "participation:disabled:" + op + " secondary 70", "request:create:under_attack:" + op + " escalation 100",
          "request:create:rearm:" + op + " escalation 101", "request:create:refuel:" + op + " escalation 102",
          "request:create:repair:" + op + " escalation 103", "request:create:medical:" + op + " escalation 104",
          "request:create:resupply:" + op + " escalation 105"}));
  EXPECT_GE(reply.at("opsSeq").get<std::uint64_t>(), seq_);

  // One action whole, as it goes over the wire.
  json ack = reply.at("actions").at(1);
  // The action carries the complete call that a client sends to perform it, here the receipt for
  // the order seeded in SetUp. Index 1 is the acknowledgement, second by weight.
  EXPECT_EQ(ack.at("rpc"),
            (json{{"method", "ops.order.receipt"}, {"params", {{"id", order_}, {"state", "acknowledged"}}}}));
  EXPECT_EQ(ack.at("label"), (json{{"args", json::object()}, {"key", "actions.order.acknowledge"}}));
  EXPECT_TRUE(ack.at("detail").is_null());
  EXPECT_EQ(ack.at("meta"), (json{{"state", "acknowledged"}}));
  EXPECT_EQ(ack.at("expectedRevision"), 1);
  EXPECT_EQ(ack.at("operationId"), op);
  EXPECT_EQ(ack.at("scope"), "action:order");
  EXPECT_EQ(ack.at("consequential"), false);

  // Narrowed to the published operation: nothing, neither participation nor escalations.
  EXPECT_EQ(m.ok("actions.available", {{"operationId", published_}}).at("actions"), json::array());
  const json only_participation = m.ok("actions.available", {{"targetType", "participation"}, {"targetId", op}});
  // These are the four participation lines of the full list: check_in, rtb, servicing and
  // disabled. For this target type the target id is the operation's id.
  EXPECT_EQ(only_participation.at("actions").size(), 4u);
  EXPECT_EQ(only_participation.at("query"),
            (json{{"operationId", ""}, {"targetId", op}, {"targetType", "participation"}}));

  // Two calls at the same journal point differ at most in generatedAt (the
  // server may still be journalling its own start-up changes: asked again).
  json first = reply, again;
  // A reply with another opsSeq becomes the new basis for comparison, so the two replies compared
  // are neighbours and not separated by a journal entry.
  for (int attempt = 0; attempt < 50; ++attempt) {
    again = m.ok("actions.available", json::object());
    if (again.at("opsSeq") == first.at("opsSeq")) break;
    first = again;
  }
  again.erase("generatedAt");
  first.erase("generatedAt");
  EXPECT_EQ(again, first);

  // A change made meanwhile is in the next answer: the other operation stages.
  Member admin(server_, admin_);
  ASSERT_TRUE(admin.welcomed);
  admin.ok("ops.operation.setStatus", {{"id", published_}, {"status", "staging"}});
  // The pilot's connection waits for the event of this operation and this status, passing over any
  // others, such as the server's own start-up changes.
  const json change = m.frame("opsEvent", [&](const json& p) {
    return at(p, "/event/op/operation/id") == published_ && at(p, "/event/op/operation/status") == "staging";
  });
  ASSERT_FALSE(change.is_null());
  const json staged = m.ok("actions.available", {{"operationId", published_}});
  // The event was seen first, so an answer with a lower number would come from a picture older
  // than the change.
  EXPECT_GE(staged.at("opsSeq").get<std::uint64_t>(), change.at("seq").get<std::uint64_t>());
  // The operation now gives four participation actions and six escalations. No order actions come
  // with them, since the only order belongs to the live operation.
  EXPECT_EQ(staged.at("actions").size(), 4u + 6u) << staged.at("actions");
}

TEST_F(QuickActions, AdministratorAloneSeesWhatTheThreePermissionsSee) {
  Member admin(server_, admin_);
  Member trio(server_, trio_);
  Member plain(server_, plain_);
  ASSERT_TRUE(admin.welcomed && trio.welcomed && plain.welcomed);
  const json by_admin = admin.ok("actions.available", json::object());
  const json by_trio = trio.ok("actions.available", json::object());
  // The escalations of the live operation, the mission's activation and the
  // transfer's assignment and cancellation.
  EXPECT_EQ(by_admin.at("actions").size(), 6u + 1u + 2u);
  // Whole arrays are compared, so ids, order, labels and calls agree. The administrator's role
  // names none of the three managing permissions, yet it must count as holding them.
  EXPECT_EQ(by_admin.at("actions"), by_trio.at("actions"));
  // The plain member is in no operation, order or crew and has no permission, so nothing is left
  // to offer.
  EXPECT_EQ(plain.ok("actions.available", json::object()).at("actions"), json::array());
}

}  // namespace
