// Row writes of routes, unit moves and links, and the board's archive marker.

#include <algorithm>

#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

using detail::execute;
using detail::update_and_reload;

// The numbers are a contract with write_route, which binds its arguments in this order, and with
// the update clause in upsert_route, which refers to the same numbers. A new column therefore goes
// at the end, as wing_id does with ?15, or all three places have to change.
constexpr std::string_view kRouteInsert =
    "INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
    "visibility, created_by, created_at, updated_at, revision, wing_id)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// Binds all fifteen values for either the plain insert or the insert-or-update text. The waypoints
// go into one column as a JSON list, so changing a single waypoint rewrites the whole list.
ReadResult<std::int64_t> write_route(sql::Connection& db, std::string_view text, const OperationRoute& r) {
  return execute(db, text, r.id, r.boardId, r.unitId, r.kind, r.status, write_waypoint_list_json(r.waypoints),
                 static_cast<std::int64_t>(r.priority), r.color, r.style, r.visibility, r.createdBy, r.createdAt,
                 r.updatedAt, static_cast<std::int64_t>(r.revision), r.wingId);
}

}  // namespace

// Makes a new route in status "planning" with a fresh id and returns the record as written,
// without reading it back. Unit, wing and waypoints are not checked here; create_route does that
// beforehand.
ReadResult<OperationRoute> TacticalStore::insert_route(sql::Connection& db, std::string_view board_id,
                                                       std::string_view unit_id,
                                                       const std::optional<std::string>& wing_id,
                                                       std::string_view kind, const std::vector<Waypoint>& waypoints,
                                                       std::string_view color, std::string_view created_by,
                                                       std::string_view now) {
  OperationRoute r;
  r.id = new_tactical_id("route-");
  r.boardId = board_id;
  r.unitId = unit_id;
  r.wingId = wing_id;
  r.kind = kind;
  r.status = "planning";
  r.waypoints = waypoints;
  r.priority = 3;
  r.color = color;
  r.style = "";
  r.visibility = "all";
  r.createdBy = created_by;
  r.createdAt = now;
  r.updatedAt = now;
  // Counting starts at 1, so the first update of the route yields revision 2.
  r.revision = 1;
  if (auto w = write_route(db, kRouteInsert, r); !w) return std::unexpected(w.error());
  return r;
}

// Id, times and revision go in exactly as the record has them, unlike in insert_route and
// upsert_route. There is no conflict clause, so an id that is already stored makes the insert
// fail.
ReadResult<std::int64_t> detail::insert_row(sql::Connection& db, const OperationRoute& r) {
  return write_route(db, kRouteInsert, r);
}

// Rewrites the editable columns and returns the row as re-read, or an empty optional if no row has
// this id on this board. Unit, wing, creator and creation time are not in the SET list, so
// differing values in `r` have no effect. The revision in `r` is not used either: the stored one
// is raised by the statement itself.
ReadResult<std::optional<OperationRoute>> TacticalStore::update_route(sql::Connection& db, const OperationRoute& r,
                                                                      std::string_view now) {
  return update_and_reload<OperationRoute>(
      db, &load_route, r.boardId, r.id,
      "UPDATE tactical_routes SET kind = ?1, status = ?2, waypoints = ?3, priority = ?4, color = ?5, style = ?6, "
      "visibility = ?7, updated_at = ?8, revision = revision + 1\n"
      "             WHERE id = ?9 AND board_id = ?10",
      r.kind, r.status, write_waypoint_list_json(r.waypoints), static_cast<std::int64_t>(r.priority), r.color,
      r.style, r.visibility, now, r.id, r.boardId);
}

