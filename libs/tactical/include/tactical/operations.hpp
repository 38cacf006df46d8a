#pragma once
// Board operations called by the RPC dispatcher: board lifecycle, unit, wing,
// zone and stroke creation, clearing strokes and the recent history. Each
// takes the operation time once from its caller; those that change a board
// run in the store's write frame and return the committed events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tactical/store.hpp"

namespace tactical {

// A new board owned by `actor`; no event, no stream entry.
Result<TacticalBoard> create_board(const TacticalStore& store, std::string_view name, std::string_view actor,
                                   std::string_view now);
// The renamed board and its one "upsertBoard" event (no actor, no undo step).
Result<std::pair<TacticalBoard, EventPtr>> rename_board(TacticalStore& store, std::string_view board_id,
                                                        std::string_view name, std::string_view now);
// Whether the board row existed; its stream entry and undo stacks go with it.
Result<bool> delete_board(TacticalStore& store, std::string_view board_id);

Result<EventPtr> create_unit(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view callsign, double x, double y, std::string_view now);
Result<EventPtr> create_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view name, std::string_view color, std::string_view now);
// `zone`: the request's label, shape, area type, geometry and points.
Result<EventPtr> create_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::string_view now);
// Not found for fewer than 4 numbers as for a missing board.
Result<EventPtr> create_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view color, const std::vector<double>& points, std::string_view now);
// One "removeEntity" event per stroke; none on a board without strokes.
Result<std::vector<EventPtr>> clear_strokes(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now);

// --- removals: the committed events, the caller's removeEntity last --------
// A unit with its routes, connections, wing memberships and the objective and
// incident assignments naming it; the cascade events carry actorId "".
Result<std::vector<EventPtr>> remove_entity(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view id, std::string_view now);
// A wing and the objective and incident assignments naming it.
Result<std::vector<EventPtr>> remove_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now);
// A zone and the incidents' references to it.
Result<std::vector<EventPtr>> remove_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now);
Result<EventPtr> remove_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);
Result<EventPtr> remove_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);
Result<EventPtr> remove_route(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now);

Result<EventPtr> remove_connection(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view id, std::string_view now);
Result<EventPtr> remove_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view id, std::string_view now);
Result<EventPtr> remove_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view id, std::string_view now);

// --- links, alert status, graphics ---------------------------------------------
// Both ends must be units of the board.
Result<EventPtr> create_connection(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view from_id, std::string_view to_id, std::string_view kind,
                                   std::string_view now);
Result<EventPtr> update_alert_status(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                     std::string_view id, std::string_view status, std::string_view now);
// Not found for a geometry the kind refuses, a missing board or a refId
// that names no objective of the board.
Result<EventPtr> create_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view kind, const std::vector<double>& points, std::string_view label,
                                std::string_view color, std::string_view ref_id, std::string_view now);
// Not found also when the points do not suit the stored kind.
Result<EventPtr> update_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view id, const std::vector<double>& points, std::string_view label,
                                std::string_view color, std::string_view now);

// --- zone edit, alerts and orders --------------------------------------------
// `zone`: id and the request's fields. Stale when `expected_revision` is given
// and the stored zone moved on; not found for bad geometry as for no zone.
Result<EventPtr> update_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::optional<std::uint64_t> expected_revision,
                             std::string_view now);
Result<EventPtr> create_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view category, std::string_view message, std::string_view now);
Result<EventPtr> create_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view text, std::string_view now);
Result<EventPtr> update_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view text, std::string_view status,
                              std::string_view now);

// --- units ---------------------------------------------------------------------
// The moveNode event; the request's expected revision plays no part.
Result<EventPtr> move_node(TacticalStore& store, std::string_view board_id, std::string_view actor,
                           std::string_view id, double x, double y, std::string_view now);
Result<EventPtr> update_unit_meta(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view id, std::string_view role, std::string_view status,
                                  std::string_view now);
// One upsertWing per rewritten wing (none for an unknown wing); not found for
// an unknown unit.
Result<std::vector<EventPtr>> assign_unit_wing(TacticalStore& store, std::string_view board_id,
                                               std::string_view actor, std::string_view wing_id,
                                               std::string_view unit_id, std::string_view now);

// --- routes --------------------------------------------------------------------
// Not found when a named unit or wing, or the board, is missing.
Result<EventPtr> create_route(TacticalStore& store, std::string_view board_id, std::string_view unit_id,
                              const std::optional<std::string>& wing_id, std::string_view kind,
                              const std::vector<Waypoint>& waypoints, std::string_view color, std::string_view actor,
                              std::string_view now);
// `route`: id and the request's kind, status, waypoints, priority, color,
// style and visibility.
Result<EventPtr> update_route(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              const OperationRoute& route, std::string_view now);

// The new status and waypoint list of a route, computed from the route as
// stored; none when there is nothing to change.
struct RouteProgress {
  std::string status;
  std::vector<Waypoint> waypoints;
};
using RouteStep = std::function<std::optional<RouteProgress>(const OperationRoute&)>;
// Reads the route inside the write frame, applies `step` and writes the
// result back with the other fields as stored; the undo step is the route as
// read there, so a concurrent edit is neither overwritten nor undone stale.
Result<EventPtr> commit_route_progress(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                       std::string_view route_id, const RouteStep& step, std::string_view now);
// Completes the current (else first pending) waypoint; not found when there
// is none or `waypoint_id` names another.
Result<EventPtr> advance_route(TacticalStore& store, std::string_view board_id, std::string_view route_id,
                               const std::optional<std::string>& waypoint_id, std::string_view actor,
                               std::string_view now);
