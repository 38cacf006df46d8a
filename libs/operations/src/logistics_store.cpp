// Logistics writes and reads of the store: locations and items, stock with
// its ledger, requirements and readiness, requests, reservations.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/id.hpp"
#include "common/text.hpp"
#include "logistics_impl.hpp"

namespace operations {

using detail::Ops;
using detail::record_stock_change;
using detail::word_in;

namespace {

// Ends the plain write methods: a failed write passes its error on, a successful one pairs the
// record with its events. Both are moved from, so the caller's events and value are spent
// afterwards. Callers pass std::move(record), which makes T the plain record type; an lvalue would
// deduce a reference and give Written<T&>.
template <class T>
std::expected<Written<T>, OpsError> written(std::expected<std::vector<OpsEvent>, OpsError>& events, T&& value) {
  if (!events) return std::unexpected(events.error());
  return Written<T>{std::move(value), std::move(*events)};
}

// Shared by requirements and requests so both accept the same four words. An empty priority is not
// in the list, so callers replace it with "normal" first.
CheckResult check_priority(std::string_view p) {
  return check_one_of(p, {"low", "normal", "high", "critical"}, "priority");
}

}  // namespace

// --- locations and items ------------------------------------------------------------

std::expected<Written<LogisticsLocation>, OpsError> OpsStore::upsert_location(const LocationParams& in,
                                                                              std::string_view actor,
                                                                              std::string_view now) {
  // Input that needs no database is checked before write is called, so a malformed call fails
  // without starting one. Checks that need stored rows sit inside the callback.
  if (auto c = check_required_text(in.name, "name"); !c) return std::unexpected(c.error());
  // The default is filled in before the check, so an empty kind is accepted as "org_storage" while
  // an unknown word is refused.
  const std::string kind = in.kind.empty() ? std::string("org_storage") : in.kind;
  if (auto c = check_one_of(kind,
                            {"org_storage", "member_inventory", "ship", "station", "city", "planet", "warehouse",
                             "fob", "staging", "cache", "in_transit", "unknown"},
                            "kind");
      !c)
    return std::unexpected(c.error());
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return std::unexpected(c.error());

  // Declared outside the callback, which captures it by reference and fills it in; the finished
  // record is then handed to the caller together with the events.
  LogisticsLocation loc;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // A given id means update and has to exist: an unknown one is not_found rather than a new
    // location under that id. An empty id means create, with a fresh id and created_at. An update
    // keeps the stored created_at because the row is loaded first.
    if (!in.id.empty()) {
      auto read = read_location(db, in.id);
      if (!read) return std::unexpected(read.error());
      if (!*read) return std::unexpected(OpsError::not_found());
      loc = std::move(**read);
    } else {
      loc = LogisticsLocation{};
      loc.id = common::new_id("loc");
      loc.created_at = std::string(now);
    }
    // An empty parent_id skips these checks and is stored as it is, which makes the location
    // top-level.
    if (!in.parent_id.empty()) {
      // Compared with loc.id, which is settled by now for both the update and the create path, so
      // this block has to stay below the id branch.
      if (in.parent_id == loc.id) return std::unexpected(invalid("a location cannot be its own parent"));
      auto parent = read_location(db, in.parent_id);
      if (!parent) return std::unexpected(parent.error());
      if (!*parent) return std::unexpected(invalid("no such parent location"));
    }
    // An update replaces these fields as a whole. Empty notes or an empty parent_id in the input
    // overwrite the stored values, so a caller has to send the full record and not just the
    // changed parts.
    loc.name = std::string(common::trim_ws(in.name));
    loc.kind = kind;
    loc.parent_id = in.parent_id;
    loc.notes = in.notes;
    loc.archived = in.archived;
    loc.updated_at = std::string(now);
    loc.revision += 1;
    if (auto w = write_location(db, loc); !w) return std::unexpected(w.error());
    // Archiving still writes the row, but the op announces a removal, so whoever follows the
    // events drops the location. A later upsert of the same id with archived false emits
    // UpsertLocation and brings it back.
    if (loc.archived) return std::vector<OpsOp>{ops_op::RemoveLocation{loc.id}};
    return std::vector<OpsOp>{ops_op::UpsertLocation{loc}};
  });
  return written(events, std::move(loc));
}

