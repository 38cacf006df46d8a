// The board lists by instant: the same rows in the same order as the plain
// time_key orders they replaced, none of them sorting (an index serves each
// order, also on a file whose rows were written before the indexes).

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migrate/migrate.hpp"
#include "support/sort_probe.hpp"
#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace {

using namespace tactical;

// Times of one second apart only in the fraction's digits, in other offsets,
// repeated (ties go by insertion or id), and texts that are no time. Rows are
// inserted in this order, their ids out of it.
constexpr std::pair<const char*, const char*> kRows[] = {
    {"k", "2026-05-06T07:08:09Z"},       {"c", "2026-05-06T07:08:09.1Z"},  {"m", "2026-05-06T07:08:09.12Z"},
    {"a", "2026-05-06T09:08:09+02:00"},  {"q", "not a time"},              {"e", "2026-05-06T07:08:09.05Z"},
    {"b", ""},                           {"p", "2026-05-06T06:38:09.1-00:30"}, {"d", "2026-05-06T07:08:08.9999999Z"},
    {"j", "2026-05-06T07:08:09Z"},       {"f", "garbage"},                 {"h", "2026-05-06T07:08:09.100Z"},
};

// Each table's insert of one row of board ?1 (id ?2, time ?3, a priority ?4 for
// the objectives), and its order before the indexes.
struct Table {
  // Pasted into SQL text, and also the stem of the index name: the migration test expects an index
  // called name + "_time".
  const char* name;
  // ?3 serves both time columns where a table has two, so a row's created and updated times are
  // equal. Snapshots, graphics and working strokes have different column sets, and only the
  // objectives use ?4.
  const char* insert;
  // The text after ORDER BY, tie-break included. Most tables break ties by rowid, which is
  // insertion order; incidents, graphics and working strokes do so by id. Where the time runs
  // DESC, the rowid does too.
  const char* old_order;
};
// Every name here needs an entry in the map of the fixture's listed(), whose lookup throws for an
// unknown table. The working strokes belong to 'alice' because listed() asks for her strokes.
constexpr Table kTables[] = {
    {"tactical_units",
     "INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'c', 1.0, 2.0, ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_wings",
     "INSERT INTO tactical_wings (id, board_id, name, color, member_ids, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'w', 'blue', '[]', ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_zones",
     "INSERT INTO tactical_zones (id, board_id, label, shape, area_type, x, y, width, height, radius, created_at, "
     "updated_at, revision) VALUES (?2, ?1, 'z', 'rect', 'ao', 0.0, 0.0, 1.0, 1.0, 0.0, ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_strokes",
     "INSERT INTO tactical_strokes (id, board_id, color, points, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'red', '[]', ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_routes",
     "INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
     "visibility, created_by, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'u', 'movement', 'planning', '[]', 3, '', '', 'all', '', ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_connections",
     "INSERT INTO tactical_connections (id, board_id, from_id, to_id, kind, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'x', 'y', 'link', ?3, ?3, 1)",
     "time_key(created_at), rowid"},
    {"tactical_alerts",
     "INSERT INTO tactical_alerts (id, board_id, category, message, status, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'c', 'm', 'active', ?3, ?3, 1)",
     "time_key(created_at) DESC, rowid DESC"},
    {"tactical_orders",
     "INSERT INTO tactical_orders (id, board_id, text, status, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 't', 'issued', ?3, ?3, 1)",
     "time_key(created_at) DESC, rowid DESC"},
    {"tactical_objectives",
     "INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision) "
     "VALUES (?2, ?1, 'o', 'pending', ?4, ?3, ?3, 1)",
     "priority, time_key(created_at), rowid"},
    {"tactical_incidents",
     "INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, reported_at, updated_at, "
     "revision) VALUES (?2, ?1, 'k', 'l', 'low', 1, 'open', ?3, ?3, 1)",
     "time_key(reported_at), id"},
    {"tactical_graphics",
     "INSERT INTO tactical_graphics (id, board_id, kind, points, created_at, updated_at) "
     "VALUES (?2, ?1, 'arrow', '[]', ?3, ?3)",
     "time_key(created_at), id"},
    {"tactical_working_strokes",
     "INSERT INTO tactical_working_strokes (id, board_id, layer, owner_id, color, points, created_at) "
     "VALUES (?2, ?1, 'personal', 'alice', 'red', '[]', ?3)",
     "time_key(created_at), id"},
    {"tactical_board_snapshots",
     "INSERT INTO tactical_board_snapshots (id, board_id, name, payload, created_at) VALUES (?2, ?1, 'n', '{}', ?3)",
     "time_key(created_at) DESC, rowid DESC"},
};

