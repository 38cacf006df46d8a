// Transfers through their stages, delivery in full and in part, loss and
// release; requirements and their readiness. Real operations.db files.

#include <limits>
#include <set>

#include "logistics_helpers.hpp"

namespace store_test {
namespace {

using LogisticsTransfers = Logistics;
using LogisticsReadinessView = Logistics;

// Takes transfers from creation to delivery, loss or cancellation, and then checks how
// requirements are judged against requests, reservations and stock. Most tests call stage() for an
// item with stock, a request and a reservation, put the reservation on a transfer, and change the
// status through set_transfer. They then compare the three records that must agree: the stock
// position, the reservation and the request. Both fixture suite names are aliases of the same
// fixture class. Readiness is tested first as a plain function on records in memory and then
// through the store.
TEST(LogisticsTransferTable, SixteenStatuses) {
  // Twelve statuses have a row. Cancelled, failed, lost and abandoned have none, which makes them
  // final. No row contains its own status, so setting a status again is not a legal move either.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"draft",
       {"assigned", "ready", "loading", "loaded", "in_transit", "arrived", "unloading", "verification", "completed",
        "cancelled", "failed", "lost", "abandoned"}},
      {"assigned",
       {"draft", "ready", "loading", "loaded", "in_transit", "arrived", "unloading", "verification", "completed",
        "cancelled", "failed", "lost", "abandoned"}},
      {"ready",
       {"assigned", "loading", "loaded", "in_transit", "arrived", "unloading", "verification", "completed",
        "cancelled", "failed", "lost", "abandoned"}},
      {"loading",
       {"ready", "loaded", "in_transit", "arrived", "unloading", "verification", "completed", "cancelled", "failed",
        "lost", "abandoned"}},
      {"loaded",
       {"in_transit", "arrived", "unloading", "verification", "completed", "cancelled", "failed", "lost",
        "abandoned"}},
      {"in_transit",
       {"arrived", "unloading", "verification", "completed", "cancelled", "failed", "lost", "abandoned"}},
      {"arrived",
       {"unloading", "verification", "completed", "cancelled", "failed", "partial", "discrepancy", "lost",
        "abandoned"}},
      {"unloading",
       {"verification", "completed", "cancelled", "failed", "partial", "discrepancy", "lost", "abandoned"}},
      {"verification", {"completed", "cancelled", "failed", "partial", "discrepancy", "lost", "abandoned"}},
      {"completed", {"partial", "discrepancy"}},
      {"partial", {"completed"}},
      {"discrepancy", {"completed"}},
  };
  // Trying every pair catches a move that was wrongly added as well as one that was removed.
  for (auto from : kTransferStatuses)
    for (auto to : kTransferStatuses) {
      auto row = allowed.find(std::string(from));
      const bool expected = row != allowed.end() && row->second.contains(std::string(to));
      EXPECT_EQ(transfer_transition_allowed(from, to), expected) << from << " -> " << to;
    }
  // Statuses are compared exactly, with upper and lower case kept apart.
  EXPECT_FALSE(transfer_transition_allowed("draft", "Completed"));
}

TEST_F(LogisticsTransfers, CreationReadiesReservationsAndFulfilsTheRequest) {
  auto st = stage();
  auto w = must(store->create_transfer(
                    TransferCreateParams{"", "", st.d.id, "", "", {"acct_a"}, "", "", "", {st.reservation.id}},
                    "acct_lo", kNow),
                "create");
  // Naming a crew member is enough for the transfer to begin as assigned instead of draft.
  EXPECT_EQ(w.value.status, "assigned");
  // No source was passed in; it is taken from where the reserved stock lies.
  EXPECT_EQ(w.value.source_location_id, st.s.id);
  EXPECT_TRUE(w.value.id.starts_with("xfer_"));
  ASSERT_EQ(w.value.lines.size(), 1u);
  // The line copies the reservation's 6 as its quantity and starts with 0 delivered.
  EXPECT_EQ(w.value.lines[0], (TransferLine{st.reservation.id, st.item.id, 6, 0}));
  EXPECT_EQ(tags(w.events), (std::vector<std::string>{"upsertReservation", "upsertTransfer", "upsertLogRequest"}));
  EXPECT_EQ(reservation(st.reservation.id).status, "ready");
  EXPECT_EQ(log_request(st.request.id).status, "in_fulfillment");
  // The record returned by the creation is the same as the stored one, lines included.
  EXPECT_EQ(must(store->get_transfer(w.value.id), "get"), w.value);

  // Already on an open transfer.
  EXPECT_EQ(error_text(store->create_transfer(
                TransferCreateParams{"", "", st.d.id, "", "", {}, "", "", "", {st.reservation.id}}, "acct_lo", kNow)),
            "conflict: reservation " + st.reservation.id + " is already on an open transfer");
}

