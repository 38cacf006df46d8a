// Opening operations.db: the eleven migrations on a fresh file and on a file an
// older release left at version 3, the purge and the room closing at open.

#include <fstream>

#include <gtest/gtest.h>

#include "migrate/migrate.hpp"
#include "store_helpers.hpp"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

TEST(OpsStoreOpen, FreshFileGetsThirtyTablesAndTwelveMigrations) {
  Fixture f;
  // This test does not make the nested folder, so opening has to cope with a path whose parent is
  // new.
  f.path = f.dir / "nested" / "operations.db";
  auto store = f.open();
  ASSERT_TRUE(store);
  // SQLite's own tables and the migration log are left out, so the 30 are the store's tables. A
  // migration that adds a table has to raise this number.
  EXPECT_EQ(scalar(f.path,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name != "
                   "'schema_migrations'"),
            "30");
  // Pins the order and names of the migrations as they are recorded in the file. Files in use
  // carry these versions, so new ones belong at the end of the list.
  EXPECT_EQ(column(f.path, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1 ops-baseline", "2 ops-profiles", "3 ops-logistics", "4 ops-rooms",
                                      "5 ops-catalog-links", "6 ops-idempotency", "7 ops-profile-presentation",
                                      "8 ops-kept-rooms", "9 ops-comms-teardown", "10 ops-seal-membership",
                                      "11 ops-comms-by-channel", "12 ops-read-orders"}));
  // WAL mode is kept in the file itself, which is why a separate connection can see it.
  EXPECT_EQ(scalar(f.path, "PRAGMA journal_mode"), "wal");
  // Added columns come after the ones the table was created with.
  EXPECT_EQ(column(f.path, "SELECT name FROM pragma_table_info('ops_operations') WHERE cid >= 14 ORDER BY cid"),
            (std::vector<std::string>{"revision", "auto_start", "auto_join", "comms_teardown"}));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM pragma_table_info('ops_profiles')"), "15");
  // An empty journal has head 0, so the first event can be told from no event.
  auto head = store->journal_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 0u);
  EXPECT_TRUE(f.lines->empty());

  // A second open applies nothing and changes no definition.
  const auto schema = column(f.path, "SELECT sql FROM sqlite_master ORDER BY name");
  const auto applied = column(f.path, "SELECT applied_at FROM schema_migrations ORDER BY version");
  auto again = OpsStore::open(f.path, f.options());
  ASSERT_TRUE(again);
  EXPECT_EQ(column(f.path, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(column(f.path, "SELECT applied_at FROM schema_migrations ORDER BY version"), applied);
}

// These rules live in the tables themselves, so they are tested with plain SQL and hold for any
// writer, not just for the store's methods.
TEST(OpsStoreOpen, KeysRefuseDuplicatesAndNumberingNeverReuses) {
  Fixture f;
  ASSERT_TRUE(f.open());
  exec(f.path,
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, created_at, updated_at) VALUES "
       "('cg_1', 'op_1', 'a', 'unit', 't', 't')");
  auto db = sql::Connection::open(f.path);
  ASSERT_TRUE(db);
  // The id and the name differ from cg_1, so it is not the primary key that refuses the row. A
  // second unit room with the same operation and the same, left out, unit is the duplicate.
  auto dup = db->exec(
      "INSERT INTO ops_comms_groups (id, operation_id, name, kind, created_at, updated_at) VALUES "
      "('cg_2', 'op_1', 'b', 'unit', 't', 't')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, sql::rc::constraint);
  ASSERT_TRUE(db->exec("INSERT INTO ops_idempotency VALUES ('a', 'k', 'f', 'm', '{}', 0, 't', 0)"));
  // Only the third value differs from the stored row. The first two already identify it, so the
  // second insert is refused and does not replace the first.
  EXPECT_FALSE(db->exec("INSERT INTO ops_idempotency VALUES ('a', 'k', 'g', 'm', '{}', 0, 't', 0)"));
  ASSERT_TRUE(db->exec("INSERT INTO ops_lifecycle (operation_id, at) VALUES ('op_1', 't'), ('op_1', 't')"));
  // Row 2 is the highest when it is deleted. Plain rowid numbering would give 2 out again, but the
  // next entry gets 3, so a sequence number once seen never comes to mean another entry.
  ASSERT_TRUE(db->exec("DELETE FROM ops_lifecycle WHERE seq = 2"));
  ASSERT_TRUE(db->exec("INSERT INTO ops_lifecycle (operation_id, at) VALUES ('op_1', 't')"));
  EXPECT_EQ(column(f.path, "SELECT seq FROM ops_lifecycle ORDER BY seq"), (std::vector<std::string>{"1", "3"}));
}

// An older release's file at the fixture's path: the first `version`
// migrations and `rows`, built elsewhere and copied in.
bool older_file(Fixture& f, std::size_t version, const std::string& rows) {
  // Built in its own folder so that anything the build leaves beside the database stays away from
  // the fixture's files. The backup looked for later can then come only from the upgrade.
  const auto old_path = f.dir / "old" / "operations.db";
  fs::create_directories(old_path.parent_path());
  if (!migrate::run(old_path, ops_migrations().first(version))) return false;
  // The rows go in after the migrations they depend on and before the copy, since only the main
  // file is carried over.
  exec(old_path, rows);
  // copy_file throws if the target exists, so this helper has to run before the fixture's store is
  // first opened.
  return fs::copy_file(old_path, f.path);
}

TEST(OpsStoreOpen, UpgradeFromVersionThreeAddsDefaultsAndClosesSealedRooms) {
  Fixture f;
  // An older release's file: migrations 1 to 3 only.
  ASSERT_TRUE(older_file(f, 3,
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES "
       "('op_a', 'Old', 'archived', 't0', 't0'), ('op_b', 'Running', 'live', 't0', 't0');"
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, channel_id, member_ids, created_at, updated_at, "
       "revision) VALUES ('cg_a', 'op_a', 'Alpha', 'unit', 'ch_a', '[\"a\"]', 't0', 't0', 4),"
       "('cg_b', 'op_b', 'Bravo', 'unit', 'ch_b', '[\"b\"]', 't0', 't0', 2)"));

  auto store = f.open();
  ASSERT_TRUE(store);
  // Rows written before these columns existed read with the defaults: a voice channel and a
  // derived source.
  EXPECT_EQ(column(f.path, "SELECT channel_kind || ' ' || source FROM ops_comms_groups ORDER BY id"),
            (std::vector<std::string>{"voice derived", "voice derived"}));
  // Only auto_join gets a filled default. The other two are empty, which leaves nothing between or
  // after the bars.
  EXPECT_EQ(column(f.path, "SELECT auto_join || '|' || auto_start || '|' || comms_teardown FROM ops_operations "
                           "ORDER BY id"),
            (std::vector<std::string>{"prompt||", "prompt||"}));
  // The archived operation's bound room was emptied by migration 10, unjournalled;
  // the running one keeps its members.
  EXPECT_EQ(column(f.path, "SELECT member_ids || ' ' || revision FROM ops_comms_groups ORDER BY id"),
            (std::vector<std::string>{"[] 5", "[\"b\"] 2"}));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "0");
  // Upgrading an existing file leaves a backup next to it.
  EXPECT_TRUE(fs::exists(f.dir / "operations.db.bak"));
  // The migration had already emptied the room, so the closing step at open found nothing to
  // report. The streamed front() is evaluated only if the list is not empty.
  EXPECT_TRUE(f.lines->empty()) << f.lines->front();
}