// Puts all of kRows into each table in one transaction: 13 tables of 12 rows, 156 inserts. A
// failed ASSERT leaves only this helper, so the caller goes on and fails at its own comparisons.
void fill(sql::Connection& db, const std::string& board) {
  ASSERT_TRUE(db.exec("BEGIN"));
  // Counts across all tables, not per table. Objectives are the ninth table, so their first row
  // has n = 96 and priority 0, followed by 1, 2, 0 and so on. Rows k, a, b and j share priority 0,
  // and k, a and j are the same instant, so the tie-break is tested within one priority as well.
  int n = 0;
  for (const Table& t : kTables)
    for (auto [id, at] : kRows) {
      auto st = db.prepare(t.insert);
      ASSERT_TRUE(st) << st.error().message;
      ASSERT_TRUE(st->bind_all(board, std::string(id), std::string(at)));
      // Binding a fourth value is only valid for the statement that has ?4. A repeated ?3 counts
      // as one parameter, so the other inserts report 3.
      if (st->parameter_count() == 4) ASSERT_TRUE(st->bind(4, std::int64_t{n % 3}));
      ++n;
      ASSERT_TRUE(st->run()) << t.name;
    }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// The reference answer: sorts the table directly by the old expression, on the same data the
// store's list has just read.
std::vector<std::string> old_ids(sql::Connection& db, const Table& t, const std::string& board) {
  auto st = db.prepare(std::string("SELECT id FROM ") + t.name + " WHERE board_id = ?1 ORDER BY " + t.old_order);
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->bind_all(board));
  std::vector<std::string> out;
  while (*st->step() == sql::Step::row) out.push_back(st->column_text(0));
  return out;
}

// A list that failed to load is reported here and then counts as empty, so the caller's size check
// fails too.
template <class R>
std::vector<std::string> ids_of(const ReadResult<std::vector<R>>& list) {
  EXPECT_TRUE(list);
  std::vector<std::string> out;
  if (list)
    for (const auto& r : *list) out.push_back(r.id);
  return out;
}


// The Probed base is constructed before any member, so it is already there when the store and db
// are opened. The members are built in declared order, and each needs an earlier one: the store a
// directory, the board a store, and db a file the store has already migrated. They are destroyed
// in reverse, so both handles are gone before the directory object.
struct TacticalTimeOrder : support::Probed, ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "B", "alice", "2026-05-06T07:08:09Z").value().id;
  sql::Connection db = sql::Connection::open(dir / "tactical.db").value();

  // Every list of the board as the store reads it, by table.
  std::vector<std::string> listed(const char* table) {
    using S = TacticalStore;
    const std::string_view b = board;
    // Builds the whole table of closures on each call but runs only the one asked for. They
    // capture by reference, which holds because they are called before the function returns. Most
    // lists are static and read through db; working strokes and snapshots go through the store
    // object.
    const std::map<std::string, std::function<std::vector<std::string>()>> lists = {
        {"tactical_units", [&] { return ids_of(S::list_units(db, b)); }},
        {"tactical_wings", [&] { return ids_of(S::list_wings(db, b)); }},
        {"tactical_zones", [&] { return ids_of(S::list_zones(db, b)); }},
        {"tactical_strokes", [&] { return ids_of(S::list_strokes(db, b)); }},
        {"tactical_routes", [&] { return ids_of(S::list_routes(db, b)); }},
        {"tactical_connections", [&] { return ids_of(S::list_connections(db, b)); }},
        {"tactical_alerts", [&] { return ids_of(S::list_alerts(db, b)); }},
        {"tactical_orders", [&] { return ids_of(S::list_orders(db, b)); }},
        {"tactical_objectives", [&] { return ids_of(S::list_objectives(db, b)); }},
        {"tactical_incidents", [&] { return ids_of(S::list_incidents(db, b)); }},
        {"tactical_graphics", [&] { return ids_of(S::list_graphics(db, b)); }},
        {"tactical_working_strokes", [&] { return ids_of(store->query_working_strokes(b, "alice", "")); }},
        {"tactical_board_snapshots", [&] { return ids_of(store->list_snapshots(b)); }},
    };
    return lists.at(table)();
  }
};