TEST_F(LogisticsTransfers, CreationRefusals) {
  auto st = stage(2);
  // This stock lies at a third location, so its reservation cannot share a transfer with the
  // staged one.
  auto elsewhere = adjust(st.item.id, location("E").id, 5);
  auto far = reserve(elsewhere.id, 1);
  // Returns just the error text, and uses the valid destination unless another is given, so each
  // call below has one thing wrong with it.
  auto make = [&](std::vector<std::string> ids, std::string dest = "") {
    TransferCreateParams p;
    p.destination_location_id = dest.empty() ? st.d.id : dest;
    p.reservation_ids = std::move(ids);
    return error_text(store->create_transfer(p, "acct_lo", kNow));
  };
  EXPECT_EQ(make({}), "invalid: a transfer needs at least one reservation");
  EXPECT_EQ(make({st.reservation.id, far.id}),
            "invalid: every reservation on a transfer must be held at the same source location");
  EXPECT_EQ(make({st.reservation.id, st.reservation.id}),
            "invalid: reservation " + st.reservation.id + " is listed twice");
  EXPECT_EQ(make({"res_none"}), "invalid: no such reservation res_none");
  EXPECT_EQ(make({st.reservation.id}, "loc_none"), "invalid: no such destination");
  // The same reservation was refused above for its location. Alone on the transfer it would pass
  // that check, so this refusal comes from its status.
  ASSERT_TRUE(store->set_reservation_status(far.id, "picked_up", "acct_lo", kNow));
  EXPECT_EQ(make({far.id}), "lifecycle: reservation " + far.id + " is picked_up");
  // Nothing of the refused creations remains.
  EXPECT_EQ(reservation(st.reservation.id).status, "reserved");
  // A successful creation would have made the reservation ready, so the status above and the empty
  // table show that no half of a refused creation was kept.
  EXPECT_EQ(scalar(fx.path, "SELECT COUNT(*) FROM log_transfers"), "0");
  // A carrier label alone leaves a draft.
  TransferCreateParams labelled;
  labelled.destination_location_id = st.d.id;
  labelled.carrier_label = "Hauler";
  labelled.reservation_ids = {st.reservation.id};
  EXPECT_EQ(must(store->create_transfer(labelled, "acct_lo", kNow), "label").value.status, "draft");
}

TEST_F(LogisticsTransfers, PickupAndReleaseTouchNoStock) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id, {"acct_a"});
  const struct {
    const char* status;
    // The reservation status expected once the transfer has reached the status beside it.
    const char* reservation;
  } steps[] = {{"loading", "picked_up"}, {"in_transit", "in_transit"}, {"failed", "reserved"}};
  for (const auto& s : steps) {
    auto out = set_transfer(t.id, s.status);
    ASSERT_TRUE(out) << s.status << ": " << err(out.error());
    EXPECT_EQ(reservation(st.reservation.id).status, s.reservation) << s.status;
    auto pos = position(st.source.id);
    // The goods still count at the source while they travel: 10 in stock, 6 of them reserved.
    // Since pickup takes nothing off, a failed transfer has nothing to put back and only returns
    // the reservation to reserved.
    EXPECT_EQ(pos.quantity, 10);
    EXPECT_EQ(pos.reserved, 6);
  }
  EXPECT_EQ(error_text(set_transfer(t.id, "draft")), "lifecycle: cannot go from failed to draft");
  // Only the fixed first 30 characters are compared, because the list of statuses follows them.
  EXPECT_EQ(error_text(set_transfer(t.id, "Sent")).substr(0, 30), "invalid: status must be one of");
  EXPECT_EQ(set_transfer("xfer_none", "ready").error().kind, OpsError::Kind::NotFound);
}

