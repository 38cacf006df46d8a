// Board lifecycle, creations, strokes. The operations that change a board run
// their body in the store's write frame.

#include "tactical/operations.hpp"

#include <algorithm>

#include "op_support.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/rules.hpp"

namespace tactical {

using namespace op_support;

// Turns requests against a board into a BoardChange: its ops describe the new state for the
// events, its undo holds the ops that put the old state back. Checks that need no stored data come
// first; the rest runs in a body under with_board_write, on the connection handed to it. Bodies
// read a record before they change or delete it, since undo needs it as it was. Functions that
// return a single event take the front of the returned vector, so their bodies must yield an op on
// success. create_board and delete_board call the store directly and return no event.
Result<TacticalBoard> create_board(const TacticalStore& store, std::string_view name, std::string_view actor,
                                   std::string_view now) {
  // A board made from nothing.
  return lifted(store.create_board_from_snapshot(TacticalSnapshot{}, name, actor, now));
}

// Returns the board as stored after the rename together with its event. The change has no undo
// entry, so a rename cannot be reversed through the undo list.
Result<std::pair<TacticalBoard, EventPtr>> rename_board(TacticalStore& store, std::string_view board_id,
                                                        std::string_view name, std::string_view now) {
  // Filled inside the body and returned after the frame, because the frame itself hands back
  // nothing but events.
  TacticalBoard renamed;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // The revision is raised in SQL rather than from a value read earlier, so it follows whatever
    // the row holds now: a board at revision 4 comes out at 5.
    auto st =
        db.prepare("UPDATE tactical_boards SET name = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3");
    if (!st) return std::unexpected(storage(st.error()));
    if (auto b = st->bind_all(name, now, board_id); !b) return std::unexpected(storage(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(storage(r.error()));
    // The UPDATE does not fail on an unknown id, it just matches no row. The change count is what
    // tells a missing board from a renamed one.
    if (db.changes() == 0) return std::unexpected(TacticalError::not_found());
    // Read back so that the event and the returned board carry the new revision and the columns
    // this statement did not touch.
    auto board = TacticalStore::load_board(db, board_id);
    if (!board) return std::unexpected(storage(board.error()));
    if (!*board) return std::unexpected(TacticalError::not_found());
    // A copy is kept here and another goes into the op, since the caller and the event both need
    // the board.
    renamed = **board;
    return BoardChange{{op::UpsertBoard{renamed}}, {}};
  });
  // Must precede the return below: on failure `renamed` may still be default-constructed and there
  // is no event to take.
  if (!events) return std::unexpected(events.error());
  return std::pair{std::move(renamed), events->front()};
}

// Answers false, not an error, when the board did not exist. A purge yields no event and no undo.
Result<bool> delete_board(TacticalStore& store, std::string_view board_id) {
  auto existed = store.purge_board(board_id);
  if (!existed) return std::unexpected(storage(existed.error()));
  // The store's per-board stream and undo state are dropped only after the purge has succeeded and
  // found a board. A failed purge returns above and leaves both in place, matching the board that
  // is still there.
  if (*existed) {
    store.forget_stream(board_id);
    store.forget_undo(board_id);
  }
  return *existed;
}

// Adds a unit at x, y. The body returns a ReadResult, so its SQL error passes through create_one,
// which turns it into a storage error and also checks that the board exists.
Result<EventPtr> create_unit(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view callsign, double x, double y, std::string_view now) {
  // Refuses NaN and infinity before any write begins. Row::real accepts just real and integer
  // columns, and SQLite stores a bound NaN as NULL, so such a unit could not be read back.
  if (!all_finite(x) || !all_finite(y)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto unit = TacticalStore::insert_unit(db, board_id, callsign, x, y, now);
    if (!unit) return std::unexpected(unit.error());
    // The record as inserted, with its generated id, feeds both sides: the upsert op carries the
    // whole record, the undo names its id for removal.
    return created<TacticalUnit, op::UpsertUnit>(*unit, actor);
  });
}