// Creates or replaces an item in the same pattern as upsert_location: defaults and word lists
// first, then load or create, write, and emit one op. The defaults depend on one another, since
// the owner kind decides the default availability.
std::expected<Written<LogisticsItem>, OpsError> OpsStore::upsert_item(const ItemParams& in, std::string_view actor,
                                                                      std::string_view now) {
  if (auto c = check_required_text(in.name, "name"); !c) return std::unexpected(c.error());
  const std::string tracking = in.tracking.empty() ? std::string("fungible") : in.tracking;
  if (auto c = check_one_of(tracking, {"fungible", "serialized"}, "tracking"); !c) return std::unexpected(c.error());
  const std::string owner_kind = in.owner_kind.empty() ? std::string("org") : in.owner_kind;
  if (auto c = check_one_of(owner_kind, {"org", "member"}, "ownerKind"); !c) return std::unexpected(c.error());
  // With no availability given, organisation items become "always" and member items "visible".
  // owner_kind has to be resolved first: an empty ownerKind counts as "org" and so leads to
  // "always".
  const std::string availability =
      !in.availability.empty() ? in.availability : (owner_kind == "org" ? "always" : "visible");
  if (auto c = check_one_of(availability, {"private", "visible", "by_request", "for_operations", "always"},
                            "availability");
      !c)
    return std::unexpected(c.error());
  if (owner_kind == "member" && in.owner_id.empty())
    return std::unexpected(invalid("member-owned items need an ownerId"));
  // The isfinite test is needed besides the sign test, because NaN < 0.0 is false and NaN would
  // otherwise pass. Zero is allowed.
  if (!std::isfinite(in.low_stock) || in.low_stock < 0.0)
    return std::unexpected(invalid("lowStock must be a non-negative number"));
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return std::unexpected(c.error());
  if (auto c = check_max_chars(in.category, 120, "category"); !c) return std::unexpected(c.error());

  LogisticsItem item;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    if (!in.id.empty()) {
      auto read = read_item(db, in.id);
      if (!read) return std::unexpected(read.error());
      if (!*read) return std::unexpected(OpsError::not_found());
      item = std::move(**read);
    } else {
      item = LogisticsItem{};
      item.id = common::new_id("item");
      item.created_at = std::string(now);
    }
    // As with locations, an update overwrites the fields from the input, so an omitted category or
    // catalog id is cleared, not kept. Only id and created_at survive unchanged from the stored
    // row, apart from fields not assigned here.
    item.definition_id = in.definition_id;
    item.name = std::string(common::trim_ws(in.name));
    item.category = in.category;
    item.tracking = tracking;
    item.unit_label = in.unit_label.empty() ? std::string("units") : in.unit_label;
    item.owner_kind = owner_kind;
    // An ownerId sent along with an organisation item is dropped, so a switch from "member" to
    // "org" leaves no stale owner behind.
    item.owner_id = owner_kind == "org" ? std::string() : in.owner_id;
    item.availability = availability;
    item.low_stock = in.low_stock;
    item.notes = in.notes;
    item.archived = in.archived;
    item.catalog_entity_id = in.catalog_entity_id;
    item.updated_at = std::string(now);
    item.revision += 1;
    if (auto w = write_item(db, item); !w) return std::unexpected(w.error());
    // An archived item stays stored and is announced as removed, the same rule as for locations.
    if (item.archived) return std::vector<OpsOp>{ops_op::RemoveItem{item.id}};
    return std::vector<OpsOp>{ops_op::UpsertItem{item}};
  });
  return written(events, std::move(item));
}

// An unknown id is an empty optional, not an error; the error side is left for failed reads. The
// other single-record getters follow the same shape.
std::expected<std::optional<LogisticsItem>, OpsError> OpsStore::get_item(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_item(db, id); });
}

// --- stock and the ledger ---------------------------------------------------------------

std::expected<Written<InventoryPosition>, OpsError> OpsStore::adjust_stock(std::string_view item_id,
                                                                           std::string_view location_id,
                                                                           std::string_view custodian_id,
                                                                           double quantity, std::string_view reason,
                                                                           std::string_view actor,
                                                                           std::string_view now) {
  // The quantity is the new total at this position, not a difference to add. Zero is valid and
  // empties the position; NaN and infinity are refused first because comparisons with NaN are
  // false.
  if (!std::isfinite(quantity) || quantity < 0.0 || quantity >= kAmountLimit)
    return std::unexpected(invalid("quantity must be a non-negative number"));
  if (auto c = check_max_chars(reason, 120, "reason"); !c) return std::unexpected(c.error());

  InventoryPosition after;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto item = read_item(db, item_id);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::unexpected(OpsError::not_found());
    auto loc = read_location(db, location_id);
    if (!loc) return std::unexpected(loc.error());
    if (!*loc) return std::unexpected(invalid("no such location"));
    // A serialized item stands for one unit, so the total has to be 0 or 1 within the tolerance: 2
    // fails the upper bound, and 0.5 fails because it lies 0.5 away from its rounded value.
    if ((*item)->tracking == "serialized") {
      if (quantity > 1.0 + kAmountEpsilon || std::abs(quantity - std::round(quantity)) > kAmountEpsilon)
        return std::unexpected(invalid("a serialized item is held one unit at a time"));
      // Asks for the amount of this item outside the given location and custodian, so that one
      // unit is not counted in two places.
      auto elsewhere = stock_held_elsewhere(db, item_id, location_id, custodian_id);
      if (!elsewhere) return std::unexpected(elsewhere.error());
      // Both amounts have to be above the tolerance for a conflict. Setting the position to 0 is
      // therefore still possible while the unit is held elsewhere.
      if (quantity > kAmountEpsilon && *elsewhere > kAmountEpsilon)
        return std::unexpected(
            OpsError::conflict("serialized item is already held elsewhere \xE2\x80\x94 transfer it instead"));
    }
    auto pos = find_or_make_position(db, item_id, location_id, custodian_id, now);
    if (!pos) return std::unexpected(pos.error());
    // The copy has to be taken before the move on the next line: the ledger entry further down
    // needs the state from before the change.
    const InventoryPosition before = *pos;
    after = std::move(*pos);
    const double held = after.reserved + after.checked_out;
    // Stock that is promised or handed out cannot be adjusted away. With 3 reserved and 2 checked
    // out, held is 5: a new quantity of 4 is a conflict that names 5, while exactly 5 passes and
    // leaves nothing available.
    if (held > quantity + kAmountEpsilon)
      return std::unexpected(
          OpsError::conflict("cannot set quantity below reserved + checked-out (" + format_amount(held) + ")"));
    after.quantity = quantity;
    // Runs before the write so that the stored row, the ledger entry and the emitted op describe
    // the same state.
    touch_position(after, now);
    if (auto w = write_position(db, after); !w) return std::unexpected(w.error());
    // The entry receives both states of the position. The pair {"none", ""} says that no other
    // record caused the change; reservations pass {"reservation", id} here instead.
    auto entry = append_ledger_entry(db, now, actor, "adjust", before, after, {"none", ""}, reason);
    if (!entry) return std::unexpected(entry.error());
    return std::vector<OpsOp>{ops_op::UpsertPosition{after}, std::move(*entry)};
  });
  return written(events, std::move(after));
}