TEST_F(LogisticsTransfers, PartialDeliveryThenCompletion) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id, {"acct_a"});
  // The caller asks for completed, but with 4 of 6 delivered the store settles on partial. A
  // caller must read the status from the result and not assume the one it asked for.
  auto out = must(set_transfer(t.id, "completed", {{st.reservation.id, 4}}), "complete 4");
  auto& changed = std::get<Changed<Transfer>>(out);
  EXPECT_EQ(changed.record.status, "partial");
  // The order is stock out, stock in, reservations, transfer. The two reservation events are the
  // delivered part and the new reservation for the rest.
  EXPECT_EQ(tags(changed.events),
            (std::vector<std::string>{"ledger", "upsertPosition", "ledger", "upsertPosition", "upsertReservation",
                                      "upsertReservation", "upsertTransfer"}));
  EXPECT_EQ(std::get<ops_op::Ledger>(changed.events[0].op).entry.action, "transfer_out");
  EXPECT_EQ(std::get<ops_op::Ledger>(changed.events[2].op).entry.action, "transfer_in");

  auto src = position(st.source.id);
  // Delivery takes the 4 from both figures at the source: 10 becomes 6 in stock and 6 becomes 2
  // reserved.
  EXPECT_EQ(src.quantity, 6);
  EXPECT_EQ(src.reserved, 2);
  auto at_d = positions_of(st.item.id);
  auto dest = std::ranges::find_if(at_d, [&](const auto& p) { return p.location_id == st.d.id; });
  ASSERT_NE(dest, at_d.end());
  // The delivered stock is held in the name of the crew member on the transfer.
  EXPECT_EQ(dest->custodian_id, "acct_a");
  EXPECT_EQ(dest->quantity, 4);
  auto delivered = reservation(st.reservation.id);
  EXPECT_EQ(delivered.status, "delivered");
  // The original reservation shrinks from 6 to the 4 that arrived and is closed as delivered.
  EXPECT_EQ(delivered.quantity, 4);
  const auto& line = changed.record.lines.at(0);
  EXPECT_EQ(line.delivered_quantity, 4);
  // The line now points to the new reservation for the remaining 2, while its delivered amount
  // stays at 4. Code that keeps the old reservation id would be looking at the closed part.
  ASSERT_NE(line.reservation_id, st.reservation.id);
  auto split = reservation(line.reservation_id);
  EXPECT_EQ(split.status, "reserved");
  EXPECT_EQ(split.quantity, 2);
  // The rest stays tied to the same request, which is why the request remains in fulfillment.
  EXPECT_EQ(split.request_id, st.request.id);
  EXPECT_EQ(log_request(st.request.id).status, "in_fulfillment");

  // With no amounts given, the whole remainder is delivered. The last 2 bring the source from 6 to
  // 4, its reserved amount to 0 and the destination from 4 to 6.
  auto rest = must(set_transfer(t.id, "completed"), "complete rest");
  EXPECT_EQ(std::get<Changed<Transfer>>(rest).record.status, "completed");
  EXPECT_EQ(log_request(st.request.id).status, "delivered");
  EXPECT_EQ(position(st.source.id).quantity, 4);
  EXPECT_EQ(position(st.source.id).reserved, 0);
  EXPECT_EQ(position(dest->id).quantity, 6);
  EXPECT_EQ(reservation(split.id).status, "delivered");
}