// Adds a wing without members: the signature takes none, so what memberIds starts as is up to
// insert_wing. Name and color are passed on unchecked.
Result<EventPtr> create_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view name, std::string_view color, std::string_view now) {
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto wing = TacticalStore::insert_wing(db, board_id, name, color, now);
    if (!wing) return std::unexpected(wing.error());
    return created<TacticalWing, op::UpsertWing>(*wing, actor);
  });
}

// Adds a zone from a filled-in request. Two kinds of bad input get different answers: a geometry
// that does not fit the shape is not_found, a non-finite number that passes that test is invalid.
Result<EventPtr> create_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::string_view now) {
  if (!zone_geometry_valid(zone.shape, zone.width, zone.height, zone.radius, zone.sides, zone.points))
    return std::unexpected(TacticalError::not_found());
  if (!all_finite(zone)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    // The argument is const, so the board id is set on a copy. It overrides whatever board the
    // request names, which keeps the zone on the board whose frame is open.
    TacticalZone request = zone;
    request.boardId = board_id;
    auto made = TacticalStore::insert_zone(db, std::move(request), now);
    if (!made) return std::unexpected(made.error());
    return created<TacticalZone, op::UpsertZone>(*made, actor);
  });
}

// Adds a finished stroke from a flat list of numbers.
Result<EventPtr> create_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view color, const std::vector<double>& points, std::string_view now) {
  // The length is tested before the values, so the answer depends on the order: {1, 2, NaN} has
  // three numbers and is not_found, while {1, 2, 3, NaN} gets past this line and is invalid.
  if (points.size() < 4) return std::unexpected(TacticalError::not_found());
  if (!all_finite(points)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto stroke = TacticalStore::insert_stroke(db, board_id, color, points, now);
    if (!stroke) return std::unexpected(stroke.error());
    return created<TacticalStroke, op::UpsertStroke>(*stroke, actor);
  });
}

// Removes the strokes of a board in one change, with a removal op per deleted id and an upsert per
// stroke read beforehand for undo. It returns a vector because the number of events depends on the
// board.
Result<std::vector<EventPtr>> clear_strokes(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Read before the delete, which returns no more than ids; the points and colors needed for
    // undo would be lost otherwise.
    auto strokes = TacticalStore::list_strokes(db, board_id);
    if (!strokes) return std::unexpected(storage(strokes.error()));
    BoardChange change;
    // With nothing to clear, the change goes back with neither ops nor undo and no delete is run.
    // An unknown board ends here too, as it lists no strokes and is not checked separately.
    if (strokes->empty()) return change;
    auto ids = TacticalStore::delete_all_strokes(db, board_id);
    if (!ids) return std::unexpected(storage(ids.error()));
    // The removals carry the caller as actor, whereas the undo upserts below carry none.
    for (std::string& id : *ids) change.ops.emplace_back(op::RemoveEntity{std::move(id), std::string(actor)});
    for (TacticalStroke& s : *strokes) change.undo.emplace_back(op::UpsertStroke{std::move(s), std::nullopt});
    return change;
  });
}

// --- removals ------------------------------------------------------------------

