// tactical.db: the migrations, the row mapping and the reads.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "support/temp_dir.hpp"
#include "tactical/json.hpp"
#include "tactical/row_mapping.hpp"
#include "tactical/store.hpp"

namespace {

using namespace tactical;
namespace fs = std::filesystem;

// A second connection to the same file, so a test can look at rows and plant rows without going
// through the store's own methods. The check is an EXPECT because gtest's fatal ASSERT macros only
// compile in functions that return void.
sql::Connection connect(const fs::path& path) {
  auto db = sql::Connection::open(path);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// Runs one or several statements. A failed ASSERT here returns from this helper only: the calling
// test is marked failed but carries on with its next line.
void exec(sql::Connection& db, const std::string& text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << text;
}

// Column 0 of every row as text.
std::vector<std::string> texts(sql::Connection& db, const std::string& text) {
  // The read loop turns a failed step into done, so an error halfway shows up as missing rows in
  // the caller's comparison, not as a message of its own.
  std::vector<std::string> out;
  auto st = db.prepare(text);
  EXPECT_TRUE(st.has_value()) << text;
  if (!st) return out;
  while (st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// Binary mode keeps the bytes as they are on disk. The empty braces stand for the end-of-stream
// iterator, so the string takes the whole file.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TacticalSchema, FreshFileGetsTheThirtyFiveNamedMigrationsAndReopeningChangesNothing) {
  support::TempDir dir;
  auto store = TacticalStore::open(dir / "tactical.db");
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto db = connect(dir / "tactical.db");
  // The inner SELECT orders by version before the names are joined, so the one row returned checks
  // the names and their order together. A renamed, moved or added migration has to be changed here
  // too.
  EXPECT_EQ(texts(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM schema_migrations ORDER BY version)"),
            std::vector<std::string>{
                "baseline objectives connections wings zones history unit-meta orders board-status alerts briefing "
                "strokes routes route-kind-conversion route-wing board-roles authority enforcement mission-phase "
                "phase-info objective-lifecycle countdown ready-check briefing-lock objective-assignment incidents "
                "countdowns admin-audit working-strokes graphics annotation-archive zone-sides zone-points "
                "unit-roster time-order-indexes"});
  EXPECT_EQ(texts(db, "SELECT group_concat(version) FROM schema_migrations"),
            std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,"
                                     "30,31,32,33,34,35"});
  db.close();

  // Another path, so the runner looks at the file again.
  fs::copy_file(dir / "tactical.db", dir / "again.db");
  // The bytes are taken before the second open and compared after it. The store opened in between
  // is a temporary, released at the end of its statement, so the comparison sees the file after
  // that handle is gone. Equal bytes mean an up-to-date file is not rewritten at all, which is
  // stricter than equal rows.
  const std::string before = file_bytes(dir / "again.db");
  ASSERT_TRUE(TacticalStore::open(dir / "again.db").has_value());
  EXPECT_EQ(file_bytes(dir / "again.db"), before);
}

// The insert names only the required columns, so the others take the DEFAULT texts written in the
// migrations. These must match, byte for byte, what the C++ writers produce for the default state;
// a change to a writer's key order or to a default value breaks the match.
TEST(TacticalSchema, IdleColumnDefaultsAreTheWritersTexts) {
  support::TempDir dir;
  ASSERT_TRUE(TacticalStore::open(dir / "tactical.db").has_value());
  auto db = connect(dir / "tactical.db");
  exec(db, "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision) VALUES ('b', 'n', 't', 't', 1)");
  EXPECT_EQ(texts(db, "SELECT countdown FROM tactical_boards"),
            std::vector<std::string>{write_countdown_state_json(default_countdown())});
  EXPECT_EQ(texts(db, "SELECT ready_check FROM tactical_boards"),
            std::vector<std::string>{write_ready_check_state_json(default_ready_check())});
  // The three columns are joined into one text. The leading bar shows that phase_entered_at is an
  // empty text and not NULL: in SQL a NULL operand would make the whole joined value NULL.
  EXPECT_EQ(texts(db, "SELECT phase_entered_at || '|' || enforcement || '|' || default_role FROM tactical_boards"),
            std::vector<std::string>{"|observe|commander"});
}

// Upgrades files that stopped at an older version. Each file is built with only the first
// migrations, filled with rows of that age, copied, and then opened through the store, which
// applies the rest. New migrations must keep these old rows convertible.
TEST(TacticalSchema, VersionThirteenFileGainsRoutesForUnitLinksAndNormalisedRoles) {
  support::TempDir dir;
  const auto all = migrations();
  ASSERT_TRUE(migrate::run(dir / "v13.db", all.first(13)).has_value());
  {
    auto db = connect(dir / "v13.db");
    // The three connections cover the three cases of the conversion. c1 is a route between two
    // units and becomes an operation route; c2 is a route to an objective and is dropped without
    // one; c3 is of another kind and stays a connection.
    exec(db,
         "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision) VALUES "
         "('b1', 'one', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 1);"
         "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision) VALUES "
         "('u1', 'b1', 'A', 1.5, 2, 't', 't', 1), ('u2', 'b1', 'B', -3, 4.25, 't', 't', 1);"
         "INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision) "
         "VALUES ('o1', 'b1', 'hill', 'pending', 1, 't', 't', 1);"
         "INSERT INTO tactical_connections (id, board_id, from_id, to_id, kind, created_at, updated_at, revision) "
         "VALUES ('c1', 'b1', 'u1', 'u2', 'route', '2026-01-02T00:00:00Z', '2026-01-03T00:00:00Z', 4),"
         "('c2', 'b1', 'u1', 'o1', 'route', 't', 't', 1), ('c3', 'b1', 'u1', 'u2', 'support', 't', 't', 1);");
  }
  // Roles are only kept from version 16 on: stage a v16 file with old roles.
  ASSERT_TRUE(migrate::run(dir / "v16.db", all.first(16)).has_value());
  {
    auto db = connect(dir / "v16.db");
    // 'Boss' and 'viewer' are not kept by the later migrations and become observer, while 'xo' and
    // 'wing_leader' pass through. The roles insert gives no column list, so it depends on the four
    // columns the table has at version 16.
    exec(db,
         "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision, default_role) VALUES "
         "('b1', 'one', 't', 't', 1, 'Boss'), ('b2', 'two', 't', 't', 1, 'xo');"
         "INSERT INTO tactical_board_roles VALUES ('b1', 'a', 'viewer', 't'), ('b1', 'b', 'Boss', 't'),"
         "('b1', 'c', 'wing_leader', 't');");
  }
  // The staged files were already run under their own paths, so the store is given copies under
  // new ones.
  fs::copy_file(dir / "v13.db", dir / "t13.db");
  fs::copy_file(dir / "v16.db", dir / "t16.db");
  auto s13 = TacticalStore::open(dir / "t13.db");
  ASSERT_TRUE(s13.has_value()) << s13.error().text();
  ASSERT_TRUE(TacticalStore::open(dir / "t16.db").has_value());

  auto db = connect(dir / "t13.db");
  auto routes = TacticalStore::list_routes(db, "b1");
  ASSERT_TRUE(routes.has_value()) << routes.error().message;
  // Two connections had the kind 'route', but only c1 has a unit at both ends, so exactly one
  // route comes out.
  ASSERT_EQ(routes->size(), 1u);
  const OperationRoute& r = routes->front();
  EXPECT_TRUE(std::regex_match(r.id, std::regex("route-[0-9a-f]{32}"))) << r.id;
  EXPECT_EQ(r.unitId, "u1");
  EXPECT_EQ(r.kind, "movement");
  EXPECT_EQ(r.status, "planning");
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.visibility, "all");
  // The times are carried over from connection c1, but the revision is not: c1 stood at 4 and the
  // new route starts at 1.
  EXPECT_EQ(r.createdAt, "2026-01-02T00:00:00Z");
  EXPECT_EQ(r.updatedAt, "2026-01-03T00:00:00Z");
  EXPECT_EQ(r.revision, 1u);
  EXPECT_FALSE(r.wingId.has_value());
  ASSERT_EQ(r.waypoints.size(), 2u);
  // The waypoints take the positions of the two units in from, to order: u1 at (1.5, 2), then u2
  // at (-3, 4.25). These numbers are exact in binary, so comparing doubles with == is sound here.
  const std::pair<double, double> at[] = {{1.5, 2.0}, {-3.0, 4.25}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Waypoint& w = r.waypoints[i];
    EXPECT_TRUE(std::regex_match(w.id, std::regex("wp-[0-9a-f]{32}"))) << w.id;
    EXPECT_EQ(std::pair(w.x, w.y), at[i]);
    EXPECT_EQ(w.type, "regular");
    EXPECT_EQ(w.status, "pending");
    // All three are optionals tested for presence, so an eta of 0 would fail here just as any
    // other value would.
    EXPECT_FALSE(w.etaSeconds || w.completedBy || w.completedAt);
  }
  EXPECT_NE(r.waypoints[0].id, r.waypoints[1].id);
  // Both route connections are gone, including c2, which yielded no route; only the support link
  // is left.
  EXPECT_EQ(texts(db, "SELECT id FROM tactical_connections ORDER BY id"), std::vector<std::string>{"c3"});
  // The waypoint keys keep the writer's order.
  const auto stored = texts(db, "SELECT waypoints FROM tactical_routes");
  // Reads the raw stored text, because list_routes would hide the key order and the number format.
  // The searched piece starts after the random id; y was inserted as the integer 2 and has to be
  // stored as 2.0.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find(R"(,"x":1.5,"y":2.0,"label":"","type":"regular","status":"pending","notes":"",)"
                           R"("etaSeconds":null,"completedBy":null,"completedAt":null})"),
            std::string::npos)
      << stored[0];

  auto roles = connect(dir / "t16.db");
  EXPECT_EQ(texts(roles, "SELECT account_id || '=' || role FROM tactical_board_roles ORDER BY account_id"),
            (std::vector<std::string>{"a=observer", "b=observer", "c=wing_leader"}));
  EXPECT_EQ(texts(roles, "SELECT id || '=' || default_role FROM tactical_boards ORDER BY id"),
            (std::vector<std::string>{"b1=observer", "b2=xo"}));
}

