// Commander orders and their receipts.

#include <algorithm>
#include <unordered_set>

#include "common/id.hpp"
#include "common/text.hpp"
#include "logistics_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

// The row query leaves the receipts to a second read: with_child_list fills Order::receipts
// through read_order_receipts. Code that changes an order and stores it again should load it this
// way, because write_order and the emitted op both take the whole order.
std::expected<std::optional<Order>, OpsError> read_order(sql::Connection& db, std::string_view id) {
  return with_child_list(query_order_row(db, id), db, id, read_order_receipts, &Order::receipts);
}

namespace {

// Finish every change to the status or receipts before calling this, because the returned op holds
// a copy of the order as it stands here. The caller's object is changed too, so it carries the new
// revision afterwards. One call raises the revision by one, however many fields changed: 3 becomes
// 4.
Ops rewrite(sql::Connection& db, Order& o, std::string_view now) {
  o.updated_at = std::string(now);
  o.revision += 1;
  if (auto w = write_order(db, o); !w) return std::unexpected(w.error());
  return std::vector<OpsOp>{ops_op::UpsertOrder{o}};
}

}  // namespace

std::expected<Written<Order>, OpsError> OpsStore::issue_order(const OrderIssueParams& in, std::string_view actor,
                                                              std::string_view now) {
  // Only the emptiness test uses trimmed text here. The length check below measures the text as
  // sent, and trimming for storage happens when the order is built.
  if (common::trim_ws(in.text).empty()) return std::unexpected(invalid("text is required"));
  if (auto c = check_max_chars(in.text, 4000, "text"); !c) return std::unexpected(c.error());
  if (auto c = check_max_chars(in.kind, 120, "kind"); !c) return std::unexpected(c.error());
  const std::string priority = in.priority.empty() ? std::string("normal") : in.priority;
  if (auto c = check_one_of(priority, {"low", "normal", "high", "critical"}, "priority"); !c)
    return std::unexpected(c.error());
  if (auto c = check_max_chars(in.target_ref, 120, "targetRef"); !c) return std::unexpected(c.error());
  // The cap counts the ids as passed in, before blanks and duplicates are dropped. Accounts that
  // come in through the unit are not part of this count.
  if (in.recipient_ids.size() > kOrderRecipientsMax)
    return std::unexpected(invalid("an order addresses at most 500 recipients"));

  // Declared outside the write so that the finished order is still there to return once the write
  // has succeeded.
  Order order;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    if (!detail::word_in(op->status, {"staging", "live", "completing"}))
      return std::unexpected(OpsError::lifecycle("orders can only be issued during staging/live/completing"));
    // One read of the operation's participants answers for every named recipient.
    auto participants = participant_account_ids(db, op->id);
    if (!participants) return std::unexpected(participants.error());
    // A hash set keeps the check of up to 500 named ids to one lookup per id instead of a scan of
    // the participant list.
    const std::unordered_set<std::string> present(participants->begin(), participants->end());
    std::vector<std::string> recipients;
    for (const auto& id : in.recipient_ids) {
      // Blank ids are skipped, while an id that is not a participant refuses the whole order
      // rather than being dropped.
      if (id.empty()) continue;
      if (!present.contains(id))
        return std::unexpected(invalid("every recipient must be a participant of the operation"));
      recipients.push_back(id);
    }
    std::vector<OpsOp> ops;
    if (!in.unit_id.empty()) {
      // The unit must belong to this operation before its members are read, so a wrong unit is
      // reported as such and not as an order without recipients.
      if (auto c = check_unit_of_operation(db, in.unit_id, op->id); !c) return std::unexpected(c.error());
      auto members = query_participation_rows(
          db, "SELECT * FROM ops_participations WHERE operation_id = ?1 AND unit_id = ?2", {op->id, in.unit_id});
      if (!members) return std::unexpected(members.error());
      participant_account_ids(*members, recipients);
    }
    // std::unique only removes neighbours, so the sort has to come first. An account that is both
    // named and in the unit then gets one receipt: b, a, b becomes a, b.
    std::ranges::sort(recipients);
    recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
    // This comes after the unit's members are added, so a unit alone can supply the recipients. It
    // also comes before the superseding below, so an order for nobody closes nothing.
    if (recipients.empty()) return std::unexpected(invalid("an order needs at least one recipient"));
    // A unit has one standing order at a time: orders still "issued" for the same operation and
    // unit are superseded first. An order without a unit supersedes nothing. The ops of the
    // superseded orders come before the new order's op in the list.
    if (!in.unit_id.empty()) {
      auto open = query_order_rows(
          db, "SELECT * FROM ops_orders WHERE operation_id = ?1 AND unit_id = ?2 AND status = 'issued'",
          {op->id, in.unit_id});
      if (!open) return std::unexpected(open.error());
      for (auto& o : *open) {
        // The receipts are loaded before the rewrite so that both the stored order and the op
        // copied from it carry them.
        auto receipts = read_order_receipts(db, o.id);
        if (!receipts) return std::unexpected(receipts.error());
        o.receipts = std::move(*receipts);
        o.status = "superseded";
        auto w = rewrite(db, o, now);
        if (!w) return w;
        std::ranges::move(*w, std::back_inserter(ops));
      }
    }
    // The values are positional and must follow the member order of Order. Both timestamps start
    // at the same moment, the receipts start empty and are filled below, and the revision starts
    // at 1.
    order = Order{common::new_id("ord"),
                  op->id,
                  std::string(common::trim_ws(in.text)),
                  in.kind.empty() ? std::string("custom") : in.kind,
                  in.unit_id,
                  priority,
                  in.target_ref,
                  "issued",
                  std::string(actor),
                  std::string(now),
                  std::string(now),
                  {},
                  1};
    // The ids are moved out, so recipients must not be read after this loop. The receipts come out
    // in sorted account order.
    for (auto& r : recipients) order.receipts.push_back(OrderReceipt{std::move(r), "pending", "", std::string(now)});
    if (auto w = write_order(db, order); !w) return std::unexpected(w.error());
    ops.push_back(ops_op::UpsertOrder{order});
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  return Written<Order>{std::move(order), std::move(*events)};
}

