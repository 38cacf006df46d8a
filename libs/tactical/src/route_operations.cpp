// Unit moves and wing membership, routes and their progress.

#include <algorithm>

#include "op_support.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"

namespace tactical {

using namespace op_support;

namespace {

// The unit re-read after `write`, with the unit as read before for undo.
template <class Write, class MakeOp, class MakeUndo>
Result<EventPtr> unit_change(TacticalStore& store, std::string_view board_id, std::string_view id,
                             std::string_view now, Write write, MakeOp make_op, MakeUndo make_undo) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Has to run ahead of write(db), since the old position, role or status cannot be read
    // afterwards. A missing unit is not refused here; the empty result of the write does that two
    // lines below.
    QV_TRY(before, TacticalStore::load_unit(db, board_id, id));
    QV_TRY(after, write(db));
    if (!*after) return std::unexpected(TacticalError::not_found());
    // The op is built from the unit as stored after the write, so it carries the new revision.
    // With a stored revision of 4, the op reports 5 while the undo op still holds 4.
    BoardChange change{{make_op(std::move(**after))}, {}};
    if (*before) change.undo.emplace_back(make_undo(std::move(**before)));
    return change;
  }));
}

// The statuses under which a route is expected to have a current waypoint. Every other text,
// "planning" and "complete" included, counts as inactive.
bool is_active_route_status(std::string_view status) {
  return status == "moving" || status == "holding" || status == "engaged";
}

// A waypoint that is opened again must not keep the actor and time of its earlier completion.
void clear_stamps(Waypoint& w) {
  w.completedBy.reset();
  w.completedAt.reset();
}

}  // namespace

// Refuses NaN and infinite coordinates before the board write is opened; move_unit itself binds
// whatever it gets. The forward op names the actor, the undo op has none.
Result<EventPtr> move_node(TacticalStore& store, std::string_view board_id, std::string_view actor,
                           std::string_view id, double x, double y, std::string_view now) {
  if (!all_finite(x) || !all_finite(y)) return std::unexpected(TacticalError::invalid());
  return unit_change(
      store, board_id, id, now, [&](sql::Connection& db) { return TacticalStore::move_unit(db, board_id, id, x, y, now); },
      [&](TacticalUnit u) -> TacticalOp { return op::MoveNode{u.id, u.x, u.y, u.revision, std::string(actor)}; },
      [](TacticalUnit u) -> TacticalOp { return op::MoveNode{u.id, u.x, u.y, u.revision, std::nullopt}; });
}

// Role and status are written as given, with no check of their values here. Both ops carry the
// whole unit, so undoing also brings back the other fields as they were read before the write.
Result<EventPtr> update_unit_meta(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view id, std::string_view role, std::string_view status,
                                  std::string_view now) {
  return unit_change(
      store, board_id, id, now,
      [&](sql::Connection& db) { return TacticalStore::set_unit_meta(db, board_id, id, role, status, now); },
      [&](TacticalUnit u) -> TacticalOp { return op::UpsertUnit{std::move(u), std::string(actor)}; },
      [](TacticalUnit u) -> TacticalOp { return op::UpsertUnit{std::move(u), std::nullopt}; });
}

// Moves a unit into one wing and out of all others, giving one op for each wing that was
// rewritten. An unknown unit is refused, but an unknown wing makes move_unit_to_wing return
// nothing, so the change then has no ops and no undo.
Result<std::vector<EventPtr>> assign_unit_wing(TacticalStore& store, std::string_view board_id,
                                               std::string_view actor, std::string_view wing_id,
                                               std::string_view unit_id, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // This check is needed because move_unit_to_wing only compares ids and would add an id that
    // belongs to no unit.
    QV_TRY(unit, TacticalStore::load_unit(db, board_id, unit_id));
    if (!*unit) return std::unexpected(TacticalError::not_found());
    // Taken before the move, as the old member lists are what the undo ops restore.
    QV_TRY(before, TacticalStore::list_wings(db, board_id));
    QV_TRY(rewritten, TacticalStore::move_unit_to_wing(db, board_id, wing_id, unit_id, now));
    BoardChange change;
    for (TacticalWing& w : *rewritten) change.ops.emplace_back(op::UpsertWing{std::move(w), std::string(actor)});
    // Undo covers just the wings that were rewritten. Moving a unit from wing A to wing B on a
    // board that also has wing C gives two ops and two undo ops, and C appears in neither. The
    // std::get holds because the loop above puts nothing but UpsertWing into change.ops.
    for (TacticalWing& w : *before)
      if (std::ranges::any_of(change.ops, [&](const TacticalOp& o) { return std::get<op::UpsertWing>(o).wing.id == w.id; }))
        change.undo.emplace_back(op::UpsertWing{std::move(w), std::nullopt});
    return change;
  });
}