Result<EventPtr> set_route_status(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view route_id, std::string_view status, std::string_view now);
Result<EventPtr> set_current_route_waypoint(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view route_id, std::string_view waypoint_id,
                                            std::string_view now);
// The waypoint steps of the three progress operations, on their own.
std::optional<RouteProgress> advance_step(const OperationRoute& route, const std::optional<std::string>& waypoint_id,
                                          std::string_view actor, std::string_view now);
RouteProgress status_step(const OperationRoute& route, std::string_view status);
std::optional<RouteProgress> current_waypoint_step(const OperationRoute& route, std::string_view waypoint_id);

// --- working layers and the annotation archive -----------------------------------
// `stroke`: layer, owner, wing, color, points and time. Not found without
// the board.
Result<WorkingStroke> create_working_stroke(const TacticalStore& store, WorkingStroke stroke);
// The account's own personal strokes and its wing's strokes.
Result<std::vector<WorkingStroke>> list_working_strokes(const TacticalStore& store, std::string_view board_id,
                                                        std::string_view account_id);
// Whether the owner's stroke with that id went.
ReadResult<bool> remove_working_stroke(const TacticalStore& store, std::string_view board_id, std::string_view id,
                                       std::string_view owner_id);
// Copies the caller's own (or own wing's) sketch of 4 or more numbers onto the
// board as a stroke; the sketch stays.
Result<EventPtr> promote_working_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                        std::string_view id, std::string_view now);
// The annotationArchiveSet event; no undo step. Stale when clearing an
// archive that is already clear.
Result<EventPtr> set_annotation_archive(TacticalStore& store, std::string_view board_id, bool archived,
                                        std::string_view actor, std::string_view now);

// --- layouts and roster links ---------------------------------------------------
// One moveNode per unit; none on a board without units.
Result<std::vector<EventPtr>> apply_formation(TacticalStore& store, std::string_view board_id,
                                              std::string_view actor, std::string_view formation,
                                              std::string_view now);
Result<std::vector<EventPtr>> tree_layout(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view now);
// Sets or clears (empty id) the unit's roster link; the roster checks belong
// to the caller.
Result<EventPtr> set_unit_roster(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view unit_id, std::string_view roster_unit_id, std::string_view now);
// Clears every board unit's link to the roster unit, one framed write each
// with actorId ""; the events of the links cleared.
Result<std::vector<EventPtr>> unlink_roster_unit(TacticalStore& store, std::string_view roster_unit_id,
                                                 std::string_view now);

// --- objectives and incidents -----------------------------------------------------
// `status` is one of the five objective statuses (checked by the caller); the
// stamps follow it. Not found without the board.
Result<EventPtr> create_objective(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view label, std::string_view status, std::uint8_t priority,
                                  std::string_view now);
// Rewrites label, status and priority even when they are the stored ones:
// upsertObjective, then objectiveStatusChanged when the status moved.
Result<std::vector<EventPtr>> update_objective(TacticalStore& store, std::string_view board_id,
                                               std::string_view id, std::string_view label, std::string_view status,
                                               std::uint8_t priority, std::string_view actor, std::string_view now);
// Both assignee columns as asked (two empty ids clear them): upsertObjective
// and objectiveAssignmentChanged. Refused: both_assignees, assignee_missing,
// same_assignment.
Result<std::vector<EventPtr>> assign_objective(TacticalStore& store, std::string_view board_id, std::string_view id,
                                               std::string_view unit_id, std::string_view wing_id,
                                               std::string_view actor, std::string_view now);
// One upsertGraphic (actorId "") per graphic that referenced it, then its
// removeEntity.
Result<std::vector<EventPtr>> remove_objective(TacticalStore& store, std::string_view board_id,
                                               std::string_view actor, std::string_view id, std::string_view now);

// `kind`, `severity` and `count` are checked by the caller. Not found without
// the board or with a named zone that is not on it.
Result<EventPtr> create_incident(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view kind, std::string_view label, std::string_view severity,
                                 std::uint32_t count, std::string_view zone_id, std::string_view notes,
                                 std::string_view now);
// `wanted`: id, label, severity, count, status, assignees, zone and notes, all
// replacing the stored ones. upsertIncident, then incidentStatusChanged and
// incidentAssignmentChanged when those moved. Refused: both_assignees,
// severity_mismatch, assignee_missing, same_incident_state.
Result<std::vector<EventPtr>> update_incident(TacticalStore& store, std::string_view board_id,
                                              const IncidentItem& wanted, std::string_view actor,
                                              std::string_view now);
Result<EventPtr> remove_incident(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view id, std::string_view now);

inline std::vector<EventPtr> read_history(const TacticalStore& store, std::string_view board_id, std::uint64_t after) {
  return store.recent_events(board_id, after);
}

}  // namespace tactical
