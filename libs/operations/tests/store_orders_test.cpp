// Commander orders: issue with receipts, superseding, status and receipts.

#include <gtest/gtest.h>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

struct LiveOp {
  Operation op;
  Unit unit;
};

// A live operation whose unit U has acct_b and acct_a; acct_c takes part without a unit.
LiveOp live_op(OpsStore& store) {
  LiveOp l{create(store), {}};
  l.unit = add_unit(store, l.op.id, "U");
  ParticipationPatch in_unit = rsvp("yes");
  in_unit.unit_id = l.unit.id;
  join(store, l.op.id, "acct_b", in_unit);
  join(store, l.op.id, "acct_a", in_unit);
  join(store, l.op.id, "acct_c", rsvp("yes"));
  walk(store, l.op.id, {"published", "staging", "live"});
  return l;
}

OrderIssueParams to_unit(const LiveOp& l, std::vector<std::string> recipients = {}) {
  OrderIssueParams p;
  p.operation_id = l.op.id;
  p.text = "  Hold the line ";
  p.unit_id = l.unit.id;
  p.recipient_ids = std::move(recipients);
  return p;
}

const Order& record(const KeyedStatus<Order>& r) {
  if (auto* c = std::get_if<Changed<Order>>(&r)) return c->record;
  return std::get<Unchanged<Order>>(r).record;
}

TEST(OpsOrders, IssueToAUnitGivesSortedPendingReceiptsAndSupersedes) {
  Fixture f;
  auto store = f.open();
  const LiveOp l = live_op(*store);
  auto first = store->issue_order(to_unit(l), "acct_cmd", kNow);
  ASSERT_TRUE(first) << err(first.error());
  const Order& o = first->value;
  EXPECT_EQ(o.id.rfind("ord_", 0), 0u);
  EXPECT_EQ(o.text, "Hold the line");
  EXPECT_EQ(o.kind, "custom");
  EXPECT_EQ(o.priority, "normal");
  EXPECT_EQ(o.status, "issued");
  EXPECT_EQ(o.receipts, (std::vector<OrderReceipt>{{"acct_a", "pending", "", kNow}, {"acct_b", "pending", "", kNow}}));
  EXPECT_EQ(**store->get_order(o.id), o);

  // Named and assigned at once, duplicates and empties: one receipt each.
  auto second = store->issue_order(to_unit(l, {"acct_c", "", "acct_a", "acct_c"}), "acct_cmd", "2026-03-01T10:01:00Z");
  ASSERT_TRUE(second) << err(second.error());
  ASSERT_EQ(second->events.size(), 2u);
  const auto& superseded = std::get<ops_op::UpsertOrder>(second->events[0].op).order;
  EXPECT_EQ(superseded.id, o.id);
  EXPECT_EQ(superseded.status, "superseded");
  EXPECT_EQ(superseded.revision, 2u);
  EXPECT_EQ(superseded.receipts.size(), 2u);
  EXPECT_EQ(std::get<ops_op::UpsertOrder>(second->events[1].op).order, second->value);
  EXPECT_EQ(second->value.receipts.size(), 3u);
  EXPECT_EQ(second->events[1].seq, second->events[0].seq + 1);
}