namespace {

// Clears the assignments of the kept objectives and incidents: per record its
// re-read upsert and assignment change (actor ""), the record as read for undo.
// `by_unit`: the removed record was the unit (else the wing).
Result<void> clear_assignments(sql::Connection& db, std::string_view board_id, std::string_view now,
                               std::vector<TacticalObjective>& objectives, std::vector<IncidentItem>& incidents,
                               bool by_unit, BoardChange& change) {
  for (TacticalObjective& before : objectives) {
    // QV_TRY leaves a Result in `after`, so *after is the optional and **after the record. A
    // storage error returns from the whole function at this point.
    QV_TRY(after, TacticalStore::clear_objective_assignment(db, board_id, before.id, now));
    // No row came back for this id, so there is no new state to announce; the record gets neither
    // op nor undo.
    if (!*after) continue;
    // Built while `before` is still intact, because its id and old assignment are needed here and
    // the record is moved into the undo list below.
    op::ObjectiveAssignmentChanged changed{before.id, by_unit ? before.assignedUnitId : "",
                                           by_unit ? "" : before.assignedWingId, "", "", ""};
    // The upsert goes ahead of the assignment change, so a consumer that applies the ops in order
    // already has the updated record when the change arrives.
    change.ops.emplace_back(op::UpsertObjective{std::move(**after), std::string()});
    change.ops.emplace_back(std::move(changed));
    change.undo.emplace_back(op::UpsertObjective{std::move(before), std::nullopt});
  }
  // Same steps and same order as for the objectives above, with the incident types.
  for (IncidentItem& before : incidents) {
    QV_TRY(after, TacticalStore::clear_incident_assignment(db, board_id, before.id, now));
    if (!*after) continue;
    op::IncidentAssignmentChanged changed{before.id, by_unit ? before.assignedUnitId : "",
                                          by_unit ? "" : before.assignedWingId, "", "", ""};
    change.ops.emplace_back(op::UpsertIncident{std::move(**after), std::string()});
    change.ops.emplace_back(std::move(changed));
    change.undo.emplace_back(op::UpsertIncident{std::move(before), std::nullopt});
  }
  return {};
}

// Filters a list in memory by one string member, given as a pointer to member. With id "u1" and
// keys u1, u2, u1 the first and third records stay, in their original order. The vector is taken
// over and handed back without copying the records.
template <class R, class Key>
std::vector<R> kept(std::vector<R>&& all, Key key, std::string_view id) {
  std::erase_if(all, [&](const R& r) { return r.*key != id; });
  return std::move(all);
}

// The objectives and incidents whose `unit_key`/`wing_key` column names `id`.
template <class KeyO, class KeyI>
Result<std::pair<std::vector<TacticalObjective>, std::vector<IncidentItem>>> assigned_to(sql::Connection& db,
                                                                                        std::string_view board_id,
                                                                                        std::string_view id,
                                                                                        KeyO objective_key,
                                                                                        KeyI incident_key) {
  // Both lists are read whole and then filtered. Callers run this before they delete the unit or
  // wing, so the records still show their old assignment.
  QV_TRY(objectives, TacticalStore::list_objectives(db, board_id));
  QV_TRY(incidents, TacticalStore::list_incidents(db, board_id));
  return std::pair{kept(std::move(*objectives), objective_key, id), kept(std::move(*incidents), incident_key, id)};
}

// One record removed by id: the record as read for undo, one removeEntity.
template <class R, class Op, class Load, class Delete>
Result<EventPtr> remove_one(TacticalStore& store, std::string_view board_id, std::string_view actor,
                            std::string_view id, std::string_view now, Load load, Delete remove) {
  // `load` and `remove` are the store's static functions for one record type and share the same
  // three arguments. Op is the upsert that puts that type back.
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // The load has to come before the delete, as it is the one source for the undo record. An
    // empty result is not an error yet; the delete count below decides.
    QV_TRY(before, load(db, board_id, id));
    QV_TRY(deleted, remove(db, board_id, id));
    // Nothing was deleted, so the id is unknown on this board. Returning here keeps the frame from
    // getting a removal op for a record that was not there.
    if (*deleted == 0) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::RemoveEntity{std::string(id), std::string(actor)}}, {}};
    if (*before) change.undo.emplace_back(Op{std::move(**before), std::nullopt});
    return change;
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

}  // namespace

