// Logistics rows on the caller's connection: catalogues, positions and the
// ledger, requirements, requests, reservations, transfers; the status tables
// and the request roll-up.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "common/id.hpp"
#include "logistics_impl.hpp"

namespace operations {

using detail::word_in;

namespace {

// SQLite integers are signed 64-bit, so the unsigned revision is cast before it is bound.
std::int64_t rev(std::uint64_t r) { return static_cast<std::int64_t>(r); }
std::int64_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

// Gives plain decimal text without an exponent, using the fewest digits that read back as the same
// double: 2.50 gives "2.5" and 1e21 gives a 1 followed by 21 zeros.
std::string format_amount(double v) {
  // Non-finite values are handled before to_chars, so every NaN prints as one word whatever its
  // sign bit.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  if (v == 0.0) v = 0.0;  // no "-0"
  // Without an exponent the longest results come from the extremes: about 309 digits for the
  // largest double and under 330 characters for the tiniest. The buffer therefore always suffices,
  // and the error code of to_chars needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// --- catalogues ---------------------------------------------------------------------

std::expected<std::optional<LogisticsLocation>, OpsError> read_location(sql::Connection& db, std::string_view id) {
  return query_location_row(db, id);
}

// Inserts or updates by id. created_at is missing from the update list, so a rewrite keeps the
// first stored value whatever the record carries.
std::expected<void, OpsError> write_location(sql::Connection& db, const LogisticsLocation& l) {
  return exec_bound(db,
                    "INSERT INTO log_locations (id, name, kind, parent_id, notes, archived, created_at, updated_at, "
                    "revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name = "
                    "excluded.name, kind = excluded.kind, parent_id = excluded.parent_id, notes = excluded.notes, "
                    "archived = excluded.archived, updated_at = excluded.updated_at, revision = excluded.revision",
                    {l.id, l.name, l.kind, l.parent_id, l.notes, flag(l.archived), l.created_at, l.updated_at,
                     rev(l.revision)});
}

std::expected<std::optional<LogisticsItem>, OpsError> read_item(sql::Connection& db, std::string_view id) {
  return query_logistics_item_row(db, id);
}

// The placeholders, the column list and the bound values must stay in the same order. A new column
// needs an entry in all three, and one in the update list if later writes may change it.
std::expected<void, OpsError> write_item(sql::Connection& db, const LogisticsItem& i) {
  return exec_bound(
      db,
      "INSERT INTO log_items (id, definition_id, name, category, tracking, unit_label, owner_kind, owner_id, "
      "availability, low_stock, notes, archived, catalog_entity_id, created_at, updated_at, revision) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) ON CONFLICT(id) DO UPDATE SET definition_id = "
      "excluded.definition_id, name = excluded.name, category = excluded.category, tracking = excluded.tracking, "
      "unit_label = excluded.unit_label, owner_kind = excluded.owner_kind, owner_id = excluded.owner_id, "
      "availability = excluded.availability, low_stock = excluded.low_stock, notes = excluded.notes, archived = "
      "excluded.archived, catalog_entity_id = excluded.catalog_entity_id, updated_at = excluded.updated_at, "
      "revision = excluded.revision",
      {i.id, i.definition_id, i.name, i.category, i.tracking, i.unit_label, i.owner_kind, i.owner_id, i.availability,
       i.low_stock, i.notes, flag(i.archived), i.catalog_entity_id, i.created_at, i.updated_at, rev(i.revision)});
}

// --- positions and the ledger ------------------------------------------------------

std::expected<std::optional<InventoryPosition>, OpsError> read_position(sql::Connection& db, std::string_view id) {
  return query_position_row(db, "SELECT * FROM log_positions WHERE id = ?1", {std::string(id)});
}

// A position is identified here by item, location and custodian together. When none matches, the
// returned record exists only in memory: until write_position stores it, a second call with the
// same arguments misses too and builds another one with its own id.
std::expected<InventoryPosition, OpsError> find_or_make_position(sql::Connection& db, std::string_view item_id,
                                                                 std::string_view location_id,
                                                                 std::string_view custodian_id, std::string_view now) {
  auto found = query_position_row(
      db, "SELECT * FROM log_positions WHERE item_id = ?1 AND location_id = ?2 AND custodian_id = ?3",
      {std::string(item_id), std::string(location_id), std::string(custodian_id)});
  // The outer layer is a failed query and the inner optional is "no such row". Only the second
  // leads on to a new position.
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  InventoryPosition p;
  p.id = common::new_id("pos");
  p.item_id = std::string(item_id);
  p.location_id = std::string(location_id);
  p.custodian_id = std::string(custodian_id);
  p.status = "available";
  p.updated_at = std::string(now);
  // touch_position adds one before the write, so a new position is first stored with revision 1.
  p.revision = 0;
  return p;
}

// Derives the status from the amounts, then stamps the time and revision. With quantity 10,
// reserved 4 leaves 6 free and gives "available", reserved 10 gives "reserved", and reserved 6
// with checked_out 4 also gives "reserved" because that test comes first. An empty position ends
// as "available".
void touch_position(InventoryPosition& p, std::string_view now) {
  // These three statuses cannot be worked out from amounts, so they stay until other code changes
  // them. Without this guard the next stock change would overwrite them.
  if (!word_in(p.status, {"in_transit", "disputed", "missing"})) {
    if (p.quantity - p.reserved - p.checked_out > kAmountEpsilon)
      p.status = "available";
    else if (p.reserved > kAmountEpsilon)
      p.status = "reserved";
    else if (p.checked_out > kAmountEpsilon)
      p.status = "checked_out";
    else
      p.status = "available";
  }
  p.updated_at = std::string(now);
  // Call once per write, since every call raises the revision even when nothing else changed.
  p.revision += 1;
}

// item_id is left out of the update list, so an existing position can change location and
// custodian but never its item.
std::expected<void, OpsError> write_position(sql::Connection& db, const InventoryPosition& p) {
  return exec_bound(db,
                    "INSERT INTO log_positions (id, item_id, location_id, custodian_id, quantity, reserved, "
                    "checked_out, status, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON "
                    "CONFLICT(id) DO UPDATE SET location_id = excluded.location_id, custodian_id = "
                    "excluded.custodian_id, quantity = excluded.quantity, reserved = excluded.reserved, checked_out = "
                    "excluded.checked_out, status = excluded.status, updated_at = excluded.updated_at, revision = "
                    "excluded.revision",
                    {p.id, p.item_id, p.location_id, p.custodian_id, p.quantity, p.reserved, p.checked_out, p.status,
                     p.updated_at, rev(p.revision)});
}

// Identity and location come from `after`, so a position that moved is logged under its new
// location. Only quantity and reserved are recorded: a change to checked_out alone gives a row
// whose before and after amounts are equal.
std::expected<OpsOp, OpsError> append_ledger_entry(sql::Connection& db, std::string_view at, std::string_view actor,
                                                   std::string_view action, const InventoryPosition& before,
                                                   const InventoryPosition& after, LedgerRef ref,
                                                   std::string_view reason) {
  LedgerEntry e;
  e.at = std::string(at);
  e.actor_id = std::string(actor);
  e.action = std::string(action);
  e.item_id = after.item_id;
  e.position_id = after.id;
  e.location_id = after.location_id;
  e.quantity_before = before.quantity;
  e.quantity_after = after.quantity;
  e.reserved_before = before.reserved;
  e.reserved_after = after.reserved;
  e.ref_kind = std::string(ref.kind);
  e.ref_id = std::string(ref.id);
  e.reason = std::string(reason);
  auto ins = exec_bound(db,
                        "INSERT INTO log_ledger (at, actor_id, action, item_id, position_id, location_id, "
                        "quantity_before, quantity_after, reserved_before, reserved_after, ref_kind, ref_id, reason) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                        {e.at, e.actor_id, e.action, e.item_id, e.position_id, e.location_id, e.quantity_before,
                         e.quantity_after, e.reserved_before, e.reserved_after, e.ref_kind, e.ref_id, e.reason});
  if (!ins) return std::unexpected(ins.error());
  // Has to be read straight after the insert and on the same connection, because any later insert
  // there would replace the value.
  const std::int64_t seq = db.last_insert_rowid();
  e.seq = seq > 0 ? static_cast<std::uint64_t>(seq) : 0;
  return OpsOp(ops_op::Ledger{std::move(e)});
}

// `before` must be a copy taken before the caller altered the amounts, or the ledger would show no
// change. `after` is updated in place, so the caller ends up with the stored status and revision.
std::expected<void, OpsError> detail::record_stock_change(sql::Connection& db, std::string_view now,
                                                          std::string_view actor, std::string_view action,
                                                          const InventoryPosition& before, InventoryPosition& after,
                                                          LedgerRef ref, std::string_view reason,
                                                          std::vector<OpsOp>& ops) {
  // Comes before the write so that the row and the change pushed at the end carry the same status,
  // time and revision.
  touch_position(after, now);
  // No transaction is opened here. The position row and its ledger row stand or fall together only
  // if the caller runs both inside one.
  if (auto w = write_position(db, after); !w) return std::unexpected(w.error());
  auto entry = append_ledger_entry(db, now, actor, action, before, after, ref, reason);
  if (!entry) return std::unexpected(entry.error());
  // Changes are added only after both writes succeeded, so a failure leaves `ops` as it was.
  ops.push_back(std::move(*entry));
  ops.push_back(ops_op::UpsertPosition{after});
  return {};
}

// Checks two rules for each stored position: its quantity equals the sum of its ledger changes,
// and its reserved amount equals the sum of its open reservations. An empty result means both hold
// everywhere, and a position that breaks both adds two messages.
std::expected<std::vector<std::string>, OpsError> stock_invariant_breaks(sql::Connection& db) {
  auto positions = query_position_rows(db, "SELECT * FROM log_positions ORDER BY id");
  if (!positions) return std::unexpected(positions.error());
  auto ledger = query_ledger_rows(db, "SELECT * FROM log_ledger");
  if (!ledger) return std::unexpected(ledger.error());
  auto reservations = query_reservation_rows(db, "SELECT * FROM log_reservations");
  if (!reservations) return std::unexpected(reservations.error());
  std::unordered_map<std::string, double> deltas, open;
  // Summing differences assumes each position's history starts from zero: entries 0 to 10 and 10
  // to 7 add up to 7, which must be the quantity held now. The order of the rows does not matter.
  for (const auto& e : *ledger) deltas[e.position_id] += e.quantity_after - e.quantity_before;
  for (const auto& r : *reservations)
    if (reservation_open(r.status)) open[r.position_id] += r.quantity;
  std::vector<std::string> out;
  for (const auto& p : *positions) {
    // The tolerance absorbs rounding left by adding many doubles. operator[] yields 0 for a
    // position without ledger rows, so an untouched empty position passes.
    if (std::abs(p.quantity - deltas[p.id]) > 1e-6)
      out.push_back(p.id + " holds " + format_amount(p.quantity) + ", its ledger says " + format_amount(deltas[p.id]));
    if (std::abs(p.reserved - open[p.id]) > 1e-6)
      out.push_back(p.id + " reserves " + format_amount(p.reserved) + ", its open reservations hold " +
                    format_amount(open[p.id]));
  }
  return out;
}

// --- requirements ----------------------------------------------------------------------

std::expected<std::optional<LogisticsRequirement>, OpsError> read_requirement(sql::Connection& db,
                                                                              std::string_view id) {
  return query_requirement_row(db, id);
}

// operation_id and created_at are fixed by the first insert, so a later write cannot move a
// requirement to another operation.
std::expected<void, OpsError> write_requirement(sql::Connection& db, const LogisticsRequirement& r) {
  return exec_bound(db,
                    "INSERT INTO log_requirements (id, operation_id, item_id, category, label, quantity, priority, "
                    "staging_location_id, notes, created_at, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                    "?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET item_id = excluded.item_id, category = "
                    "excluded.category, label = excluded.label, quantity = excluded.quantity, priority = "
                    "excluded.priority, staging_location_id = excluded.staging_location_id, notes = excluded.notes, "
                    "updated_at = excluded.updated_at, revision = excluded.revision",
                    {r.id, r.operation_id, r.item_id, r.category, r.label, r.quantity, r.priority,
                     r.staging_location_id, r.notes, r.created_at, r.updated_at, rev(r.revision)});
}

// Splits the required quantity into stages using only its arguments, with no database access.
// Example: 10 needed, one linked request approved for 6, and 4 of that reserved gives reserved 4,
// approved 2 and missing 4, so the state is "missing".
RequirementReadiness requirement_readiness(const LogisticsRequirement& req,
                                           const std::vector<LogisticsRequest>& requests,
                                           const std::vector<Reservation>& reservations,
                                           const std::vector<InventoryPosition>& positions) {
  constexpr double eps = kAmountEpsilon;
  const double q = req.quantity;
  RequirementReadiness out;
  out.requirement = req;
  // The views point into the ids held by `requests`, which outlives them because it is a reference
  // parameter that stays unchanged here.
  std::vector<std::string_view> linked;
  double approved_total = 0.0;
  for (const auto& r : requests) {
    if (r.requirement_id != req.id) continue;
    linked.push_back(r.id);
    // Undecided requests count with the quantity asked for, approved ones with the quantity
    // granted. From "allocated" onwards a request adds nothing itself, and its reservations speak
    // for it.
    if (word_in(r.status, {"submitted", "under_review", "clarification_required"})) out.requested += r.quantity;
    if (word_in(r.status, {"approved", "partially_approved"})) approved_total += r.approved_quantity;
  }
  for (const auto& v : reservations) {
    // Only reservations of this requirement's own requests count, so one without a request is
    // skipped even if it holds the same item.
    if (v.request_id.empty() || std::ranges::find(linked, std::string_view(v.request_id)) == linked.end()) continue;
    if (word_in(v.status, {"reserved", "ready", "picked_up"}))
      out.reserved += v.quantity;
    else if (v.status == "in_transit")
      out.in_transit += v.quantity;
    else if (word_in(v.status, {"delivered", "consumed"}))
      out.delivered += v.quantity;
    else if (v.status == "lost")
      out.disputed += v.quantity;
  }
  double staged_stock = 0.0;
  // Stock can be matched only when both the item and the staging location are named. A requirement
  // given by category alone is staged purely through deliveries.
  if (!req.item_id.empty() && !req.staging_location_id.empty()) {
    for (const auto& p : positions)
      if (p.item_id == req.item_id && p.location_id == req.staging_location_id)
        staged_stock += p.quantity - p.checked_out;
    staged_stock = std::max(staged_stock, 0.0);
  }
  // Takes the larger figure rather than the sum, so goods delivered into the staging stock are not
  // counted twice. With stock 8, delivered 5 and 10 needed, staged is 8. The cap at q keeps a
  // surplus from showing as more than was needed.
  out.staged = std::min(std::max(staged_stock, out.delivered), q);
  // Reserved and moving amounts are taken off the approved total, otherwise the same goods would
  // count in two stages and hide a shortage.
  out.approved = std::max(approved_total - out.reserved - out.in_transit, 0.0);
  out.missing = std::max(q - (out.in_transit + out.staged + out.reserved + out.approved + out.requested), 0.0);
  // The order of the tests decides the state. A loss shows as "disputed" only while something is
  // still missing, so replaced goods clear it. Once nothing is missing, the first non-empty stage
  // wins: staged 4, in transit 3 and requested 3 of 10 gives "in_transit". A quantity of 0 is
  // "staged" at once.
  if (out.disputed > eps && out.missing > eps)
    out.state = "disputed";
  else if (q <= out.staged + eps)
    out.state = "staged";
  else if (out.missing > eps)
    out.state = "missing";
  else if (out.in_transit > eps)
    out.state = "in_transit";
  else if (out.reserved > eps)
    out.state = "reserved";
  else if (out.approved > eps)
    out.state = "approved";
  else
    out.state = "requested";
  return out;
}

// --- requests ---------------------------------------------------------------------------

bool log_request_transition_allowed(std::string_view from, std::string_view to) {
  struct Row {
    std::string_view from;
    std::initializer_list<std::string_view> to;
  };
  // Statuses that appear only as targets, such as "completed", "denied" and "cancelled", have no
  // row and are therefore final. No row lists its own status, so staying put is not an allowed
  // transition either.
  static const Row table[] = {
      {"draft", {"submitted", "cancelled"}},
      {"submitted",
       {"under_review", "approved", "partially_approved", "denied", "clarification_required", "cancelled", "expired"}},
      {"under_review", {"approved", "partially_approved", "denied", "clarification_required", "cancelled"}},
      {"clarification_required", {"submitted", "cancelled"}},
      {"approved", {"allocated", "cancelled"}},
      {"partially_approved", {"allocated", "cancelled"}},
      {"allocated", {"in_fulfillment", "ready", "cancelled"}},
      {"in_fulfillment", {"ready", "in_transit", "failed"}},
      {"ready", {"in_transit", "delivered"}},
      {"in_transit", {"delivered", "partially_delivered", "failed", "discrepancy"}},
      {"partially_delivered", {"in_fulfillment", "completed"}},
      {"delivered", {"completed"}},
      {"discrepancy", {"in_fulfillment", "completed"}},
  };
  for (const auto& row : table)
    if (row.from == from) return word_in(to, row.to);
  // Reached for final statuses and for words the table does not know.
  return false;
}

std::expected<std::optional<LogisticsRequest>, OpsError> read_log_request(sql::Connection& db, std::string_view id) {
  return query_log_request_row(db, id);
}

// requester_id and created_at keep their first stored values on an update. The other columns take
// what the record holds, so pass a complete record, not just the changed fields.
std::expected<void, OpsError> write_log_request(sql::Connection& db, const LogisticsRequest& r) {
  return exec_bound(
      db,
      "INSERT INTO log_requests (id, operation_id, requirement_id, kind, item_id, category, quantity, needed_by, "
      "destination_location_id, priority, notes, substitutes_ok, requester_id, status, approved_quantity, "
      "approver_id, decision_note, fulfiller_id, created_at, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21) ON CONFLICT(id) DO UPDATE SET "
      "operation_id = excluded.operation_id, requirement_id = excluded.requirement_id, kind = excluded.kind, item_id "
      "= excluded.item_id, category = excluded.category, quantity = excluded.quantity, needed_by = "
      "excluded.needed_by, destination_location_id = excluded.destination_location_id, priority = excluded.priority, "
      "notes = excluded.notes, substitutes_ok = excluded.substitutes_ok, status = excluded.status, "
      "approved_quantity = excluded.approved_quantity, approver_id = excluded.approver_id, decision_note = "
      "excluded.decision_note, fulfiller_id = excluded.fulfiller_id, updated_at = excluded.updated_at, revision = "
      "excluded.revision",
      {r.id, r.operation_id, r.requirement_id, r.kind, r.item_id, r.category, r.quantity, r.needed_by,
       r.destination_location_id, r.priority, r.notes, flag(r.substitutes_ok), r.requester_id, r.status,
       r.approved_quantity, r.approver_id, r.decision_note, r.fulfiller_id, r.created_at, r.updated_at,
       rev(r.revision)});
}

// Moves a request's status to match its reservations, which are read from the database. Call it
// after the reservation changes have been written on the same connection, or it works from the old
// amounts.
std::expected<void, OpsError> roll_up_log_request(sql::Connection& db, std::string_view request_id,
                                                  std::string_view now, std::vector<OpsOp>& changes) {
  constexpr double eps = kAmountEpsilon;
  // An empty id is a normal case and succeeds without effect, as does an id with no stored
  // request.
  if (request_id.empty()) return {};
  auto read = read_log_request(db, request_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  LogisticsRequest r = std::move(**read);
  // Requests still awaiting approval and those already finished are left alone, so a stray
  // reservation cannot revive a cancelled or denied request.
  if (!word_in(r.status, {"approved", "partially_approved", "allocated", "in_fulfillment", "ready", "in_transit",
                     "delivered", "partially_delivered", "discrepancy"}))
    return {};
  auto rows = query_reservation_rows(db, "SELECT * FROM log_reservations WHERE request_id = ?1", {r.id});
  if (!rows) return std::unexpected(rows.error());
  double active = 0.0, delivered = 0.0;
  bool moving = false;
  for (const auto& v : *rows) {
    // An "in_transit" reservation counts as active and also sets `moving`. The two do not clash,
    // because the movement test below comes before the allocation test.
    if (reservation_open(v.status)) active += v.quantity;
    if (word_in(v.status, {"delivered", "consumed"})) delivered += v.quantity;
    if (word_in(v.status, {"picked_up", "in_transit"})) moving = true;
  }
  const double a = std::max(r.approved_quantity, 0.0);
  std::string_view target;
  // Tests run from the furthest stage back. With 10 approved, 10 delivered gives "delivered", 4
  // delivered gives "partially_delivered", one picked-up reservation gives "in_transit", and 10
  // reserved gives "allocated". Only 6 reserved changes nothing. With 0 approved, "delivered" is
  // out of reach, but any active reservation is enough for "allocated".
  if (a > eps && delivered + eps >= a)
    target = "delivered";
  else if (delivered > eps)
    target = "partially_delivered";
  else if (moving)
    target = "in_transit";
  else if (active > eps && (a <= eps || active + eps >= a))
    target = "allocated";
  else
    return {};
  // Leaving early when the status already fits avoids a new revision and a change event for
  // nothing.
  if (target == r.status) return {};
  // The table lets only "ready" and "in_transit" reach "delivered". Full delivery is a fact that
  // can arrive before the steps in between were recorded, so it may skip them from the statuses
  // listed here. "discrepancy" is not listed and stays as it is.
  const bool past_table = target == "delivered" && word_in(r.status, {"approved", "partially_approved", "allocated",
                                                                 "in_fulfillment", "ready", "in_transit",
                                                                 "partially_delivered"});
  // Other moves must obey the table, which also stops steps backwards: a request in "in_transit"
  // whose reservations now point to "allocated" keeps its status without an error.
  if (!past_table && !log_request_transition_allowed(r.status, target)) return {};
  r.status = std::string(target);
  r.updated_at = std::string(now);
  r.revision += 1;
  if (auto w = write_log_request(db, r); !w) return std::unexpected(w.error());
  // Comes after the successful write because the record is moved into the change and must not be
  // used afterwards.
  changes.push_back(ops_op::UpsertLogRequest{std::move(r)});
  return {};
}

// --- reservations -------------------------------------------------------------------------

bool reservation_open(std::string_view status) { return word_in(status, {"reserved", "ready", "picked_up", "in_transit"}); }

std::expected<std::optional<Reservation>, OpsError> read_reservation(sql::Connection& db, std::string_view id) {
  return query_reservation_row(db, id);
}

// Request, position, item and operation are set by the first insert and ignored by later writes.
// Changing what a reservation refers to therefore takes a new reservation.
std::expected<void, OpsError> write_reservation(sql::Connection& db, const Reservation& r) {
  return exec_bound(db,
                    "INSERT INTO log_reservations (id, request_id, position_id, item_id, quantity, "
                    "destination_location_id, assignee_id, operation_id, status, expires_at, created_at, updated_at, "
                    "revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(id) DO "
                    "UPDATE SET quantity = excluded.quantity, destination_location_id = "
                    "excluded.destination_location_id, assignee_id = excluded.assignee_id, status = excluded.status, "
                    "expires_at = excluded.expires_at, updated_at = excluded.updated_at, revision = excluded.revision",
                    {r.id, r.request_id, r.position_id, r.item_id, r.quantity, r.destination_location_id,
                     r.assignee_id, r.operation_id, r.status, r.expires_at, r.created_at, r.updated_at,
                     rev(r.revision)});
}

// --- transfers ---------------------------------------------------------------------------

bool transfer_closed(std::string_view status) {
  // "partial" and "discrepancy" are not closed, since such a transfer can still move to
  // "completed".
  return word_in(status, {"completed", "cancelled", "failed", "lost", "abandoned"});
}

// Forward moves may skip stages, so "draft" to "arrived" is allowed, while staying on the same
// status is not. Once a transfer is cancelled, failed, lost or abandoned, no rule here lets it
// leave that status.
bool transfer_transition_allowed(std::string_view from, std::string_view to) {
  constexpr std::string_view pipeline[] = {"draft",   "assigned",  "ready",     "loading",      "loaded",
                                           "in_transit", "arrived", "unloading", "verification", "completed"};
  auto rank = [&](std::string_view s) -> int {
    // The bound 10 is the length of `pipeline`, and the 9 used further down is the index of
    // "completed". Adding a stage means changing both.
    for (int i = 0; i < 10; ++i)
      if (pipeline[i] == s) return i;
    return -1;
  };
  const int f = rank(from), t = rank(to);
  if (f >= 0 && t >= 0) {
    if (t > f) return true;
    // One step back is possible only early on: "loading" may return to "ready", but "loaded" may
    // not return to "loading".
    return t == f - 1 && word_in(from, {"assigned", "ready", "loading"});
  }
  // Any stage before "completed" can be broken off. The bound f < 9 shuts out "completed" itself.
  if (f >= 0 && f < 9 && word_in(to, {"cancelled", "failed", "lost", "abandoned"})) return true;
  // Includes "completed", so a shortfall found later can still be recorded. The only way on from
  // there is back to "completed".
  if (word_in(from, {"arrived", "unloading", "verification", "completed"}) && word_in(to, {"partial", "discrepancy"}))
    return true;
  return word_in(from, {"partial", "discrepancy"}) && to == "completed";
}

std::expected<std::optional<Transfer>, OpsError> read_transfer(sql::Connection& db, std::string_view id) {
  auto t = query_transfer_row(db, id);
  // A query error and a missing row are both returned as they came, so the lines are fetched only
  // for a transfer that exists.
  if (!t || !*t) return t;
  auto lines = read_transfer_lines(db, (*t)->id);
  if (!lines) return std::unexpected(lines.error());
  (*t)->lines = std::move(*lines);
  return t;
}

// `t.lines` must be the full set, because it replaces the stored lines, and an empty list removes
// them all. operation_id, created_by and created_at keep their first values on an update.
std::expected<void, OpsError> write_transfer(sql::Connection& db, const Transfer& t) {
  auto w = exec_bound(
      db,
      "INSERT INTO log_transfers (id, operation_id, source_location_id, destination_location_id, carrier_asset_id, "
      "carrier_label, crew_ids, escort_unit_id, status, notes, eta, created_by, created_at, updated_at, revision) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(id) DO UPDATE SET "
      "source_location_id = excluded.source_location_id, destination_location_id = excluded.destination_location_id, "
      "carrier_asset_id = excluded.carrier_asset_id, carrier_label = excluded.carrier_label, crew_ids = "
      "excluded.crew_ids, escort_unit_id = excluded.escort_unit_id, status = excluded.status, notes = excluded.notes, "
      "eta = excluded.eta, updated_at = excluded.updated_at, revision = excluded.revision",
      {t.id, t.operation_id, t.source_location_id, t.destination_location_id, t.carrier_asset_id, t.carrier_label,
       text_list_json(t.crew_ids), t.escort_unit_id, t.status, t.notes, t.eta, t.created_by, t.created_at,
       t.updated_at, rev(t.revision)});
  if (!w) return w;
  // Clearing comes before inserting, so lines dropped from the record disappear and kept ones are
  // not doubled. A failure midway leaves the lines incomplete unless the caller's transaction
  // rolls back.
  if (auto d = exec_bound(db, "DELETE FROM log_transfer_lines WHERE transfer_id = ?1", {t.id}); !d) return d;
  for (const auto& l : t.lines)
    if (auto i = exec_bound(db,
                            "INSERT INTO log_transfer_lines (transfer_id, reservation_id, item_id, quantity, "
                            "delivered_quantity) VALUES (?1, ?2, ?3, ?4, ?5)",
                            {t.id, l.reservation_id, l.item_id, l.quantity, l.delivered_quantity});
        !i)
      return i;
  return {};
}

}  // namespace operations
