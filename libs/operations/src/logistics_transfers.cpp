// Transfers: creation, update, history, and the status machine with its
// pickup, release, loss and delivery effects.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/id.hpp"
#include "logistics_impl.hpp"

namespace operations {

using detail::Ops;
using detail::word_in;

namespace {

// Request ids in the order first met.
struct NotedRequests {
  std::vector<std::string> ids;
  // An empty id is skipped, so a reservation with no request adds nothing, and a repeat is dropped
  // so that a request shared by several lines is handled once per write. The search is linear,
  // which keeps the first-met order that a set would lose.
  void note(const std::string& id) {
    if (!id.empty() && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
};

// Moves one reservation to a new status. The caller's r is changed in place, so after success it
// matches the row. The journal entry and the noted request follow only a successful write, and the
// copy put into ops is taken after the stamps, so it carries the new revision.
std::expected<void, OpsError> change_reservation(sql::Connection& db, Reservation& r, std::string_view status,
                                                 std::string_view now, std::vector<OpsOp>& ops,
                                                 NotedRequests& noted) {
  r.status = std::string(status);
  r.updated_at = std::string(now);
  r.revision += 1;
  if (auto w = write_reservation(db, r); !w) return std::unexpected(w.error());
  ops.push_back(ops_op::UpsertReservation{r});
  noted.note(r.request_id);
  return {};
}

}  // namespace

// The checks that need no database run first; the rest happens inside the write body, which loads
// and vets the reservations in turn, marks them ready, stores the transfer and then moves the
// requests behind them along. An error anywhere in the body is returned in place of a transfer.
std::expected<Written<Transfer>, OpsError> OpsStore::create_transfer(const TransferCreateParams& in,
                                                                     std::string_view actor, std::string_view now) {
  if (in.reservation_ids.empty()) return std::unexpected(invalid("a transfer needs at least one reservation"));
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return std::unexpected(c.error());
  if (auto c = check_max_chars(in.carrier_label, 120, "carrierLabel"); !c) return std::unexpected(c.error());
  // The line key is (transfer, reservation): a repeat would fail as a storage error.
  {
    // The set holds views into in.reservation_ids, which outlives this block, so no id is copied.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : in.reservation_ids)
      if (!seen.insert(id).second) return std::unexpected(invalid("reservation " + id + " is listed twice"));
  }

  // Declared outside the body because the lambda fills it by reference and it is handed back once
  // write has returned.
  Transfer t;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // An empty operation id means the transfer belongs to no operation; a given one must exist.
    if (!in.operation_id.empty()) {
      auto op = read_operation(db, in.operation_id);
      if (!op) return std::unexpected(op.error());
      if (!*op) return std::unexpected(invalid("no such operation"));
    }
    auto dest = read_location(db, in.destination_location_id);
    if (!dest) return std::unexpected(dest.error());
    if (!*dest) return std::unexpected(invalid("no such destination"));
    // May start empty. The first reservation's position then sets the source, and later ones must
    // agree: with no source given, a first reservation at A and a second at B is refused. A source
    // named by the caller binds the first one too.
    std::string source = in.source_location_id;
    std::vector<OpsOp> ops;
    NotedRequests noted;
    std::vector<TransferLine> lines;
    for (const auto& id : in.reservation_ids) {
      auto read = read_reservation(db, id);
      if (!read) return std::unexpected(read.error());
      if (!*read) return std::unexpected(invalid("no such reservation " + id));
      Reservation r = std::move(**read);
      // Only stock that has not been picked up yet may be put on a new transfer.
      if (r.status != "reserved" && r.status != "ready")
        return std::unexpected(OpsError::lifecycle("reservation " + id + " is " + r.status));
      auto pos = read_position(db, r.position_id);
      if (!pos) return std::unexpected(pos.error());
      if (!*pos) return std::unexpected(invalid("reservation position missing"));
      if (source.empty())
        source = (*pos)->location_id;
      else if ((*pos)->location_id != source)
        return std::unexpected(invalid("every reservation on a transfer must be held at the same source location"));
      // Counts the lines that tie this reservation to a transfer outside the five closed statuses
      // listed. A partial transfer is not among them, so it keeps its claim on the reservations
      // its lines name until it closes.
      auto st = prepare_bound(db,
                              "SELECT COUNT(*) FROM log_transfer_lines l JOIN log_transfers t ON t.id = l.transfer_id "
                              "WHERE l.reservation_id = ?1 AND t.status NOT IN "
                              "('completed','cancelled','failed','lost','abandoned')",
                              {id});
      if (!st) return std::unexpected(st.error());
      auto step = st->step();
      if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
      if (*step == sql::Step::row && st->column_int64(0) > 0)
        return std::unexpected(OpsError::conflict("reservation " + id + " is already on an open transfer"));
      // The line takes the reservation's whole quantity as it stands now and starts with nothing
      // delivered. deliver later measures what is owed against this figure, not against the
      // reservation.
      lines.push_back(TransferLine{r.id, r.item_id, r.quantity, 0.0});
      // A reservation that is already ready is left alone, so it gets no new revision and no
      // journal entry.
      if (r.status == "reserved") {
        r.status = "ready";
        r.updated_at = std::string(now);
        r.revision += 1;
        if (auto w = write_reservation(db, r); !w) return std::unexpected(w.error());
        ops.push_back(ops_op::UpsertReservation{r});
      }
      // Noted even when the reservation itself did not change, because its request still has to
      // move to in_fulfillment below.
      noted.note(r.request_id);
    }
    t = Transfer{};
    t.id = common::new_id("xfer");
    t.operation_id = in.operation_id;
    t.source_location_id = source;
    t.destination_location_id = in.destination_location_id;
    t.carrier_asset_id = in.carrier_asset_id;
    t.carrier_label = in.carrier_label;
    t.crew_ids = in.crew_ids;
    t.escort_unit_id = in.escort_unit_id;
    // A carrier asset or some crew makes the transfer assigned from the start. A carrier label
    // alone leaves it a draft, which a later update_transfer promotes.
    t.status = (!in.carrier_asset_id.empty() || !in.crew_ids.empty()) ? "assigned" : "draft";
    t.notes = in.notes;
    t.eta = in.eta;
    t.lines = std::move(lines);
    t.created_by = std::string(actor);
    t.created_at = t.updated_at = std::string(now);
    t.revision = 1;
    if (auto w = write_transfer(db, t); !w) return std::unexpected(w.error());
    ops.push_back(ops_op::UpsertTransfer{t});
    // Requests come last, after the transfer they are being fulfilled by has been written.
    for (const auto& rid : noted.ids) {
      auto req = read_log_request(db, rid);
      if (!req) return std::unexpected(req.error());
      // A request that is gone, or whose status does not allow the step, is passed over without an
      // error, so it does not block the transfer.
      if (!*req || !log_request_transition_allowed((*req)->status, "in_fulfillment")) continue;
      LogisticsRequest r = std::move(**req);
      r.status = "in_fulfillment";
      r.updated_at = std::string(now);
      r.revision += 1;
      if (auto w = write_log_request(db, r); !w) return std::unexpected(w.error());
      ops.push_back(ops_op::UpsertLogRequest{std::move(r)});
    }
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  return Written<Transfer>{std::move(t), std::move(*events)};
}

// Changes the descriptive fields of an open transfer; lines and locations are not touched here. An
// absent field keeps its stored value, while a present but empty text overwrites it.
std::expected<WriteOutcome<Transfer>, OpsError> OpsStore::update_transfer(const IdempotencyContext* ctx,
                                                                          const TransferUpdateParams& in,
                                                                          std::string_view actor,
                                                                          std::string_view now) {
  Transfer t;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = read_transfer(db, in.id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    t = std::move(**read);
    // Compared before anything is changed and only when the caller sent an expected revision. A
    // caller who last saw revision 3 while the row is at 4 gets a stale error and overwrites
    // nothing.
    if (ctx && ctx->expected_revision && *ctx->expected_revision != t.revision)
      return std::unexpected(OpsError::stale(t.revision, *ctx->expected_revision));
    if (transfer_closed(t.status)) return std::unexpected(OpsError::lifecycle("transfer is closed"));
    if (in.carrier_asset_id) t.carrier_asset_id = *in.carrier_asset_id;
    if (in.carrier_label) t.carrier_label = *in.carrier_label;
    if (in.crew_ids) t.crew_ids = *in.crew_ids;
    if (in.escort_unit_id) t.escort_unit_id = *in.escort_unit_id;
    if (in.notes) t.notes = *in.notes;
    if (in.eta) t.eta = *in.eta;
    // Tested on the merged values, so a carrier stored earlier counts as well as one sent now. The
    // step goes one way: clearing the crew later does not turn an assigned transfer back into a
    // draft.
    if (t.status == "draft" && (!t.crew_ids.empty() || !t.carrier_asset_id.empty() || !t.carrier_label.empty()))
      t.status = "assigned";
    t.updated_at = std::string(now);
    t.revision += 1;
    if (auto w = write_transfer(db, t); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertTransfer{t}};
  };
  return detail::always_fresh(
      detail::run_keyed<Transfer>(*this, ctx, actor, now, std::move(body), t, write_transfer_value),
      write_transfer_value);
}

std::expected<std::optional<Transfer>, OpsError> OpsStore::get_transfer(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_transfer(db, id); });
}

std::expected<std::vector<Transfer>, OpsError> OpsStore::transfer_history(std::uint64_t limit) const {
  // A limit of 0 becomes 1 and anything above 500 becomes 500, which also keeps the multiplication
  // below small.
  const auto n = std::clamp<std::uint64_t>(limit, 1, 500);
  return with_connection([&](sql::Connection& db) -> std::expected<std::vector<Transfer>, OpsError> {
    // Reads four times as many recent rows as asked for, because open transfers are filtered out
    // afterwards. With a limit of 50 the 200 newest rows are examined; if 30 of them are closed,
    // 30 are returned, so a short list does not prove that no older ones exist.
    auto rows = query_transfer_rows(
        db,
        "SELECT * FROM log_transfers ORDER BY " QV_UPDATED_AT_KEY " DESC, id DESC LIMIT ?1",
        {static_cast<std::int64_t>(4 * n)});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Transfer> out;
    for (auto& t : *rows) {
      // Lines are fetched only for the transfers that are kept, which spares a query for open or
      // surplus rows.
      if (out.size() >= n || !transfer_closed(t.status)) continue;
      auto lines = read_transfer_lines(db, t.id);
      if (!lines) return std::unexpected(lines.error());
      t.lines = std::move(*lines);
      out.push_back(std::move(t));
    }
    return out;
  });
}

// --- the status machine ---------------------------------------------------------------------

std::expected<RemainderLocation, OpsError> locate_line_remainder(sql::Connection& db, const Reservation& s,
                                                                 double remainder, std::string_view transfer_id) {
  // Finds the reservation that deliver split off from s. The split copies position, item, request
  // and destination, and its created_at is the same timestamp that s received as updated_at when
  // it was delivered; that equality is the link between them. Changing either stamp in deliver
  // would break this search.
  auto rows = query_reservation_rows(db,
                                     "SELECT * FROM log_reservations WHERE id <> ?1 AND position_id = ?2 AND item_id = "
                                     "?3 AND request_id = ?4 AND destination_location_id = ?5 AND created_at = ?6",
                                     {s.id, s.position_id, s.item_id, s.request_id, s.destination_location_id,
                                      s.updated_at});
  if (!rows) return std::unexpected(rows.error());
  // Quantities are compared with a tolerance, which the SQL equality tests could not give. If 4 of
  // 10 were delivered, only a candidate holding about 6 stays.
  std::erase_if(*rows, [&](const Reservation& r) { return std::abs(r.quantity - remainder) > kAmountEpsilon; });
  if (rows->empty()) return remainder::Unresolvable{"no reservation still holds it"};
  // Two equal matches cannot be told apart, so no guess is made about which one belongs to the
  // line.
  if (rows->size() > 1) return remainder::Unresolvable{"more than one reservation matches it"};
  Reservation c = std::move(rows->front());
  // Lists the other transfers that carry the candidate; the one being completed is excluded by its
  // id.
  auto st = prepare_bound(db,
                          "SELECT t.id, t.status FROM log_transfer_lines l JOIN log_transfers t ON t.id = "
                          "l.transfer_id WHERE l.reservation_id = ?1 AND t.id <> ?2",
                          {c.id, std::string(transfer_id)});
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::string>> others;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
    if (*step == sql::Step::done) break;
    others.emplace_back(st->column_text(0), st->column_text(1));
  }
  // An open remainder can be used by this transfer unless another open transfer already carries
  // it, in which case that transfer's id is reported.
  if (reservation_open(c.status)) {
    for (const auto& [id, status] : others)
      if (!transfer_closed(status)) return remainder::OnOpenTransfer{id};
    return remainder::Holder{std::move(c)};
  }
  // A remainder that has been used up counts as settled only if some completed transfer brought it
  // to its destination. Without one, the status alone does not show that this line was served.
  if (c.status == "consumed" || c.status == "delivered") {
    for (const auto& [id, status] : others)
      if (status == "completed") return remainder::Settled{};
    return remainder::Unresolvable{"its remainder is " + c.status + " but no completed transfer carried it"};
  }
  return remainder::Unresolvable{"its remainder reservation is " + c.status};
}