// Reads the ledger forward in pages. The caller starts with some sequence number, passes
// next_after back in as after, and stops once exhausted is true. An empty item_id reads entries of
// any item.
std::expected<LedgerPage, OpsError> OpsStore::list_ledger(std::uint64_t after, std::uint64_t limit,
                                                          std::string_view item_id) const {
  // A limit of 0 becomes 1 and 10000 becomes 500. The lower bound also matters for exhausted
  // below: with a limit of 0 no page could have fewer rows than the limit.
  limit = std::clamp<std::uint64_t>(limit, 1, 500);
  // SQL integers are signed 64-bit. Without the cap a cursor above INT64_MAX would turn negative,
  // and "seq > ?1" would then start again from the beginning.
  const auto after_sql = static_cast<std::int64_t>(std::min<std::uint64_t>(after, INT64_MAX));
  const auto limit_sql = static_cast<std::int64_t>(limit);
  auto rows = with_connection([&](sql::Connection& db) {
    return item_id.empty()
               ? query_ledger_rows(db, "SELECT * FROM log_ledger WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                                   {after_sql, limit_sql})
               : query_ledger_rows(db,
                                   "SELECT * FROM log_ledger WHERE seq > ?1 AND item_id = ?2 ORDER BY seq LIMIT ?3",
                                   {after_sql, std::string(item_id), limit_sql});
  });
  if (!rows) return std::unexpected(rows.error());
  LedgerPage page;
  // An empty page gives the caller's own cursor back, so the same call can be repeated later to
  // pick up new entries. This has to be read before the rows are moved into the page.
  page.next_after = rows->empty() ? after : rows->back().seq;
  // A full page is not taken as the last one. If exactly 100 entries remain and the limit is 100,
  // this page reports false and the following, empty one reports true.
  page.exhausted = rows->size() < limit;
  page.entries = std::move(*rows);
  return page;
}

// Looks a position up by its own id, not by item, location and custodian as adjust_stock does.
std::expected<std::optional<InventoryPosition>, OpsError> OpsStore::get_position(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_position(db, id); });
}

// --- requirements and readiness -------------------------------------------------------------

std::expected<Written<LogisticsRequirement>, OpsError> OpsStore::upsert_requirement(const RequirementParams& in,
                                                                                    std::string_view actor,
                                                                                    std::string_view now) {
  if (auto c = detail::check_positive_quantity(in.quantity); !c) return std::unexpected(c.error());
  const std::string priority = in.priority.empty() ? std::string("normal") : in.priority;
  if (auto c = check_priority(priority); !c) return std::unexpected(c.error());
  const std::string label(common::trim_ws(in.label));
  const std::string category(common::trim_ws(in.category));
  // A requirement has to say what is needed in at least one of three ways. Label and category are
  // trimmed beforehand, so blanks alone do not count.
  if (in.item_id.empty() && label.empty() && category.empty())
    return std::unexpected(item_category_or_label_required());
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return std::unexpected(c.error());

  LogisticsRequirement req;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // A missing operation comes back as an error from require_operation, so there is no separate
    // empty case as with the read_ calls. An archived operation takes no new or changed
    // requirements.
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    if (op->status == "archived") return std::unexpected(OpsError::lifecycle("operation is archived"));
    std::string item_name;
    if (!in.item_id.empty()) {
      auto item = read_item(db, in.item_id);
      if (!item) return std::unexpected(item.error());
      if (!*item) return std::unexpected(invalid("no such item"));
      // Kept for the label fallback below. The name is copied into the requirement, so renaming
      // the item later does not change a label already stored.
      item_name = (*item)->name;
    }
    if (!in.staging_location_id.empty()) {
      auto loc = read_location(db, in.staging_location_id);
      if (!loc) return std::unexpected(loc.error());
      if (!*loc) return std::unexpected(invalid("no such staging location"));
    }
    if (!in.id.empty()) {
      auto read = read_requirement(db, in.id);
      if (!read) return std::unexpected(read.error());
      // A requirement of another operation is reported as not found. An update therefore cannot
      // move a requirement between operations, and operation_id is set only when one is created.
      if (!*read || (*read)->operation_id != op->id) return std::unexpected(OpsError::not_found());
      req = std::move(**read);
    } else {
      req = LogisticsRequirement{};
      req.id = common::new_id("lreq_req");
      req.operation_id = op->id;
      req.created_at = std::string(now);
    }
    req.item_id = in.item_id;
    req.category = category;
    // The first non-empty source wins: the given label, then the item's name, then the category.
    // Without an item, the earlier check guarantees that label or category has text.
    req.label = !label.empty() ? label : (!in.item_id.empty() ? item_name : category);
    req.quantity = in.quantity;
    req.priority = priority;
    req.staging_location_id = in.staging_location_id;
    req.notes = in.notes;
    req.updated_at = std::string(now);
    req.revision += 1;
    if (auto w = write_requirement(db, req); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertRequirement{req}};
  });
  return written(events, std::move(req));
}