// Removes a unit along with its routes, and clears it from objectives and incidents. A unit with
// two routes and one objective gives five ops: two route removals, the objective upsert, its
// assignment change, the unit removal. Undo then holds at least four entries: the unit, both
// routes and the objective.
Result<std::vector<EventPtr>> remove_entity(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view id, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(unit, TacticalStore::load_unit(db, board_id, id));
    // Checked before the lists are read, so an unknown id costs one lookup and leaves nothing
    // written.
    if (!*unit) return std::unexpected(TacticalError::not_found());
    QV_TRY(routes, TacticalStore::list_routes(db, board_id));
    // These are routes whose unitId is this unit; the list is used twice, first for undo and later
    // for the deletes.
    std::vector<OperationRoute> own = kept(std::move(*routes), &OperationRoute::unitId, id);
    BoardChange change;
    // The unit heads the undo list, ahead of the routes, connections and wings that name its id,
    // so a restore in list order has the unit before its dependents.
    change.undo.emplace_back(op::UpsertUnit{std::move(**unit), std::nullopt});
    // Copies rather than moves, because the delete loop below still needs the ids in `own`.
    for (const OperationRoute& r : own) change.undo.emplace_back(op::UpsertRoute{r, std::nullopt});
    QV_TRY(connections, TacticalStore::list_connections(db, board_id));
    // Connections are collected for undo while the unit still exists. Testing both ends in one
    // condition adds a connection once even if both name this unit.
    for (TacticalConnection& c : *connections)
      if (c.fromId == id || c.toId == id) change.undo.emplace_back(op::UpsertConnection{std::move(c), std::nullopt});
    QV_TRY(wings, TacticalStore::list_wings(db, board_id));
    // Wings that list the unit as a member are kept with their full member list, so undo can
    // restore the membership.
    for (TacticalWing& w : *wings)
      if (std::ranges::find(w.memberIds, id) != w.memberIds.end())
        change.undo.emplace_back(op::UpsertWing{std::move(w), std::nullopt});
    // Taken before delete_unit, so that the undo records hold the assignment as it was.
    auto assigned = assigned_to(db, board_id, id, &TacticalObjective::assignedUnitId, &IncidentItem::assignedUnitId);
    if (!assigned) return std::unexpected(assigned.error());
    // Routes go before the unit they belong to. A removal op is added just for a route that was
    // really deleted, so a route already gone produces no event.
    for (const OperationRoute& r : own) {
      QV_TRY(deleted, TacticalStore::delete_route(db, board_id, r.id));
      if (*deleted > 0) change.ops.emplace_back(op::RemoveEntity{r.id, std::string()});
    }
    QV_TRY(existed, TacticalStore::delete_unit(db, board_id, id));
    if (!*existed) return std::unexpected(TacticalError::not_found());
    // Runs after the unit is gone and appends to the same change, so its ops land between the
    // route removals and the unit removal.
    if (auto ok = clear_assignments(db, board_id, now, assigned->first, assigned->second, true, change); !ok)
      return std::unexpected(ok.error());
    // Last, after the ops for dependents, and the op that carries the caller as actor; the
    // cascaded ops before it do not.
    change.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
    return change;
  });
}

// Removes a wing and clears it from the objectives and incidents assigned to it. It follows
// remove_entity, but no other record types are touched here.
Result<std::vector<EventPtr>> remove_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(wing, TacticalStore::load_wing(db, board_id, id));
    if (!*wing) return std::unexpected(TacticalError::not_found());
    BoardChange change;
    change.undo.emplace_back(op::UpsertWing{std::move(**wing), std::nullopt});
    // Matches on the wing columns and has to run before the delete. The `false` passed further
    // down tells clear_assignments that the old value to report is the wing, not the unit.
    auto assigned = assigned_to(db, board_id, id, &TacticalObjective::assignedWingId, &IncidentItem::assignedWingId);
    if (!assigned) return std::unexpected(assigned.error());
    QV_TRY(deleted, TacticalStore::delete_wing(db, board_id, id));
    if (*deleted == 0) return std::unexpected(TacticalError::not_found());
    if (auto ok = clear_assignments(db, board_id, now, assigned->first, assigned->second, false, change); !ok)
      return std::unexpected(ok.error());
    change.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
    return change;
  });
}

