/*
 * Supplies default field values as freshly built strings and state objects, and looks up the wire
 * tag of an operation.
 */
#include "tactical/op.hpp"

namespace tactical {

std::string default_unit_role() { return std::string(kDefaultUnitRole); }
std::string default_unit_status() { return std::string(kDefaultUnitStatus); }
std::string default_planning() { return std::string(kDefaultPlanning); }
std::string default_route_kind() { return std::string(kDefaultRouteKind); }
std::string default_waypoint_type() { return std::string(kDefaultWaypointType); }
std::string default_waypoint_status() { return std::string(kDefaultWaypointStatus); }
CountdownState default_countdown() { return CountdownState{}; }
ReadyCheckState default_ready_check() { return ReadyCheckState{}; }

// The tag is picked by position, so the schema's tags must stay in the same order as the
// alternatives of TacticalOp.
std::string_view op_tag(const TacticalOp& op) { return wire::Schema<TacticalOp>::tags[op.index()]; }

}  // namespace tactical
