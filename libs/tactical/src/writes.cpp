// Row writes of the board operations and the write-backs of undo and redo.

#include <algorithm>

#include "rows.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"
#include "tactical/store.hpp"

namespace tactical {

namespace {

template <class... A>
ReadResult<void> run(sql::Connection& db, std::string_view text, const A&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  return st->run();
}

std::int64_t rev(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// One above the larger of the record's revision and the stored row's.
template <class R>
std::uint64_t next_revision(const R& given, const std::optional<R>& stored) {
  return std::max(given.revision, stored ? stored->revision : 0) + 1;
}

}  // namespace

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
  auto r = run(db,
               "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision, role, "
               "status, roster_unit_id)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
               u.id, u.boardId, u.callsign, u.x, u.y, u.createdAt, u.updatedAt, rev(u.revision), u.role, u.status,
               u.rosterUnitId);
  if (!r) return std::unexpected(r.error());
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
  auto r = run(db,
               "INSERT INTO tactical_wings (id, board_id, name, color, member_ids, created_at, updated_at, revision)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               w.id, w.boardId, w.name, w.color, "[]", w.createdAt, w.updatedAt, rev(w.revision));
  if (!r) return std::unexpected(r.error());
  return w;
}

namespace {

constexpr std::string_view kZoneInsert =
    "INSERT INTO tactical_zones (id, board_id, label, shape, area_type, x, y, width, height, radius, created_at, "
    "updated_at, revision, sides, points)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

ReadResult<void> write_zone(sql::Connection& db, std::string_view text, const TacticalZone& z) {
  return run(db, text, z.id, z.boardId, z.label, z.shape, z.areaType, z.x, z.y, z.width, z.height, z.radius,
             z.createdAt, z.updatedAt, rev(z.revision), static_cast<std::int64_t>(z.sides),
             write_number_list_json(z.points));
}

}  // namespace

ReadResult<TacticalZone> TacticalStore::insert_zone(sql::Connection& db, TacticalZone zone, std::string_view now) {
  zone.id = new_tactical_id("zone-");
  zone.createdAt = now;
  zone.updatedAt = now;
  zone.revision = 1;
  zone.fit_freeform_bounds();
  if (auto r = write_zone(db, kZoneInsert, zone); !r) return std::unexpected(r.error());
  return zone;
}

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
  auto r = run(db,
               "INSERT INTO tactical_strokes (id, board_id, color, points, created_at, updated_at, revision)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               s.id, s.boardId, s.color, write_number_list_json(s.points), s.createdAt, s.updatedAt,
               rev(s.revision));
  if (!r) return std::unexpected(r.error());
  return s;
}

ReadResult<std::vector<std::string>> TacticalStore::delete_all_strokes(sql::Connection& db,
                                                                       std::string_view board_id) {
  std::vector<std::string> ids;
  {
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
  if (auto r = run(db, "DELETE FROM tactical_strokes WHERE board_id = ?1", board_id); !r)
    return std::unexpected(r.error());
  return ids;
}

ReadResult<TacticalUnit> TacticalStore::upsert_unit(sql::Connection& db, TacticalUnit unit, std::string_view now) {
  auto stored = load_unit(db, unit.boardId, unit.id);
  if (!stored) return std::unexpected(stored.error());
  unit.revision = next_revision(unit, *stored);
  unit.updatedAt = now;
  // The roster link comes back with the unit.
  auto r = run(db,
               "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision, role, "
               "status, roster_unit_id)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
               "             ON CONFLICT(id) DO UPDATE SET callsign = ?3, x = ?4, y = ?5, updated_at = ?7, "
               "revision = ?8, role = ?9, status = ?10, roster_unit_id = ?11",
               unit.id, unit.boardId, unit.callsign, unit.x, unit.y, unit.createdAt, unit.updatedAt,
               rev(unit.revision), unit.role, unit.status, unit.rosterUnitId);
  if (!r) return std::unexpected(r.error());
  return unit;
}

ReadResult<TacticalWing> TacticalStore::upsert_wing(sql::Connection& db, TacticalWing wing, std::string_view now) {
  auto stored = load_wing(db, wing.boardId, wing.id);
  if (!stored) return std::unexpected(stored.error());
  wing.revision = next_revision(wing, *stored);
  wing.updatedAt = now;
  auto r = run(db,
               "INSERT INTO tactical_wings (id, board_id, name, color, member_ids, created_at, updated_at, revision)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
               "             ON CONFLICT(id) DO UPDATE SET name = ?3, color = ?4, member_ids = ?5, updated_at = ?7, "
               "revision = ?8",
               wing.id, wing.boardId, wing.name, wing.color, write_text_list_json(wing.memberIds), wing.createdAt,
               wing.updatedAt, rev(wing.revision));
  if (!r) return std::unexpected(r.error());
  return wing;
}

ReadResult<TacticalZone> TacticalStore::upsert_zone(sql::Connection& db, TacticalZone zone, std::string_view now) {
  auto stored = load_zone(db, zone.boardId, zone.id);
  if (!stored) return std::unexpected(stored.error());
  zone.revision = next_revision(zone, *stored);
  zone.updatedAt = now;
  static const std::string text =
      std::string(kZoneInsert) +
      "\n             ON CONFLICT(id) DO UPDATE SET label = ?3, shape = ?4, area_type = ?5, x = ?6, y = ?7, "
      "width = ?8, height = ?9, radius = ?10, updated_at = ?12, revision = ?13, sides = ?14, points = ?15";
  if (auto r = write_zone(db, text, zone); !r) return std::unexpected(r.error());
  return zone;
}

ReadResult<TacticalStroke> TacticalStore::upsert_stroke(sql::Connection& db, TacticalStroke stroke,
                                                        std::string_view now) {
  auto stored = load_stroke(db, stroke.boardId, stroke.id);
  if (!stored) return std::unexpected(stored.error());
  stroke.revision = next_revision(stroke, *stored);
  stroke.updatedAt = now;
  auto r = run(db,
               "INSERT INTO tactical_strokes (id, board_id, color, points, created_at, updated_at, revision)\n"
               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
               "             ON CONFLICT(id) DO UPDATE SET color = ?3, points = ?4, updated_at = ?6, revision = ?7",
               stroke.id, stroke.boardId, stroke.color, write_number_list_json(stroke.points), stroke.createdAt,
               stroke.updatedAt, rev(stroke.revision));
  if (!r) return std::unexpected(r.error());
  return stroke;
}

}  // namespace tactical
