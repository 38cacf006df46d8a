// Whole-row writes of objectives and incidents: the write-backs of undo and
// redo and the plain inserts of snapshot restores and copies.

#include "rows.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

// The placeholder numbers are a contract with objective_row, which binds its values in this order.
// The upsert appends a conflict clause that reuses the same numbers, so a new column means
// changing the list, the binding and that clause together.
constexpr std::string_view kObjectiveRowInsert =
    "INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
    "started_at, completed_at, failed_at, assigned_unit_id, assigned_wing_id)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// Numbered to match the binding order in incident_row, in the same way as the objective statement.
constexpr std::string_view kIncidentRowInsert =
    "INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
    "assigned_wing_id, zone_id, notes, reported_at, resolved_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// Runs either statement text, the plain insert or the upsert, because both take the same thirteen
// values. Priority and revision are widened to signed 64-bit integers for binding.
ReadResult<std::int64_t> objective_row(sql::Connection& db, std::string_view text, const TacticalObjective& o) {
  return detail::execute(db, text, o.id, o.boardId, o.label, o.status, static_cast<std::int64_t>(o.priority),
                         o.createdAt, o.updatedAt, static_cast<std::int64_t>(o.revision), o.startedAt, o.completedAt,
                         o.failedAt, o.assignedUnitId, o.assignedWingId);
}
ReadResult<std::int64_t> incident_row(sql::Connection& db, std::string_view text, const IncidentItem& i) {
  return detail::execute(db, text, i.id, i.boardId, i.kind, i.label, i.severity, static_cast<std::int64_t>(i.count),
                         i.status, i.assignedUnitId, i.assignedWingId, i.zoneId, i.notes, i.reportedAt, i.resolvedAt,
                         i.updatedAt, static_cast<std::int64_t>(i.revision));
}

}  // namespace

// On a conflicting id the clause leaves board_id and created_at as stored, so a write-back can't
// move an objective to another board or change its creation time. The joined text is static and so
// is built once, on the first call.
ReadResult<TacticalObjective> TacticalStore::upsert_objective(sql::Connection& db, TacticalObjective objective,
                                                              std::string_view now) {
  static const std::string text =
      std::string(kObjectiveRowInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET label = ?3, status = ?4, priority = ?5, updated_at = ?7, "
      "revision = ?8, started_at = ?9, completed_at = ?10, failed_at = ?11, assigned_unit_id = ?12, "
      "assigned_wing_id = ?13";
  return detail::write_back(db, std::move(objective), now, &load_objective,
                            [&](const TacticalObjective& o) { return objective_row(db, text, o); });
}

// An existing incident keeps its board_id, but reported_at is overwritten here, whereas an
// objective's created_at is not.
ReadResult<IncidentItem> TacticalStore::upsert_incident(sql::Connection& db, IncidentItem incident,
                                                        std::string_view now) {
  static const std::string text =
      std::string(kIncidentRowInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET kind = ?3, label = ?4, severity = ?5, count = ?6, status = ?7, "
      "assigned_unit_id = ?8, assigned_wing_id = ?9, zone_id = ?10, notes = ?11, reported_at = ?12, "
      "resolved_at = ?13, updated_at = ?14, revision = ?15";
  return detail::write_back(db, std::move(incident), now, &load_incident,
                            [&](const IncidentItem& i) { return incident_row(db, text, i); });
}

// There is no conflict clause on this path, so an id already in the table makes the insert fail
// instead of replacing the row.
ReadResult<std::int64_t> detail::insert_row(sql::Connection& db, const TacticalObjective& r) {
  return objective_row(db, kObjectiveRowInsert, r);
}
ReadResult<std::int64_t> detail::insert_row(sql::Connection& db, const IncidentItem& r) {
  return incident_row(db, kIncidentRowInsert, r);
}

}  // namespace tactical
