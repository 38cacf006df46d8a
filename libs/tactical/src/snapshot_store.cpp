// Whole-board reads, saved snapshots, the replacement of a board's records by a
// saved snapshot and the copy of a saved snapshot into a new board.

#include <utility>

#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

// Reads one list into its place; false once a read failed (kept in `error`).
template <class R>
bool read_list(ReadResult<std::vector<R>>&& read, std::vector<R>& into, std::optional<sql::Error>& error) {
  // The error is moved out before the result goes away, so a caller that sees false can rely on
  // `error` being set.
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  into = std::move(*read);
  return true;
}

}  // namespace

// An absent board is a success with an empty optional; only a failed read is an error. seq is
// taken as given and copied into the snapshot, so the caller must pass the number that fits the
// state which db sees.
ReadResult<std::optional<TacticalSnapshot>> TacticalStore::build_snapshot(sql::Connection& db,
                                                                          std::string_view board_id,
                                                                          std::uint64_t seq) const {
  auto board = load_board(db, board_id);
  if (!board) return std::unexpected(board.error());
  if (!*board) return std::optional<TacticalSnapshot>{};
  auto built = build_snapshot_of(db, std::move(**board), seq);
  if (!built) return std::unexpected(built.error());
  return std::optional<TacticalSnapshot>(std::move(*built));
}

// Returns a board together with the sequence number its stream has reached, or nothing when the
// board does not exist.
ReadResult<std::optional<std::pair<std::uint64_t, TacticalBoard>>> TacticalStore::read_head_and_board(
    sql::Connection& db, std::string_view board_id) {
  using Found = std::optional<std::pair<std::uint64_t, TacticalBoard>>;
  // The lock is held from before the board is read until the head is taken, so code that changes
  // the stream under the same mutex cannot move the head between the two.
  std::lock_guard streams(streams_mu_);
  auto board = load_board(db, board_id);
  if (!board) return std::unexpected(board.error());
  // Leaving here, before the map is touched, keeps ids of absent boards from adding stream
  // entries.
  if (!*board) return Found{};
  auto entry = streams_.find(board_id);
  // The first use of a board's stream takes the head from head_seq and stores it; later calls use
  // the stored number. A failed head_seq stores nothing, so the next call tries again.
  if (entry == streams_.end()) {
    auto head = head_seq(board_id);
    if (!head) return std::unexpected(head.error());
    entry = streams_.emplace(std::string(board_id), BoardStream{*head, {}}).first;
  }
  return Found(std::pair{entry->second.headSeq, std::move(**board)});
}

// Takes the board by value because it ends up inside the snapshot. The lists come from separate
// queries on db, so they agree with each other only if the caller has a read transaction open
// around the call.
ReadResult<TacticalSnapshot> TacticalStore::build_snapshot_of(sql::Connection& db, TacticalBoard board,
                                                              std::uint64_t seq) const {
  TacticalSnapshot s;
  s.boardId = board.id;
  s.seq = seq;
  // This view points into board, so board may be moved into the snapshot only after the last list
  // is read.
  const std::string_view id = board.id;
  std::optional<sql::Error> error;
  // The chain stops at the first failed read. The hook, if set, runs between units and objectives
  // and always counts as success. Ready responses are read only when the board's check has an id;
  // otherwise the list stays empty.
  const bool read = read_list(list_units(db, id), s.units, error) &&
                    (snapshot_read_hook_ ? (snapshot_read_hook_(), true) : true) &&
                    read_list(list_objectives(db, id), s.objectives, error) &&
                    read_list(list_connections(db, id), s.connections, error) &&
                    read_list(list_wings(db, id), s.wings, error) && read_list(list_zones(db, id), s.zones, error) &&
                    read_list(list_orders(db, id), s.orders, error) &&
                    read_list(list_alerts(db, id), s.alerts, error) &&
                    read_list(list_strokes(db, id), s.strokes, error) &&
                    read_list(list_routes(db, id), s.routes, error) &&
                    read_list(list_assignments(db, id), s.assignments, error) &&
                    read_list(list_incidents(db, id), s.incidents, error) &&
                    read_list(list_countdowns(db, id), s.countdowns, error) &&
                    read_list(list_graphics(db, id), s.graphics, error) &&
                    (board.readyCheck.id.empty() ||
                     read_list(list_ready_responses(db, id, board.readyCheck.id), s.readyResponses, error));
  // Only read_list can end the chain with false, and it sets the error first, so there is always
  // one to take here.
  if (!read) return std::unexpected(std::move(*error));
  s.board = std::move(board);
  // Computed last because it takes the whole snapshot, with the board and the lists already in
  // place.
  s.revision = max_revision(s);
  return s;
}