TEST_F(TacticalTimeOrder, EveryListComesAsThePlainTimeKeyOrderGaveIt) {
  fill(db, board);
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    const auto got = listed(t.name);
    // Checked apart from the order, because two empty lists would compare equal.
    EXPECT_EQ(got.size(), std::size(kRows));
    EXPECT_EQ(got, old_ids(db, t, board));
  }
  // The board list: boards of the same texts, made after the first one.
  for (auto [id, at] : kRows) {
    // The fixture's board is already in the table with the instant 07:08:09Z, which it shares with
    // k, a and j. It has the lowest rowid and so must come before them.
    auto st = db.prepare(
        "INSERT INTO tactical_boards (id, name, created_at, updated_at, revision) VALUES (?1, 'n', ?2, ?2, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(std::string("board-") + id, std::string(at)));
    ASSERT_TRUE(st->run());
  }
  auto boards = store->list_boards();
  std::vector<std::string> want;
  auto st = db.prepare("SELECT id FROM tactical_boards ORDER BY time_key(created_at), rowid");
  while (*st->step() == sql::Step::row) want.push_back(st->column_text(0));
  EXPECT_EQ(ids_of(boards), want);
}

TEST_F(TacticalTimeOrder, NoListSortsItsRows) {
  fill(db, board);
  // Drops what was recorded while the fixture and fill() ran, so only the lists below are judged.
  probe.clear();
  for (const Table& t : kTables) (void)listed(t.name);
  (void)store->list_boards();
  for (const Table& t : kTables) {
    // Ran (at least one of the texts' spellings is seen) and sorted nothing.
    const int spaced = probe.sorts_of(std::string("FROM ") + t.name + " ");
    // The space or newline after the name marks its end, so a table whose name merely starts the
    // same is not counted. Two spellings are tried because the store's query texts break the line
    // in different places.
    const int broken = probe.sorts_of(std::string("FROM ") + t.name + "\n");
    EXPECT_EQ(std::max(spaced, broken), 0) << t.name;
  }
  // The fragment includes ORDER BY, so it points at the board list and not at other reads of the
  // same table.
  EXPECT_EQ(probe.sorts_of("FROM tactical_boards ORDER BY"), 0);
}

TEST(TacticalTimeOrderMigration, RowsWrittenBeforeTheIndexesAreInThem) {
  support::TempDir dir;
  const auto path = dir / "tactical.db";
  // Stops one short of the last migration, number 35, time-order-indexes, so the rows below are
  // written while no time index exists.
  ASSERT_TRUE(migrate::run(path, migrations().first(34)));
  auto db = sql::Connection::open(path).value();
  fill(db, "board-1");
  // Brings the file up to date through the connection that is already open and has just written
  // the rows.
  ASSERT_TRUE(migrate::catch_up(path, db, migrations()));
  for (const Table& t : kTables) {
    // INDEXED BY makes SQLite refuse the statement if that index is missing or cannot be used, so
    // the count really goes through the index. It must find all 12 rows, those with an empty or
    // unreadable time included.
    auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + t.name + " INDEXED BY " + t.name + "_time");
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(*st->step(), sql::Step::row);
    EXPECT_EQ(st->column_int64(0), static_cast<std::int64_t>(std::size(kRows))) << t.name;
  }
  // SQLite's own check also compares index entries with the table rows, which catches an index
  // with the right count but wrong entries. A sound file gives the single row "ok".
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_EQ(*check->step(), sql::Step::row);
  EXPECT_EQ(check->column_text(0), "ok");
}

}  // namespace