Result<EventPtr> create_route(TacticalStore& store, std::string_view board_id, std::string_view unit_id,
                              const std::optional<std::string>& wing_id, std::string_view kind,
                              const std::vector<Waypoint>& waypoints, std::string_view color, std::string_view actor,
                              std::string_view now) {
  if (!all_finite(waypoints)) return std::unexpected(TacticalError::invalid());
  // An empty wing id means the same as no wing, so the store does not receive an empty id as a
  // reference.
  const std::optional<std::string> wing = wing_id && !wing_id->empty() ? wing_id : std::nullopt;
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Unit and wing are both optional, but one that is named must be found on this board, or the
    // route would point at nothing.
    if (!unit_id.empty()) {
      QV_TRY(unit, TacticalStore::load_unit(db, board_id, unit_id));
      if (!*unit) return std::unexpected(TacticalError::not_found());
    }
    if (wing) {
      QV_TRY(found, TacticalStore::load_wing(db, board_id, *wing));
      if (!*found) return std::unexpected(TacticalError::not_found());
    }
    // With neither unit nor wing to look up, nothing above has touched the board, so its existence
    // is checked directly.
    if (unit_id.empty() && !wing)
      if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    QV_TRY(route, TacticalStore::insert_route(db, board_id, unit_id, wing, kind, waypoints, color, actor, now));
    return created<OperationRoute, op::UpsertRoute>(*route, actor);
  }));
}

Result<EventPtr> update_route(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              const OperationRoute& request, std::string_view now) {
  if (!all_finite(request.waypoints)) return std::unexpected(TacticalError::invalid());
  OperationRoute route = request;
  // The caller's board id replaces the one in the request. The UPDATE filters on route.boardId, so
  // a request that names another board cannot reach a route there.
  route.boardId = board_id;
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Read before the update to serve as undo. A missing route is reported through the empty
    // result of the update, so `before` is not tested for that.
    QV_TRY(before, TacticalStore::load_route(db, board_id, route.id));
    QV_TRY(after, TacticalStore::update_route(db, route, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::UpsertRoute{std::move(**after), std::string(actor)}}, {}};
    if (*before) change.undo.emplace_back(op::UpsertRoute{std::move(**before), std::nullopt});
    return change;
  }));
}

// Shared path of the three progress operations: load the route, let `step` work out the new status
// and waypoints, store them and return the event. The step sees the route as read inside this
// write, not a copy the caller may have held for a while. A step that returns nullopt is reported
// as not found, just like a missing route, and nothing is written.
Result<EventPtr> commit_route_progress(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                       std::string_view route_id, const RouteStep& step, std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_route(db, board_id, route_id));
    if (!*before) return std::unexpected(TacticalError::not_found());
    std::optional<RouteProgress> progress = step(**before);
    if (!progress) return std::unexpected(TacticalError::not_found());
    // A copy, because `before` is moved into the undo op later. Only status and waypoints are
    // replaced, so a step cannot alter other fields such as color or priority.
    OperationRoute route = **before;
    route.status = std::move(progress->status);
    route.waypoints = std::move(progress->waypoints);
    QV_TRY(after, TacticalStore::update_route(db, route, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    return BoardChange{{op::UpsertRoute{std::move(**after), std::string(actor)}},
                       {op::UpsertRoute{std::move(**before), std::nullopt}}};
  }));
}

