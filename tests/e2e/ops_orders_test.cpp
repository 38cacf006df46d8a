// Orders and calls for help through the running server: a unit leader
// addresses only their own part of a live operation, recipients report on
// their receipt, and members raise and take calls for help.

#include <memory>
#include <string>
#include <vector>

#include "ops_roster_fixture.hpp"

namespace {

using namespace ops_e2e;
using support::outcome;

// Alpha (led by the leader) > Alpha-1 with Ann; Bravo beside it with Bob.
class OpsOrders : public OpsRoster {
 protected:
  // The order is needed: units must exist before members join them, and the operation goes live
  // once everybody is in place. A failed ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    server_.register_member("owner");
    boss_ = manager("boss");
    lead_ = server_.register_member("lead");
    ann_ = server_.register_member("ann");
    bob_ = server_.register_member("bob");
    out_ = server_.register_member("outsider");
    b_ = std::make_unique<Member>(server_, boss_);
    l_ = std::make_unique<Member>(server_, lead_);
    a_ = std::make_unique<Member>(server_, ann_);
    o_ = std::make_unique<Member>(server_, out_);
    // Bob's connection is needed only to join and closes when this function ends; his place in
    // Bravo remains for the tests.
    Member bob(server_, bob_);
    ASSERT_TRUE(b_->welcomed && l_->welcomed && a_->welcomed && o_->welcomed && bob.welcomed);
    op_ = make_op(*b_);
    alpha_ = make_unit(*b_, op_, "", lead_.user_id);
    alpha1_ = make_unit(*b_, op_, alpha_);
    bravo_ = make_unit(*b_, op_);
    join(*b_, *a_, op_, alpha1_);
    join(*b_, bob, op_, bravo_);
    // The leader takes part without being placed in a unit; their authority comes from being named
    // as leader of Alpha.
    join(*b_, *l_, op_);
    go_live(*b_, op_);
    // Leaves the outsider with an empty queue, so the tests can count frames from zero.
    changes(*o_);
  }

  // Returns the raw answer, not just the result, so the same helper serves accepted and refused
  // orders.
  json order(Member& who, const std::string& unit, json recipients) {
    return who.call("ops.order.issue",
                    {{"operationId", op_}, {"text", "Hold"}, {"unitId", unit}, {"recipientIds", recipients}});
  }

  support::TestServer::Account boss_, lead_, ann_, bob_, out_;
  // Held by pointer because a connection needs an account, and those exist only once SetUp has
  // run. As members of the derived class they are destroyed before the server in the base class.
  std::unique_ptr<Member> b_, l_, a_, o_;
  std::string op_, alpha_, alpha1_, bravo_;
};

TEST_F(OpsOrders, AUnitLeaderOrdersOnlyTheirOwnPart) {
  struct Case {
    Member* who;
    std::string unit;
    json recipients;
    std::string expected;
  };
  const std::string own_unit = "403 you may only issue orders to your own unit";
  const std::string own_members = "403 you may only issue orders to members of your own unit";
  // The same recipient 501 times, one over the limit. Ann is within the leader's reach, so nothing
  // but the length can be the reason for the refusal.
  std::vector<std::string> too_many(501, ann_.user_id);
  // The leader may reach down from Alpha into Alpha-1 but not across to Bravo. The manager is not
  // bound by units and may even pair Bravo with Ann, yet is still held to participants of the
  // operation.
  const Case cases[] = {
      {o_.get(), "", json::array({out_.user_id}), "403 operations authority required"},
      {l_.get(), "", too_many, "400 an order addresses at most 500 recipients"},
      {l_.get(), "", json::array({ann_.user_id, bob_.user_id}), own_members},
      {l_.get(), "", json::array({out_.user_id}), own_members},  // no participation
      {l_.get(), bravo_, json::array(), own_unit},
      {l_.get(), alpha_, json::array({ann_.user_id}), "ok"},  // the unit they lead
      {l_.get(), "", json::array({ann_.user_id}), "ok"},
      {l_.get(), alpha1_, json::array(), "ok"},  // the store addresses the unit's members
      {b_.get(), bravo_, json::array({ann_.user_id}), "ok"},
      {b_.get(), "", json::array({out_.user_id}), "400 every recipient must be a participant of the operation"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(order(*k.who, k.unit, k.recipients)), k.expected) << k.unit << " " << k.recipients.dump();
    // Frames must arrive exactly when the order was accepted: a silent success fails here as well
    // as a refusal that announces something.
    EXPECT_EQ(changes(*o_).empty(), k.expected != "ok") << k.recipients.dump();
  }
}