namespace {

// Bundles what the status effects share for one call. Apart from the two views, the members are
// references to the caller's objects, so an Effect must not outlive apply_transfer_status. The
// methods change reservations and stock and collect journal entries and requests; writing the
// transfer row is left to the caller.
struct Effect {
  sql::Connection& db;
  Transfer& t;
  std::string_view now;
  std::string_view actor;
  std::vector<OpsOp>& ops;
  NotedRequests& noted;

  // Brings the open reservations on the transfer to target. Those already there are skipped, so
  // going from loading to loaded, which both map to picked_up, does not bump their revisions a
  // second time.
  std::expected<void, OpsError> pickup(std::string_view target) {
    for (const auto& line : t.lines) {
      auto r = read_reservation(db, line.reservation_id);
      if (!r) return std::unexpected(r.error());
      if (!*r || !reservation_open((*r)->status) || (*r)->status == target) continue;
      if (auto c = change_reservation(db, **r, target, now, ops, noted); !c) return c;
    }
    return {};
  }

  // Gives the reservations back when a transfer ends without delivery. They return to reserved and
  // no stock position is touched, so the amounts stay held for their requests.
  std::expected<void, OpsError> release() {
    for (const auto& line : t.lines) {
      auto r = read_reservation(db, line.reservation_id);
      if (!r) return std::unexpected(r.error());
      // Statuses outside these three are left alone; a reservation delivered by an earlier partial
      // completion must not be reopened.
      if (!*r || !word_in((*r)->status, {"ready", "picked_up", "in_transit"})) continue;
      if (auto c = change_reservation(db, **r, "reserved", now, ops, noted); !c) return c;
    }
    return {};
  }