TEST_F(LogisticsTransfers, DeliveredAmountsOutOfRange) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id);
  // NaN needs its own case: every ordering comparison with it is false, so a check for "below 0 or
  // above 6" would let it through. The same transfer serves all three values because a refusal
  // changes nothing.
  for (double bad : {-1.0, 6.001, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(error_text(set_transfer(t.id, "completed", {{st.reservation.id, bad}})),
              "invalid: delivered quantity must be between 0 and the line's undelivered remainder")
        << bad;
  // Within the tolerance: accepted, the total capped at the line.
  auto out = must(set_transfer(t.id, "completed", {{st.reservation.id, 6.0000000005}}), "within");
  // The comparison is exact, so it would fail if the tiny excess had been added to the total.
  EXPECT_EQ(std::get<Changed<Transfer>>(out).record.lines[0].delivered_quantity, 6);
  // An empty crew delivers into the position without custodian.
  auto at_d = positions_of(st.item.id);
  EXPECT_TRUE(std::ranges::any_of(at_d, [&](const auto& p) { return p.location_id == st.d.id && p.custodian_id.empty(); }));
}

TEST_F(LogisticsTransfers, ZeroDeliveredSendsTheReservationBack) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id);
  // Zero is a valid amount and differs from giving none, which delivers everything that is left.
  auto out = must(set_transfer(t.id, "completed", {{st.reservation.id, 0}}), "zero");
  auto& changed = std::get<Changed<Transfer>>(out);
  EXPECT_EQ(changed.record.status, "partial");
  // With nothing delivered there is nothing to split, so the whole reservation goes back to
  // reserved.
  EXPECT_EQ(reservation(st.reservation.id).status, "reserved");
  const auto& entry = std::get<ops_op::Ledger>(changed.events[0].op).entry;
  EXPECT_EQ(entry.action, "transfer_out");
  // The stock movement is written to the ledger even for zero, with the same quantity before and
  // after.
  EXPECT_EQ(entry.quantity_before, entry.quantity_after);
}

TEST_F(LogisticsTransfers, RemainderLocations) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id);
  // Delivers 4 of 6, so the line owes 2 and a split reservation carries them.
  ASSERT_TRUE(set_transfer(t.id, "completed", {{st.reservation.id, 4}}));
  auto first = must(store->get_transfer(t.id), "first").value();
  const std::string split_id = first.lines[0].reservation_id;
  auto db = must(store->open_connection(), "connection");
  // Read once and kept. The lookups below start from this closed reservation, and its update time,
  // request and destination later serve to build look-alike remainders.
  auto delivered = reservation(st.reservation.id);

  // Holder: the split still carries the 2.
  auto where = must(locate_line_remainder(db, delivered, 2, t.id), "holder");
  ASSERT_TRUE(std::holds_alternative<remainder::Holder>(where));
  EXPECT_EQ(std::get<remainder::Holder>(where).reservation.id, split_id);
  // Unresolvable: nothing holds 3.
  where = must(locate_line_remainder(db, delivered, 3, t.id), "none");
  EXPECT_EQ(std::get<remainder::Unresolvable>(where).reason, "no reservation still holds it");

  // On another open transfer: the split carried by a second transfer; the
  // first one cannot deliver it and says where it travels.
  exec(fx.path, "UPDATE log_transfer_lines SET reservation_id = '" + st.reservation.id + "' WHERE transfer_id = '" +
                    t.id + "'");
  // The split can go on a second transfer only because the first one's line no longer names it; a
  // reservation already on an open transfer is refused.
  auto second = transfer({split_id}, st.d.id);
  where = must(locate_line_remainder(db, delivered, 2, t.id), "open");
  EXPECT_EQ(std::get<remainder::OnOpenTransfer>(where).transfer_id, second.id);
  // The first transfer still counts 2 as owed, since its line has 4 of 6. Delivering them here as
  // well would move the same goods twice, so it is refused and names the transfer that carries
  // them.
  EXPECT_EQ(error_text(set_transfer(t.id, "completed")),
            "conflict: the 2 still owed on this line travel on transfer " + second.id +
                "; complete that transfer \xE2\x80\x94 this one then closes");

  // Settled: the second transfer delivered it; the first then closes.
  ASSERT_TRUE(set_transfer(second.id, "completed"));
  where = must(locate_line_remainder(db, delivered, 2, t.id), "settled");
  EXPECT_TRUE(std::holds_alternative<remainder::Settled>(where));
  auto closed = must(set_transfer(t.id, "completed"), "close");
  // The first transfer can close because the missing 2 have arrived by other means; it has nothing
  // left to move.
  EXPECT_EQ(std::get<Changed<Transfer>>(closed).record.status, "completed");

  // A remainder whose reservation was lost cannot be delivered by the line.
  auto lost = reserve(st.source.id, 1);
  // With the request, the destination and a creation time equal to the delivered reservation's
  // update time, this reservation of 1 looks like a remainder split off by that delivery.
  exec(fx.path, "UPDATE log_reservations SET created_at = '" + delivered.updated_at + "', request_id = '" +
                    delivered.request_id + "', destination_location_id = '" + delivered.destination_location_id +
                    "' WHERE id = '" + lost.id + "'");
  ASSERT_TRUE(store->set_reservation_status(lost.id, "lost", "acct_lo", kNow));
  where = must(locate_line_remainder(db, delivered, 1, t.id), "lost");
  // The amount also has to match. Asking for 1 passes over the split of 2 and finds the lost one,
  // which cannot be delivered.
  EXPECT_EQ(std::get<remainder::Unresolvable>(where).reason, "its remainder reservation is lost");
  // A second candidate of the same amount makes it ambiguous.
  auto twin = reserve(st.source.id, 1);
  exec(fx.path, "UPDATE log_reservations SET created_at = '" + delivered.updated_at + "', request_id = '" +
                    delivered.request_id + "', destination_location_id = '" + delivered.destination_location_id +
                    "' WHERE id = '" + twin.id + "'");
  where = must(locate_line_remainder(db, delivered, 1, t.id), "twins");
  // The lost reservation still counts as a match, so together with the twin there are two for the
  // amount 1, and the lookup reports that instead of picking one.
  EXPECT_EQ(std::get<remainder::Unresolvable>(where).reason, "more than one reservation matches it");
}

