// The snapshot operations: live read, save, restore and clone.

#include "tactical/snapshots.hpp"

#include <algorithm>

#include "op_support.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"

namespace tactical {

using namespace op_support;

// Reads a board as one consistent state, saves that state as a named row, and brings a saved state
// back either over its own board or as a new one. Reads run inside a single read transaction, so
// the parts of a snapshot agree with each other. A restore goes through the store's write frame,
// which turns its operations into numbered events; a clone leaves the source board alone. A
// missing board or snapshot is an empty optional in the two reading calls and a not_found error in
// restore and clone.
std::uint64_t max_revision(const TacticalSnapshot& s) {
  std::uint64_t top = s.board.revision;
  const auto over = [&](const auto& list) {
    for (const auto& record : list) top = std::max<std::uint64_t>(top, record.revision);
  };
  over(s.units);
  over(s.objectives);
  over(s.connections);
  over(s.wings);
  over(s.zones);
  over(s.orders);
  over(s.alerts);
  over(s.strokes);
  over(s.routes);
  over(s.assignments);
  over(s.incidents);
  over(s.countdowns);
  over(s.graphics);
  return top;
}

// Records old to new in the map so that references to the old id can be rewritten later. The dash
// is added here, so a prefix of "unit" asks for an id starting "unit-". Mapping the same old id
// twice keeps the later new id.
std::string remap_id(std::string_view prefix, std::string_view old_id, IdMap& map) {
  std::string id = new_tactical_id(std::string(prefix) + "-");
  map.insert_or_assign(std::string(old_id), id);
  return id;
}

Result<std::optional<TacticalSnapshot>> current_snapshot(TacticalStore& store, std::string_view board_id) {
  auto db = store.open_connection();
  if (!db) return std::unexpected(storage(db.error()));
  // The transaction's first read happens under the streams lock, so no write
  // commits between the head and the rows.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  QV_TRY(found, store.read_head_and_board(*db, board_id));
  if (!*found) return std::optional<TacticalSnapshot>{};
  auto& [head, board] = **found;
  QV_TRY(snapshot, store.build_snapshot_of(*db, std::move(board), head));
  tx->rollback();  // read only
  return std::optional<TacticalSnapshot>(std::move(*snapshot));
}

Result<std::optional<BoardSnapshotSummary>> save_snapshot(const TacticalStore& store, std::string_view board_id,
                                                          std::string_view name, std::string_view now) {
  auto db = store.open_connection();
  if (!db) return std::unexpected(storage(db.error()));
  // One read transaction: the saved state is one committed state.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  QV_TRY(snapshot, store.build_snapshot(*db, board_id, 0));
  // Ends the read before the insert below, which then runs outside this transaction. The snapshot
  // is already in memory by this point.
  tx->rollback();
  if (!*snapshot) return std::optional<BoardSnapshotSummary>{};
  BoardSnapshotSummary summary{new_tactical_id("snap-"), std::string(board_id), std::string(name), std::string(now)};
  const std::string payload = write_tactical_snapshot_json(**snapshot);
  if (auto r = TacticalStore::insert_snapshot_row(*db, summary, payload); !r)
    return std::unexpected(storage(r.error()));
  return std::optional<BoardSnapshotSummary>(std::move(summary));
}

namespace {

// One upsert per record of the restored board, kinds in event order.
void upserts_of(TacticalSnapshot&& s, std::string_view actor, std::vector<TacticalOp>& ops) {
  // The type_identity argument carries no data; it only tells the lambda which operation to build.
  // Records are moved out, so the snapshot is spent afterwards.
  const auto all = [&]<class Op>(auto& list, std::type_identity<Op>) {
    for (auto& record : list) ops.emplace_back(Op{std::move(record), std::string(actor)});
  };
  all(s.units, std::type_identity<op::UpsertUnit>{});
  all(s.objectives, std::type_identity<op::UpsertObjective>{});
  all(s.incidents, std::type_identity<op::UpsertIncident>{});
  all(s.wings, std::type_identity<op::UpsertWing>{});
  all(s.zones, std::type_identity<op::UpsertZone>{});
  all(s.connections, std::type_identity<op::UpsertConnection>{});
  all(s.orders, std::type_identity<op::UpsertOrder>{});
  all(s.alerts, std::type_identity<op::UpsertAlert>{});
  all(s.strokes, std::type_identity<op::UpsertStroke>{});
  all(s.routes, std::type_identity<op::UpsertRoute>{});
  all(s.graphics, std::type_identity<op::UpsertGraphic>{});
}

}  // namespace

Result<std::vector<EventPtr>> restore_snapshot(TacticalStore& store, std::string_view board_id,
                                               std::string_view snapshot_id, std::string_view actor,
                                               std::string_view now) {
  auto events = store.with_board_write(board_id, now, [&](sql::Connection& db) -> Result<BoardChange> {
    QV_TRY(saved, TacticalStore::load_snapshot_payload(db, board_id, snapshot_id));
    if (!*saved) return std::unexpected(TacticalError::not_found());
    // The current state has to be read before the rows are replaced, because the removals below
    // are worked out from it.
    QV_TRY(current, store.build_snapshot(db, board_id, 0));
    if (!*current) return std::unexpected(TacticalError::not_found());
    // One above the highest revision found in either state, so the restored rows are newer than
    // both. With a current maximum of 12 and a saved maximum of 7, the restore uses 13.
    const std::uint64_t revision = std::max(max_revision(**current), max_revision(**saved)) + 1;
    if (auto r = TacticalStore::replace_board_rows(db, board_id, **saved, revision, now); !r)
      return std::unexpected(storage(r.error()));

    BoardChange change;
    // Ids on the board now but absent from the snapshot become removals, queued ahead of the
    // upserts. If the board holds a and b and the snapshot holds a and c, b is removed, then a and
    // c are upserted.
    const IdSet kept = collect_board_entity_id_set(**saved);
    for (std::string& id : collect_board_entity_ids(**current))
      if (!kept.contains(id)) change.ops.emplace_back(op::RemoveEntity{std::move(id), std::string(actor)});
    // Read back on the same connection, so the events carry the rows as they were stored, not as
    // they stood in the saved payload.
    QV_TRY(restored, store.build_snapshot(db, board_id, 0));
    if (!*restored) return std::unexpected(TacticalError::not_found());
    upserts_of(std::move(**restored), actor, change.ops);
    return change;
  });
  if (!events) return std::unexpected(events.error());
  // Only after a successful write: the older steps describe records that the restore has just
  // replaced. The change itself carries no undo step.
  store.forget_undo(board_id);
  return events;
}

Result<TacticalBoard> clone_snapshot(TacticalStore& store, std::string_view board_id, std::string_view snapshot_id,
                                     std::string_view name, std::string_view actor, std::string_view now) {
  // Declared outside the block so that the loaded state outlives the connection, which is released
  // before the new board is created.
  std::optional<TacticalSnapshot> saved;
  {
    auto db = store.open_connection();
    if (!db) return std::unexpected(storage(db.error()));
    QV_TRY(loaded, TacticalStore::load_snapshot_payload(*db, board_id, snapshot_id));
    saved = std::move(*loaded);
  }
  if (!saved) return std::unexpected(TacticalError::not_found());
  QV_TRY(board, store.create_board_from_snapshot(*saved, name, actor, now));
  store.forget_undo(board->id);
  return std::move(*board);
}

}  // namespace tactical