// Reads the row before deleting it, because a DELETE that matches nothing succeeds in SQL; the
// read turns an unknown id into not_found and keeps a removal op from being emitted for it.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_requirement(std::string_view id,
                                                                            std::string_view actor,
                                                                            std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_requirement(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    if (auto d = exec_bound(db, "DELETE FROM log_requirements WHERE id = ?1", {std::string(id)}); !d)
      return std::unexpected(d.error());
    return std::vector<OpsOp>{ops_op::RemoveRequirement{std::string(id)}};
  });
}

std::expected<std::optional<LogisticsRequirement>, OpsError> OpsStore::get_requirement(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_requirement(db, id); });
}

// Gives the ids oldest first. The id breaks ties between requirements created at the same time, so
// the order is stable from call to call.
std::expected<std::vector<std::string>, OpsError> OpsStore::list_requirement_ids(
    std::string_view operation_id) const {
  auto rows = with_connection([&](sql::Connection& db) {
    return query_requirement_rows(db, "SELECT * FROM log_requirements WHERE operation_id = ?1 ORDER BY created_at, id",
                                  {std::string(operation_id)});
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  for (auto& r : *rows) ids.push_back(std::move(r.id));
  return ids;
}

// Computes how far an operation's requirements are met. It loads requirements, requests,
// reservations and positions in one query each, groups them in memory and lets
// requirement_readiness judge each requirement, instead of querying once per requirement. The
// operation itself is not looked up, so an id without requirements simply gives no rows.
std::expected<LogisticsCoverage, OpsError> OpsStore::operation_logistics(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) -> std::expected<LogisticsCoverage, OpsError> {
    const std::string op(operation_id);
    LogisticsCoverage out;
    out.operation_id = op;
    auto reqs = query_requirement_rows(
        db, "SELECT * FROM log_requirements WHERE operation_id = ?1 ORDER BY priority, created_at", {op});
    if (!reqs) return std::unexpected(reqs.error());
    // Set before the early return: with nothing required, coverage counts as complete. The value
    // also stays when the total quantity is practically zero.
    out.ratio = 1.0;
    if (reqs->empty()) return out;
    auto requests = query_log_request_rows(db, "SELECT * FROM log_requests WHERE operation_id = ?1", {op});
    if (!requests) return std::unexpected(requests.error());
    // A reservation qualifies through its own operation_id or through its request. The OR still
    // yields each row once, so an amount is not counted twice.
    auto reservations = query_reservation_rows(
        db,
        "SELECT * FROM log_reservations WHERE operation_id = ?1 OR request_id IN (SELECT id FROM log_requests WHERE "
        "operation_id = ?1)",
        {op});
    if (!reservations) return std::unexpected(reservations.error());
    // Only the positions of the requirements' items can count as staged stock.
    auto staged = query_rows<InventoryPosition>(
        db,
        "SELECT * FROM log_positions WHERE item_id IN (SELECT item_id FROM log_requirements WHERE operation_id = ?1 "
        "AND item_id <> '')",
        {op}, read_inventory_position_row);
    // These positions are not split up by requirement; the whole list goes to
    // requirement_readiness on each pass of the loop below.
    if (!staged) return std::unexpected(staged.error());
    // Group requests and reservations by requirement once.
    std::unordered_map<std::string, std::vector<LogisticsRequest>> requests_of;
    std::unordered_map<std::string, std::string> requirement_of_request;
    for (auto& r : *requests) {
      // A request that names no requirement cannot count toward one and is left out, and its
      // reservations drop out with it in the next loop.
      if (r.requirement_id.empty()) continue;
      // The id has to be recorded before r is moved into its group on the next line.
      requirement_of_request[r.id] = r.requirement_id;
      requests_of[r.requirement_id].push_back(std::move(r));
    }
    std::unordered_map<std::string, std::vector<Reservation>> reservations_of;
    // A reservation has no requirement field to go by, so it is assigned through its request. One
    // without a request, or whose request is not in the map, is skipped.
    for (auto& v : *reservations)
      if (auto it = requirement_of_request.find(v.request_id); it != requirement_of_request.end())
        reservations_of[it->second].push_back(std::move(v));
    // Stand in for requirements without requests or reservations. They let the loop use find and
    // pass a reference, where operator[] would add empty groups to the maps.
    const std::vector<LogisticsRequest> no_requests;
    const std::vector<Reservation> no_reservations;
    double total = 0.0, covered = 0.0;
    for (const auto& req : *reqs) {
      auto rq = requests_of.find(req.id);
      auto rv = reservations_of.find(req.id);
      auto row = requirement_readiness(req, rq == requests_of.end() ? no_requests : rq->second,
                                       rv == reservations_of.end() ? no_reservations : rv->second, *staged);
      total += req.quantity;
      // What is not missing counts as covered, weighted by quantity. For one requirement of 10
      // with 4 missing and another of 10 with none missing, covered is 6 + 10 = 16 of 20, a ratio
      // of 0.8. The max keeps a shortfall larger than the requirement from eating into the
      // coverage of others.
      covered += std::max(0.0, req.quantity - row.missing);
      out.rows.push_back(std::move(row));
    }
    // The guard avoids dividing by zero, and the clamp keeps rounding from pushing the ratio
    // outside 0 to 1.
    if (total > kAmountEpsilon) out.ratio = std::clamp(covered / total, 0.0, 1.0);
    return out;
  });
}