// --- row mapping -----------------------------------------------------------

template <class R>
ReadResult<R> map_select(const std::string& select) {
  // Maps one row made of literals, with no table behind it. The mapping goes by column position,
  // so each select below must list its values in the order the record type reads them. The
  // statement must be standing on a row when map_row is called, hence the step before it.
  support::TempDir dir;
  auto db = connect(dir / "rows.db");
  auto st = db.prepare(select);
  EXPECT_TRUE(st.has_value()) << select;
  EXPECT_EQ(st->step().value_or(sql::Step::done), sql::Step::row);
  return map_row<R>(*st);
}

// The four arguments are pasted in as SQL expressions, not as values: a text brings its own
// quotes, as in "'enRoute'", and a number comes bare, as in "-1". None of the fixed columns
// matters to the cases except the revision, 3.
std::string board_select(const std::string& phase, const std::string& countdown, const std::string& ready,
                         const std::string& locked) {
  return "SELECT 'b', 'n', 't1', 't2', 3, 'planning', '', " + phase + ", '', '', " + countdown + ", " + ready + ", " +
         locked + ", '', '', '', '', ''";
}

TEST(TacticalRowMapping, BoardColumnsFallBackOrConvertAsTheTableSays) {
  // Both JSON texts hold a state that differs from the default, so a column that fell back can be
  // told from one that was read. They contain no apostrophe, which would end the SQL literal
  // early.
  const std::string cd =
      "'" + write_countdown_state_json(CountdownState{"running", "go", 5, "s", "e", 0, "me", 2}) + "'";
  const std::string rc = "'" +
                         write_ready_check_state_json(
                             ReadyCheckState{"rc-1", "open", "ready?", "me", "s", "e", "", "", {{"u", "pilot"}}}) +
                         "'";
  // Phase names match exactly, letter case included, and anything else gives planning. A JSON
  // column falls back to its default when the text is empty, malformed, of the wrong type ('[]')
  // or followed by a second value (" {}"); trailing whitespace is accepted. Any nonzero locked
  // value, -1 and 2 included, reads as true. The substr calls cut off the closing quote so that
  // text can be added inside the literal.
  const struct {
    std::string phase, countdown, ready, locked;
    MissionPhase phase_out;
    bool countdown_default, ready_default, locked_out;
  } cases[] = {
      {"'formingUp'", cd, rc, "0", MissionPhase::formingUp, false, false, false},
      {"'enRoute'", "'not json'", rc, "1", MissionPhase::enRoute, true, false, true},
      {"'FormingUp'", cd, rc.substr(0, rc.size() - 1) + " {}'", "-1", MissionPhase::planning, false, true, true},
      {"'forming_up'", cd, rc.substr(0, rc.size() - 1) + "\n  '", "2", MissionPhase::planning, false, false, true},
      {"''", "''", "'[]'", "0", MissionPhase::planning, true, true, false},
  };
  for (const auto& c : cases) {
    auto b = map_select<TacticalBoard>(board_select(c.phase, c.countdown, c.ready, c.locked));
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(b->phase, c.phase_out) << c.phase;
    // Compares the fallback flag in both directions, so a case also fails when a good value was
    // replaced by the default.
    EXPECT_EQ(b->countdown == default_countdown(), c.countdown_default) << c.countdown;
    EXPECT_EQ(b->readyCheck == default_ready_check(), c.ready_default) << c.ready;
    EXPECT_EQ(b->locked, c.locked_out) << c.locked;
    EXPECT_EQ(b->revision, 3u);
  }
  // Text where a number belongs fails the row.
  EXPECT_FALSE(map_select<TacticalBoard>(board_select("''", "''", "''", "'no'")).has_value());
}