TEST_F(LogisticsTransfers, RemainderThatCanNoLongerBeDelivered) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id);
  auto first = must(set_transfer(t.id, "completed", {{st.reservation.id, 4}}), "partial");
  const std::string split_id = std::get<Changed<Transfer>>(first).record.lines[0].reservation_id;
  // The line names the delivered reservation again, and the rest was released.
  exec(fx.path, "UPDATE log_transfer_lines SET reservation_id = '" + st.reservation.id + "'");
  // Released stock is free for others, so the line has no claim to it any more.
  ASSERT_TRUE(store->set_reservation_status(split_id, "released", "acct_lo", kNow));
  EXPECT_EQ(error_text(set_transfer(t.id, "completed")),
            "conflict: the 2 still owed on this line can no longer be delivered by it (its remainder reservation is "
            "released)");
  // Delivering nothing of it leaves the transfer partial.
  auto none = must(set_transfer(t.id, "completed", {{st.reservation.id, 0}}), "nothing");
  // The refusal applies only when the line would have to deliver something. An explicit 0 asks
  // nothing of the missing remainder and goes through.
  EXPECT_EQ(std::get<Changed<Transfer>>(none).record.status, "partial");
}

TEST_F(LogisticsTransfers, LossWritesOffOpenReservationsOnly) {
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id);
  ASSERT_TRUE(set_transfer(t.id, "in_transit"));
  auto out = must(set_transfer(t.id, "lost"), "lost");
  // A loss books one movement out of the source and none into a destination, so there is one
  // ledger entry and one position.
  EXPECT_EQ(tags(std::get<Changed<Transfer>>(out).events),
            (std::vector<std::string>{"ledger", "upsertPosition", "upsertReservation", "upsertTransfer"}));
  auto src = position(st.source.id);
  // The 6 that were on the way are written off: stock drops from 10 to 4 and the reserved amount
  // from 6 to 0. A failed transfer, by contrast, leaves both figures as they were.
  EXPECT_EQ(src.quantity, 4);
  EXPECT_EQ(src.reserved, 0);
  EXPECT_EQ(reservation(st.reservation.id).status, "lost");
}