// --- requests -------------------------------------------------------------------------------

std::expected<Written<LogisticsRequest>, OpsError> OpsStore::create_log_request(const LogRequestParams& in,
                                                                                std::string_view actor,
                                                                                std::string_view now) {
  const std::string kind = in.kind.empty() ? std::string("item") : in.kind;
  if (auto c = check_one_of(kind,
                            {"item", "ship", "cargo", "resupply", "rearm", "refuel", "transport", "pickup", "recovery",
                             "procurement", "personnel", "medical", "repair"},
                            "kind");
      !c)
    return std::unexpected(c.error());
  const std::string priority = in.priority.empty() ? std::string("normal") : in.priority;
  if (auto c = check_priority(priority); !c) return std::unexpected(c.error());
  if (auto c = detail::check_positive_quantity(in.quantity); !c) return std::unexpected(c.error());
  const std::string category(common::trim_ws(in.category));
  // Unlike a requirement, a request has no label to fall back on, so an item or a non-blank
  // category has to be given.
  if (in.item_id.empty() && category.empty()) return std::unexpected(item_or_category_required());
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return std::unexpected(c.error());

  LogisticsRequest r;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // The references are optional, but one that is given has to exist. A bad one is reported as
    // invalid input and not as not_found, since the request itself is not what was looked up.
    if (!in.operation_id.empty()) {
      auto op = read_operation(db, in.operation_id);
      if (!op) return std::unexpected(op.error());
      if (!*op) return std::unexpected(invalid("no such operation"));
    }
    if (!in.item_id.empty()) {
      auto item = read_item(db, in.item_id);
      if (!item) return std::unexpected(item.error());
      if (!*item) return std::unexpected(invalid("no such item"));
    }
    if (!in.destination_location_id.empty()) {
      auto loc = read_location(db, in.destination_location_id);
      if (!loc) return std::unexpected(loc.error());
      if (!*loc) return std::unexpected(invalid("no such destination"));
    }
    if (!in.requirement_id.empty()) {
      auto req = read_requirement(db, in.requirement_id);
      if (!req) return std::unexpected(req.error());
      // The operation id in the input has to equal the requirement's own. operation_logistics
      // finds requests by operation first and groups them by requirement second, so a mismatched
      // pair would be missed there.
      if (!*req || (*req)->operation_id != in.operation_id)
        return std::unexpected(invalid("requirement must belong to the operation"));
    }
    r = LogisticsRequest{};
    r.id = common::new_id("lreq");
    r.operation_id = in.operation_id;
    r.requirement_id = in.requirement_id;
    r.kind = kind;
    r.item_id = in.item_id;
    r.category = category;
    r.quantity = in.quantity;
    r.needed_by = in.needed_by;
    r.destination_location_id = in.destination_location_id;
    r.priority = priority;
    r.notes = in.notes;
    r.substitutes_ok = in.substitutes_ok;
    // The requester is the acting user and not a field of the input. The first status is fixed
    // too; later statuses come through decide_log_request, set_log_request_status or the roll-up
    // from reservations.
    r.requester_id = std::string(actor);
    r.status = "submitted";
    r.created_at = r.updated_at = std::string(now);
    r.revision = 1;
    if (auto w = write_log_request(db, r); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertLogRequest{r}};
  });
  return written(events, std::move(r));
}