  // Only open reservations still hold stock: a closed one was settled before
  // and writing it off again would take other reservations' amounts.
  std::expected<void, OpsError> loss() {
    for (const auto& line : t.lines) {
      auto r = read_reservation(db, line.reservation_id);
      if (!r) return std::unexpected(r.error());
      if (!*r || !reservation_open((*r)->status)) continue;
      Reservation& res = **r;
      auto pos = read_position(db, res.position_id);
      if (!pos) return std::unexpected(pos.error());
      // With no position there is no stock to write off, yet the reservation is still marked lost
      // below.
      if (*pos) {
        const InventoryPosition before = **pos;
        InventoryPosition after = before;
        // The loss leaves both the stock and the reserved share. With 10 in stock, 6 of them
        // reserved, losing a reservation of 4 leaves 6 and 2. The floor at zero keeps a position
        // from going negative.
        after.quantity = std::max(after.quantity - res.quantity, 0.0);
        after.reserved = std::max(after.reserved - res.quantity, 0.0);
        if (auto s = detail::record_stock_change(db, now, actor, "loss", before, after, {"transfer", t.id}, "transfer lost", ops); !s) return s;
      }
      if (auto c = change_reservation(db, res, "lost", now, ops, noted); !c) return c;
    }
    return {};
  }