TEST_F(OpsOrders, RecipientsReportAndTheIssuerClosesTheOrder) {
  const json issued = order(*l_, "", json::array({ann_.user_id}))["result"];
  const std::string id = issued.value("id", "");
  ASSERT_FALSE(id.empty());
  const std::uint64_t rev = issued["revision"];
  changes(*o_);

  const json receipt = a_->call(
      "ops.order.receipt",
      {{"id", id}, {"state", "acknowledged"}, {"note", "on it"}, {"idempotencyKey", "r1"}, {"expectedRevision", rev}});
  EXPECT_EQ(at(receipt, "/result/receipts/0/state"), "acknowledged");
  EXPECT_EQ(at(receipt, "/result/receipts/0/note"), "on it");
  EXPECT_EQ(changes(*o_).size(), 2u);
  // Ann's receipt raised the order's revision by one, so rev + 1 gets past the revision check and
  // the refusal is about the missing recipient.
  const json not_mine =
      o_->call("ops.order.receipt",
               {{"id", id}, {"state", "acknowledged"}, {"idempotencyKey", "r2"}, {"expectedRevision", rev + 1}});
  EXPECT_EQ(outcome(not_mine), "409 not a recipient of this order");
  EXPECT_EQ(at(not_mine, "/error/kind"), "conflict");
  EXPECT_TRUE(changes(*o_).empty());

  // Sent twice with one key. Ann's refusal must not use the key up, or the leader's press would
  // get the refusal replayed instead of closing the order.
  const json close = {{"id", id}, {"status", "completed"}, {"idempotencyKey", "c1"}, {"expectedRevision", rev + 1}};
  EXPECT_EQ(a_->fail("ops.order.setStatus", close), "403 operations authority required");
  EXPECT_TRUE(changes(*o_).empty());
  // The leader holds no permission for this and may close the order as the one who issued it.
  EXPECT_EQ(at(l_->call("ops.order.setStatus", close), "/result/status"), "completed");
  EXPECT_EQ(b_->fail("ops.order.setStatus",
                     {{"id", "ord_none"}, {"status", "completed"}, {"idempotencyKey", "c2"}, {"expectedRevision", 0}}),
            "404 no such order");
}

TEST_F(OpsOrders, MembersRaiseAndTakeCallsForHelp) {
  EXPECT_EQ(o_->fail("ops.request.create", {{"operationId", op_}, {"kind", "medical"}, {"idempotencyKey", "q0"}}),
            "403 join the operation before requesting support");
  EXPECT_TRUE(changes(*o_).empty());
  const json raised =
      a_->call("ops.request.create", {{"operationId", op_}, {"kind", "repair"}, {"idempotencyKey", "q1"}});
  const json request = raised["result"];
  EXPECT_EQ(request["status"], "open");
  EXPECT_EQ(request["requesterId"], ann_.user_id);
  EXPECT_EQ(changes(*o_).size(), 2u);
  // The repeated key returns the request already made, so an impatient second press does not raise
  // a second call for help.
  EXPECT_EQ(
      a_->call("ops.request.create", {{"operationId", op_}, {"kind", "repair"}, {"idempotencyKey", "q1"}})["result"],
      request);
  EXPECT_TRUE(changes(*o_).empty());

  const std::string id = request["id"];
  std::uint64_t rev = request["revision"];
  // Captures rev by reference, so each press sends the value it has at that moment. The three
  // refusals below all use the first revision, which stays valid because none of them changes the
  // request.
  auto set = [&](Member& who, const std::string& status, const std::string& key) {
    return who.call("ops.request.setStatus",
                    {{"id", id}, {"status", status}, {"idempotencyKey", key}, {"expectedRevision", rev}});
  };
  // Only the requester cancels; only authority reopens or expires.
  EXPECT_EQ(outcome(set(*l_, "cancelled", "s1")), "403 operations authority required");
  EXPECT_EQ(outcome(set(*l_, "expired", "s2")), "403 operations authority required");
  EXPECT_EQ(outcome(set(*o_, "acknowledged", "s3")), "403 operations authority required");
  EXPECT_TRUE(changes(*o_).empty());
  // A participant taking it without naming a handler becomes the handler.
  const json taken = set(*l_, "acknowledged", "s4");
  EXPECT_EQ(at(taken, "/result/handlerId"), lead_.user_id);
  EXPECT_EQ(at(taken, "/result/status"), "acknowledged");
  // Taking the request changed its revision; without this update the cancellation would name an
  // outdated one.
  rev = at(taken, "/result/revision").get<std::uint64_t>();
  // The requester can still cancel after somebody has taken the call, and the handler stays on
  // record.
  const json cancelled = set(*a_, "cancelled", "s5");
  EXPECT_EQ(at(cancelled, "/result/status"), "cancelled");
  EXPECT_EQ(at(cancelled, "/result/handlerId"), lead_.user_id);
}

}  // namespace