// Leaves the payload out of the query, so listing does not load whole boards.
ReadResult<std::vector<BoardSnapshotSummary>> TacticalStore::list_snapshots(std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // Built once, on the first call. The board and time order match the index made by
  // time_order_indexes, which can be walked backwards; of two snapshots with equal times, the one
  // with the higher rowid comes first.
  static const std::string text =
      "SELECT id, board_id, name, created_at FROM tactical_board_snapshots WHERE board_id = ?1\n"
      "             ORDER BY " + sql::time_order("created_at") + " DESC, rowid DESC";
  return detail::read_all<BoardSnapshotSummary>(*db, text, board_id);
}

// Opens no transaction of its own; the row belongs to whatever the caller has open on db. An id
// already in use makes the insert fail.
ReadResult<void> TacticalStore::insert_snapshot_row(sql::Connection& db, const BoardSnapshotSummary& summary,
                                                    std::string_view payload) {
  auto r = detail::execute(db,
                           "INSERT INTO tactical_board_snapshots (id, board_id, name, payload, created_at)\n"
                           "             VALUES (?1, ?2, ?3, ?4, ?5)",
                           summary.id, summary.boardId, summary.name, payload, summary.createdAt);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The board id is part of the search, so a snapshot's id given with another board finds nothing. A
// missing row and an unreadable payload give the same empty result; errors are left for the
// database.
ReadResult<std::optional<TacticalSnapshot>> TacticalStore::load_snapshot_payload(sql::Connection& db,
                                                                                 std::string_view board_id,
                                                                                 std::string_view snapshot_id) {
  auto st = db.prepare("SELECT payload FROM tactical_board_snapshots WHERE id = ?1 AND board_id = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(snapshot_id, board_id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (*step == sql::Step::done) return std::optional<TacticalSnapshot>{};
  detail::Row row(*st);
  const std::string payload = row.text(0);
  // The row keeps a failed column read to itself, so it has to be asked before the payload is
  // used.
  if (row.error()) return std::unexpected(*row.error());
  // A payload that does not read whole is no snapshot; the reason is dropped.
  auto snapshot = read_tactical_snapshot_json(payload);
  if (!snapshot) return std::optional<TacticalSnapshot>{};
  return std::optional<TacticalSnapshot>(std::move(*snapshot));
}

namespace {

// The tables that replace_board_rows empties. They must match its inserts one for one: a table
// named only here would lose its rows, and one only refilled there could clash with ids still
// present. Assignments, roles, countdowns and ready responses are not listed and survive a
// replacement.
constexpr const char* kBoardTables[] = {"tactical_units",   "tactical_objectives", "tactical_incidents",
                                        "tactical_connections", "tactical_wings", "tactical_zones",
                                        "tactical_orders",  "tactical_alerts",     "tactical_strokes",
                                        "tactical_routes",  "tactical_graphics"};

// Inserts every record of `list` after `adjust` set its board, time and revision.
template <class R, class Adjust>
ReadResult<void> insert_all(sql::Connection& db, const std::vector<R>& list, Adjust adjust) {
  // Each record is copied so that the source list stays unchanged. List order becomes rowid order,
  // which settles equal times in the time indexes that have no id column.
  for (R record : list) {
    adjust(record);
    if (auto r = detail::insert_row(db, record); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

// Must run inside the caller's transaction: it deletes first and can fail halfway through the
// inserts. The board's own row is not touched here.
ReadResult<void> TacticalStore::replace_board_rows(sql::Connection& db, std::string_view board_id,
                                                   const TacticalSnapshot& s, std::uint64_t revision,
                                                   std::string_view now) {
  // Everything is deleted before the first insert because the snapshot's records keep their ids,
  // which may still be in the tables.
  for (const char* table : kBoardTables)
    if (auto r = detail::execute(db, std::string("DELETE FROM ") + table + " WHERE board_id = ?1", board_id); !r)
      return std::unexpected(r.error());
  // All restored records get the same new revision and update time. createdAt is left alone, so
  // they keep their place in the time order.
  const auto adjust = [&](auto& record) {
    record.boardId = board_id;
    record.updatedAt = now;
    record.revision = revision;
  };
  // Starts as success. Each && runs the next insert only after the last one worked, so ok ends up
  // holding the first error, if there was one.
  ReadResult<void> ok;
  (void)((ok = insert_all(db, s.units, adjust)) && (ok = insert_all(db, s.objectives, adjust)) &&
         (ok = insert_all(db, s.incidents, adjust)) && (ok = insert_all(db, s.connections, adjust)) &&
         (ok = insert_all(db, s.wings, adjust)) && (ok = insert_all(db, s.zones, adjust)) &&
         (ok = insert_all(db, s.orders, adjust)) && (ok = insert_all(db, s.alerts, adjust)) &&
         (ok = insert_all(db, s.strokes, adjust)) && (ok = insert_all(db, s.routes, adjust)) &&
         (ok = insert_all(db, s.graphics, adjust)));
  return ok;
}

// Writes the board and its owner's role, and needs the caller's transaction to keep the two
// together. ?3 is used twice, so the phase starts at the creation time. Columns not named, such as
// countdown, ready_check and phase, take the defaults from their migrations.
ReadResult<void> TacticalStore::insert_board(sql::Connection& db, const TacticalBoard& board, std::string_view owner) {
  auto made = detail::execute(
      db,
      "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision, status, default_role, "
      "phase_entered_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'observer', ?3)",
      board.id, board.name, board.createdAt, board.updatedAt, static_cast<std::int64_t>(board.revision),
      board.status);
  if (!made) return std::unexpected(made.error());
  auto role = detail::execute(db,
                              "INSERT INTO tactical_board_roles (board_id, account_id, role, created_at)\n"
                              "             VALUES (?1, ?2, 'owner', ?3)",
                              board.id, owner, board.createdAt);
  if (!role) return std::unexpected(role.error());
  return {};
}

namespace {

// A reference through the id map: empty stays empty, unknown gives none.
std::optional<std::string> mapped(const IdMap& map, std::string_view ref) {
  if (ref.empty()) return std::string();
  const auto it = map.find(ref);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
// Joins the two cases that mapped keeps apart: an unknown reference becomes empty, the same as
// none at all. Meant for links a record can do without.
std::string mapped_or_empty(const IdMap& map, std::string_view ref) { return mapped(map, ref).value_or(""); }

// Leaves the creation time to the caller, since incidents have reportedAt in its place.
template <class R>
void stamp_copy(R& record, std::string_view board_id, std::string_view now) {
  record.boardId = board_id;
  record.updatedAt = now;
  record.revision = 1;
}

// The copies of the snapshot's records for the new board, in insertion order.
struct BoardCopy {
  std::vector<TacticalUnit> units;
  std::vector<TacticalObjective> objectives;
  std::vector<TacticalZone> zones;
  std::vector<IncidentItem> incidents;
  std::vector<TacticalConnection> connections;
  std::vector<TacticalWing> wings;
  std::vector<TacticalOrder> orders;
  std::vector<OperationRoute> routes;
};

// Gives the copied records new ids and turns the references between them to the new ones. The
// order of the loops matters: a record's id has to be in the map before another record's reference
// to it is looked up.
BoardCopy copy_records(const TacticalSnapshot& s, std::string_view board_id, std::string_view now) {
  IdMap map;
  BoardCopy c;
  for (TacticalUnit u : s.units) {
    u.id = remap_id("unit", u.id, map);
    u.rosterUnitId.clear();
    u.createdAt = now;
    stamp_copy(u, board_id, now);
    c.units.push_back(std::move(u));
  }
  // Wings get their new ids before the wing records are copied, because objectives and incidents
  // refer to wings while a wing's members can be any record mapped earlier.
  for (const TacticalWing& w : s.wings) remap_id("wing", w.id, map);
  for (TacticalObjective o : s.objectives) {
    o.id = remap_id("obj", o.id, map);
    o.startedAt.clear();
    o.completedAt.clear();
    o.failedAt.clear();
    o.assignedUnitId = mapped_or_empty(map, o.assignedUnitId);
    o.assignedWingId = mapped_or_empty(map, o.assignedWingId);
    o.createdAt = now;
    stamp_copy(o, board_id, now);
    c.objectives.push_back(std::move(o));
  }
  // Zones come before incidents, whose zoneId is looked up in the map.
  for (TacticalZone z : s.zones) {
    z.id = remap_id("zone", z.id, map);
    z.createdAt = now;
    stamp_copy(z, board_id, now);
    c.zones.push_back(std::move(z));
  }
  for (IncidentItem i : s.incidents) {
    i.id = remap_id("inc", i.id, map);
    i.assignedUnitId = mapped_or_empty(map, i.assignedUnitId);
    i.assignedWingId = mapped_or_empty(map, i.assignedWingId);
    i.zoneId = mapped_or_empty(map, i.zoneId);
    i.reportedAt = now;
    i.resolvedAt.clear();
    stamp_copy(i, board_id, now);
    c.incidents.push_back(std::move(i));
  }
  // Runs once units, wings, objectives, zones and incidents are in the map, so a connection may
  // join any of them. Nothing here refers to a connection, so its new id is not put in the map.
  for (TacticalConnection k : s.connections) {
    auto from = mapped(map, k.fromId);
    auto to = mapped(map, k.toId);
    // Both ends must be copied records.
    if (k.fromId.empty() || k.toId.empty() || !from || !to) continue;
    k.id = new_tactical_id("conn-");
    k.fromId = std::move(*from);
    k.toId = std::move(*to);
    k.createdAt = now;
    stamp_copy(k, board_id, now);
    c.connections.push_back(std::move(k));
  }
  for (TacticalWing w : s.wings) {
    const auto it = map.find(w.id);
    // Uses the id set aside by the earlier loop; making another one here would break the
    // references already turned to it.
    w.id = it != map.end() ? it->second : remap_id("wing", w.id, map);
    std::vector<std::string> members;
    // Empty and unknown members are dropped: of u1, an empty text and u9, with only u1 in the map,
    // the copy keeps just the new id of u1.
    for (const std::string& m : w.memberIds)
      if (auto to = mapped(map, m); to && !m.empty()) members.push_back(std::move(*to));
    w.memberIds = std::move(members);
    w.createdAt = now;
    stamp_copy(w, board_id, now);
    c.wings.push_back(std::move(w));
  }
  for (TacticalOrder o : s.orders) {
    o.id = new_tactical_id("ord-");
    o.status = "issued";
    o.createdAt = now;
    stamp_copy(o, board_id, now);
    c.orders.push_back(std::move(o));
  }
  for (OperationRoute r : s.routes) {
    const auto unit = map.find(r.unitId);
    const bool unit_found = !r.unitId.empty() && unit != map.end();
    // Three cases stay apart: no wing is NULL, an empty wing stays empty, and a wing that was not
    // copied becomes NULL.
    std::optional<std::string> wing;  // absent or unknown: NULL
    bool wing_found = false;
    if (r.wingId && r.wingId->empty()) wing = "";
    if (r.wingId && !r.wingId->empty())
      if (const auto it = map.find(*r.wingId); it != map.end()) {
        wing = it->second;
        wing_found = true;
      }
    // Left out only when it named a unit or a wing and neither was copied.
    const bool named = !r.unitId.empty() || (r.wingId && !r.wingId->empty());
    // A route with an unknown unit but a copied wing is kept and gets an empty unitId below. A
    // route that names neither is kept as well, since nothing it relied on is lost.
    if (named && !unit_found && !wing_found) continue;
    r.id = new_tactical_id("route-");
    r.unitId = unit_found ? unit->second : "";
    r.wingId = std::move(wing);
    r.status = "planning";
    r.waypoints = fresh_waypoint_copies(r.waypoints);
    r.createdAt = now;
    stamp_copy(r, board_id, now);
    c.routes.push_back(std::move(r));
  }
  return c;
}

}  // namespace

// Makes the new board and its records in one transaction on a connection of its own. The returned
// board is the value built here, not read back. Its countdown and ready check are set by hand
// because insert_board leaves those columns to their defaults.
ReadResult<TacticalBoard> TacticalStore::create_board_from_snapshot(const TacticalSnapshot& snapshot,
                                                                    std::string_view name, std::string_view owner,
                                                                    std::string_view now) const {
  TacticalBoard board;
  board.id = new_tactical_id("board-");
  board.name = name;
  board.countdown = default_countdown();
  board.readyCheck = default_ready_check();
  board.createdAt = now;
  board.updatedAt = now;
  board.phaseEnteredAt = now;
  board.revision = 1;
  // Done before the connection is opened, so the transaction has only inserts to do.
  const BoardCopy copy = copy_records(snapshot, board.id, now);

  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // A deferred transaction takes the write lock at its first write, here the board's own row. The
  // early returns below leave without a commit.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = insert_board(*db, board, owner); !r) return std::unexpected(r.error());
  // copy_records has already set board, time and revision, so insert_all has nothing to adjust.
  const auto as_is = [](auto&) {};
  ReadResult<void> ok;
  (void)((ok = insert_all(*db, copy.units, as_is)) && (ok = insert_all(*db, copy.objectives, as_is)) &&
         (ok = insert_all(*db, copy.zones, as_is)) && (ok = insert_all(*db, copy.incidents, as_is)) &&
         (ok = insert_all(*db, copy.connections, as_is)) && (ok = insert_all(*db, copy.wings, as_is)) &&
         (ok = insert_all(*db, copy.orders, as_is)) && (ok = insert_all(*db, copy.routes, as_is)));
  if (!ok) return std::unexpected(ok.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return board;
}

}  // namespace tactical