  // True when a line is left over.
  std::expected<bool, OpsError> deliver(const std::vector<DeliveredLine>& delivered) {
    // The first crew member becomes the custodian of the stock at the destination; with no crew it
    // is left empty.
    const std::string custodian = t.crew_ids.empty() ? std::string() : t.crew_ids.front();
    bool partial = false;
    for (auto& line : t.lines) {
      // What the line still owes. A line of 10 with 4 delivered earlier owes 6.
      const double rem = std::max(0.0, line.quantity - line.delivered_quantity);
      // A line the caller does not mention is taken as delivered in full, so an empty list
      // completes the whole transfer. To hold a line back the caller must name it with quantity 0.
      double x = rem;
      for (const auto& d : delivered)
        if (d.reservation_id == line.reservation_id) {
          x = d.quantity;
          break;
        }
      // The finite test is needed because a NaN would pass both comparisons. An excess within the
      // epsilon is accepted as rounding and cut off by the min below.
      if (!std::isfinite(x) || x < 0.0 || x > rem + kAmountEpsilon)
        return std::unexpected(invalid("delivered quantity must be between 0 and the line's undelivered remainder"));
      const double total = std::min(line.delivered_quantity + x, line.quantity);
      const bool left_over = line.quantity > total + kAmountEpsilon;
      auto read = read_reservation(db, line.reservation_id);
      if (!read) return std::unexpected(read.error());
      // A missing reservation cannot supply stock, but the rest of the transfer may still go
      // through if this line asks for nothing.
      if (!*read) {
        if (x > kAmountEpsilon)
          return std::unexpected(OpsError::conflict("reservation " + line.reservation_id +
                                                    " is missing; it cannot supply " + format_amount(x)));
        partial = partial || left_over;
        continue;
      }
      Reservation res = std::move(**read);
      // Only lines served in part before reach this branch. Their reservation may have been closed
      // since, and then the rest has to be looked up under another reservation.
      if (line.delivered_quantity > kAmountEpsilon) {
        if (rem > kAmountEpsilon && !reservation_open(res.status)) {
          auto where = locate_line_remainder(db, res, rem, t.id);
          if (!where) return std::unexpected(where.error());
          if (auto* h = std::get_if<remainder::Holder>(&*where)) {
            // From here on the reservation found stands in for the line's own, so the checks and
            // stock changes below work on the one that really holds the amount.
            res = std::move(h->reservation);
          } else if (std::holds_alternative<remainder::Settled>(*where)) {
            // Another completed transfer carried the rest, so the line does not make this one
            // partial. The request is still noted so that its status is worked out again.
            noted.note(res.request_id);
            continue;
          } else if (auto* o = std::get_if<remainder::OnOpenTransfer>(&*where)) {
            // Since an unmentioned line defaults to its full remainder, completing without an
            // explicit 0 ends here with the conflict. With 0 the transfer stays partial.
            if (x > kAmountEpsilon)
              return std::unexpected(OpsError::conflict("the " + format_amount(rem) +
                                                        " still owed on this line travel on transfer " +
                                                        o->transfer_id + "; complete that transfer \xE2\x80\x94 this "
                                                        "one then closes"));
            partial = true;
            continue;
          } else {
            const auto& u = std::get<remainder::Unresolvable>(*where);
            if (x > kAmountEpsilon)
              return std::unexpected(OpsError::conflict("the " + format_amount(rem) +
                                                        " still owed on this line can no longer be delivered by it (" +
                                                        u.reason + ")"));
            partial = true;
            continue;
          }
        }
        // Nothing more arrives for a line served before. Stopping here matters: further down a
        // zero quantity would set the reservation back to reserved, even one that was fully
        // delivered.
        if (x <= kAmountEpsilon) {
          partial = partial || left_over;
          continue;
        }
      }
      if (x > kAmountEpsilon && (!reservation_open(res.status) || x > res.quantity + kAmountEpsilon))
        return std::unexpected(OpsError::conflict("reservation " + res.id + " is " + res.status + " (" +
                                                  format_amount(res.quantity) + " held) and cannot supply " +
                                                  format_amount(x)));
      auto pos = read_position(db, res.position_id);
      if (!pos) return std::unexpected(pos.error());
      if (!*pos) {
        if (x > kAmountEpsilon)
          return std::unexpected(OpsError::conflict("the source position of reservation " + res.id +
                                                    " is missing; it cannot supply " + format_amount(x)));
        line.delivered_quantity = total;
        partial = partial || left_over;
        continue;
      }
      partial = partial || left_over;
      const InventoryPosition src_before = **pos;
      // Both figures must cover the amount. A position holding 10 with 3 reserved cannot supply 5,
      // because the other 2 would come out of stock not reserved for this.
      if (x > kAmountEpsilon && (x > src_before.quantity + kAmountEpsilon || x > src_before.reserved + kAmountEpsilon))
        return std::unexpected(OpsError::conflict("the source holds " + format_amount(src_before.quantity) + " (" +
                                                  format_amount(src_before.reserved) + " reserved) and cannot supply " +
                                                  format_amount(x) + "; correct the stock first"));
      line.delivered_quantity = total;
      InventoryPosition src_after = src_before;
      // Delivered stock leaves the quantity and the reserved share alike; the floors absorb an
      // excess within the epsilon.
      src_after.quantity = std::max(src_after.quantity - x, 0.0);
      src_after.reserved = std::max(src_after.reserved - x, 0.0);
      if (auto s = detail::record_stock_change(db, now, actor, "transfer_out", src_before, src_after, {"transfer", t.id}, "", ops); !s)
        return std::unexpected(s.error());
      if (x > kAmountEpsilon) {
        auto dest = find_or_make_position(db, res.item_id, t.destination_location_id, custodian, now);
        if (!dest) return std::unexpected(dest.error());
        const InventoryPosition dest_before = *dest;
        InventoryPosition dest_after = std::move(*dest);
        // The destination gains free stock only; its reserved amount is not raised.
        dest_after.quantity += x;
        if (auto s = detail::record_stock_change(db, now, actor, "transfer_in", dest_before, dest_after, {"transfer", t.id}, "", ops); !s)
          return std::unexpected(s.error());
      }
      std::optional<Reservation> split;
      // When less than the reservation arrives, the rest gets a reservation of its own. Of 10 with
      // 4 delivered, a new one holds 6 as reserved and the old one shrinks to 4 and is closed as
      // delivered. The source's reserved share, lowered by 4, still covers the 6.
      if (x > kAmountEpsilon && x + kAmountEpsilon < res.quantity) {
        split = Reservation{common::new_id("res"), res.request_id, res.position_id, res.item_id,
                            res.quantity - x,      res.destination_location_id, res.assignee_id, res.operation_id,
                            "reserved",            res.expires_at, std::string(now), std::string(now),
                            1};
        if (auto w = write_reservation(db, *split); !w) return std::unexpected(w.error());
        ops.push_back(ops_op::UpsertReservation{*split});
        res.quantity = x;
      }
      if (auto c = change_reservation(db, res, x > kAmountEpsilon ? "delivered" : "reserved", now, ops, noted); !c)
        return std::unexpected(c.error());
      // Points the line at the remainder, so a later completion finds the open reservation
      // directly. Callers must then name the line by this new id.
      if (split) line.reservation_id = split->id;
    }
    return partial;
  }
};

}  // namespace

