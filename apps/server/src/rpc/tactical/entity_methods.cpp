// The board's entities: units, wings, zones, strokes, alerts, orders, links,
// formations and layouts, routes and graphics.

#include "rpc/tactical/handler_steps.hpp"


#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "rpc/tactical/methods.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/history.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/workflow.hpp"
#include "wire/entry.hpp"

namespace rpc::tactical_handlers {

using nlohmann::json;
using tactical::TacticalError;

// --- entities and strokes ------------------------------------------------------

QV_TACTICAL(create_unit) {
  // The usual shape of a handler here: read the record, run one store operation with the caller's
  // id and the current time, then let published_event turn the result into the reply, with the
  // given text for a missing target.
  auto p = params_of<tactical_rpc::TacCreateUnitParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_unit(*state.tactical, p->boardId, caller.user_id, p->callsign, p->x, p->y,
                                               common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(create_wing) {
  auto p = params_of<tactical_rpc::TacCreateWingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state,
      tactical::create_wing(*state.tactical, p->boardId, caller.user_id, p->name, p->color, common::now_rfc3339()),
      method, kNoBoard);
}

QV_TACTICAL(create_zone) {
  auto p = params_of<tactical_rpc::TacCreateZoneParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Geometry is judged from the shape together with all its size fields, because which of them
  // matter depends on the shape. A bad combination gets 400 before a zone is built or the store is
  // called.
  if (!tactical::zone_geometry_valid(p->shape, p->width, p->height, p->radius, p->sides, p->points))
    return std::unexpected(RpcError::make(400, "invalid zone geometry"));
  // The id is left unset because the zone does not exist yet; update_zone fills it from the
  // request.
  tactical::TacticalZone zone;
  zone.label = p->label;
  zone.shape = p->shape;
  zone.areaType = p->areaType;
  zone.x = p->x;
  zone.y = p->y;
  zone.width = p->width;
  zone.height = p->height;
  zone.radius = p->radius;
  zone.sides = p->sides;
  zone.points = p->points;
  return published_event(
      state, tactical::create_zone(*state.tactical, p->boardId, caller.user_id, zone, common::now_rfc3339()), method,
      kNoBoard);
}

// The operation's not-found outcome stands for two cases, an unknown board and a stroke with too
// few points, which is why the text names both.
QV_TACTICAL(create_stroke) {
  auto p = params_of<tactical_rpc::TacCreateStrokeParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state,
      tactical::create_stroke(*state.tactical, p->boardId, caller.user_id, p->color, p->points, common::now_rfc3339()),
      method, "no such tactical board (or stroke too short)");
}

QV_TACTICAL(clear_strokes) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto events = tactical::clear_strokes(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339());
  if (!events) return std::unexpected(failed(method));
  // The reply is a number, the count of events the operation returned: three events give 3, and an
  // empty list gives 0, which is a success and not an error.
  return events->size();
}

// --- zones, alerts, orders ------------------------------------------------------

QV_TACTICAL(update_zone) {
  auto p = params_of<tactical_rpc::TacUpdateZoneParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The position is tested along with the shape, since an infinite or NaN coordinate would leave a
  // zone that cannot be placed or written as a JSON number. Either failure gives the same 400.
  if (!tactical::zone_geometry_valid(p->shape, p->width, p->height, p->radius, p->sides, p->points) ||
      !tactical::all_finite(p->x) || !tactical::all_finite(p->y))
    return std::unexpected(RpcError::make(400, "invalid zone geometry"));
  // The zone is built from the request alone, with no read of the stored one, so a client has to
  // send all of these fields and not just those it changed.
  tactical::TacticalZone zone;
  zone.id = p->id;
  zone.label = p->label;
  zone.shape = p->shape;
  zone.areaType = p->areaType;
  zone.x = p->x;
  zone.y = p->y;
  zone.width = p->width;
  zone.height = p->height;
  zone.radius = p->radius;
  zone.sides = p->sides;
  zone.points = p->points;
  // expectedRevision is the revision the client last saw. It goes to the operation with the new
  // values so that an edit based on an older zone can be turned down instead of overwriting
  // someone else's work.
  auto made = tactical::update_zone(*state.tactical, p->boardId, caller.user_id, zone, p->expectedRevision,
                                    common::now_rfc3339());
  // A stale edit is answered here so that the 409 can carry the current revision: if the stored
  // zone is at 7, the text ends in "(revision 7)", and the client can reload and try again. This
  // must come before made is moved away below.
  if (!made && made.error().kind == TacticalError::Kind::stale)
    return std::unexpected(RpcError::make(
        409, "zone changed by another editor (revision " + std::to_string(made.error().current_revision) + ")"));
  // Success and the remaining errors arrive here; the stale case has already returned.
  return published_event(state, std::move(made), method, kNoZone);
}

// Category and message go on as the record holds them; this handler adds no check of its own.
QV_TACTICAL(create_alert) {
  auto p = params_of<tactical_rpc::TacCreateAlertParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_alert(*state.tactical, p->boardId, caller.user_id, p->category, p->message,
                                                common::now_rfc3339()),
                         method, kNoBoard);
}