// Removes a zone and detaches the incidents located in it. The incidents stay on the board; just
// their zone is cleared.
Result<std::vector<EventPtr>> remove_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                          std::string_view id, std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(zone, TacticalStore::load_zone(db, board_id, id));
    if (!*zone) return std::unexpected(TacticalError::not_found());
    QV_TRY(incidents, TacticalStore::list_incidents(db, board_id));
    // Filtered before the delete, so each record kept for undo still names the zone.
    std::vector<IncidentItem> in_zone = kept(std::move(*incidents), &IncidentItem::zoneId, id);
    QV_TRY(deleted, TacticalStore::delete_zone(db, board_id, id));
    if (*deleted == 0) return std::unexpected(TacticalError::not_found());
    BoardChange change;
    change.undo.emplace_back(op::UpsertZone{std::move(**zone), std::nullopt});
    for (IncidentItem& before : in_zone) {
      // Two incidents in the zone give three ops: both incident upserts, then the zone removal.
      // Unlike an assignment, a cleared zone has no extra change op.
      QV_TRY(after, TacticalStore::clear_incident_zone(db, board_id, before.id, now));
      // The incident no longer has a row, so there is nothing to announce or to restore.
      if (!*after) continue;
      change.ops.emplace_back(op::UpsertIncident{std::move(**after), std::string()});
      change.undo.emplace_back(op::UpsertIncident{std::move(before), std::nullopt});
    }
    change.ops.emplace_back(op::RemoveEntity{std::string(id), std::string(actor)});
    return change;
  });
}

// Uses the shared single-record removal. The two store functions and the upsert type have to
// belong to the same record type, or undo would not match what was deleted.
Result<EventPtr> remove_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now) {
  return remove_one<TacticalAlert, op::UpsertAlert>(store, board_id, actor, id, now, &TacticalStore::load_alert,
                                                    &TacticalStore::delete_alert);
}
// Same path as an alert; an unknown id gives not_found and no event.
Result<EventPtr> remove_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now) {
  return remove_one<TacticalOrder, op::UpsertOrder>(store, board_id, actor, id, now, &TacticalStore::load_order,
                                                    &TacticalStore::delete_order);
}
// Deletes the incident itself. Its undo record keeps the unit, wing and zone ids it was holding.
Result<EventPtr> remove_incident(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                 std::string_view id, std::string_view now) {
  return remove_one<IncidentItem, op::UpsertIncident>(store, board_id, actor, id, now, &TacticalStore::load_incident,
                                                      &TacticalStore::delete_incident);
}
// Deletes one route and leaves its unit alone; remove_entity handles the opposite case, where the
// routes go with the unit.
Result<EventPtr> remove_route(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view now) {
  return remove_one<OperationRoute, op::UpsertRoute>(store, board_id, actor, id, now, &TacticalStore::load_route,
                                                     &TacticalStore::delete_route);
}

// --- zone edit, alerts, orders ---------------------------------------------------

