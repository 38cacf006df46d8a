// Row writes of the board operations and the write-backs of undo and redo.

#include <algorithm>

#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

using detail::execute;
using detail::update_and_reload;
using detail::write_back;

// Writes the rows of a board's records on a connection the caller supplies, so several writes can
// share one transaction. Each kind has one INSERT text and one function that binds a record to it;
// new records, write-backs and snapshot rows go through that same pair, apart from new objectives,
// which bind their own shorter list. Inserts of new records start at revision 1, updates raise the
// revision in SQL or take it from the record, and write-backs add an ON CONFLICT clause so that a
// deleted row returns and a present one is overwritten. Revisions are cast to SQLite's signed
// 64-bit integers.
std::int64_t rev(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// The inserts, shared with the write-backs (which add their conflict clause).
constexpr std::string_view kUnitInsert =
    "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision, role, status, "
    "roster_unit_id)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kWingInsert =
    "INSERT INTO tactical_wings (id, board_id, name, color, member_ids, created_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// sides and points come last, after the revision, as ?14 and ?15. The upsert's conflict clause
// uses these same numbers, so moving a column here means renumbering there.
constexpr std::string_view kZoneInsert =
    "INSERT INTO tactical_zones (id, board_id, label, shape, area_type, x, y, width, height, radius, created_at, "
    "updated_at, revision, sides, points)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr std::string_view kStrokeInsert =
    "INSERT INTO tactical_strokes (id, board_id, color, points, created_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Binds in the order of ?1 to ?11 and takes the statement as an argument, so it serves both the
// plain insert and the upsert. A new column needs a change in the insert text, in this list and in
// the conflict clause together.
ReadResult<std::int64_t> write_unit(sql::Connection& db, std::string_view text, const TacticalUnit& u) {
  return execute(db, text, u.id, u.boardId, u.callsign, u.x, u.y, u.createdAt, u.updatedAt, rev(u.revision), u.role,
             u.status, u.rosterUnitId);
}
// The member list is stored as JSON text in one column, so changing one member means rewriting the
// whole list, as delete_unit does.
ReadResult<std::int64_t> write_wing(sql::Connection& db, std::string_view text, const TacticalWing& w) {
  return execute(db, text, w.id, w.boardId, w.name, w.color, write_text_list_json(w.memberIds), w.createdAt, w.updatedAt,
             rev(w.revision));
}
ReadResult<std::int64_t> write_zone(sql::Connection& db, std::string_view text, const TacticalZone& z) {
  return execute(db, text, z.id, z.boardId, z.label, z.shape, z.areaType, z.x, z.y, z.width, z.height, z.radius,
             z.createdAt, z.updatedAt, rev(z.revision), static_cast<std::int64_t>(z.sides),
             write_number_list_json(z.points));
}
ReadResult<std::int64_t> write_stroke(sql::Connection& db, std::string_view text, const TacticalStroke& s) {
  return execute(db, text, s.id, s.boardId, s.color, write_number_list_json(s.points), s.createdAt, s.updatedAt,
             rev(s.revision));
}

}  // namespace

// Role, status and roster link keep the defaults of TacticalUnit. The struct returned is the one
// that was bound, not a row read back.
ReadResult<TacticalUnit> TacticalStore::insert_unit(sql::Connection& db, std::string_view board_id,
                                                    std::string_view callsign, double x, double y,
                                                    std::string_view now) {
  TacticalUnit u;
  u.id = new_tactical_id("unit-");
  u.boardId = board_id;
  u.callsign = callsign;
  u.x = x;
  u.y = y;
  u.createdAt = now;
  u.updatedAt = now;
  u.revision = 1;
  if (auto r = write_unit(db, kUnitInsert, u); !r) return std::unexpected(r.error());
  return u;
}

ReadResult<TacticalWing> TacticalStore::insert_wing(sql::Connection& db, std::string_view board_id,
                                                    std::string_view name, std::string_view color,
                                                    std::string_view now) {
  TacticalWing w;
  w.id = new_tactical_id("wing-");
  w.boardId = board_id;
  w.name = name;
  w.color = color;
  w.createdAt = now;
  w.updatedAt = now;
  w.revision = 1;
  if (auto r = write_wing(db, kWingInsert, w); !r) return std::unexpected(r.error());
  return w;
}