// Changes only the status: category and message are not passed on. The user id stands before the
// alert id, and both are ids, so keep them in this order.
QV_TACTICAL(update_alert) {
  auto p = params_of<tactical_rpc::TacAlertStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_alert_status(*state.tactical, p->boardId, caller.user_id, p->id, p->status,
                                                       common::now_rfc3339()),
                         method, kNoAlert);
}

QV_TACTICAL(create_order) {
  auto p = params_of<tactical_rpc::TacCreateOrderParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state, tactical::create_order(*state.tactical, p->boardId, caller.user_id, p->text, common::now_rfc3339()),
      method, kNoBoard);
}

// Text and status travel together to one operation, so a change to both is one call with one time
// stamp.
QV_TACTICAL(update_order) {
  auto p = params_of<tactical_rpc::TacUpdateOrderParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_order(*state.tactical, p->boardId, caller.user_id, p->id, p->text,
                                                p->status, common::now_rfc3339()),
                         method, kNoOrder);
}

// --- units, wings, links, layouts ------------------------------------------------------

QV_TACTICAL(move_node) {
  // The coordinates go straight to the operation. As no revision is compared, two users dragging
  // the same node do not get a 409 as in update_zone; the later move stands.
  auto p = params_of<tactical_rpc::TacMoveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The expected revision is read and not used: a move always applies.
  return published_event(
      state,
      tactical::move_node(*state.tactical, p->boardId, caller.user_id, p->id, p->x, p->y, common::now_rfc3339()),
      method, kNoUnit);
}

// Role and status are set in one call; position and wing have their own methods, move_node and
// assign_unit_wing.
QV_TACTICAL(update_unit_meta) {
  auto p = params_of<tactical_rpc::TacUnitMetaParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_unit_meta(*state.tactical, p->boardId, caller.user_id, p->id, p->role,
                                                    p->status, common::now_rfc3339()),
                         method, kNoUnit);
}

QV_TACTICAL(assign_unit_wing) {
  auto p = params_of<tactical_rpc::TacAssignWingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The wing id comes before the unit id, though the method's name reads the other way round.
  // Swapped, the call would look for a unit under the wing's id.
  return published_count(state,
                         tactical::assign_unit_wing(*state.tactical, p->boardId, caller.user_id, p->wingId,
                                                    p->unitId, common::now_rfc3339()),
                         method, "no such unit");
}

// Acts on the board as a whole: the request names a formation and no units. That is why it ends in
// published_count, and why only the board can be reported as missing.
QV_TACTICAL(apply_formation) {
  auto p = params_of<tactical_rpc::TacFormationParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state,
                         tactical::apply_formation(*state.tactical, p->boardId, caller.user_id, p->formation,
                                                   common::now_rfc3339()),
                         method, kNoBoard);
}

// Needs nothing but the board, since the arrangement is worked out inside the operation; the
// request offers no way to limit or tune it.
QV_TACTICAL(tree_layout) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(
      state, tactical::tree_layout(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()), method,
      kNoBoard);
}

// The direction is kept by argument order, from before to. The not-found text speaks of the
// endpoints because either of them may be the missing one.
QV_TACTICAL(create_connection) {
  auto p = params_of<tactical_rpc::TacCreateConnectionParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_connection(*state.tactical, p->boardId, caller.user_id, p->fromId, p->toId,
                                                     p->kind, common::now_rfc3339()),
                         method, "tactical connection endpoints not found");
}

// Links a unit on the board to a roster unit. A non-empty roster id must first pass a chain of
// checks: the board belongs to exactly one operation, the roster unit exists, and it belongs to
// that operation. Only then is the link written.
QV_TACTICAL(set_unit_roster) {
  auto p = params_of<tactical_rpc::TacUnitRosterParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // An empty roster id names nothing to verify, so it skips the checks and goes to the write, and
  // it works even on a board with no operation.
  if (!p->rosterUnitId.empty()) {
    // Stands in when the server has no roster directory, so the code below needs no null checks.
    // It is static because rosters holds a reference to it.
    static const server::NoRosters none;
    const server::RosterDirectory& rosters = state.rosters ? *state.rosters : none;
    auto operations = rosters.operations_for_board(p->boardId);
    if (!operations) return std::unexpected(failed(method));
    // With no operation there is no roster to choose from. It is a 409 and not a 404 because the
    // board's present state is the obstacle, not a wrong id.
    if (operations->empty())
      return std::unexpected(
          RpcError::make(409, "this board is not linked to an operation, so it has no roster to link to"));
    // Picking one of several operations would be a guess, so the request is refused with the
    // count: two linked operations give "2 operations name this board".
    if (operations->size() > 1)
      return std::unexpected(RpcError::make(
          409, std::to_string(operations->size()) +
                   " operations name this board, so which roster a squad belongs to is ambiguous; give each "
                   "operation its own board, or unlink all but one, and try again"));
    auto unit = rosters.get_unit(p->rosterUnitId);
    // The outer test is a failed read, the inner one on the next line an unknown unit. They stay
    // apart so that a storage problem is not reported as a 404.
    if (!unit) return std::unexpected(failed(method));
    if (!*unit) return std::unexpected(RpcError::make(404, "no such roster unit"));
    // front() is valid and unambiguous here, since the empty and the multiple cases have already
    // returned. The comparison stops a board from linking to a squad of another operation.
    if ((*unit)->operation_id != operations->front())
      return std::unexpected(RpcError::make(400, "that roster unit belongs to a different operation than this board's"));
  }
  return published_event(state,
                          tactical::set_unit_roster(*state.tactical, p->boardId, caller.user_id, p->id,
                                                    p->rosterUnitId, common::now_rfc3339()),
                          method, kNoUnit);
}

