// The schema of tactical.db as 35 named migrations. Values are checked by the
// code that writes them: no foreign key, no CHECK constraint. REAL columns
// carry no NOT NULL.

#include <array>
#include <string>
#include <utility>

#include "tactical/store.hpp"

namespace tactical {

namespace {

using Step = std::expected<void, sql::Error>;

// The idle board countdown and ready check, as their writers put them.
#define QV_IDLE_COUNTDOWN                                                                                       \
  R"({"status":"none","label":"","durationMs":0,"startedAt":"","endsAt":"","pausedRemainingMs":0,)" \
  R"("startedBy":"","generation":0})"
// Both idle texts are string literals, so the preprocessor can join them between the single quotes
// of a column default in countdown and ready_check. They must therefore hold no single quote
// themselves. The id here is empty, the state in which build_snapshot_of reads no ready responses.
#define QV_IDLE_READY_CHECK                                                                                  \
  R"({"id":"","status":"none","prompt":"","startedBy":"","startedAt":"","expiresAt":"","closedBy":"",)" \
  R"("closedAt":"","roster":[]})"

// Plain CREATE TABLE, here and in the later steps that create tables, makes a second run on the
// same database fail instead of passing unnoticed. Each of those steps therefore relies on being
// run once per database.
Step baseline(sql::Connection& db) {
  // The viewport key is the pair of user and board: one user may have a row for each of two
  // boards, but a second insert for the same pair conflicts.
  return db.exec(
      "CREATE TABLE tactical_boards (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE TABLE tactical_units (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, callsign TEXT NOT NULL, x REAL, "
      "y REAL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_units_board ON tactical_units(board_id);"
      "CREATE TABLE tactical_viewports (user_id TEXT NOT NULL, board_id TEXT NOT NULL, x REAL, y REAL, zoom REAL, "
      "PRIMARY KEY (user_id, board_id));");
}
// priority has no default, so every insert must give it. It also leads the time in the index that
// time_order_indexes adds for this table.
Step objectives(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_objectives (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, label TEXT NOT NULL, "
      "status TEXT NOT NULL, priority INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_objectives_board ON tactical_objectives(board_id);");
}
// from_id and to_id do not say which table they point into. route_kind_conversion finds out by
// joining the units, and copy_records by looking both ids up in its id map.
Step connections(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_connections (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, from_id TEXT NOT NULL, "
      "to_id TEXT NOT NULL, kind TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_connections_board ON tactical_connections(board_id);");
}
// Membership is kept on the wing's side, as one text in member_ids; the units table has no wing
// column. Changing one member rewrites the whole text.
Step wings(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_wings (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, name TEXT NOT NULL, "
      "color TEXT NOT NULL, member_ids TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_wings_board ON tactical_wings(board_id);");
}
// The measures accept NULL, so one table can hold different shapes, each leaving the measures it
// does not use unset.
Step zones(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_zones (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, label TEXT NOT NULL, "
      "shape TEXT NOT NULL, area_type TEXT NOT NULL, x REAL, y REAL, width REAL, height REAL, radius REAL, "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_zones_board ON tactical_zones(board_id);");
}
// An event's seq is unique within its board, not across boards: two boards may both have seq 1.
// The key's own index starts with board_id, so reading a board's events in order of seq needs no
// further index. A saved snapshot is one payload text for the whole board.
Step history(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_events (board_id TEXT NOT NULL, seq INTEGER NOT NULL, at TEXT NOT NULL, "
      "payload TEXT NOT NULL, PRIMARY KEY (board_id, seq));"
      "CREATE TABLE tactical_board_snapshots (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, name TEXT NOT NULL, "
      "payload TEXT NOT NULL, created_at TEXT NOT NULL);"
      "CREATE INDEX idx_tactical_board_snapshots_board ON tactical_board_snapshots(board_id);");
}
// SQLite adds a NOT NULL column only with a non-NULL default, which the rows already there then
// show. Units that existed before this step thus read as 'member' and 'ready'.
Step unit_meta(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_units ADD COLUMN role TEXT NOT NULL DEFAULT 'member';"
      "ALTER TABLE tactical_units ADD COLUMN status TEXT NOT NULL DEFAULT 'ready';");
}
// No column has a default, so the writer states the status of every order; copy_records sets it to
// 'issued' for copies.
Step orders(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_orders (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, text TEXT NOT NULL, "
      "status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_orders_board ON tactical_orders(board_id);");
}
// Boards already there read as 'planning'. insert_board writes this column itself, so the default
// does not apply to the boards it makes.
Step board_status(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_boards ADD COLUMN status TEXT NOT NULL DEFAULT 'planning';");
}
// replace_board_rows clears and refills this table from a snapshot, while a board made by
// copy_records starts without alerts.
Step alerts(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_alerts (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, category TEXT NOT NULL, "
      "message TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_alerts_board ON tactical_alerts(board_id);");
}
// The empty default lets a board without a briefing read as empty text, so readers need no case
// for NULL.
Step briefing(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_boards ADD COLUMN briefing TEXT NOT NULL DEFAULT '';");
}
// A stroke is one row with all its points in one text, so it is written and read as a whole.
Step strokes(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_strokes (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, color TEXT NOT NULL, "
      "points TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_strokes_board ON tactical_strokes(board_id);");
}
// None of the fourteen columns has a default, which is why route_kind_conversion must supply a
// value for each of them.
Step routes(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_routes (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, unit_id TEXT NOT NULL, "
      "kind TEXT NOT NULL, status TEXT NOT NULL, waypoints TEXT NOT NULL, priority INTEGER NOT NULL, "
      "color TEXT NOT NULL, style TEXT NOT NULL, visibility TEXT NOT NULL, created_by TEXT NOT NULL, "
      "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_routes_board ON tactical_routes(board_id);");
}

// A route between two units of the same board becomes a route row with two
// pending waypoints at the units' positions; every 'route' connection goes.
#define QV_WAYPOINT(UNIT)                                                                                       \
  "json_object('id', 'wp-' || lower(hex(randomblob(16))), 'x', " UNIT ".x, 'y', " UNIT                         \
  ".y, 'label', '', 'type', 'regular', 'status', 'pending', 'notes', '', 'etaSeconds', NULL, 'completedBy', " \
  "NULL, 'completedAt', NULL)"
// Runs after units, connections and routes exist. The insert must come before the delete, since it
// reads the connections that the delete removes. Both joins also compare board_id, so a connection
// with an end that is no unit of its own board yields no route row, yet the delete still takes it.
Step route_kind_conversion(sql::Connection& db) {
  // With the from unit at 10, 20 and the to unit at 30, 40, the route belongs to the from unit and
  // its waypoints start at x 10, y 20 and end at x 30, y 40. Each randomblob call gives new bytes,
  // so both waypoints get their own id of 32 hex digits. json_array keeps the results of
  // json_object as objects, not quoted text. Ordering by rowid gives the new rows the order of the
  // old ones, which settles equal times later.
  return db.exec(
      "INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
      "visibility, created_by, created_at, updated_at, revision) "
      "SELECT 'route-' || lower(hex(randomblob(16))), c.board_id, c.from_id, 'movement', 'planning', "
      "json_array(" QV_WAYPOINT("f") ", " QV_WAYPOINT("t") "), 3, '', '', 'all', '', c.created_at, c.updated_at, 1 "
      "FROM tactical_connections c "
      "JOIN tactical_units f ON f.id = c.from_id AND f.board_id = c.board_id "
      "JOIN tactical_units t ON t.id = c.to_id AND t.board_id = c.board_id "
      "WHERE c.kind = 'route' ORDER BY c.rowid;"
      "DELETE FROM tactical_connections WHERE kind = 'route';");
}
#undef QV_WAYPOINT

// Unlike the other added columns this one accepts NULL, so a route without a wing differs from one
// with an empty wing_id. copy_records keeps that difference.
Step route_wing(sql::Connection& db) { return db.exec("ALTER TABLE tactical_routes ADD COLUMN wing_id TEXT;"); }
// An account has at most one role on a board. Boards already there get 'commander' as their
// default role, whereas insert_board writes 'observer' for the boards it makes.
Step board_roles(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_board_roles (board_id TEXT NOT NULL, account_id TEXT NOT NULL, role TEXT NOT NULL, "
      "created_at TEXT NOT NULL, PRIMARY KEY (board_id, account_id));"
      "ALTER TABLE tactical_boards ADD COLUMN default_role TEXT NOT NULL DEFAULT 'commander';");
}

// The role names that authority keeps, as an SQL list shared by two of its updates. A name left
// out here would be turned into 'observer' by that step.
#define QV_ROLES "('observer', 'operator', 'fireteam_leader', 'wing_leader', 'operations', 'xo', 'commander', 'owner')"
// The unique index holds an account to one assignment per board. In the grants, mode is outside
// the key, so the same capability and scope cannot be stored with two modes. scope_ref is an empty
// text when unused because SQLite treats NULLs in a key as different from each other, which would
// let duplicates in.
Step authority(sql::Connection& db) {
  // The updates need the columns of board_roles, so this step must follow it. A stored 'viewer' or
  // an unlisted name becomes 'observer', while 'xo' stays; a default_role of 'commander' is in the
  // list and stays too.
  return db.exec(
      "CREATE TABLE tactical_assignments (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, account_id TEXT NOT NULL, "
      "assignment TEXT NOT NULL, wing_id TEXT, team_ref TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_assignments_board ON tactical_assignments(board_id);"
      "CREATE UNIQUE INDEX idx_tactical_assignments_account ON tactical_assignments(board_id, account_id);"
      "CREATE TABLE tactical_capability_grants (board_id TEXT NOT NULL, account_id TEXT NOT NULL, "
      "capability TEXT NOT NULL, scope_kind TEXT NOT NULL, scope_ref TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL, "
      "created_at TEXT NOT NULL, PRIMARY KEY (board_id, account_id, capability, scope_kind, scope_ref));"
      "UPDATE tactical_board_roles SET role = 'observer' WHERE role = 'viewer';"
      "UPDATE tactical_board_roles SET role = 'observer' WHERE role NOT IN " QV_ROLES ";"
      "UPDATE tactical_boards SET default_role = 'observer' WHERE default_role NOT IN " QV_ROLES ";");
}
#undef QV_ROLES

// Boards already there take 'observe', and so do boards from insert_board, which does not name
// this column.
Step enforcement(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_boards ADD COLUMN enforcement TEXT NOT NULL DEFAULT 'observe';");
}
// phase is a second column beside status, with the same default. insert_board writes status but
// leaves phase to this default, so the two must not be confused when either is changed.
Step mission_phase(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_boards ADD COLUMN phase TEXT NOT NULL DEFAULT 'planning';");
}
// An added column can only have a constant default, so the entry time is first empty and then
// filled from each board's own created_at. Who entered the phase is not known for those rows and
// stays empty.
Step phase_info(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_boards ADD COLUMN phase_entered_at TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_boards ADD COLUMN phase_entered_by TEXT NOT NULL DEFAULT '';"
      "UPDATE tactical_boards SET phase_entered_at = created_at WHERE phase_entered_at = '';");
}
// An empty text means that the time is not set; copy_records clears all three back to that for a
// copied objective.
Step objective_lifecycle(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_objectives ADD COLUMN started_at TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_objectives ADD COLUMN completed_at TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_objectives ADD COLUMN failed_at TEXT NOT NULL DEFAULT '';");
}
// The idle object is stored as JSON text in the board's own row, so a board has one such
// countdown. The rows of tactical_countdowns are separate from it.
Step countdown(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_boards ADD COLUMN countdown TEXT NOT NULL DEFAULT '" QV_IDLE_COUNTDOWN "';");
}
// One answer per user and check. Because the check's id is in the key, a check with a new id
// starts without answers even while the rows of an earlier one remain.
Step ready_check(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_boards ADD COLUMN ready_check TEXT NOT NULL DEFAULT '" QV_IDLE_READY_CHECK "';"
      "CREATE TABLE tactical_ready_responses (board_id TEXT NOT NULL, ready_check_id TEXT NOT NULL, "
      "user_id TEXT NOT NULL, response TEXT NOT NULL, responded_at TEXT NOT NULL, "
      "PRIMARY KEY (board_id, ready_check_id, user_id));");
}
// SQLite has no boolean column type, so the lock is an integer; 0 leaves the boards already there
// unlocked.
Step briefing_lock(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_boards ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE tactical_boards ADD COLUMN locked_by TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_boards ADD COLUMN locked_at TEXT NOT NULL DEFAULT '';");
}
// Unit and wing are independent columns, and empty means none. copy_records also writes empty when
// the assigned record was not copied.
Step objective_assignment(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_objectives ADD COLUMN assigned_unit_id TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_objectives ADD COLUMN assigned_wing_id TEXT NOT NULL DEFAULT '';");
}
// An incident has reported_at in place of created_at, so its time index and its copies use that
// column.
Step incidents(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_incidents (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, kind TEXT NOT NULL, "
      "label TEXT NOT NULL, severity TEXT NOT NULL, count INTEGER NOT NULL, status TEXT NOT NULL, "
      "assigned_unit_id TEXT NOT NULL DEFAULT '', assigned_wing_id TEXT NOT NULL DEFAULT '', "
      "zone_id TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '', reported_at TEXT NOT NULL, "
      "resolved_at TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_incidents_board ON tactical_incidents(board_id);");
}
// Any number of countdowns per board, each with its own revision, apart from the single one in the
// board's row. This table has no created_at and gets no index in time_order_indexes.
Step countdowns(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_countdowns (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, label TEXT NOT NULL, "
      "status TEXT NOT NULL, duration_ms INTEGER NOT NULL, started_at TEXT NOT NULL, "
      "ends_at TEXT NOT NULL DEFAULT '', paused_remaining_ms INTEGER NOT NULL DEFAULT 0, "
      "started_by TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL);"
      "CREATE INDEX idx_tactical_countdowns_board ON tactical_countdowns(board_id);");
}
// AUTOINCREMENT keeps an id from being used again even after the newest rows are deleted. With id
// as the second index column, a board's entries can be read in the order they were written without
// a sort.
Step admin_audit(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_admin_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, board_id TEXT NOT NULL, "
      "kind TEXT NOT NULL, action TEXT NOT NULL, actor_id TEXT NOT NULL, target_id TEXT NOT NULL DEFAULT '', "
      "detail TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);"
      "CREATE INDEX idx_tactical_admin_audit_board ON tactical_admin_audit(board_id, id);");
}
// These rows carry neither updated_at nor revision, unlike tactical_strokes. The table is not in
// kBoardTables, so replacing a board from a snapshot leaves its rows alone.
Step working_strokes(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_working_strokes (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, layer TEXT NOT NULL, "
      "owner_id TEXT NOT NULL, wing_id TEXT NOT NULL DEFAULT '', color TEXT NOT NULL, points TEXT NOT NULL, "
      "created_at TEXT NOT NULL);"
      "CREATE INDEX idx_tactical_working_strokes_board ON tactical_working_strokes(board_id);");
}
// revision defaults to 1 here, so an insert may leave it out, which the earlier tables do not
// allow.
Step graphics(sql::Connection& db) {
  return db.exec(
      "CREATE TABLE tactical_graphics (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, kind TEXT NOT NULL, "
      "points TEXT NOT NULL, label TEXT NOT NULL DEFAULT '', color TEXT NOT NULL DEFAULT '', "
      "ref_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "revision INTEGER NOT NULL DEFAULT 1);"
      "CREATE INDEX idx_tactical_graphics_board ON tactical_graphics(board_id);");
}
// Empty texts mean that nothing was archived. insert_board does not name these columns, so a
// copied board starts in that state.
Step annotation_archive(sql::Connection& db) {
  return db.exec(
      "ALTER TABLE tactical_boards ADD COLUMN annotations_archived_through TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_boards ADD COLUMN annotations_archived_by TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE tactical_boards ADD COLUMN annotations_archived_at TEXT NOT NULL DEFAULT '';");
}
// Zones drawn before this step read as 0 sides.
Step zone_sides(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_zones ADD COLUMN sides INTEGER NOT NULL DEFAULT 0;");
}
// The default is an empty JSON list and not an empty text, so older rows still parse as a list.
Step zone_points(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_zones ADD COLUMN points TEXT NOT NULL DEFAULT '[]';");
}
// Empty means no link to a roster unit; copy_records clears it so that a copied unit does not keep
// the link of its source.
Step unit_roster(sql::Connection& db) {
  return db.exec("ALTER TABLE tactical_units ADD COLUMN roster_unit_id TEXT NOT NULL DEFAULT '';");
}

