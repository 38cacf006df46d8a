// Objectives and incidents: the board's goals with their lifecycle stamps and
// assignees, and the casualty and resource reports with theirs.

#include <tuple>

#include "op_support.hpp"
#include "tactical/ids.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"

namespace tactical {

using namespace op_support;

namespace {

// A unit and a wing are never assigned together; checked before the frame.
bool both_named(std::string_view unit_id, std::string_view wing_id) { return !unit_id.empty() && !wing_id.empty(); }

// Whether every non-empty id names its kind of record on the board.
Result<bool> assignees_exist(sql::Connection& db, std::string_view board_id, std::string_view unit_id,
                             std::string_view wing_id) {
  // An empty id means nobody of that kind is named and is passed over, so two empty ids give true
  // and an assignment can be cleared. False means a named record is missing; a failed read comes
  // back as an error instead, and callers must test the two apart.
  if (!unit_id.empty()) {
    QV_TRY(unit, TacticalStore::load_unit(db, board_id, unit_id));
    if (!*unit) return false;
  }
  if (!wing_id.empty()) {
    QV_TRY(wing, TacticalStore::load_wing(db, board_id, wing_id));
    if (!*wing) return false;
  }
  return true;
}

Result<bool> zone_exists(sql::Connection& db, std::string_view board_id, std::string_view zone_id) {
  if (zone_id.empty()) return true;
  QV_TRY(zone, TacticalStore::load_zone(db, board_id, zone_id));
  return zone->has_value();
}

}  // namespace

// --- objectives ------------------------------------------------------------------

Result<EventPtr> create_objective(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                  std::string_view label, std::string_view status, std::uint8_t priority,
                                  std::string_view now) {
  // A new objective has no earlier stamps, so three empty strings go in and the stamps follow from
  // the starting status and `now` alone.
  const ObjectiveStamps stamps = objective_lifecycle_stamps(status, "", "", "", now);
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto made = TacticalStore::insert_objective(
        db, new_objective(board_id, label, status, priority, stamps.startedAt, stamps.completedAt, stamps.failedAt,
                          now));
    if (!made) return std::unexpected(made.error());
    return created<TacticalObjective, op::UpsertObjective>(*made, actor);
  });
}

Result<std::vector<EventPtr>> update_objective(TacticalStore& store, std::string_view board_id,
                                               std::string_view id, std::string_view label, std::string_view status,
                                               std::uint8_t priority, std::string_view actor, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_objective(db, board_id, id));
    // A missing row is not reported here: it becomes an empty record, the stamps are worked out as
    // for a new objective, and the absence turns into not found once the write has been tried.
    const TacticalObjective prior = before->value_or(TacticalObjective{});
    const ObjectiveStamps stamps =
        objective_lifecycle_stamps(status, prior.startedAt, prior.completedAt, prior.failedAt, now);
    QV_TRY(after, TacticalStore::write_objective(db, board_id, id, label, status, priority, now, stamps.startedAt,
                                                 stamps.completedAt, stamps.failedAt));
    if (!*after || !*before) return std::unexpected(TacticalError::not_found());
    // The first list holds the changes to announce, the second what undo puts back. The undo entry
    // is the whole prior record, stamps included, and names no actor.
    BoardChange change{{op::UpsertObjective{std::move(**after), std::string(actor)}},
                       {op::UpsertObjective{prior, std::nullopt}}};
    if (prior.status != status)
      change.ops.emplace_back(
          op::ObjectiveStatusChanged{std::string(id), prior.status, std::string(status), std::string(actor)});
    return change;
  });
}

Result<std::vector<EventPtr>> assign_objective(TacticalStore& store, std::string_view board_id, std::string_view id,
                                               std::string_view unit_id, std::string_view wing_id,
                                               std::string_view actor, std::string_view now) {
  // Two empty ids pass this test and go on to clear the assignment; two named ones are turned
  // away.
  if (both_named(unit_id, wing_id)) return std::unexpected(TacticalError::refused(Refusal::both_assignees));
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_objective(db, board_id, id));
    if (!*before) return std::unexpected(TacticalError::not_found());
    auto exist = assignees_exist(db, board_id, unit_id, wing_id);
    if (!exist) return std::unexpected(exist.error());
    if (!*exist) return std::unexpected(TacticalError::refused(Refusal::assignee_missing));
    // `prior` refers into `before`, which therefore must not be moved from until the undo entry
    // below has copied it.
    const TacticalObjective& prior = **before;
    // Both ids are compared, since both are written together. With unit-1 assigned, a request for
    // wing-2 alone passes an empty unit id, differs in both, and replaces the unit with the wing;
    // a request for unit-1 again is refused without a write.
    if (prior.assignedUnitId == unit_id && prior.assignedWingId == wing_id)
      return std::unexpected(TacticalError::refused(Refusal::same_assignment));
    QV_TRY(after, TacticalStore::set_objective_assignment(db, board_id, id, unit_id, wing_id, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    return BoardChange{{op::UpsertObjective{std::move(**after), std::string(actor)},
                        op::ObjectiveAssignmentChanged{std::string(id), prior.assignedUnitId, prior.assignedWingId,
                                                       std::string(unit_id), std::string(wing_id), std::string(actor)}},
                       {op::UpsertObjective{prior, std::nullopt}}};
  });
}

