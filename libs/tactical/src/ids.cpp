/*
 * Builds new ids and records for a board and gathers ids out of its records. The id makers pass a
 * prefix to one shared UUID generator, while the collectors fill sets or lists by walking
 * connections, wings or a whole snapshot. Nothing here touches the database or keeps state between
 * calls.
 */
#include "tactical/ids.hpp"

#include <common/uuid.hpp>

namespace tactical {

std::string new_tactical_id(std::string_view prefix) { return common::new_uuid4_id(prefix); }

// A new objective starts at revision 1, with equal creation and update times and no unit or wing
// assigned.
TacticalObjective new_objective(std::string_view board_id, std::string_view label, std::string_view status,
                                std::uint8_t priority, std::string_view started_at, std::string_view completed_at,
                                std::string_view failed_at, std::string_view now) {
  return {.id = new_tactical_id("obj-"),
          .boardId = std::string(board_id),
          .label = std::string(label),
          .status = std::string(status),
          .priority = priority,
          .startedAt = std::string(started_at),
          .completedAt = std::string(completed_at),
          .failedAt = std::string(failed_at),
          .assignedUnitId = {},
          .assignedWingId = {},
          .createdAt = std::string(now),
          .updatedAt = std::string(now),
          .revision = 1};
}

// Keeps the ends that are in unit_ids, each judged alone. With units {a, b} and links a-x and c-b
// the result is {a, b}.
IdSet linked_unit_ids(const ConnectionEnds& connections, const IdSet& unit_ids) {
  IdSet out;
  for (const auto& [from, to] : connections) {
    if (unit_ids.contains(from)) out.insert(from);
    if (unit_ids.contains(to)) out.insert(to);
  }
  return out;
}

// A link counts here when both ends are in unit_ids, and then its target is kept. With units {a,
// b}, a-b yields b, while a-x yields nothing.
IdSet linked_child_unit_ids(const ConnectionEnds& connections, const IdSet& unit_ids) {
  IdSet out;
  for (const auto& [from, to] : connections)
    if (unit_ids.contains(from) && unit_ids.contains(to)) out.insert(to);
  return out;
}

// Copies keep their order and remaining fields but get a fresh id and lose their completion, so a
// copied route starts undone.
std::vector<Waypoint> fresh_waypoint_copies(const std::vector<Waypoint>& waypoints) {
  std::vector<Waypoint> out;
  out.reserve(waypoints.size());
  for (const Waypoint& w : waypoints) {
    Waypoint copy = w;
    copy.id = new_tactical_id("wp-");
    copy.status = std::string(kDefaultWaypointStatus);
    copy.completedBy.reset();
    copy.completedAt.reset();
    out.push_back(std::move(copy));
  }
  return out;
}

void collect_wing_ids(const std::vector<TacticalWing>& wings, IdSet& ids) {
  for (const TacticalWing& w : wings) ids.insert(w.id);
}

namespace {

// Both collectors below go through this walk, so an entity list left out here is missing from both
// results.
template <class Visit>
void each_entity_id(const TacticalSnapshot& s, Visit visit) {
  const auto all = [&](const auto& list) {
    for (const auto& e : list) visit(e.id);
  };
  all(s.units);
  all(s.objectives);
  all(s.incidents);
  all(s.connections);
  all(s.wings);
  all(s.zones);
  all(s.orders);
  all(s.alerts);
  all(s.strokes);
  all(s.routes);
  all(s.graphics);
}

}  // namespace

IdSet collect_board_entity_id_set(const TacticalSnapshot& snapshot) {
  IdSet out;
  each_entity_id(snapshot, [&](const std::string& id) { out.insert(id); });
  return out;
}

// Keeps the walk's order and any repeated id, unlike the set above.
std::vector<std::string> collect_board_entity_ids(const TacticalSnapshot& snapshot) {
  std::vector<std::string> out;
  each_entity_id(snapshot, [&](const std::string& id) { out.push_back(id); });
  return out;
}

}  // namespace tactical