namespace {

// The request of a keyed request write, its expected revision checked.
std::expected<LogisticsRequest, OpsError> request_for_write(sql::Connection& db, std::string_view id,
                                                            const IdempotencyContext* ctx) {
  auto read = read_log_request(db, id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(OpsError::not_found());
  // The check applies only if the caller sent an expected revision. If it read revision 3 and the
  // row is now at 4, the write stops with a stale error that carries both numbers, so a newer
  // change is not overwritten.
  if (ctx && ctx->expected_revision && *ctx->expected_revision != (*read)->revision)
    return std::unexpected(OpsError::stale((*read)->revision, *ctx->expected_revision));
  return std::move(**read);
}

// Gives decisions and status changes the same wording when the transition table refuses a step.
OpsError cannot_go(std::string_view from, std::string_view to) {
  return OpsError::lifecycle("cannot go from " + std::string(from) + " to " + std::string(to));
}

}  // namespace

// Records a decision on a request. The checks of the words run first; the rest is in a body that
// run_keyed executes under the caller's idempotency context, which request_for_write accepts as
// null.
std::expected<WriteOutcome<LogisticsRequest>, OpsError> OpsStore::decide_log_request(const IdempotencyContext* ctx,
                                                                                     const DecideParams& in,
                                                                                     std::string_view actor,
                                                                                     std::string_view now) {
  if (auto c = check_one_of(in.decision,
                            {"approved", "partially_approved", "denied", "clarification_required", "under_review"},
                            "decision");
      !c)
    return std::unexpected(c.error());
  if (auto c = check_max_chars(in.note, 4000, "note"); !c) return std::unexpected(c.error());

  LogisticsRequest r;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = request_for_write(db, in.id, ctx);
    if (!read) return std::unexpected(read.error());
    r = std::move(*read);
    // Decision words double as status names, so the decision can be tested against the transition
    // table directly and stored as the new status further down.
    if (!log_request_transition_allowed(r.status, in.decision)) return std::unexpected(cannot_go(r.status, in.decision));
    if (!in.substitute_item_id.empty()) {
      auto item = read_item(db, in.substitute_item_id);
      if (!item) return std::unexpected(item.error());
      if (!*item) return std::unexpected(invalid("no such substitute item"));
      // The substitute replaces the item on the request itself. reserve_stock later compares
      // positions with this id, so stock of the substitute then matches even if substitutes_ok is
      // false.
      r.item_id = in.substitute_item_id;
    }
    const double p = in.approved_quantity, q = r.quantity;
    if (in.decision == "approved") {
      // A plain approval may still name a smaller amount. For a request of 10, p = 6 approves 6,
      // while 0, a negative value, NaN or 15 approves the full 10, because the comparisons fail
      // and q is chosen.
      r.approved_quantity = (p > kAmountEpsilon && p < q) ? p : q;
    } else if (in.decision == "partially_approved") {
      // A partial approval has to be positive and below the request by more than the tolerance: of
      // 10, 6 is accepted and 10 is refused. Here a bad amount is an error, not replaced by the
      // full quantity as above.
      if (!std::isfinite(p) || p <= 0.0 || p >= kAmountLimit || !(p + kAmountEpsilon < q))
        return std::unexpected(invalid("partial approval needs a quantity below the requested amount"));
      r.approved_quantity = p;
    } else if (in.decision == "denied") {
      // The two remaining decisions, "clarification_required" and "under_review", fall through and
      // leave an earlier approved quantity as it was.
      r.approved_quantity = 0.0;
    }
    r.status = in.decision;
    r.approver_id = std::string(actor);
    r.decision_note = in.note;
    // An empty fulfiller keeps the one already on the request, whereas the note above is replaced
    // even by an empty one.
    if (!in.fulfiller_id.empty()) r.fulfiller_id = in.fulfiller_id;
    r.updated_at = std::string(now);
    r.revision += 1;
    if (auto w = write_log_request(db, r); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertLogRequest{r}};
  };
  // A successful body returns one op and has no path that leaves the request alone, so an
  // unchanged outcome does not arise from it as it does in set_log_request_status.
  return detail::always_fresh(
      detail::run_keyed<LogisticsRequest>(*this, ctx, actor, now, std::move(body), r, log_request_json),
      log_request_json);
}

// Moves a request to a new status and, on cancellation, gives back the stock still reserved for
// it. The result tells apart a change, a request that already had the status, and a replay of an
// earlier keyed call.
std::expected<std::variant<Changed<LogisticsRequest>, Unchanged<LogisticsRequest>, Replayed>, OpsError>
OpsStore::set_log_request_status(const IdempotencyContext* ctx, std::string_view id, std::string_view status,
                                 std::string_view actor, std::string_view now) {
  if (auto c = check_one_of(status, kLogRequestStatuses, "status"); !c) return std::unexpected(c.error());
  LogisticsRequest r;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = request_for_write(db, id, ctx);
    if (!read) return std::unexpected(read.error());
    r = std::move(*read);
    // Asking for the current status succeeds without ops and without a new revision. It comes
    // before the transition check, so a repeated call is not refused as a forbidden step. The
    // expected revision has already been checked by then.
    if (r.status == status) return std::vector<OpsOp>{};
    if (!log_request_transition_allowed(r.status, status)) return std::unexpected(cannot_go(r.status, status));
    std::vector<OpsOp> ops;
    if (status == "cancelled") {
      auto rows = query_reservation_rows(db, "SELECT * FROM log_reservations WHERE request_id = ?1", {r.id});
      if (!rows) return std::unexpected(rows.error());
      for (auto& v : *rows) {
        // A closed reservation has already given up its amount; releasing it again would lower the
        // reserved amount at the expense of other reservations on the position.
        if (!reservation_open(v.status)) continue;
        auto pos = read_position(db, v.position_id);
        if (!pos) return std::unexpected(pos.error());
        // A reservation whose position no longer exists has no stock to give back, but is still
        // marked released below so that it does not stay open.
        if (*pos) {
          const InventoryPosition before = **pos;
          InventoryPosition after = before;
          // Release lowers only the reserved amount; the quantity stays, so the stock becomes
          // available again. With 5 reserved and a reservation of 2, 3 remain. The floor of 0
          // absorbs rounding in the doubles. The position is read anew for each reservation, so
          // two on the same position add up.
          after.reserved = std::max(after.reserved - v.quantity, 0.0);
          if (auto s = record_stock_change(db, now, actor, "release", before, after, {"reservation", v.id},
                                           "request cancelled", ops);
              !s)
            return std::unexpected(s.error());
        }
        v.status = "released";
        v.updated_at = std::string(now);
        v.revision += 1;
        if (auto w = write_reservation(db, v); !w) return std::unexpected(w.error());
        // Moved last, after its id has gone into the ledger reference and the row has been
        // written.
        ops.push_back(ops_op::UpsertReservation{std::move(v)});
      }
    }
    // The request's status is set directly here, without the roll-up that reservation changes use,
    // and its op follows those of the stock and the reservations.
    r.status = std::string(status);
    r.updated_at = std::string(now);
    r.revision += 1;
    if (auto w = write_log_request(db, r); !w) return std::unexpected(w.error());
    ops.push_back(ops_op::UpsertLogRequest{r});
    return ops;
  };
  return detail::run_keyed<LogisticsRequest>(*this, ctx, actor, now, std::move(body), r, log_request_json);
}