// Puts a whole route back, whether or not its row still exists. Unlike update_route it also writes
// the unit and the wing, and it takes the revision from the record and the stored row together.
ReadResult<OperationRoute> TacticalStore::upsert_route(sql::Connection& db, OperationRoute route,
                                                       std::string_view now) {
  // Built once and reused. The update clause leaves out board_id, created_by and created_at, so an
  // existing row keeps those.
  static const std::string text =
      std::string(kRouteInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET unit_id = ?3, kind = ?4, status = ?5, waypoints = ?6, "
      "priority = ?7, color = ?8, style = ?9, visibility = ?10, updated_at = ?13, revision = ?14, wing_id = ?15";
  auto stored = load_route(db, route.boardId, route.id);
  if (!stored) return std::unexpected(stored.error());
  // Going one above the larger revision keeps the number rising even when an older record is put
  // back. A stored 7 and an incoming 4 give 8; with no stored row, an incoming 4 gives 5.
  route.revision = std::max(route.revision, *stored ? (*stored)->revision : 0) + 1;
  route.updatedAt = now;
  if (auto w = write_route(db, text, route); !w) return std::unexpected(w.error());
  return route;
}

// Changes the position and raises the revision, then returns the re-read unit, which is where
// move_node gets the revision for its op. The optional is empty when the id is not on this board.
ReadResult<std::optional<TacticalUnit>> TacticalStore::move_unit(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view id, double x, double y,
                                                                 std::string_view now) {
  return update_and_reload<TacticalUnit>(db, &load_unit, board_id, id,
                                           "UPDATE tactical_units SET x = ?1, y = ?2, updated_at = ?3, "
                                           "revision = revision + 1\n"
                                           "             WHERE id = ?4 AND board_id = ?5",
                                           x, y, now, id, board_id);
}

// Both columns are written on each call, so a caller that wants to change only the role has to
// pass the present status too.
ReadResult<std::optional<TacticalUnit>> TacticalStore::set_unit_meta(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id, std::string_view role,
                                                                     std::string_view status, std::string_view now) {
  return update_and_reload<TacticalUnit>(db, &load_unit, board_id, id,
                                           "UPDATE tactical_units SET role = ?1, status = ?2, updated_at = ?3, "
                                           "revision = revision + 1\n"
                                           "             WHERE id = ?4 AND board_id = ?5",
                                           role, status, now, id, board_id);
}

// Only the link column changes besides time and revision. Whether the roster unit exists is not
// looked up here.
ReadResult<std::optional<TacticalUnit>> TacticalStore::set_unit_roster_link(sql::Connection& db,
                                                                            std::string_view board_id,
                                                                            std::string_view id,
                                                                            std::string_view roster_unit_id,
                                                                            std::string_view now) {
  return update_and_reload<TacticalUnit>(db, &load_unit, board_id, id,
                                         "UPDATE tactical_units SET roster_unit_id = ?1, updated_at = ?2, "
                                         "revision = revision + 1\n"
                                         "             WHERE id = ?3 AND board_id = ?4",
                                         roster_unit_id, now, id, board_id);
}

// Stores a marker on the board row and leaves the annotations themselves untouched. Returns the
// number of changed rows, so 0 means there is no such board. `at` goes into the archive columns,
// while `now` is the board's own update time.
ReadResult<std::int64_t> TacticalStore::write_annotation_archive(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view through, std::string_view by,
                                                                 std::string_view at, std::string_view now) {
  return execute(db,
                 "UPDATE tactical_boards SET annotations_archived_through = ?1, annotations_archived_by = ?2, "
                 "annotations_archived_at = ?3, updated_at = ?4, revision = revision + 1 WHERE id = ?5",
                 through, by, at, now, board_id);
}

// Makes wing_id the only wing that lists the unit and returns the wings it rewrote, in list order.
// With A [u1, u2], B [u3] and C [], moving u1 to B writes A [u2] and B [u3, u1] and leaves C
// alone. If the unit is already in the target and nowhere else, the result is empty.
ReadResult<std::vector<TacticalWing>> TacticalStore::move_unit_to_wing(sql::Connection& db,
                                                                       std::string_view board_id,
                                                                       std::string_view wing_id,
                                                                       std::string_view unit_id,
                                                                       std::string_view now) {
  std::vector<TacticalWing> rewritten;
  auto target = load_wing(db, board_id, wing_id);
  if (!target) return std::unexpected(target.error());
  // Has to come before the loop: with an unknown target the loop would still take the unit out of
  // its present wings and put it nowhere.
  if (!*target) return rewritten;
  auto wings = list_wings(db, board_id);
  if (!wings) return std::unexpected(wings.error());
  for (TacticalWing& w : *wings) {
    const bool listed = std::ranges::find(w.memberIds, unit_id) != w.memberIds.end();
    if (w.id == wing_id && !listed) {
      // Appended at the end, so the order of the existing members is kept.
      w.memberIds.emplace_back(unit_id);
    } else if (w.id != wing_id && listed) {
      // Removes every occurrence, so a list that holds the unit twice is also cured.
      std::erase(w.memberIds, unit_id);
    } else {
      // A wing whose list is already right is not written, and assign_unit_wing then produces no
      // op for it.
      continue;
    }
    auto back = set_wing_members(db, board_id, w.id, w.memberIds, now);
    if (!back) return std::unexpected(back.error());
    // A wing for which the write hands back no record is left out of the result.
    if (*back) rewritten.push_back(std::move(**back));
  }
  return rewritten;
}

}  // namespace tactical