TEST_F(LogisticsTransfers, LossAfterCancelledRequestLeavesStockAlone) {
  // Approved for 10, 4 reserved: the request stays "approved", so it can be cancelled.
  auto st = stage(4, 10);
  // With 3 reserved for someone else, a wrong write-off of the released 4 would eat into stock and
  // reservations that have nothing to do with this transfer.
  auto other = reserve(st.source.id, 3);  // someone else's reservation at S
  auto t = transfer({st.reservation.id}, st.d.id);
  ASSERT_TRUE(store->set_log_request_status(nullptr, st.request.id, "cancelled", "acct_req", kNow));
  // Cancelling the request releases its reservation while the transfer stays open, so the transfer
  // now names a reservation that holds nothing.
  EXPECT_EQ(reservation(st.reservation.id).status, "released");
  auto before = position(st.source.id);
  // Before the cancellation 4 and 3 were reserved; only the other 3 remain.
  EXPECT_EQ(before.reserved, 3);
  auto ledger_rows = scalar(fx.path, "SELECT COUNT(*) FROM log_ledger");
  ASSERT_TRUE(set_transfer(t.id, "lost"));
  auto after = position(st.source.id);
  EXPECT_EQ(after.quantity, before.quantity);
  EXPECT_EQ(after.reserved, before.reserved);
  // The status change to lost still succeeds, but it writes no ledger row at all, not even one for
  // zero.
  EXPECT_EQ(scalar(fx.path, "SELECT COUNT(*) FROM log_ledger"), ledger_rows);
  EXPECT_EQ(scalar(fx.path, "SELECT COUNT(*) FROM log_ledger WHERE action = 'loss'"), "0");
  EXPECT_EQ(reservation(other.id).status, "reserved");
}

