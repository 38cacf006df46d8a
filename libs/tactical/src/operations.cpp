// Board lifecycle, creations, strokes. The operations that change a board run
// their body in the store's write frame.

#include "tactical/operations.hpp"

#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/rules.hpp"

namespace tactical {

namespace {

TacticalError storage(sql::Error e) { return TacticalError::storage(std::move(e)); }

// A body that needs the board: not found when it has no row.
Result<void> require_board(sql::Connection& db, std::string_view board_id) {
  auto exists = TacticalStore::board_exists(db, board_id);
  if (!exists) return std::unexpected(storage(exists.error()));
  if (!*exists) return std::unexpected(TacticalError::not_found());
  return {};
}

// The one event of a creation, recorded with its record's removal as undo.
template <class Insert>
Result<EventPtr> create_one(TacticalStore& store, std::string_view board_id, std::string_view now, Insert insert) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    if (auto ok = require_board(db, board_id); !ok) return std::unexpected(ok.error());
    auto made = insert(db);
    if (!made) return std::unexpected(storage(made.error()));
    return std::move(*made);
  });
  if (!events) return std::unexpected(events.error());
  return events->front();
}

template <class R, class Op>
BoardChange created(const R& record, std::string_view actor) {
  return BoardChange{{Op{record, std::string(actor)}}, {op::RemoveEntity{record.id, std::nullopt}}};
}

}  // namespace

Result<TacticalBoard> create_board(const TacticalStore& store, std::string_view name, std::string_view actor,
                                   std::string_view now) {
  TacticalBoard board;
  board.id = new_tactical_id("board-");
  board.name = name;
  board.createdAt = now;
  board.updatedAt = now;
  board.phaseEnteredAt = now;
  board.revision = 1;
  auto db = store.open_connection();
  if (!db) return std::unexpected(storage(db.error()));
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  auto insert = db->prepare(
      "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision, status, default_role, "
      "phase_entered_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'observer', ?3)");
  if (!insert) return std::unexpected(storage(insert.error()));
  if (auto b = insert->bind_all(board.id, board.name, board.createdAt, board.updatedAt, std::int64_t{1}, board.status);
      !b)
    return std::unexpected(storage(b.error()));
  if (auto r = insert->run(); !r) return std::unexpected(storage(r.error()));
  auto owner = db->prepare(
      "INSERT INTO tactical_board_roles (board_id, account_id, role, created_at)\n"
      "             VALUES (?1, ?2, 'owner', ?3)");
  if (!owner) return std::unexpected(storage(owner.error()));
  if (auto b = owner->bind_all(board.id, actor, board.createdAt); !b) return std::unexpected(storage(b.error()));
  if (auto r = owner->run(); !r) return std::unexpected(storage(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
  return board;
}

Result<std::pair<TacticalBoard, EventPtr>> rename_board(TacticalStore& store, std::string_view board_id,
                                                        std::string_view name, std::string_view now) {
  TacticalBoard renamed;
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    auto st =
        db.prepare("UPDATE tactical_boards SET name = ?1, updated_at = ?2, revision = revision + 1 WHERE id = ?3");
    if (!st) return std::unexpected(storage(st.error()));
    if (auto b = st->bind_all(name, now, board_id); !b) return std::unexpected(storage(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(storage(r.error()));
    if (db.changes() == 0) return std::unexpected(TacticalError::not_found());
    auto board = TacticalStore::load_board(db, board_id);
    if (!board) return std::unexpected(storage(board.error()));
    if (!*board) return std::unexpected(TacticalError::not_found());
    renamed = **board;
    return BoardChange{{op::UpsertBoard{renamed}}, {}};
  });
  if (!events) return std::unexpected(events.error());
  return std::pair{std::move(renamed), events->front()};
}

Result<bool> delete_board(TacticalStore& store, std::string_view board_id) {
  auto existed = store.purge_board(board_id);
  if (!existed) return std::unexpected(storage(existed.error()));
  if (*existed) {
    store.forget_stream(board_id);
    store.forget_undo(board_id);
  }
  return *existed;
}

Result<EventPtr> create_unit(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view callsign, double x, double y, std::string_view now) {
  if (!all_finite(x) || !all_finite(y)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto unit = TacticalStore::insert_unit(db, board_id, callsign, x, y, now);
    if (!unit) return std::unexpected(unit.error());
    return created<TacticalUnit, op::UpsertUnit>(*unit, actor);
  });
}

Result<EventPtr> create_wing(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             std::string_view name, std::string_view color, std::string_view now) {
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto wing = TacticalStore::insert_wing(db, board_id, name, color, now);
    if (!wing) return std::unexpected(wing.error());
    return created<TacticalWing, op::UpsertWing>(*wing, actor);
  });
}

Result<EventPtr> create_zone(TacticalStore& store, std::string_view board_id, std::string_view actor,
                             const TacticalZone& zone, std::string_view now) {
  if (!zone_geometry_valid(zone.shape, zone.width, zone.height, zone.radius, zone.sides, zone.points))
    return std::unexpected(TacticalError::not_found());
  if (!all_finite(zone)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    TacticalZone request = zone;
    request.boardId = board_id;
    auto made = TacticalStore::insert_zone(db, std::move(request), now);
    if (!made) return std::unexpected(made.error());
    return created<TacticalZone, op::UpsertZone>(*made, actor);
  });
}

Result<EventPtr> create_stroke(TacticalStore& store, std::string_view board_id, std::string_view actor,
                               std::string_view color, const std::vector<double>& points, std::string_view now) {
  if (points.size() < 4) return std::unexpected(TacticalError::not_found());
  if (!all_finite(points)) return std::unexpected(TacticalError::invalid());
  return create_one(store, board_id, now, [&](sql::Connection& db) -> ReadResult<BoardChange> {
    auto stroke = TacticalStore::insert_stroke(db, board_id, color, points, now);
    if (!stroke) return std::unexpected(stroke.error());
    return created<TacticalStroke, op::UpsertStroke>(*stroke, actor);
  });
}

Result<std::vector<EventPtr>> clear_strokes(TacticalStore& store, std::string_view board_id, std::string_view actor,
                                            std::string_view now) {
  return store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    auto strokes = TacticalStore::list_strokes(db, board_id);
    if (!strokes) return std::unexpected(storage(strokes.error()));
    BoardChange change;
    if (strokes->empty()) return change;
    auto ids = TacticalStore::delete_all_strokes(db, board_id);
    if (!ids) return std::unexpected(storage(ids.error()));
    for (std::string& id : *ids) change.ops.emplace_back(op::RemoveEntity{std::move(id), std::string(actor)});
    for (TacticalStroke& s : *strokes) change.undo.emplace_back(op::UpsertStroke{std::move(s), std::nullopt});
    return change;
  });
}

}  // namespace tactical