// Takes a filled zone but sets id, times and revision itself; the caller must have set boardId.
ReadResult<TacticalZone> TacticalStore::insert_zone(sql::Connection& db, TacticalZone zone, std::string_view now) {
  zone.id = new_tactical_id("zone-");
  zone.createdAt = now;
  zone.updatedAt = now;
  zone.revision = 1;
  // Has to come before the write, so that the row and the returned zone hold the same bounds.
  // upsert_zone and write_zone_update do not make this call and store the bounds they are given.
  zone.fit_freeform_bounds();
  if (auto r = write_zone(db, kZoneInsert, zone); !r) return std::unexpected(r.error());
  return zone;
}

// The points are copied into the record and stored as a JSON number list, with no check of their
// count here.
ReadResult<TacticalStroke> TacticalStore::insert_stroke(sql::Connection& db, std::string_view board_id,
                                                        std::string_view color, const std::vector<double>& points,
                                                        std::string_view now) {
  TacticalStroke s;
  s.id = new_tactical_id("stroke-");
  s.boardId = board_id;
  s.color = color;
  s.points = points;
  s.createdAt = now;
  s.updatedAt = now;
  s.revision = 1;
  if (auto r = write_stroke(db, kStrokeInsert, s); !r) return std::unexpected(r.error());
  return s;
}

// Returns the ids of the strokes that are about to go, which have to be collected first because
// nothing is left to read afterwards. The two statements agree only if the caller's transaction
// keeps other writers out between them.
ReadResult<std::vector<std::string>> TacticalStore::delete_all_strokes(sql::Connection& db, std::string_view board_id) {
  std::vector<std::string> ids;
  {
    // The block ends this statement before the DELETE on the same table runs.
    auto st = db.prepare("SELECT id FROM tactical_strokes WHERE board_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(board_id); !b) return std::unexpected(b.error());
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sql::Step::done) break;
      detail::Row row(*st);
      ids.push_back(row.text(0));
      if (row.error()) return std::unexpected(*row.error());
    }
  }
  if (auto r = execute(db, "DELETE FROM tactical_strokes WHERE board_id = ?1", board_id); !r)
    return std::unexpected(r.error());
  return ids;
}

// Restores a unit after undo or redo. If the row is gone, the INSERT brings it back under its old
// id, with its board and creation time. If it exists, the conflict clause rewrites the listed
// columns; ?2 and ?6 are still bound but change nothing then.
ReadResult<TacticalUnit> TacticalStore::upsert_unit(sql::Connection& db, TacticalUnit unit, std::string_view now) {
  // The roster link comes back with the unit.
  static const std::string text = std::string(kUnitInsert) +
                                  "\n             ON CONFLICT(id) DO UPDATE SET callsign = ?3, x = ?4, y = ?5, "
                                  "updated_at = ?7, revision = ?8, role = ?9, status = ?10, roster_unit_id = ?11";
  return write_back(db, std::move(unit), now, &load_unit,
                    [&](const TacticalUnit& u) { return write_unit(db, text, u); });
}