// The closure reads, checks and changes the order, and run_keyed decides how it is run for ctx.
// Both work on the same o, which therefore has to outlive the call.
std::expected<KeyedStatus<Order>, OpsError> OpsStore::set_order_status(const IdempotencyContext* ctx,
                                                                       std::string_view id, std::string_view status,
                                                                       std::string_view actor, std::string_view now) {
  if (auto c = check_one_of(status, {"issued", "completed", "cancelled", "superseded"}, "status"); !c)
    return std::unexpected(c.error());
  Order o;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = detail::found_at_revision(read_order(db, id), ctx);
    if (!read) return std::unexpected(read.error());
    o = std::move(*read);
    // This must precede the check for an open order: repeating "completed" on a completed order
    // then succeeds with no ops and no new revision instead of failing.
    if (o.status == status) return std::vector<OpsOp>{};
    // Only an issued order can change status, so a closed one cannot be reopened: "cancelled" to
    // "issued" ends here.
    if (o.status != "issued") return std::unexpected(OpsError::lifecycle("order is no longer open"));
    o.status = std::string(status);
    return rewrite(db, o, now);
  };
  return detail::run_keyed<Order>(*this, ctx, actor, now, std::move(body), o, order_json);
}

// One receipt changes, but the whole order is rewritten, so a receipt update also raises the
// order's revision. The order's own status is not consulted.
std::expected<KeyedStatus<Order>, OpsError> OpsStore::set_order_receipt(const IdempotencyContext* ctx,
                                                                        std::string_view id,
                                                                        std::string_view account_id,
                                                                        std::string_view state, std::string_view note,
                                                                        std::string_view actor, std::string_view now) {
  if (auto c = check_one_of(state,
                            {"pending", "delivered", "acknowledged", "unable", "clarification_requested",
                             "in_progress", "completed"},
                            "state");
      !c)
    return std::unexpected(c.error());
  if (auto c = check_max_chars(note, 120, "note"); !c) return std::unexpected(c.error());
  Order o;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = detail::found_at_revision(read_order(db, id), ctx);
    if (!read) return std::unexpected(read.error());
    o = std::move(*read);
    auto it = std::ranges::find_if(o.receipts, [&](const auto& r) { return r.account_id == account_id; });
    // Recipients are fixed when the order is issued; an unknown account is refused, not added.
    if (it == o.receipts.end()) return std::unexpected(OpsError::conflict("not a recipient of this order"));
    // State and note must both match for the call to count as a repeat. The same state with a new
    // note is still written.
    if (it->state == state && it->note == note) return std::vector<OpsOp>{};
    // "delivered" never overwrites a later state.
    if (state == "delivered" && it->state != "pending") return std::vector<OpsOp>{};
    it->state = std::string(state);
    it->note = std::string(note);
    it->updated_at = std::string(now);
    return rewrite(db, o, now);
  };
  return detail::run_keyed<Order>(*this, ctx, actor, now, std::move(body), o, order_json);
}

// Same write as set_order_status, but ctx is a reference and so is always present; the result is
// then reshaped with order_status_result.
std::expected<WriteOutcome<StatusOutcome<Order>>, OpsError> OpsStore::set_order_status_keyed(
    const IdempotencyContext& ctx, std::string_view id, std::string_view status, std::string_view actor,
    std::string_view now) {
  return detail::status_outcome_result<Order>(set_order_status(&ctx, id, status, actor, now), order_status_result);
}

// The receipt counterpart returns the order itself as its outcome, without a status wrapper, which
// is why it passes order_json.
std::expected<WriteOutcome<Order>, OpsError> OpsStore::set_order_receipt_keyed(
    const IdempotencyContext& ctx, std::string_view id, std::string_view account_id, std::string_view state,
    std::string_view note, std::string_view actor, std::string_view now) {
  return detail::record_outcome_result<Order>(set_order_receipt(&ctx, id, account_id, state, note, actor, now),
                                              order_json);
}

std::expected<std::optional<Order>, OpsError> OpsStore::get_order(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_order(db, id); });
}

}  // namespace operations
