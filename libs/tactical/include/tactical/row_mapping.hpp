#pragma once
// Positional row mapping of tactical.db: each record's mapper reads the
// columns of the current row in the order of its table's column list. A value
// outside its column's class fails the row; a JSON column that does not decode
// takes its fallback (an empty list, the idle countdown or ready check).

#include "tactical/store.hpp"

namespace tactical {

// Defined for TacticalBoard, TacticalUnit, TacticalWing, TacticalZone,
// TacticalStroke, OperationRoute, IncidentItem, TacticalAlert,
// TacticalObjective, Viewport, TacticalAssignment, TacticalAuditEntry,
// TacticalGrant, AccountGrant and TacticalBoardRole.
template <class R>
ReadResult<R> map_row(const sql::Statement& row);

}  // namespace tactical