// Completes the current waypoint, or the first pending one if none is current, and opens the next.
// For a moving route, [complete, current, pending] becomes [complete, complete, current]; the next
// call completes the last waypoint and with it the route. Returns nullopt when no waypoint is
// current or pending.
std::optional<RouteProgress> advance_step(const OperationRoute& route, const std::optional<std::string>& waypoint_id,
                                          std::string_view actor, std::string_view now) {
  RouteProgress next{route.status, route.waypoints};
  auto& list = next.waypoints;
  const auto with_status = [&](std::string_view status) {
    return std::ranges::find(list, status, &Waypoint::status);
  };
  auto target = with_status("current");
  if (target == list.end()) target = with_status("pending");
  if (target == list.end()) return std::nullopt;
  // A given id must match the waypoint about to be completed. If a request for waypoint A arrives
  // twice, the second finds B as target and is refused instead of completing B as well.
  if (waypoint_id && *waypoint_id != target->id) return std::nullopt;
  target->status = "complete";
  target->completedBy = std::string(actor);
  target->completedAt = std::string(now);
  // Runs after the target became "complete", so a target that was pending is not found again. The
  // search starts at the front of the list, so a pending waypoint ahead of the target is taken
  // first.
  if (auto following = with_status("pending"); following != list.end()) {
    following->status = "current";
    // A holding or engaged route keeps its status on an advance; a planning one starts moving.
    if (!is_active_route_status(route.status)) next.status = "moving";
  } else {
    // Skipped waypoints do not hold a route open; it ends as soon as none is pending.
    next.status = "complete";
  }
  return next;
}

// Sets the status and brings the waypoints in line with it: an inactive route has no current
// waypoint, an active one has at most one. Setting [complete, current, pending] to "planning"
// gives [complete, pending, pending], and a later "moving" makes the second current again.
// Completed and skipped waypoints are left alone.
RouteProgress status_step(const OperationRoute& route, std::string_view status) {
  RouteProgress next{std::string(status), route.waypoints};
  if (!is_active_route_status(status)) {
    for (Waypoint& w : next.waypoints)
      if (w.status == "current") w.status = "pending";
    return next;
  }
  // The first current waypoint stays and later ones fall back to pending, which repairs a list
  // that holds several.
  bool have_current = false;
  for (Waypoint& w : next.waypoints) {
    if (w.status != "current") continue;
    if (have_current) w.status = "pending";
    have_current = true;
  }
  // If all waypoints are complete or skipped, or the list is empty, the route becomes active
  // without a current waypoint.
  if (!have_current)
    if (auto first = std::ranges::find(next.waypoints, "pending", &Waypoint::status); first != next.waypoints.end())
      first->status = "current";
  return next;
}

// Jumps to a chosen waypoint, forward or back. With A complete, B current, C and D pending,
// choosing D gives A complete, B and C skipped, D current. Choosing A instead makes A current and
// B to D pending. An inactive route starts moving; an unknown id returns nullopt.
std::optional<RouteProgress> current_waypoint_step(const OperationRoute& route, std::string_view waypoint_id) {
  RouteProgress next{is_active_route_status(route.status) ? route.status : "moving", route.waypoints};
  auto& list = next.waypoints;
  const auto target = std::ranges::find(list, waypoint_id, &Waypoint::id);
  if (target == list.end()) return std::nullopt;
  // Completed waypoints ahead of the target keep their status and stamps, as they were really
  // passed.
  for (auto it = list.begin(); it != target; ++it)
    if (it->status == "current" || it->status == "pending") it->status = "skipped";
  target->status = "current";
  clear_stamps(*target);
  // Everything behind the target is still to be done, so completed and skipped waypoints there are
  // reopened. Clearing an old "current" keeps the target as the only one.
  for (auto it = std::next(target); it != list.end(); ++it) {
    if (it->status != "skipped" && it->status != "current" && it->status != "complete") continue;
    it->status = "pending";
    clear_stamps(*it);
  }
  return next;
}

Result<EventPtr> advance_route(TacticalStore& store, std::string_view board_id, std::string_view route_id,
                               const std::optional<std::string>& waypoint_id, std::string_view actor,
                               std::string_view now) {
  return commit_route_progress(
      store, board_id, actor, route_id,
      [&](const OperationRoute& r) { return advance_step(r, waypoint_id, actor, now); }, now);
}

Result<EventPtr> set_route_status(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view route_id, std::string_view status, std::string_view now) {
  // status_step cannot refuse, so a not-found result here means the route itself is missing. The
  // status text is stored as given.
  return commit_route_progress(
      store, board_id, actor, route_id,
      [&](const OperationRoute& r) -> std::optional<RouteProgress> { return status_step(r, status); }, now);
}

Result<EventPtr> set_current_route_waypoint(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view route_id, std::string_view waypoint_id,
                                            std::string_view now) {
  return commit_route_progress(
      store, board_id, actor, route_id,
      [&](const OperationRoute& r) { return current_waypoint_step(r, waypoint_id); }, now);
}

}  // namespace tactical