// --- routes -------------------------------------------------------------------

QV_TACTICAL(create_route) {
  auto p = params_of<tactical_rpc::TacCreateRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A route is requested for a unit or a wing, and both ids are passed on as received, so the
  // missing-target text covers either. The user id comes near the end here, unlike in
  // update_route, where it follows the board.
  return published_event(state,
                         tactical::create_route(*state.tactical, p->boardId, p->unitId, p->wingId, p->kind,
                                                p->waypoints, p->color, caller.user_id, common::now_rfc3339()),
                         method, "no such tactical unit or wing");
}

QV_TACTICAL(update_route) {
  auto p = params_of<tactical_rpc::TacUpdateRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // As in update_zone, the object is filled from the request alone, so the client sends all these
  // fields. Unit and wing are not among them, so this method gives no way to hand a route to
  // another owner.
  tactical::OperationRoute route;
  route.id = p->id;
  route.kind = p->kind;
  route.status = p->status;
  route.waypoints = p->waypoints;
  route.priority = p->priority;
  route.color = p->color;
  route.style = p->style;
  route.visibility = p->visibility;
  return published_event(
      state, tactical::update_route(*state.tactical, p->boardId, caller.user_id, route, common::now_rfc3339()),
      method, kNoRoute);
}

QV_TACTICAL(advance_route) {
  auto p = params_of<tactical_rpc::TacAdvanceRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto made = tactical::advance_route(*state.tactical, p->boardId, p->id, p->waypointId, caller.user_id,
                                      common::now_rfc3339());
  // Not found is an ordinary answer here, not an error: the client gets {"advanced": false}. The
  // test has to precede published_event, which would otherwise report it as a missing route.
  if (!made && made.error().kind == TacticalError::Kind::not_found) return json{{"advanced", false}};
  return published_event(state, std::move(made), method, kNoRoute);
}

// Changes the status without the client having to resend waypoints, color and the other fields
// that update_route needs.
QV_TACTICAL(set_route_status) {
  auto p = params_of<tactical_rpc::TacRouteStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::set_route_status(*state.tactical, p->boardId, caller.user_id, p->id, p->status,
                                                    common::now_rfc3339()),
                         method, kNoRoute);
}

// Names the waypoint to make current directly. Route id and waypoint id are both looked up, so the
// not-found text covers both.
QV_TACTICAL(set_current_route_waypoint) {
  auto p = params_of<tactical_rpc::TacRouteCurrentParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::set_current_route_waypoint(*state.tactical, p->boardId, caller.user_id, p->id,
                                                              p->waypointId, common::now_rfc3339()),
                         method, "no such tactical route or waypoint");
}

// --- graphics ----------------------------------------------------------------------

QV_TACTICAL(create_graphic) {
  auto p = params_of<tactical_rpc::TacCreateGraphicParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The kind is checked first because the two tests after it depend on it; an unknown kind gets
  // its own message and not a misleading one about geometry.
  if (!tactical::parse_graphic_kind(p->kind)) return std::unexpected(RpcError::make(400, "invalid graphic kind"));
  // Only the number of points is judged, against what the kind needs; their coordinates are not
  // looked at here.
  if (!tactical::graphic_geometry_valid(p->kind, p->points.size()))
    return std::unexpected(RpcError::make(400, "invalid graphic geometry for kind"));
  // A reference is accepted on a marker alone. An empty refId means no reference and passes for
  // every kind, while any other kind with a refId gets 400.
  if (!p->refId.empty() && p->kind != "marker")
    return std::unexpected(RpcError::make(400, "only a marker may reference an objective"));
  // The store can still find the board or the referenced objective missing, and the text names
  // both because the outcome does not say which.
  return published_event(state,
                         tactical::create_graphic(*state.tactical, p->boardId, caller.user_id, p->kind, p->points,
                                                  p->label, p->color, p->refId, common::now_rfc3339()),
                         method, "no such tactical board or referenced objective");
}

QV_TACTICAL(update_graphic) {
  auto p = params_of<tactical_rpc::TacUpdateGraphicParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The request's kind is not passed, as a graphic's kind is not changed here. The point count
  // therefore can't be checked in advance as in create_graphic, and bad geometry comes back from
  // the operation under the same text as a missing graphic.
  return published_event(state,
                         tactical::update_graphic(*state.tactical, p->boardId, caller.user_id, p->id, p->points,
                                                  p->label, p->color, common::now_rfc3339()),
                         method, "no such tactical graphic (or invalid geometry)");
}

}  // namespace rpc::tactical_handlers