std::expected<std::optional<LogisticsRequest>, OpsError> OpsStore::get_log_request(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_log_request(db, id); });
}

// Lists finished requests, most recently updated first, with the limit brought into 1 to 500.
std::expected<std::vector<LogisticsRequest>, OpsError> OpsStore::logistics_history(std::uint64_t limit) const {
  const auto n = std::clamp<std::uint64_t>(limit, 1, 500);
  auto rows = with_connection([&](sql::Connection& db) {
    // The status filter runs after the query, so four times the wanted number is read to leave
    // room for requests still in progress: a limit of 50 looks at the newest 200. Since n is at
    // most 500, the product stays at 2000 or less.
    return query_log_request_rows(db, "SELECT * FROM log_requests ORDER BY " QV_UPDATED_AT_KEY " DESC, id DESC LIMIT ?1",
                                  {static_cast<std::int64_t>(4 * n)});
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<LogisticsRequest> out;
  // The size test stops adding after n matches; the remaining rows are passed over. Keeping the
  // query's order makes the newest finished requests win.
  for (auto& r : *rows)
    if (out.size() < n && word_in(r.status, {"denied", "failed", "expired", "completed", "cancelled"}))
      out.push_back(std::move(r));
  return out;
}

// --- reservations ----------------------------------------------------------------------------

std::expected<Written<Reservation>, OpsError> OpsStore::reserve_stock(const ReserveParams& in, std::string_view actor,
                                                                      std::string_view now) {
  if (auto c = detail::check_positive_quantity(in.quantity); !c) return std::unexpected(c.error());
  Reservation res;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto pos = read_position(db, in.position_id);
    if (!pos) return std::unexpected(pos.error());
    if (!*pos) return std::unexpected(OpsError::not_found());
    // A copy of the position as read. It serves for the availability check, as the base for after,
    // and as the ledger's starting state, so it must stay unmodified.
    const InventoryPosition before = **pos;
    auto item = read_item(db, before.item_id);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::unexpected(OpsError::not_found());
    // Serialized stock is one unit, so its reservation has to be 1 within the tolerance; a
    // fraction would tie up part of a unit.
    if ((*item)->tracking == "serialized" && std::abs(in.quantity - 1.0) > kAmountEpsilon)
      return std::unexpected(invalid("a serialized item reserves exactly one unit"));
    // Free stock is what is neither promised nor handed out. With 10 on hand, 3 reserved and 2
    // checked out, 5 are available: reserving 5 passes, 6 is a conflict that reports 5.
    const double available = before.quantity - before.reserved - before.checked_out;
    if (in.quantity > available + kAmountEpsilon)
      return std::unexpected(OpsError::conflict("only " + format_amount(available) + " available at this position"));
    std::string destination = in.destination_location_id;
    std::string operation_id;
    // The request is optional. Without one, stock is reserved on its own, no approved amount
    // limits it, and the reservation has no operation.
    if (!in.request_id.empty()) {
      auto req = read_log_request(db, in.request_id);
      if (!req) return std::unexpected(req.error());
      if (!*req) return std::unexpected(invalid("no such request"));
      const LogisticsRequest& r = **req;
      // The two later statuses are accepted as well, so a request can be filled by several
      // reservations from different positions after the first one has moved it on.
      if (!word_in(r.status, {"approved", "partially_approved", "allocated", "in_fulfillment"}))
        return std::unexpected(OpsError::lifecycle("request is not approved"));
      // A request by category alone names no item, so any position's item is accepted. With an
      // item named, a different one needs substitutes_ok.
      if (!r.item_id.empty() && r.item_id != before.item_id && !r.substitutes_ok)
        return std::unexpected(OpsError::conflict("request does not allow substitutes"));
      auto committed = reserved_for_request(db, r.id);
      if (!committed) return std::unexpected(committed.error());
      // The approved amount is the ceiling, and the requested quantity stands in when none is
      // recorded. With 8 approved and 5 committed, another 4 would make 9 and is refused with the
      // hint that 3 more are allowed.
      const double cap = r.approved_quantity > kAmountEpsilon ? r.approved_quantity : r.quantity;
      if (*committed + in.quantity > cap + kAmountEpsilon)
        return std::unexpected(
            OpsError::conflict("request only allows " + format_amount(std::max(cap - *committed, 0.0)) + " more"));
      if (destination.empty()) destination = r.destination_location_id;
      operation_id = r.operation_id;
    }
    InventoryPosition after = before;
    // Reserving moves no stock: quantity stays and only the available share shrinks. The amount
    // leaves the quantity when the reservation is consumed, delivered or lost.
    after.reserved += in.quantity;
    touch_position(after, now);
    if (auto w = write_position(db, after); !w) return std::unexpected(w.error());
    // The values are positional, and many neighbours are strings, so swapping two of them would
    // still compile. The order has to follow the fields of Reservation; a field added in the
    // middle needs a value here at the same place.
    res = Reservation{common::new_id("res"), in.request_id, before.id,          before.item_id,
                      in.quantity,           destination,   in.assignee_id,     operation_id,
                      "reserved",            in.expires_at, std::string(now),   std::string(now),
                      1};
    if (auto w = write_reservation(db, res); !w) return std::unexpected(w.error());
    auto entry = append_ledger_entry(db, now, actor, "reserve", before, after, {"reservation", res.id}, "");
    if (!entry) return std::unexpected(entry.error());
    std::vector<OpsOp> ops{std::move(*entry), ops_op::UpsertPosition{after}, ops_op::UpsertReservation{res}};
    // The roll-up gets the request id and the connection, not the reservation, so the reservation
    // has to be written before it runs. It takes ops as well, so a change to the request travels
    // in the same batch.
    if (auto u = roll_up_log_request(db, res.request_id, now, ops); !u) return std::unexpected(u.error());
    return ops;
  });
  return written(events, std::move(res));
}