// Runs one status change on the caller's connection and returns the journal entries instead of
// recording them. The result is empty when no such transfer exists, Unchanged when it already has
// the status, and otherwise the new transfer with its changes.
std::expected<TransferStatusResult, OpsError> apply_transfer_status(sql::Connection& db, std::string_view id,
                                                                    const IdempotencyContext* ctx,
                                                                    std::string_view status,
                                                                    const std::vector<DeliveredLine>& delivered,
                                                                    std::string_view now, std::string_view actor) {
  auto read = read_transfer(db, id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return TransferStatusResult{};
  Transfer t = std::move(**read);
  if (ctx && ctx->expected_revision && *ctx->expected_revision != t.revision)
    return std::unexpected(OpsError::stale(t.revision, *ctx->expected_revision));
  // Comes before the transition check, so repeating a request is no error, but after the revision
  // check, so a stale caller is refused even then.
  if (t.status == status) return Unchanged<Transfer>{std::move(t)};
  if (!transfer_transition_allowed(t.status, status))
    return std::unexpected(OpsError::lifecycle("cannot go from " + t.status + " to " + std::string(status)));
  std::vector<OpsOp> ops;
  NotedRequests noted;
  Effect effect{db, t, now, actor, ops, noted};
  std::string written(status);
  // Starts out as success, so a status without a branch below changes the transfer alone.
  std::expected<void, OpsError> done;
  if (word_in(status, {"loading", "loaded"})) {
    done = effect.pickup("picked_up");
  } else if (word_in(status, {"in_transit", "arrived", "unloading", "verification"})) {
    done = effect.pickup("in_transit");
  } else if (word_in(status, {"failed", "cancelled", "abandoned"})) {
    done = effect.release();
  } else if (status == "lost") {
    done = effect.loss();
  } else if (status == "completed") {
    auto partial = effect.deliver(delivered);
    if (!partial) return std::unexpected(partial.error());
    // Completing with something left over is stored as partial, so the status written can differ
    // from the one asked for.
    if (*partial) written = "partial";
  }
  if (!done) return std::unexpected(done.error());
  t.status = written;
  t.updated_at = std::string(now);
  t.revision += 1;
  if (auto w = write_transfer(db, t); !w) return std::unexpected(w.error());
  ops.push_back(ops_op::UpsertTransfer{t});
  // Runs after all reservations and the transfer are written, so the roll-up sees their final
  // state, and once per request however many lines share it.
  for (const auto& rid : noted.ids)
    if (auto u = roll_up_log_request(db, rid, now, ops); !u) return std::unexpected(u.error());
  return TransferStatusApplied{std::move(t), std::move(ops)};
}

// Wraps apply_transfer_status in a keyed write. The body turns its three outcomes into what the
// write expects: a missing transfer becomes not_found, an unchanged one an empty change list, and
// an applied one its journal entries. In the last two cases t receives the record for the reply.
std::expected<std::variant<Changed<Transfer>, Unchanged<Transfer>, Replayed>, OpsError> OpsStore::set_transfer_status(
    const IdempotencyContext* ctx, std::string_view id, std::string_view status,
    const std::vector<DeliveredLine>& delivered, std::string_view actor, std::string_view now) {
  if (auto c = check_one_of(status, kTransferStatuses, "status"); !c) return std::unexpected(c.error());
  Transfer t;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto applied = apply_transfer_status(db, id, ctx, status, delivered, now, actor);
    if (!applied) return std::unexpected(applied.error());
    if (std::holds_alternative<std::monostate>(*applied)) return std::unexpected(OpsError::not_found());
    if (auto* u = std::get_if<Unchanged<Transfer>>(&*applied)) {
      t = std::move(u->record);
      return std::vector<OpsOp>{};
    }
    auto& a = std::get<TransferStatusApplied>(*applied);
    t = std::move(a.transfer);
    return std::move(a.changes);
  };
  return detail::run_keyed<Transfer>(*this, ctx, actor, now, std::move(body), t, write_transfer_value);
}

}  // namespace operations