TEST_F(LogisticsTransfers, UpdateIsKeyedAndRefusedWhenClosed) {
  auto st = stage();
  TransferCreateParams p;
  p.destination_location_id = st.d.id;
  p.reservation_ids = {st.reservation.id};
  auto t = must(store->create_transfer(p, "acct_lo", kNow), "create").value;
  EXPECT_EQ(t.status, "draft");
  IdempotencyContext ctx{1, "acct_lo", "k1", "fp", "logistics.transfer.update"};
  TransferUpdateParams u;
  u.id = t.id;
  u.carrier_label = "Hauler";
  auto first = must(store->update_transfer(&ctx, u, "acct_lo", kNow), "update");
  auto& fresh = std::get<Fresh<Transfer>>(first);
  // In an update, a carrier label alone moves a draft to assigned, although the same label given
  // at creation leaves it a draft.
  EXPECT_EQ(fresh.value.status, "assigned");
  EXPECT_EQ(fresh.value.revision, 2u);
  // The same key and content again return the recorded outcome and not a new record. The revision
  // of 3 after the next update shows that this call wrote nothing.
  auto again = must(store->update_transfer(&ctx, u, "acct_lo", kNow), "replay");
  EXPECT_TRUE(std::holds_alternative<Replayed>(again));
  // No argument at all still writes.
  TransferUpdateParams none;
  none.id = t.id;
  auto bare = must(store->update_transfer(nullptr, none, "acct_lo", kNow), "bare");
  EXPECT_EQ(std::get<Fresh<Transfer>>(bare).value.revision, 3u);
  ASSERT_TRUE(set_transfer(t.id, "cancelled"));
  EXPECT_EQ(error_text(store->update_transfer(nullptr, u, "acct_lo", kNow)), "lifecycle: transfer is closed");
  // The history lists the transfer after it was cancelled, with its lines.
  auto history = must(store->transfer_history(10), "history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].lines.size(), 1u);
}

// --- requirements and readiness -------------------------------------------------------

TEST(LogisticsReadinessRules, StateOfOneRequirement) {
  // The requirement is 10 of one item at loc_d, and every row of the table below is measured
  // against it.
  LogisticsRequirement req;
  req.id = "lreq_req_1";
  req.item_id = "item_1";
  req.staging_location_id = "loc_d";
  req.quantity = 10;
  // The helpers fill in only the fields the calculation needs. Each request points to this
  // requirement, and a reservation reaches it only through its request.
  auto request = [](std::string id, std::string status, double q, double approved = 0) {
    LogisticsRequest r;
    r.id = std::move(id);
    r.requirement_id = "lreq_req_1";
    r.status = std::move(status);
    r.quantity = q;
    r.approved_quantity = approved;
    return r;
  };
  auto res = [](std::string request, std::string status, double q) {
    Reservation r;
    r.request_id = std::move(request);
    r.status = std::move(status);
    r.quantity = q;
    return r;
  };
  auto stock = [](std::string loc, double q, double out) {
    InventoryPosition p;
    p.item_id = "item_1";
    p.location_id = std::move(loc);
    p.quantity = q;
    p.checked_out = out;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<LogisticsRequest> requests;
    std::vector<Reservation> reservations;
    std::vector<InventoryPosition> positions;
    std::string state;
    double missing;
  };
  // A row's state follows the furthest stage reached, so the submitted 4 beside 6 reserved still
  // gives reserved. Staged stock counts what is not checked out at the staging location: 12 - 2 =
  // 10, with the 50 at loc_x ignored. A lost reservation leads to disputed only while something is
  // missing; when approvals cover the 10, the row stays approved.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, "missing", 10},
      {"requested and approved", {request("a", "submitted", 4), request("b", "approved", 6, 6)}, {}, {}, "approved", 0},
      {"reserved", {request("a", "submitted", 4), request("b", "approved", 6, 6)}, {res("b", "reserved", 6)}, {},
       "reserved", 0},
      {"in transit", {request("a", "submitted", 4), request("b", "approved", 6, 6)}, {res("b", "in_transit", 6)}, {},
       "in_transit", 0},
      {"requested only", {request("a", "under_review", 10)}, {}, {}, "requested", 0},
      {"staged stock", {}, {}, {stock("loc_d", 12, 2), stock("loc_x", 50, 0)}, "staged", 0},
      {"lost and missing", {request("b", "in_fulfillment", 3, 3)}, {res("b", "lost", 3)}, {}, "disputed", 10},
      {"lost but covered", {request("b", "approved", 10, 10)}, {res("b", "lost", 3)}, {}, "approved", 0},
      {"other requirement's request", {}, {res("zzz", "reserved", 10)}, {}, "missing", 10},
  };
  for (const auto& c : cases) {
    auto row = requirement_readiness(req, c.requests, c.reservations, c.positions);
    EXPECT_EQ(row.state, c.state) << c.name;
    // The amounts are doubles, so they are compared with a small tolerance.
    EXPECT_NEAR(row.missing, c.missing, 1e-9) << c.name;
  }
  // Without a staging location only delivered reservations stage.
  req.staging_location_id.clear();
  // The 12 at loc_d would have covered the requirement before. Now they are ignored, and only the
  // 4 delivered for its request count.
  auto row = requirement_readiness(req, {request("b", "in_transit", 10, 10)}, {res("b", "delivered", 4)},
                                   {stock("loc_d", 12, 0)});
  EXPECT_EQ(row.staged, 4);
  EXPECT_EQ(row.delivered, 4);
}