// Brings back the whole member list as the record holds it, replacing the stored one and not
// merging the two.
ReadResult<TacticalWing> TacticalStore::upsert_wing(sql::Connection& db, TacticalWing wing, std::string_view now) {
  static const std::string text =
      std::string(kWingInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET name = ?3, color = ?4, member_ids = ?5, "
      "updated_at = ?7, revision = ?8";
  return write_back(db, std::move(wing), now, &load_wing,
                    [&](const TacticalWing& w) { return write_wing(db, text, w); });
}

ReadResult<TacticalZone> TacticalStore::upsert_zone(sql::Connection& db, TacticalZone zone, std::string_view now) {
  // The numbers refer to the insert's values: ?11 is the creation time and is left out here, so
  // updated_at is ?12 and the revision ?13.
  static const std::string text =
      std::string(kZoneInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET label = ?3, shape = ?4, area_type = ?5, x = ?6, y = ?7, "
      "width = ?8, height = ?9, radius = ?10, updated_at = ?12, revision = ?13, sides = ?14, points = ?15";
  return write_back(db, std::move(zone), now, &load_zone,
                    [&](const TacticalZone& z) { return write_zone(db, text, z); });
}

ReadResult<TacticalStroke> TacticalStore::upsert_stroke(sql::Connection& db, TacticalStroke stroke,
                                                        std::string_view now) {
  // An existing row keeps its board and creation time.
  static const std::string text =
      std::string(kStrokeInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET color = ?3, points = ?4, updated_at = ?6, revision = ?7";
  // The loader and the writing function are passed separately, so one write_back serves different
  // record kinds. The lambda refers to the static text, which outlives the call.
  return write_back(db, std::move(stroke), now, &load_stroke,
                    [&](const TacticalStroke& s) { return write_stroke(db, text, s); });
}

// --- alerts, orders, connections ------------------------------------------

namespace {

constexpr std::string_view kAlertInsert =
    "INSERT INTO tactical_alerts (id, board_id, category, message, status, created_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Here updated_at is ?6 and the revision ?7, one lower than for alerts and connections, which have
// one more column before them. The conflict clause in upsert_order follows this numbering.
constexpr std::string_view kOrderInsert =
    "INSERT INTO tactical_orders (id, board_id, text, status, created_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kConnectionInsert =
    "INSERT INTO tactical_connections (id, board_id, from_id, to_id, kind, created_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

ReadResult<std::int64_t> write_alert(sql::Connection& db, std::string_view text, const TacticalAlert& a) {
  return execute(db, text, a.id, a.boardId, a.category, a.message, a.status, a.createdAt, a.updatedAt,
                 rev(a.revision));
}
ReadResult<std::int64_t> write_order(sql::Connection& db, std::string_view text, const TacticalOrder& o) {
  return execute(db, text, o.id, o.boardId, o.text, o.status, o.createdAt, o.updatedAt, rev(o.revision));
}
ReadResult<std::int64_t> write_connection(sql::Connection& db, std::string_view text, const TacticalConnection& c) {
  return execute(db, text, c.id, c.boardId, c.fromId, c.toId, c.kind, c.createdAt, c.updatedAt, rev(c.revision));
}

}  // namespace

// A new alert starts as "active"; set_alert_status is the call that changes only that. The
// category and message are stored as given.
ReadResult<TacticalAlert> TacticalStore::insert_alert(sql::Connection& db, std::string_view board_id,
                                                      std::string_view category, std::string_view message,
                                                      std::string_view now) {
  TacticalAlert a;
  a.id = new_tactical_id("alert-");
  a.boardId = board_id;
  a.category = category;
  a.message = message;
  a.status = "active";
  a.createdAt = now;
  a.updatedAt = now;
  a.revision = 1;
  if (auto r = write_alert(db, kAlertInsert, a); !r) return std::unexpected(r.error());
  return a;
}

// A new order starts as "issued". Later changes to its text or status go through update_order.
ReadResult<TacticalOrder> TacticalStore::insert_order(sql::Connection& db, std::string_view board_id,
                                                      std::string_view text, std::string_view now) {
  TacticalOrder o;
  o.id = new_tactical_id("ord-");
  o.boardId = board_id;
  o.text = text;
  o.status = "issued";
  o.createdAt = now;
  o.updatedAt = now;
  o.revision = 1;
  if (auto r = write_order(db, kOrderInsert, o); !r) return std::unexpected(r.error());
  return o;
}

// Replaces text and status together, so a caller changing one must pass the present value of the
// other. The revision is raised inside the UPDATE, from 4 to 5 for example, without reading it
// first. Matching on the board as well keeps an id from another board untouched.
ReadResult<std::optional<TacticalOrder>> TacticalStore::update_order(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id, std::string_view text,
                                                                     std::string_view status, std::string_view now) {
  return update_and_reload<TacticalOrder>(
      db, &load_order, board_id, id,
      "UPDATE tactical_orders SET text = ?1, status = ?2, updated_at = ?3, revision = revision + 1\n"
      "             WHERE id = ?4 AND board_id = ?5",
      text, status, now, id, board_id);
}

// The status is part of the write-back, so undoing a status change restores the earlier one along
// with the text.
ReadResult<TacticalAlert> TacticalStore::upsert_alert(sql::Connection& db, TacticalAlert alert, std::string_view now) {
  static const std::string text =
      std::string(kAlertInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET category = ?3, message = ?4, status = ?5, updated_at = ?7, "
      "revision = ?8";
  return write_back(db, std::move(alert), now, &load_alert,
                    [&](const TacticalAlert& a) { return write_alert(db, text, a); });
}

ReadResult<TacticalOrder> TacticalStore::upsert_order(sql::Connection& db, TacticalOrder order, std::string_view now) {
  static const std::string text =
      std::string(kOrderInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET text = ?3, status = ?4, updated_at = ?6, revision = ?7";
  return write_back(db, std::move(order), now, &load_order,
                    [&](const TacticalOrder& o) { return write_order(db, text, o); });
}

ReadResult<TacticalConnection> TacticalStore::upsert_connection(sql::Connection& db, TacticalConnection connection,
                                                                std::string_view now) {
  static const std::string text =
      std::string(kConnectionInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET from_id = ?3, to_id = ?4, kind = ?5, updated_at = ?7, "
      "revision = ?8";
  // Connections are stamped here instead of through write_back: the new revision is one above that
  // of the record passed in, whatever the stored row holds. A record at revision 4 is written and
  // returned as 5.
  connection.revision += 1;
  connection.updatedAt = now;
  if (auto r = write_connection(db, text, connection); !r) return std::unexpected(r.error());
  return connection;
}

// Stores the time and revision found in the zone, so the caller must have raised both beforehand.
// The placeholders differ from those of kZoneInsert: sides is ?11 here and ?14 there, so the two
// lists cannot be swapped.
ReadResult<std::int64_t> TacticalStore::write_zone_update(sql::Connection& db, const TacticalZone& z) {
  return execute(db,
                 "UPDATE tactical_zones SET label = ?3, shape = ?4, area_type = ?5, x = ?6, y = ?7, width = ?8, "
                 "height = ?9, radius = ?10, sides = ?11, updated_at = ?12, revision = ?13, points = ?14\n"
                 "             WHERE id = ?1 AND board_id = ?2",
                 z.id, z.boardId, z.label, z.shape, z.areaType, z.x, z.y, z.width, z.height, z.radius,
                 static_cast<std::int64_t>(z.sides), z.updatedAt, rev(z.revision), write_number_list_json(z.points));
}

// --- removal writes ---------------------------------------------------------

ReadResult<std::int64_t> TacticalStore::delete_wing(sql::Connection& db, std::string_view board_id,
                                                    std::string_view id) {
  // Removes the wing's row alone. Objectives and incidents assigned to it keep that id until their
  // clear calls are made.
  return execute(db, "DELETE FROM tactical_wings WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_zone(sql::Connection& db, std::string_view board_id,
                                                    std::string_view id) {
  // Incidents that name this zone are not changed here; clear_incident_zone does that one incident
  // at a time.
  return execute(db, "DELETE FROM tactical_zones WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_alert(sql::Connection& db, std::string_view board_id,
                                                     std::string_view id) {
  return execute(db, "DELETE FROM tactical_alerts WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_order(sql::Connection& db, std::string_view board_id,
                                                     std::string_view id) {
  return execute(db, "DELETE FROM tactical_orders WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_route(sql::Connection& db, std::string_view board_id,
                                                     std::string_view id) {
  return execute(db, "DELETE FROM tactical_routes WHERE id = ?1 AND board_id = ?2", id, board_id);
}

// Deletes a unit together with the connections at either end of it and its place in the wings of
// the same board. Several statements run one after another, so the caller's transaction is what
// makes them all-or-nothing. Objective and incident assignments are left to their own clear calls.
ReadResult<bool> TacticalStore::delete_unit(sql::Connection& db, std::string_view board_id, std::string_view unit_id) {
  auto deleted = execute(db, "DELETE FROM tactical_units WHERE id = ?1 AND board_id = ?2", unit_id, board_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto r = execute(db, "DELETE FROM tactical_connections WHERE board_id = ?1 AND (from_id = ?2 OR to_id = ?2)",
                       board_id, unit_id);
      !r)
    return std::unexpected(r.error());
  auto wings = list_wings(db, board_id);
  if (!wings) return std::unexpected(wings.error());
  for (TacticalWing& w : *wings) {
    // remove shifts the members that stay to the front and returns the leftover tail; an empty
    // tail means the unit was not in this wing, so its row is not rewritten. For members a, b, c
    // and unit b, the list becomes a, c and one leftover slot is erased.
    const auto gone = std::ranges::remove(w.memberIds, unit_id);
    if (gone.empty()) continue;
    w.memberIds.erase(gone.begin(), gone.end());
    // Membership is the wing's only record of the unit: no new revision.
    if (auto r = execute(db, "UPDATE tactical_wings SET member_ids = ?1 WHERE id = ?2 AND board_id = ?3",
                         write_text_list_json(w.memberIds), w.id, board_id);
        !r)
      return std::unexpected(r.error());
  }
  // Reports only whether the unit's row existed. Connections and memberships were cleaned up in
  // either case.
  return *deleted > 0;
}

ReadResult<std::optional<TacticalObjective>> TacticalStore::clear_objective_assignment(sql::Connection& db,
                                                                                       std::string_view board_id,
                                                                                       std::string_view id,
                                                                                       std::string_view now) {
  // Clears unit and wing in one UPDATE, so the objective's revision rises once, not twice.
  return set_objective_assignment(db, board_id, id, "", "", now);
}

ReadResult<std::optional<IncidentItem>> TacticalStore::clear_incident_assignment(sql::Connection& db,
                                                                                 std::string_view board_id,
                                                                                 std::string_view id,
                                                                                 std::string_view now) {
  // Both assignments go together, even if only one of them named the deleted unit or wing. The
  // status of the incident is left as it was.
  return update_and_reload<IncidentItem>(
      db, &load_incident, board_id, id,
      "UPDATE tactical_incidents SET assigned_unit_id = ?1, assigned_wing_id = ?2, updated_at = ?3, "
      "revision = revision + 1\n"
      "             WHERE id = ?4 AND board_id = ?5",
      std::string_view{}, std::string_view{}, now, id, board_id);
}

ReadResult<std::optional<IncidentItem>> TacticalStore::clear_incident_zone(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view id, std::string_view now) {
  // Touches only the zone link; the assignments and the status of the incident stay.
  return update_and_reload<IncidentItem>(
      db, &load_incident, board_id, id,
      "UPDATE tactical_incidents SET zone_id = ?1, updated_at = ?2, revision = revision + 1\n"
      "             WHERE id = ?3 AND board_id = ?4",
      std::string_view{}, now, id, board_id);
}

ReadResult<std::optional<TacticalWing>> TacticalStore::set_wing_members(sql::Connection& db, std::string_view board_id,
                                                                        std::string_view wing_id,
                                                                        const std::vector<std::string>& members,
                                                                        std::string_view now) {
  // Replaces the full member list and, unlike the clean-up in delete_unit, counts as a change of
  // the wing: both the update time and the revision move.
  return update_and_reload<TacticalWing>(
      db, &load_wing, board_id, wing_id,
      "UPDATE tactical_wings SET member_ids = ?1, updated_at = ?2, revision = revision + 1\n"
      "             WHERE id = ?3 AND board_id = ?4",
      write_text_list_json(members), now, wing_id, board_id);
}

// --- connections, alert status, graphics ------------------------------------------

ReadResult<TacticalConnection> TacticalStore::insert_connection(sql::Connection& db, std::string_view board_id,
                                                                std::string_view from_id, std::string_view to_id,
                                                                std::string_view kind, std::string_view now) {
  // Both ends are stored as given, without a check that such records exist on the board.
  // delete_unit finds connections by these two columns.
  TacticalConnection c;
  c.id = new_tactical_id("conn-");
  c.boardId = board_id;
  c.fromId = from_id;
  c.toId = to_id;
  c.kind = kind;
  c.createdAt = now;
  c.updatedAt = now;
  c.revision = 1;
  if (auto r = write_connection(db, kConnectionInsert, c); !r) return std::unexpected(r.error());
  return c;
}

// The status text is not checked here, so limiting it to known values is up to the caller. The
// message and category stay untouched.
ReadResult<std::optional<TacticalAlert>> TacticalStore::set_alert_status(sql::Connection& db,
                                                                         std::string_view board_id,
                                                                         std::string_view id, std::string_view status,
                                                                         std::string_view now) {
  return update_and_reload<TacticalAlert>(
      db, &load_alert, board_id, id,
      "UPDATE tactical_alerts SET status = ?1, updated_at = ?2, revision = revision + 1\n"
      "             WHERE id = ?3 AND board_id = ?4",
      status, now, id, board_id);
}

namespace {

// ref_id is ?7, ahead of the two times, so updated_at is ?9 and the revision ?10. upsert_graphic
// counts on these positions.
constexpr std::string_view kGraphicInsert =
    "INSERT INTO tactical_graphics (id, board_id, kind, points, label, color, ref_id, created_at, updated_at, "
    "revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

ReadResult<std::int64_t> write_graphic(sql::Connection& db, std::string_view text, const TacticalGraphic& g) {
  return execute(db, text, g.id, g.boardId, g.kind, write_number_list_json(g.points), g.label, g.color, g.refId,
                 g.createdAt, g.updatedAt, rev(g.revision));
}

}  // namespace

ReadResult<TacticalGraphic> TacticalStore::insert_graphic(sql::Connection& db, std::string_view board_id,
                                                          std::string_view kind, const std::vector<double>& points,
                                                          std::string_view label, std::string_view color,
                                                          std::string_view ref_id, std::string_view now) {
  // kind and refId are fixed at this point as far as ordinary edits go, since write_graphic_update
  // sets neither of them.
  TacticalGraphic g;
  g.id = new_tactical_id("graphic-");
  g.boardId = board_id;
  g.kind = kind;
  g.points = points;
  g.label = label;
  g.color = color;
  g.refId = ref_id;
  g.createdAt = now;
  g.updatedAt = now;
  g.revision = 1;
  if (auto r = write_graphic(db, kGraphicInsert, g); !r) return std::unexpected(r.error());
  return g;
}

// Changes points, label and colour only. The time and revision come from the record, so the caller
// must have raised them. A stale record cannot bring back a cleared reference through this call,
// because ref_id is not in the list.
ReadResult<std::int64_t> TacticalStore::write_graphic_update(sql::Connection& db, const TacticalGraphic& g) {
  return execute(db,
                 "UPDATE tactical_graphics SET points = ?3, label = ?4, color = ?5, updated_at = ?6, revision = ?7\n"
                 "             WHERE id = ?1 AND board_id = ?2",
                 g.id, g.boardId, write_number_list_json(g.points), g.label, g.color, g.updatedAt, rev(g.revision));
}

// Unlike write_graphic_update, this also sets kind and ref_id, so undo can return a reference that
// clear_graphic_ref took away.
ReadResult<TacticalGraphic> TacticalStore::upsert_graphic(sql::Connection& db, TacticalGraphic graphic,
                                                          std::string_view now) {
  static const std::string text =
      std::string(kGraphicInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET kind = ?3, points = ?4, label = ?5, color = ?6, ref_id = ?7, "
      "updated_at = ?9, revision = ?10";
  return write_back(db, std::move(graphic), now, &load_graphic,
                    [&](const TacticalGraphic& g) { return write_graphic(db, text, g); });
}

namespace detail {

// The insert_row overloads store a record exactly as it stands, with its own id, times and
// revision, where the insert calls for new records make fresh ones. They have no conflict clause,
// so an id already in the table makes the statement fail. Sharing one name lets generic code pick
// the statement by record type.
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalUnit& r) { return write_unit(db, kUnitInsert, r); }
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalConnection& r) {
  return write_connection(db, kConnectionInsert, r);
}
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalWing& r) { return write_wing(db, kWingInsert, r); }
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalZone& r) { return write_zone(db, kZoneInsert, r); }
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalOrder& r) {
  return write_order(db, kOrderInsert, r);
}
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalAlert& r) {
  return write_alert(db, kAlertInsert, r);
}
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalStroke& r) {
  return write_stroke(db, kStrokeInsert, r);
}
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalGraphic& r) {
  return write_graphic(db, kGraphicInsert, r);
}

}  // namespace detail

ReadResult<std::int64_t> TacticalStore::delete_connection(sql::Connection& db, std::string_view board_id,
                                                          std::string_view id) {
  // A single connection goes by its own id; those of a deleted unit are removed by delete_unit
  // through their ends.
  return execute(db, "DELETE FROM tactical_connections WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_graphic(sql::Connection& db, std::string_view board_id,
                                                       std::string_view id) {
  return execute(db, "DELETE FROM tactical_graphics WHERE id = ?1 AND board_id = ?2", id, board_id);
}
ReadResult<std::int64_t> TacticalStore::delete_stroke(sql::Connection& db, std::string_view board_id,
                                                      std::string_view id) {
  // Deletes one stroke and reports the count, whereas delete_all_strokes returns the ids it
  // removed.
  return execute(db, "DELETE FROM tactical_strokes WHERE id = ?1 AND board_id = ?2", id, board_id);
}

// --- objectives and incidents ----------------------------------------------------

namespace {

// Left open on purpose, without a closing bracket. insert_objective closes it after eleven
// columns, and kObjectiveRowValues adds the two assignment columns first, which makes thirteen.
constexpr std::string_view kObjectiveColumns =
    "INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
    "started_at, completed_at, failed_at";
// Incidents have no created_at column; reported_at takes its place as ?12, followed by
// resolved_at, updated_at and the revision.
constexpr std::string_view kIncidentInsert =
    "INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
    "assigned_wing_id, zone_id, notes, reported_at, resolved_at, updated_at, revision)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// The count is a 32-bit unsigned number, so widening it to 64 bits keeps every value exact.
ReadResult<std::int64_t> write_incident_row(sql::Connection& db, std::string_view text, const IncidentItem& i) {
  return execute(db, text, i.id, i.boardId, i.kind, i.label, i.severity, static_cast<std::int64_t>(i.count), i.status,
                 i.assignedUnitId, i.assignedWingId, i.zoneId, i.notes, i.reportedAt, i.resolvedAt, i.updatedAt,
                 rev(i.revision));
}

}  // namespace

// Unlike the other inserts of new records, this one makes nothing itself: id, times and revision
// must be set by the caller. The two assignment columns are not written here;
// set_objective_assignment fills them later.
ReadResult<TacticalObjective> TacticalStore::insert_objective(sql::Connection& db, const TacticalObjective& o) {
  static const std::string text =
      std::string(kObjectiveColumns) + ")\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  if (auto r = execute(db, text, o.id, o.boardId, o.label, o.status, static_cast<std::int64_t>(o.priority),
                       o.createdAt, o.updatedAt, rev(o.revision), o.startedAt, o.completedAt, o.failedAt);
      !r)
    return std::unexpected(r.error());
  return o;
}

// Writes all three progress times on each call, so the caller must pass on the ones it wants to
// keep. The assignment columns are not in the list and survive the edit.
ReadResult<std::optional<TacticalObjective>> TacticalStore::write_objective(
    sql::Connection& db, std::string_view board_id, std::string_view id, std::string_view label,
    std::string_view status, std::uint8_t priority, std::string_view now, std::string_view started_at,
    std::string_view completed_at, std::string_view failed_at) {
  return update_and_reload<TacticalObjective>(
      db, &load_objective, board_id, id,
      "UPDATE tactical_objectives\n"
      "             SET label = ?1, status = ?2, priority = ?3, updated_at = ?4, revision = revision + 1,\n"
      "             started_at = ?5, completed_at = ?6, failed_at = ?7\n"
      "             WHERE id = ?8 AND board_id = ?9",
      label, status, static_cast<std::int64_t>(priority), now, started_at, completed_at, failed_at, id, board_id);
}

// Sets unit and wing together. A caller that assigns only one of them decides, by what it passes
// for the other, whether that one is kept or replaced.
ReadResult<std::optional<TacticalObjective>> TacticalStore::set_objective_assignment(
    sql::Connection& db, std::string_view board_id, std::string_view id, std::string_view unit_id,
    std::string_view wing_id, std::string_view now) {
  return update_and_reload<TacticalObjective>(
      db, &load_objective, board_id, id,
      "UPDATE tactical_objectives SET assigned_unit_id = ?1, assigned_wing_id = ?2, updated_at = ?3, "
      "revision = revision + 1\n"
      "             WHERE id = ?4 AND board_id = ?5",
      unit_id, wing_id, now, id, board_id);
}

ReadResult<std::int64_t> TacticalStore::delete_objective(sql::Connection& db, std::string_view board_id,
                                                         std::string_view id) {
  return execute(db, "DELETE FROM tactical_objectives WHERE id = ?1 AND board_id = ?2", id, board_id);
}

ReadResult<IncidentItem> TacticalStore::insert_incident(sql::Connection& db, std::string_view board_id,
                                                        std::string_view kind, std::string_view label,
                                                        std::string_view severity, std::uint32_t count,
                                                        std::string_view zone_id, std::string_view notes,
                                                        std::string_view now) {
  // A new incident starts as "reported", with no unit, wing or resolved time, and with the same
  // moment for reporting and last update. It may already name a zone.
  const IncidentItem i{.id = new_tactical_id("inc-"),
                       .boardId = std::string(board_id),
                       .kind = std::string(kind),
                       .label = std::string(label),
                       .severity = std::string(severity),
                       .count = count,
                       .status = "reported",
                       .assignedUnitId = {},
                       .assignedWingId = {},
                       .zoneId = std::string(zone_id),
                       .notes = std::string(notes),
                       .reportedAt = std::string(now),
                       .resolvedAt = {},
                       .updatedAt = std::string(now),
                       .revision = 1};
  if (auto r = write_incident_row(db, kIncidentInsert, i); !r) return std::unexpected(r.error());
  return i;
}

// Takes its values from the record except for two: the time comes from now, and the revision is
// counted up from the stored row, so i.updatedAt and i.revision have no effect. kind and
// reported_at are not changed by an edit.
ReadResult<std::optional<IncidentItem>> TacticalStore::write_incident(sql::Connection& db, const IncidentItem& i,
                                                                      std::string_view now) {
  return update_and_reload<IncidentItem>(
      db, &load_incident, i.boardId, i.id,
      "UPDATE tactical_incidents\n"
      "             SET label = ?1, severity = ?2, count = ?3, status = ?4, assigned_unit_id = ?5,\n"
      "             assigned_wing_id = ?6, zone_id = ?7, notes = ?8, resolved_at = ?9,\n"
      "             updated_at = ?10, revision = revision + 1\n"
      "             WHERE id = ?11 AND board_id = ?12",
      i.label, i.severity, static_cast<std::int64_t>(i.count), i.status, i.assignedUnitId, i.assignedWingId, i.zoneId,
      i.notes, i.resolvedAt, now, i.id, i.boardId);
}

ReadResult<std::int64_t> TacticalStore::delete_incident(sql::Connection& db, std::string_view board_id,
                                                        std::string_view id) {
  return execute(db, "DELETE FROM tactical_incidents WHERE id = ?1 AND board_id = ?2", id, board_id);
}

namespace {

// Completes kObjectiveColumns for full rows. The assignments sit after the three progress times as
// ?12 and ?13, so the first eleven positions match the shorter insert.
constexpr std::string_view kObjectiveRowValues =
    ", assigned_unit_id, assigned_wing_id)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// Binds thirteen values, so it fits only texts built with kObjectiveRowValues; the shorter text in
// insert_objective has eleven places.
ReadResult<std::int64_t> write_objective_row(sql::Connection& db, std::string_view text, const TacticalObjective& o) {
  return execute(db, text, o.id, o.boardId, o.label, o.status, static_cast<std::int64_t>(o.priority), o.createdAt,
                 o.updatedAt, rev(o.revision), o.startedAt, o.completedAt, o.failedAt, o.assignedUnitId,
                 o.assignedWingId);
}

}  // namespace

// Writes the assignments back as well, so undoing the removal of an objective also restores who it
// was given to.
ReadResult<TacticalObjective> TacticalStore::upsert_objective(sql::Connection& db, TacticalObjective objective,
                                                              std::string_view now) {
  static const std::string text =
      std::string(kObjectiveColumns) + std::string(kObjectiveRowValues) +
      "\n             ON CONFLICT(id) DO UPDATE SET label = ?3, status = ?4, priority = ?5, updated_at = ?7, "
      "revision = ?8, started_at = ?9, completed_at = ?10, failed_at = ?11, assigned_unit_id = ?12, "
      "assigned_wing_id = ?13";
  return write_back(db, std::move(objective), now, &load_objective,
                    [&](const TacticalObjective& o) { return write_objective_row(db, text, o); });
}

// Stands apart from the other insert_row overloads because it needs write_objective_row, which is
// defined only just above. It uses the full thirteen columns, so a copied objective keeps its
// assignments.
ReadResult<std::int64_t> detail::insert_row(sql::Connection& db, const TacticalObjective& r) {
  static const std::string text = std::string(kObjectiveColumns) + std::string(kObjectiveRowValues);
  return write_objective_row(db, text, r);
}
ReadResult<std::int64_t> detail::insert_row(sql::Connection& db, const IncidentItem& r) {
  return write_incident_row(db, kIncidentInsert, r);
}

// Overwrites an existing row completely apart from its id and board. That includes kind and
// reported_at, which write_incident leaves alone.
ReadResult<IncidentItem> TacticalStore::upsert_incident(sql::Connection& db, IncidentItem incident,
                                                        std::string_view now) {
  static const std::string text =
      std::string(kIncidentInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET kind = ?3, label = ?4, severity = ?5, count = ?6, status = ?7, "
      "assigned_unit_id = ?8, assigned_wing_id = ?9, zone_id = ?10, notes = ?11, reported_at = ?12, "
      "resolved_at = ?13, updated_at = ?14, revision = ?15";
  return write_back(db, std::move(incident), now, &load_incident,
                    [&](const IncidentItem& i) { return write_incident_row(db, text, i); });
}

// Takes the revision from the caller instead of adding one in SQL, so the caller must pass a value
// above the stored one. The graphic itself stays on the board; only its link goes, and an unknown
// id changes no rows.
ReadResult<std::int64_t> TacticalStore::clear_graphic_ref(sql::Connection& db, std::string_view board_id,
                                                          std::string_view id, std::uint64_t revision,
                                                          std::string_view now) {
  return execute(db,
                 "UPDATE tactical_graphics SET ref_id = '', updated_at = ?3, revision = ?4\n"
                 "             WHERE id = ?1 AND board_id = ?2",
                 id, board_id, now, rev(revision));
}

}  // namespace tactical