Result<EventPtr> update_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& request, std::optional<std::uint64_t> expected_revision,
                             std::string_view now) {
  // A position that is not finite is grouped with bad geometry and answers not_found. Other
  // non-finite numbers that pass this test reach the next check and answer invalid.
  if (!zone_geometry_valid(request.shape, request.width, request.height, request.radius, request.sides,
                           request.points) ||
      !all_finite(request.x) || !all_finite(request.y))
    return std::unexpected(TacticalError::not_found());
  if (!all_finite(request)) return std::unexpected(TacticalError::invalid());
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Only the id of the request picks the row, within the given board.
    QV_TRY(stored, TacticalStore::load_zone(db, board_id, request.id));
    if (!*stored) return std::unexpected(TacticalError::not_found());
    const TacticalZone& before = **stored;
    // Optimistic locking: with revision 7 stored, a caller expecting 6 gets stale(7) and can
    // reload, one expecting 7 goes on and writes 8. A caller that passes no revision skips the
    // test and overwrites.
    if (expected_revision && *expected_revision != before.revision)
      return std::unexpected(TacticalError::stale(before.revision));
    // Starts from the request and then takes id, board and creation time back from the stored row,
    // so an edit cannot move a zone to another board or change its age.
    TacticalZone zone = request;
    zone.id = before.id;
    zone.boardId = before.boardId;
    zone.createdAt = before.createdAt;
    // Points belong to the freeform shape alone. Clearing them keeps a zone that changed to
    // another shape from carrying its old outline along.
    if (zone.shape != "freeform") zone.points.clear();
    zone.updatedAt = now;
    zone.revision = before.revision + 1;
    // Called once shape and points are final, and ahead of the write, so the stored row and the
    // event describe the same zone.
    zone.fit_freeform_bounds();
    QV_TRY(written, TacticalStore::write_zone_update(db, zone));
    // The row was loaded above, but the write can still match nothing; that is reported as
    // not_found instead of an event for an unsaved edit.
    if (*written == 0) return std::unexpected(TacticalError::not_found());
    // `before` refers into `stored` and is copied for undo, with its old revision and points.
    return BoardChange{{op::UpsertZone{std::move(zone), std::string(actor)}}, {op::UpsertZone{before, std::nullopt}}};
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

// Raises an alert. The caller chooses no status; the event shows whatever insert_alert stored.
// Category and message are not checked here.
Result<EventPtr> create_alert(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view category, std::string_view message, std::string_view now) {
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto alert = TacticalStore::insert_alert(db, board_id, category, message, now);
    if (!alert) return std::unexpected(alert.error());
    return created<TacticalAlert, op::UpsertAlert>(*alert, actor);
  });
}

// Adds an order to a board. As with alerts, the initial status comes from the insert and the text
// is passed on as given.
Result<EventPtr> create_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view text, std::string_view now) {
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto order = TacticalStore::insert_order(db, board_id, text, now);
    if (!order) return std::unexpected(order.error());
    return created<TacticalOrder, op::UpsertOrder>(*order, actor);
  });
}

// Replaces text and status together, so a caller changing one has to send the other as well. There
// is no expected revision as in update_zone: the later of two edits wins.
Result<EventPtr> update_order(TacticalStore& store, std::string_view board_id, std::string_view actor,
                              std::string_view id, std::string_view text, std::string_view status,
                              std::string_view now) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Read ahead of the update for undo; the update returns just the new state.
    QV_TRY(before, TacticalStore::load_order(db, board_id, id));
    QV_TRY(after, TacticalStore::update_order(db, board_id, id, text, status, now));
    // An empty result from the update means that no such order exists on this board, and this is
    // what decides not_found, not the earlier load.
    if (!*after) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::UpsertOrder{std::move(**after), std::string(actor)}}, {}};
    if (*before) change.undo.emplace_back(op::UpsertOrder{std::move(**before), std::nullopt});
    return change;
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

// Removes the link and leaves the units at its ends untouched.
Result<EventPtr> remove_connection(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view id, std::string_view now) {
  return remove_one<TacticalConnection, op::UpsertConnection>(store, board_id, actor, id, now,
                                                              &TacticalStore::load_connection,
                                                              &TacticalStore::delete_connection);
}
// Removes the drawing; an objective it refers to through refId is not changed.
Result<EventPtr> remove_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view id, std::string_view now) {
  return remove_one<TacticalGraphic, op::UpsertGraphic>(store, board_id, actor, id, now, &TacticalStore::load_graphic,
                                                        &TacticalStore::delete_graphic);
}
// Removes one stroke. clear_strokes is the bulk form and, unlike this one, does not fail when
// there is nothing to remove.
Result<EventPtr> remove_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view id, std::string_view now) {
  return remove_one<TacticalStroke, op::UpsertStroke>(store, board_id, actor, id, now, &TacticalStore::load_stroke,
                                                      &TacticalStore::delete_stroke);
}

// --- links, alert status, graphics --------------------------------------------------