// Each board list, the saved snapshots of a board and the board list walk an
// index in their own order (the rowid, their last key, ends every index entry)
// instead of sorting their rows on every read. CREATE INDEX fills them for the
// rows already there.
Step time_order_indexes(sql::Connection& db) {
  // SQLite uses an index on an expression only for a query with the same expression.
  // list_snapshots builds its ORDER BY with the same helper for that reason. IF NOT EXISTS leaves
  // an index already present as it is, so a change in the helper's text would not reach databases
  // that have these indexes.
  const std::string created = sql::time_order("created_at");
  // The columns must follow the order in which each list is read: board first, then priority for
  // objectives, then time. Where id is named after the time, it settles equal times before the
  // rowid does.
  const std::pair<const char*, std::string> indexes[] = {
      {"tactical_boards", created},
      {"tactical_units", "board_id, " + created},
      {"tactical_wings", "board_id, " + created},
      {"tactical_zones", "board_id, " + created},
      {"tactical_strokes", "board_id, " + created},
      {"tactical_routes", "board_id, " + created},
      {"tactical_connections", "board_id, " + created},
      {"tactical_alerts", "board_id, " + created},
      {"tactical_orders", "board_id, " + created},
      {"tactical_objectives", "board_id, priority, " + created},
      {"tactical_incidents", "board_id, " + sql::time_order("reported_at") + ", id"},
      {"tactical_graphics", "board_id, " + created + ", id"},
      {"tactical_working_strokes", "board_id, " + created + ", id"},
      {"tactical_board_snapshots", "board_id, " + created},
  };
  std::string text;
  // For tactical_units this appends a statement that creates tactical_units_time on board_id and
  // the time expression. The table name thus serves twice and must be unique in the list.
  for (const auto& [table, columns] : indexes)
    text += std::string("CREATE INDEX IF NOT EXISTS ") + table + "_time ON " + table + " (" + columns + ");";
  return db.exec(text);
}

