#pragma once
// Id and copy helpers of the board operations. None of them touches the
// store; all of them are pure but fresh_waypoint_copies, which draws new ids.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tactical/event.hpp"
#include "tactical/records.hpp"

namespace tactical {

// A new tactical record id: prefix ("board-", "unit-", "wp-" ...) and a random
// version-4 UUID.
std::string new_tactical_id(std::string_view prefix);

// A new objective, not stored: a new "obj-" id, no assignee, created and
// updated at `now`, revision 1.
TacticalObjective new_objective(std::string_view board_id, std::string_view label, std::string_view status,
                                std::uint8_t priority, std::string_view started_at, std::string_view completed_at,
                                std::string_view failed_at, std::string_view now);

using IdSet = std::set<std::string, std::less<>>;
using ConnectionEnds = std::vector<std::pair<std::string, std::string>>;  // (fromId, toId) in stored order

// Unit ids that are an end of at least one connection.
IdSet linked_unit_ids(const ConnectionEnds& connections, const IdSet& unit_ids);
// Unit ids that are the toId of a connection between two units.
IdSet linked_child_unit_ids(const ConnectionEnds& connections, const IdSet& unit_ids);

// The waypoints in order, each with a new "wp-" id, status "pending" and no
// completion; position, label, type, notes and ETA unchanged.
std::vector<Waypoint> fresh_waypoint_copies(const std::vector<Waypoint>& waypoints);

void collect_wing_ids(const std::vector<TacticalWing>& wings, IdSet& ids);

// The ids of every entity of a snapshot, visiting units, objectives,
// incidents, connections, wings, zones, orders, alerts, strokes, routes and
// graphics in that order (assignments, countdowns and ready responses are not
// entities here). The list keeps duplicates.
IdSet collect_board_entity_id_set(const TacticalSnapshot& snapshot);
std::vector<std::string> collect_board_entity_ids(const TacticalSnapshot& snapshot);

}  // namespace tactical