Result<EventPtr> create_connection(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                   std::string_view from_id, std::string_view to_id, std::string_view kind,
                                   std::string_view now) {
  // Goes through `single` rather than create_one because the body can fail with not_found, and
  // create_one accepts nothing but SQL errors from its insert.
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Both ends must load as units under this board id before the link is written. That also makes
    // a separate board check unnecessary, as an unknown board has no unit to find.
    for (std::string_view end : {from_id, to_id}) {
      QV_TRY(unit, TacticalStore::load_unit(db, board_id, end));
      if (!*unit) return std::unexpected(TacticalError::not_found());
    }
    QV_TRY(made, TacticalStore::insert_connection(db, board_id, from_id, to_id, kind, now));
    return created<TacticalConnection, op::UpsertConnection>(*made, actor);
  }));
}

// Changes the status and nothing else. The status text goes to the store unchecked.
Result<EventPtr> update_alert_status(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                     std::string_view id, std::string_view status, std::string_view now) {
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Loaded first so that undo can bring back the previous status; afterwards the row holds the
    // new one.
    QV_TRY(before, TacticalStore::load_alert(db, board_id, id));
    QV_TRY(after, TacticalStore::set_alert_status(db, board_id, id, status, now));
    if (!*after) return std::unexpected(TacticalError::not_found());
    BoardChange change{{op::UpsertAlert{std::move(**after), std::string(actor)}}, {}};
    if (*before) change.undo.emplace_back(op::UpsertAlert{std::move(**before), std::nullopt});
    return change;
  }));
}

Result<EventPtr> create_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view kind, const std::vector<double>& points, std::string_view label,
                                std::string_view color, std::string_view ref_id, std::string_view now) {
  // Just a marker may carry a reference. A line of any other kind with a ref_id is refused here,
  // before the database is touched.
  if (!graphic_geometry_valid(kind, points.size()) || (kind != "marker" && !ref_id.empty()))
    return std::unexpected(TacticalError::not_found());
  if (!all_finite(points)) return std::unexpected(TacticalError::invalid());
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    // Needed here because this path does not run through create_one, which would have made the
    // check itself.
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    // A reference is optional, but when given it must name an objective of the same board;
    // otherwise the graphic would be stored with a dangling refId.
    if (!ref_id.empty()) {
      QV_TRY(objective, TacticalStore::load_objective(db, board_id, ref_id));
      if (!*objective) return std::unexpected(TacticalError::not_found());
    }
    QV_TRY(made, TacticalStore::insert_graphic(db, board_id, kind, points, label, color, ref_id, now));
    return created<TacticalGraphic, op::UpsertGraphic>(*made, actor);
  }));
}

// Edits points, label and color. The kind cannot be changed: it is not a parameter and is carried
// over from the stored row.
Result<EventPtr> update_graphic(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                std::string_view id, const std::vector<double>& points, std::string_view label,
                                std::string_view color, std::string_view now) {
  if (!all_finite(points)) return std::unexpected(TacticalError::invalid());
  return single(store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(before, TacticalStore::load_graphic(db, board_id, id));
    // The geometry rule depends on the stored kind, so this check has to wait for the load,
    // whereas the finite check above needs no database. A missing graphic and a wrong number of
    // points give the same answer.
    if (!*before || !graphic_geometry_valid((*before)->kind, points.size()))
      return std::unexpected(TacticalError::not_found());
    // A copy, so that `before` stays as read for undo. Fields not set below, such as refId and
    // createdAt, keep their stored values.
    TacticalGraphic graphic = **before;
    graphic.points = points;
    graphic.label = label;
    graphic.color = color;
    graphic.updatedAt = now;
    // Counted up from the row read in this same body: revision 3 becomes 4, and undo keeps the
    // record marked 3.
    graphic.revision = (*before)->revision + 1;
    QV_TRY(written, TacticalStore::write_graphic_update(db, graphic));
    return BoardChange{{op::UpsertGraphic{std::move(graphic), std::string(actor)}},
                       {op::UpsertGraphic{std::move(**before), std::nullopt}}};
  }));
}

}  // namespace tactical