TEST(OpsStoreOpen, OpenClosesRoomsOfEndedOperationsThatStillHaveMembers) {
  Fixture f;
  // The first open brings the file to the newest version before the rows go in. Migration 10 can
  // therefore not be what closes them, and the next open has to do it.
  ASSERT_TRUE(f.open());
  // An older release ended this operation without sealing; one room comes from
  // a "keep" template, one is unbound, one is open to all with no members.
  exec(f.path,
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('op_a', 'Old', 'archived', "
       "'t0', 't0');"
       "INSERT INTO ops_room_templates (id, operation_id, name, retention, created_at, updated_at) VALUES "
       "('rt_keep', 'op_a', 'Keep', 'keep', 't0', 't0');"
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, channel_id, member_ids, open_to_all, template_id, "
       "created_at, updated_at, revision) VALUES "
       "('cg_1', 'op_a', 'Bound', 'unit', 'ch_1', '[\"a\"]', 0, '', 't0', 't0', 1),"
       "('cg_2', 'op_a', 'Kept', 'custom', 'ch_2', '[\"a\"]', 0, 'rt_keep', 't0', 't0', 1),"
       "('cg_3', 'op_a', 'Unbound', 'leaders', '', '[\"a\"]', 0, '', 't0', 't0', 1),"
       "('cg_4', 'op_a', 'Open', 'fleet', 'ch_4', '[]', 1, '', 't0', 't0', 1),"
       "('cg_5', 'op_a', 'Empty', 'logistics', 'ch_5', '[]', 0, '', 't0', 't0', 1)");
  auto again = OpsStore::open(f.path, f.options());
  ASSERT_TRUE(again);
  // Only cg_1 and cg_4 change, the one for its member and the other for being open to all. cg_2 is
  // kept by its template, cg_3 has no channel, and cg_5 is already closed, so rewriting it would
  // only raise its revision for nothing.
  EXPECT_EQ(column(f.path, "SELECT id || ' ' || member_ids || ' ' || open_to_all || ' ' || revision FROM "
                           "ops_comms_groups ORDER BY id"),
            (std::vector<std::string>{"cg_1 [] 0 2", "cg_2 [\"a\"] 0 1", "cg_3 [\"a\"] 0 1", "cg_4 [] 0 2",
                                      "cg_5 [] 0 1"}));
  // One summary line covers both rooms, and its count matches the two revisions that moved.
  ASSERT_EQ(f.lines->size(), 1u);
  EXPECT_EQ(f.lines->front(),
            "[ops-store] closed 2 sealed room(s) of ended operations in data (ended by an older release)");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "0");
}