TEST_F(LogisticsReadinessView, StagedAfterDeliveryAndPriorityOrder) {
  auto op = create(*store);
  auto st = stage(0.5);  // locations and the item; this small reservation is not the requirement's
  RequirementParams rp;
  rp.operation_id = op.id;
  rp.item_id = st.item.id;
  rp.quantity = 6;
  rp.staging_location_id = st.d.id;
  rp.priority = "normal";
  auto req = must(store->upsert_requirement(rp, "acct_1", kNow), "requirement").value;
  // No label was given, so the item's name is used.
  EXPECT_EQ(req.label, "Ammo");
  EXPECT_TRUE(req.id.starts_with("lreq_req_"));

  auto view = must(store->operation_logistics(op.id), "view");
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0].state, "missing");
  EXPECT_EQ(view.ratio, 0);

  // The request carries both the operation and the requirement id. That link lets the reservation
  // and its delivery count towards the requirement.
  auto r = request(st.item.id, 6, st.d.id, op.id, req.id);
  approve(r.id);
  auto res = reserve(st.source.id, 6, r.id);
  auto t = transfer({res.id}, st.d.id, {"acct_a"});
  ASSERT_TRUE(set_transfer(t.id, "completed"));
  view = must(store->operation_logistics(op.id), "view after");
  EXPECT_EQ(view.rows[0].state, "staged");
  // The same 6 appear as a delivered reservation and as stock at the staging location, yet they
  // count once, not as 12.
  EXPECT_EQ(view.rows[0].staged, 6);
  EXPECT_EQ(view.ratio, 1);

  // Priority compared as text: critical, high, low, normal.
  for (const char* p : {"critical", "low", "high"}) {
    // The id in the parameters stays empty, so each round adds a requirement instead of changing
    // the first. With the item cleared, the label is what identifies it.
    rp.priority = p;
    rp.item_id.clear();
    rp.label = p;
    must(store->upsert_requirement(rp, "acct_1", kNow), "priority");
  }
  view = must(store->operation_logistics(op.id), "ordered");
  std::vector<std::string> order;
  for (const auto& row : view.rows) order.push_back(row.requirement.priority);
  EXPECT_EQ(order, (std::vector<std::string>{"critical", "high", "low", "normal"}));

  auto empty = must(store->operation_logistics("op_none"), "none");
  EXPECT_TRUE(empty.rows.empty());
  // With nothing required the ratio is 1, so an operation without requirements, or an unknown one,
  // reads as fully ready.
  EXPECT_EQ(empty.ratio, 1);
}

TEST_F(LogisticsReadinessView, RequirementWrites) {
  auto op = create(*store);
  RequirementParams rp;
  rp.operation_id = op.id;
  rp.category = "  fuel  ";
  rp.quantity = 0;
  // Zero is refused, but fractions are fine, as the 0.5 below shows.
  EXPECT_EQ(error_text(store->upsert_requirement(rp, "acct_1", kNow)), "invalid: quantity must be a positive number");
  rp.quantity = 0.5;
  auto made = must(store->upsert_requirement(rp, "acct_1", kNow), "made").value;
  // The category is trimmed before it is stored and stands in for the label that was not given.
  EXPECT_EQ(made.label, "fuel");
  EXPECT_EQ(made.category, "fuel");
  // A category of spaces alone is empty once trimmed, so nothing is left to say what is needed.
  rp.category = "   ";
  EXPECT_EQ(error_text(store->upsert_requirement(rp, "acct_1", kNow)),
            "invalid: itemId, category or label is required");
  auto other = create(*store, params("Other"));
  rp.category = "fuel";
  rp.id = made.id;
  rp.operation_id = other.id;
  // The id exists but belongs to another operation. It is treated as not found, so an update
  // cannot move a requirement between operations.
  EXPECT_EQ(store->upsert_requirement(rp, "acct_1", kNow).error().kind, OpsError::Kind::NotFound);
  EXPECT_EQ(must(store->list_requirement_ids(op.id), "ids"), std::vector<std::string>{made.id});
  auto removed = must(store->delete_requirement(made.id, "acct_1", kNow), "delete");
  EXPECT_EQ(removed[0].op, OpsOp(ops_op::RemoveRequirement{made.id}));
  // Deleting it a second time is an error, so a caller that repeats the call has to expect
  // NotFound.
  EXPECT_EQ(store->delete_requirement(made.id, "acct_1", kNow).error().kind, OpsError::Kind::NotFound);
}

}  // namespace
}  // namespace store_test