#undef QV_IDLE_COUNTDOWN
#undef QV_IDLE_READY_CHECK

// The size must match the entries: one too many does not compile, but one too few leaves a zeroed
// entry at the end, with no function behind it, and still compiles. Order matters, as later steps
// alter tables and convert rows made by earlier ones; new steps belong at the end with the next
// number.
constexpr std::array<migrate::Migration, 35> kMigrations{{
    {1, "baseline", &baseline},
    {2, "objectives", &objectives},
    {3, "connections", &connections},
    {4, "wings", &wings},
    {5, "zones", &zones},
    {6, "history", &history},
    {7, "unit-meta", &unit_meta},
    {8, "orders", &orders},
    {9, "board-status", &board_status},
    {10, "alerts", &alerts},
    {11, "briefing", &briefing},
    {12, "strokes", &strokes},
    {13, "routes", &routes},
    {14, "route-kind-conversion", &route_kind_conversion},
    {15, "route-wing", &route_wing},
    {16, "board-roles", &board_roles},
    {17, "authority", &authority},
    {18, "enforcement", &enforcement},
    {19, "mission-phase", &mission_phase},
    {20, "phase-info", &phase_info},
    {21, "objective-lifecycle", &objective_lifecycle},
    {22, "countdown", &countdown},
    {23, "ready-check", &ready_check},
    {24, "briefing-lock", &briefing_lock},
    {25, "objective-assignment", &objective_assignment},
    {26, "incidents", &incidents},
    {27, "countdowns", &countdowns},
    {28, "admin-audit", &admin_audit},
    {29, "working-strokes", &working_strokes},
    {30, "graphics", &graphics},
    {31, "annotation-archive", &annotation_archive},
    {32, "zone-sides", &zone_sides},
    {33, "zone-points", &zone_points},
    {34, "unit-roster", &unit_roster},
    {35, "time-order-indexes", &time_order_indexes},
}};

}  // namespace

// The span only points at the array. It stays valid for the whole run because the array has static
// storage.
std::span<const migrate::Migration> migrations() { return kMigrations; }

}  // namespace tactical