TEST(TacticalRowMapping, NumbersNarrowAndJsonListsFallBack) {
  // An SQL integer is accepted for a floating-point field: 5 is read as 5.0.
  auto unit = map_select<TacticalUnit>("SELECT 'u', 'b', 'c', 5, 2.5, 't', 't', 1, 'member', 'ready', ''");
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->x, 5.0);
  auto null_x = map_select<TacticalUnit>("SELECT 'u', 'b', 'c', NULL, 2.5, 't', 't', 1, 'member', 'ready', ''");
  ASSERT_FALSE(null_x.has_value());
  // The error names the column by its index from zero: id 0, board 1, callsign 2, x 3.
  EXPECT_NE(null_x.error().message.find("index: 3"), std::string::npos) << null_x.error().message;

  const auto zone = [](const std::string& sides, const std::string& points) {
    return map_select<TacticalZone>("SELECT 'z', 'b', 'l', 'rect', 'a', 0, 0, 1, 1, 0, 't', 't', 1, " + sides + ", " +
                                    points);
  };
  // A negative sides value becomes 0, and one that is too large keeps its low 32 bits: 4294967302
  // is 2^32 + 6, so 6 remains. Points are all or nothing: one null in '[1, null]' empties the
  // whole list and does not leave {1}. NULL, trailing text and a bare number give an empty list as
  // well, and none of these fails the row.
  const struct {
    std::string sides, points;
    std::uint32_t sides_out;
    std::vector<double> points_out;
  } zones[] = {
      {"-3", "NULL", 0, {}},
      {"6", "'[1, 2.5]'", 6, {1.0, 2.5}},
      {"4294967302", "'[1, null]'", 6, {}},
      {"0", "'[1] x'", 0, {}},
      {"0", "7", 0, {}},
  };
  for (const auto& c : zones) {
    auto z = zone(c.sides, c.points);
    ASSERT_TRUE(z.has_value()) << c.points << ": " << z.error().message;
    EXPECT_EQ(z->sides, c.sides_out) << c.sides;
    EXPECT_EQ(z->points, c.points_out) << c.points;
  }

  // Unlike a zone's points, a stroke's points may not be NULL; that fails the row. A list with an
  // element that is no number still maps, but to an empty list.
  EXPECT_FALSE(map_select<TacticalStroke>("SELECT 's', 'b', 'red', NULL, 't', 't', 1").has_value());
  auto stroke = map_select<TacticalStroke>("SELECT 's', 'b', 'red', '[1, true]', 't', 't', 1");
  ASSERT_TRUE(stroke.has_value());
  EXPECT_TRUE(stroke->points.empty());

  const auto route = [](const std::string& wing) {
    return map_select<OperationRoute>(
        "SELECT 'r', 'b', 'u', 'movement', 'planning', '[]', 300, '', '', 'all', '', "
        "'t', 't', 1, " +
        wing);
  };
  auto no_wing = route("NULL");
  auto empty_wing = route("''");
  ASSERT_TRUE(no_wing.has_value() && empty_wing.has_value());
  // The priority keeps only its low eight bits: 300 - 256 = 44.
  EXPECT_EQ(no_wing->priority, 44);
  // NULL and the empty text stay different: the first is no wing at all, the second is a wing id
  // that is present but empty.
  EXPECT_EQ(no_wing->wingId, std::nullopt);
  EXPECT_EQ(empty_wing->wingId, std::optional<std::string>(""));

  auto incident = map_select<IncidentItem>(
      "SELECT 'i', 'b', 'casualty', 'l', 'minor', 4294967297, 'reported', '', '', '', '', 't', '', 't', 1");
  ASSERT_TRUE(incident.has_value());
  // 4294967297 is 2^32 + 1, so the low 32 bits leave 1.
  EXPECT_EQ(incident->count, 1u);

  auto wing = map_select<TacticalWing>("SELECT 'w', 'b', 'n', 'c', '[\"u1\", 2]', 't', 't', 1");
  ASSERT_TRUE(wing.has_value());
  // The number 2 among the member ids empties the whole list; "u1" is not kept.
  EXPECT_TRUE(wing->memberIds.empty());
}