// Chat writes look their channel up here: an older file gets the index when
// opened, and the lookup finds the same rooms through it.
TEST(OpsStoreOpen, AnOlderFileGetsTheRoomByChannelIndex) {
  Fixture f;
  // Version 10 is the last one before the channel index, which migration 11 adds, so the upgrade
  // has exactly this step and those after it to apply.
  ASSERT_TRUE(older_file(f, 10,
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('op_a', 'Live', 'live', 't0', "
       "'t0');"
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, channel_id, member_ids, created_at, updated_at) "
       "VALUES ('cg_1', 'op_a', 'Alpha', 'unit', 'ch_1', '[\"a\"]', 't0', 't0'),"
       "('cg_2', 'op_a', 'Unbound', 'leaders', '', '[]', 't0', 't0')"));

  auto store = f.open();
  ASSERT_TRUE(store);
  auto db = sql::Connection::open(f.path);
  ASSERT_TRUE(db);
  // The plan is read because a full scan would return the same room. Only the plan's text, in
  // column 3, shows that the index is used.
  auto plan = db->prepare("EXPLAIN QUERY PLAN SELECT * FROM ops_comms_groups WHERE channel_id = 'ch_1'");
  ASSERT_TRUE(plan);
  ASSERT_EQ(*plan->step(), sql::Step::row);
  EXPECT_NE(plan->column_text(3).find("USING INDEX ops_comms_groups_channel"), std::string::npos)
      << plan->column_text(3);
  auto room = store->find_room_by_channel("ch_1");
  ASSERT_TRUE(room && *room);
  EXPECT_EQ((*room)->id, "cg_1");
  // A channel without a room is a successful lookup with an empty result, not an error.
  auto none = store->find_room_by_channel("ch_2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(OpsStoreOpen, AFileThatIsNoDatabaseFailsTheOpen) {
  Fixture f;
  exec(f.dir / "x.db", "SELECT 1");  // the folder exists
  { std::ofstream(f.path) << "this is not a database, just some text long enough to be read as a header........"; }
  // The text is already on disk here, because the stream in the block above has been closed.
  auto store = OpsStore::open(f.path, f.options());
  ASSERT_FALSE(store);
  // SQLite's own wording must reach the caller, so that a damaged file can be told from a missing
  // folder or a failed migration.
  EXPECT_NE(store.error().text().find("not a database"), std::string::npos) << store.error().text();
}

}  // namespace