Result<std::vector<EventPtr>> remove_objective(TacticalStore& store, std::string_view board_id,
                                               std::string_view actor, std::string_view id, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_objective(db, board_id, id));
    if (!*before) return std::unexpected(TacticalError::not_found());
    // Graphics that point at the objective hold its id in refId. The list serves to find them;
    // each match is read again below before it is changed.
    QV_TRY(graphics, TacticalStore::list_graphics(db, board_id));
    QV_TRY(deleted, TacticalStore::delete_objective(db, board_id, id));
    if (*deleted == 0) return std::unexpected(TacticalError::not_found());
    BoardChange change;
    change.undo.emplace_back(op::UpsertObjective{std::move(**before), std::nullopt});
    for (const TacticalGraphic& listed : *graphics) {
      if (listed.refId != id) continue;
      // Read after the objective's delete, so that the revision and the undo copy come from the
      // row as it now stands, not from the earlier list. A graphic that is gone is skipped.
      QV_TRY(current, TacticalStore::load_graphic(db, board_id, listed.id));
      if (!*current) continue;
      TacticalGraphic cleared = **current;
      cleared.refId.clear();
      cleared.updatedAt = now;
      // The announced copy takes the same new revision that is passed on for the row: from
      // revision 4 both go to 5, while the undo entry keeps 4.
      cleared.revision = (*current)->revision + 1;
      QV_TRY(written, TacticalStore::clear_graphic_ref(db, board_id, cleared.id, cleared.revision, now));
      change.undo.emplace_back(op::UpsertGraphic{std::move(**current), std::nullopt});
      change.ops.emplace_back(op::UpsertGraphic{std::move(cleared), std::string()});
    }
    // Added last, so whoever applies the ops in order has each graphic let go of the objective
    // before it disappears.
    change.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
    return change;
  });
}

// --- incidents --------------------------------------------------------------------

Result<EventPtr> create_incident(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view kind, std::string_view label, std::string_view severity,
                                 std::uint32_t count, std::string_view zone_id, std::string_view notes,
                                 std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    auto zone = zone_exists(db, board_id, zone_id);
    if (!zone) return std::unexpected(zone.error());
    if (!*zone) return std::unexpected(TacticalError::not_found());
    QV_TRY(made, TacticalStore::insert_incident(db, board_id, kind, label, severity, count, zone_id, notes, now));
    return created<IncidentItem, op::UpsertIncident>(*made, actor);
  }));
}

Result<std::vector<EventPtr>> update_incident(TacticalStore& store, std::string_view board_id,
                                              const IncidentItem& wanted, std::string_view actor,
                                              std::string_view now) {
  if (both_named(wanted.assignedUnitId, wanted.assignedWingId))
    return std::unexpected(TacticalError::refused(Refusal::both_assignees));
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_incident(db, board_id, wanted.id));
    if (!*before) return std::unexpected(TacticalError::not_found());
    const IncidentItem& prior = **before;
    // The severity is checked against the stored kind, not the one in `wanted`, so sending another
    // kind along does not make a mismatched severity pass.
    if (!is_valid_incident_severity(prior.kind, wanted.severity))
      return std::unexpected(TacticalError::refused(Refusal::severity_mismatch));
    auto exist = assignees_exist(db, board_id, wanted.assignedUnitId, wanted.assignedWingId);
    if (!exist) return std::unexpected(exist.error());
    // The zone is looked up after the unit and wing have been found. Whichever of the three is
    // missing, the refusal is the same, so it does not tell which was absent.
    bool found = *exist;
    if (found) {
      auto zone = zone_exists(db, board_id, wanted.zoneId);
      if (!zone) return std::unexpected(zone.error());
      found = *zone;
    }
    if (!found) return std::unexpected(TacticalError::refused(Refusal::assignee_missing));
    // The fields that count as a change. `std::tie` builds tuples of references, so nothing is
    // copied to compare them. A difference in another field, such as kind, is not seen, and the
    // save is refused as the same state.
    const auto fields = [](const IncidentItem& i) {
      return std::tie(i.label, i.severity, i.count, i.status, i.assignedUnitId, i.assignedWingId, i.zoneId, i.notes);
    };
    if (fields(prior) == fields(wanted)) return std::unexpected(TacticalError::refused(Refusal::same_incident_state));

    // `wanted` is taken over whole except for two fields: the board comes from the parameter and
    // the resolution time from the stored row and `now`. Resolved at 10:00 and saved again at
    // 10:30, an incident keeps 10:00; moved to another status it loses the time, and resolving it
    // at 11:00 stamps 11:00.
    IncidentItem next = wanted;
    next.boardId = board_id;
    // The first resolution time survives a re-save; reopening clears it.
    next.resolvedAt = wanted.status != "resolved" ? "" : prior.resolvedAt.empty() ? std::string(now) : prior.resolvedAt;
    QV_TRY(after, TacticalStore::write_incident(db, next, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::UpsertIncident{std::move(**after), std::string(actor)}},
                       {op::UpsertIncident{prior, std::nullopt}}};
    // Status and assignment are tested separately, so one save gives one to three ops. The undo
    // list needs a single entry, because the prior record holds both.
    if (prior.status != wanted.status)
      change.ops.emplace_back(
          op::IncidentStatusChanged{prior.id, prior.status, wanted.status, std::string(actor)});
    if (prior.assignedUnitId != wanted.assignedUnitId || prior.assignedWingId != wanted.assignedWingId)
      change.ops.emplace_back(op::IncidentAssignmentChanged{prior.id, prior.assignedUnitId, prior.assignedWingId,
                                                            wanted.assignedUnitId, wanted.assignedWingId,
                                                            std::string(actor)});
    return change;
  });
}

}  // namespace tactical