TEST(TacticalReads, ListsComeInTimeOrderAndFailWholeOnABadRow) {
  support::TempDir dir;
  auto store = TacticalStore::open(dir / "tactical.db");
  ASSERT_TRUE(store.has_value());
  auto db = connect(dir / "tactical.db");
  // "…05Z" sorts after "…05.1Z" as text; in time it comes first.
  exec(db,
       "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision) VALUES "
       "('late', 'b', 'c', 0, 0, '2026-01-01T00:00:05.1Z', 't', 1),"
       "('early', 'b', 'c', 0, 0, '2026-01-01T00:00:05Z', 't', 1),"
       "('other', 'b2', 'c', 0, 0, '2026-01-01T00:00:00Z', 't', 1);"
       "INSERT INTO tactical_alerts VALUES ('a1', 'b', 'c', 'm', 's', '2026-01-01T00:00:05Z', 't', 1),"
       "('a2', 'b', 'c', 'm', 's', '2026-01-01T00:00:05.1Z', 't', 1);");
  auto units = TacticalStore::list_units(db, "b");
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 2u);
  // 'late' was inserted first and would also come first by text, since '.' sorts before 'Z' right
  // after the seconds. Only a comparison by instant puts 5 s before 5.1 s. The unit on board b2 is
  // older than both but does not appear.
  EXPECT_EQ((*units)[0].id, "early");
  EXPECT_EQ((*units)[1].id, "late");
  auto alerts = TacticalStore::list_alerts(db, "b");
  ASSERT_TRUE(alerts.has_value());
  ASSERT_EQ(alerts->size(), 2u);
  // Alerts run the other way, newest first, so the one at 5.1 s leads.
  EXPECT_EQ((*alerts)[0].id, "a2");

  // The id exists, but on board b2. Asking for it through board b is a successful read that finds
  // nothing: the outer result holds a value and the optional inside it is empty.
  auto elsewhere = TacticalStore::load_unit(db, "b", "other");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());

  // One unreadable row fails the whole list although 'early' is still good, so a caller never gets
  // a silently shortened list. Other boards are not affected.
  exec(db, "UPDATE tactical_units SET x = NULL WHERE id = 'late'");
  EXPECT_FALSE(TacticalStore::list_units(db, "b").has_value());
  EXPECT_TRUE(TacticalStore::list_units(db, "b2").has_value());
}

TEST(TacticalReads, ViewportsAreKeptPerMemberAndBoard) {
  support::TempDir dir;
  auto store = TacticalStore::open(dir / "tactical.db");
  ASSERT_TRUE(store.has_value());
  // The first star opens the result, the second the pointer it holds.
  TacticalStore& s = **store;
  EXPECT_EQ(s.get_viewport("alice", "b").value(), std::nullopt);
  ASSERT_TRUE(s.set_viewport("alice", "b", {1, 2, 3}).has_value());
  // The second write for the same member and board replaces the first one whole; the write for
  // board c that follows leaves board b alone.
  ASSERT_TRUE(s.set_viewport("alice", "b", {4, 5, 0.5}).has_value());
  ASSERT_TRUE(s.set_viewport("alice", "c", {7, 8, 9}).has_value());
  EXPECT_EQ(s.get_viewport("alice", "b").value(), (Viewport{4, 5, 0.5}));
  EXPECT_EQ(s.get_viewport("alice", "c").value(), (Viewport{7, 8, 9}));
  // A viewport belongs to the pair of member and board, so alice's entry for b does not show for
  // bob.
  EXPECT_EQ(s.get_viewport("bob", "b").value(), std::nullopt);
}

}  // namespace