TEST(OpsOrders, IssueRefusals) {
  Fixture f;
  auto store = f.open();
  const LiveOp l = live_op(*store);
  const Operation draft = create(*store, params("Draft"));
  const Unit empty_unit = add_unit(*store, l.op.id, "Empty");
  std::vector<std::string> many(501, "acct_a");
  struct Case {
    std::function<void(OrderIssueParams&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto& p) { p.text = " "; }, "invalid: text is required"},
      {[](auto& p) { p.text = std::string(4001, 't'); }, "invalid: text exceeds 4000 characters"},
      {[](auto& p) { p.kind = std::string(121, 'k'); }, "invalid: kind exceeds 120 characters"},
      {[](auto& p) { p.priority = "High"; }, "invalid: priority must be one of low|normal|high|critical"},
      {[](auto& p) { p.target_ref = std::string(121, 'r'); }, "invalid: targetRef exceeds 120 characters"},
      {[&](auto& p) { p.recipient_ids = many; }, "invalid: an order addresses at most 500 recipients"},
      {[](auto& p) { p.operation_id = "op_gone"; }, "not found"},
      {[&](auto& p) { p.operation_id = draft.id; },
       "lifecycle: orders can only be issued during staging/live/completing"},
      {[](auto& p) { p.recipient_ids = {"acct_a", "acct_x"}; },
       "invalid: every recipient must be a participant of the operation"},
      {[](auto& p) { p.unit_id = "unit_gone"; }, "invalid: unit must belong to the operation"},
      {[&](auto& p) { p.unit_id = empty_unit.id; }, "invalid: an order needs at least one recipient"},
      {[](auto& p) { p.unit_id = ""; }, "invalid: an order needs at least one recipient"},
  };
  for (const auto& c : cases) {
    OrderIssueParams p = to_unit(l);
    c.edit(p);
    auto r = store->issue_order(p, "acct_cmd", kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_orders"), "0");
  std::vector<std::string> five_hundred(500, "acct_c");
  auto p = to_unit(l, five_hundred);
  EXPECT_TRUE(store->issue_order(p, "acct_cmd", kNow));
}

TEST(OpsOrders, StatusAndReceipts) {
  Fixture f;
  auto store = f.open();
  const LiveOp l = live_op(*store);
  const Order o = store->issue_order(to_unit(l), "acct_cmd", kNow)->value;

  auto ack = store->set_order_receipt(nullptr, o.id, "acct_a", "acknowledged", "", "acct_a", kNow);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(std::holds_alternative<Changed<Order>>(*ack));
  EXPECT_EQ(record(*ack).revision, 2u);
  auto late = store->set_order_receipt(nullptr, o.id, "acct_a", "delivered", "", "acct_a", kNow);
  ASSERT_TRUE(late);
  EXPECT_TRUE(std::holds_alternative<Unchanged<Order>>(*late));
  auto delivered = store->set_order_receipt(nullptr, o.id, "acct_b", "delivered", "", "acct_b", kNow);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(std::holds_alternative<Changed<Order>>(*delivered));
  auto noted = store->set_order_receipt(nullptr, o.id, "acct_a", "acknowledged", "on it", "acct_a", kNow);
  ASSERT_TRUE(noted);
  EXPECT_EQ(record(*noted).receipts[0].note, "on it");
  auto stranger = store->set_order_receipt(nullptr, o.id, "acct_c", "acknowledged", "", "acct_c", kNow);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(err(stranger.error()), "conflict: not a recipient of this order");

  IdempotencyContext ctx{std::nullopt, "acct_cmd", "k1", "fp", "ops.order.setStatus"};
  auto same = store->set_order_status(&ctx, o.id, "issued", "acct_cmd", kNow);
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::holds_alternative<Unchanged<Order>>(*same));
  ctx.idempotency_key = "k2";
  auto done = store->set_order_status(&ctx, o.id, "completed", "acct_cmd", kNow);
  ASSERT_TRUE(done);
  EXPECT_EQ(record(*done).status, "completed");
  auto again = store->set_order_status(&ctx, o.id, "completed", "acct_cmd", kNow);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<Replayed>(*again));
  EXPECT_EQ(std::get<Replayed>(*again).value, order_json(record(*done)));
  auto reopen = store->set_order_status(nullptr, o.id, "issued", "acct_cmd", kNow);
  ASSERT_FALSE(reopen);
  EXPECT_EQ(err(reopen.error()), "lifecycle: order is no longer open");
  // Receipts still move on a closed order; strangers are still refused.
  EXPECT_TRUE(store->set_order_receipt(nullptr, o.id, "acct_b", "completed", "", "acct_b", kNow));
  EXPECT_FALSE(store->set_order_receipt(nullptr, o.id, "acct_c", "completed", "", "acct_c", kNow));
  EXPECT_EQ(err(store->set_order_status(nullptr, "ord_gone", "completed", "a", kNow).error()), "not found");
}

}  // namespace

namespace {

TEST(OpsOrders, KeyedEntryPointsCarryTheCommittedEvents) {
  Fixture f;
  auto store = f.open();
  const LiveOp l = live_op(*store);
  const Order o = store->issue_order(to_unit(l), "acct_cmd", kNow)->value;
  IdempotencyContext ctx{std::nullopt, "acct_cmd", "k1", "fp", "ops.order.setStatus"};
  auto done = store->set_order_status_keyed(ctx, o.id, "completed", "acct_cmd", kNow);
  ASSERT_TRUE(done) << err(done.error());
  auto& fresh = std::get<Fresh<StatusOutcome<Order>>>(*done);
  ASSERT_EQ(fresh.events.size(), 1u);
  EXPECT_EQ(std::get<Changed<Order>>(fresh.value).events, fresh.events);
  EXPECT_EQ(fresh.result, order_json(outcome_record(fresh.value)));
  auto replay = store->set_order_status_keyed(ctx, o.id, "completed", "acct_cmd", kNow);
  ASSERT_TRUE(replay);
  EXPECT_EQ(std::get<Replayed>(*replay).value, fresh.result);

  IdempotencyContext rctx{std::nullopt, "acct_a", "r1", "fp", "ops.order.receipt"};
  auto receipt = store->set_order_receipt_keyed(rctx, o.id, "acct_a", "done", "", "acct_a", kNow);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().kind, OpsError::Kind::Invalid);
  auto ok = store->set_order_receipt_keyed(rctx, o.id, "acct_a", "completed", "", "acct_a", kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<Fresh<Order>>(*ok).value.receipts[0].state, "completed");
  ctx.idempotency_key = "k2";
  auto gone = store->set_order_status_keyed(ctx, "ord_gone", "completed", "a", kNow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(err(gone.error()), "not found");
}

}  // namespace