// Moves a reservation to a new status and settles its stock. Statuses fall into three stock
// effects, consume, loss and release, and those outside these groups touch no position.
std::expected<StatusOutcome<Reservation>, OpsError> OpsStore::set_reservation_status(std::string_view id,
                                                                                     std::string_view status,
                                                                                     std::string_view actor,
                                                                                     std::string_view now) {
  if (auto c = check_one_of(status, kReservationStatuses, "status"); !c) return std::unexpected(c.error());
  Reservation res;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_reservation(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    res = std::move(**read);
    // Has to come before the closed check: repeating "consumed" on a consumed reservation is then
    // a harmless no-op instead of a lifecycle error, and the stock is not taken out twice.
    if (res.status == status) return std::vector<OpsOp>{};
    // A closed reservation has settled its stock, so no other status may follow; reopening it
    // would let the same amount be settled again.
    if (!reservation_open(res.status)) return std::unexpected(OpsError::lifecycle("reservation is closed"));
    std::vector<OpsOp> ops;
    auto pos = read_position(db, res.position_id);
    if (!pos) return std::unexpected(pos.error());
    // A hand-set "delivered" takes the amount out like "consumed": nothing
    // else could ever release it from the position's reserved amount.
    std::string_view action;
    if (word_in(status, {"consumed", "delivered"}))
      action = "consume";
    else if (status == "lost")
      action = "loss";
    else if (word_in(status, {"released", "returned", "cancelled", "expired"}))
      action = "release";
    // With an empty action, or when the position is gone, just the reservation's status changes
    // and no ledger entry is made.
    if (*pos && !action.empty()) {
      const InventoryPosition before = **pos;
      InventoryPosition after = before;
      // Consume and loss lower both amounts, release only the reserved one. From 10 on hand with 4
      // reserved, a reservation of 4 leaves 6 and 0 when consumed, but 10 and 0 when released.
      // Available stock thus stays at 6 in the first case and rises from 6 to 10 in the second.
      if (action != "release") after.quantity = std::max(after.quantity - res.quantity, 0.0);
      after.reserved = std::max(after.reserved - res.quantity, 0.0);
      if (auto s = record_stock_change(db, now, actor, action, before, after, {"reservation", res.id}, "", ops); !s)
        return std::unexpected(s.error());
    }
    res.status = std::string(status);
    res.updated_at = std::string(now);
    res.revision += 1;
    if (auto w = write_reservation(db, res); !w) return std::unexpected(w.error());
    ops.push_back(ops_op::UpsertReservation{res});
    // Runs after the reservation is written, so the request is judged by the new status, for
    // example when its last open reservation has been delivered.
    if (auto u = roll_up_log_request(db, res.request_id, now, ops); !u) return std::unexpected(u.error());
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  // No events means the callback left through the equal-status branch, since a real change adds at
  // least the reservation's op. That is how the caller learns that nothing was written.
  if (events->empty()) return Unchanged<Reservation>{std::move(res)};
  return Changed<Reservation>{std::move(res), std::move(*events)};
}

std::expected<std::optional<Reservation>, OpsError> OpsStore::get_reservation(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_reservation(db, id); });
}

}  // namespace operations
