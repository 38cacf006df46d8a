/*
 * Exercises the migration runner on real SQLite files in a temporary folder: new and current
 * files, failed steps and their restore, odd names, concurrent callers and damaged pages. The step
 * functions at the top are combined into a list by each test, and the outcome is read back from
 * the file through fresh connections. make_db() builds a file without the runner, so a test can
 * start from a chosen record. The runner remembers a path that succeeded for the life of the
 * process, so table-driven tests that migrate give each case its own file name.
 */
#include "migrate/migrate.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = common::sqlite;
using migrate::MigrateError;
using migrate::Migration;

using Result = std::expected<void, sql::Error>;

// Plain CREATE TABLE in both steps: applying one twice to the same file is an error, so a repeated
// step cannot go unnoticed.
Result create_a(sql::Connection& db) { return db.exec("CREATE TABLE a(x INTEGER); INSERT INTO a VALUES (1);"); }
Result create_b(sql::Connection& db) { return db.exec("CREATE TABLE b(y TEXT); INSERT INTO b VALUES ('seed');"); }

// Looks at the schema first and adds the column only when it is missing.
Result add_a_z(sql::Connection& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM pragma_table_info('a') WHERE name = 'z'");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  // Succeeding here lets one list use the step twice: as versions 3 and 4, the second call finds
  // the column and changes nothing.
  if (st->column_int64(0) > 0) return {};
  return db.exec("ALTER TABLE a ADD COLUMN z TEXT");
}

// Makes a table before the statement that fails, so a test can see whether a step that got halfway
// leaves anything behind.
Result fails(sql::Connection& db) {
  if (auto r = db.exec("CREATE TABLE half_done(v INTEGER)"); !r) return r;
  return db.exec("INSERT INTO no_such_table VALUES (1)");
}

// ADD_FAILURE marks the test but does not stop it; the returned error is what makes the runner
// give up.
Result must_not_run(sql::Connection&) {
  ADD_FAILURE() << "a step ran that was not pending";
  return std::unexpected(sql::Error{1, "must not run"});
}

// Keeps the write-ahead log on disk when the connection closes, as a second
// user of the file would.
Result keep_wal(sql::Connection& db) {
  // The file control reads its setting through this pointer, and 1 turns it on. By default SQLite
  // deletes the log when the last connection closes.
  int on = 1;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &on) != SQLITE_OK)
    return std::unexpected(sql::Error{1, "persist wal"});
  return create_b(db);
}

// Fails after removing the copy taken before the run, so the restore cannot work.
Result fails_without_backup(sql::Connection& db) {
  auto st = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  fs::path bak = st->column_text(0);
  // Adds the suffix the way the runner does for a name with an extension: knowledge.db becomes
  // knowledge.db.bak.
  bak += ".bak";
  std::error_code ec;
  fs::remove(bak, ec);
  return fails(db);
}

// The first page of `table` in the file at `db` zeroed, its log folded in
// first, as a disk may leave it.
void zero_page_of(const fs::path& db, const std::string& table) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string query =
      "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master WHERE name='" + table + "'";
  // Without this, an intact copy of the page could still be read from the log and hide the damage.
  ASSERT_EQ(sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(conn, query.c_str(), -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::int64_t page_size = sqlite3_column_int64(st, 0);
  const std::int64_t root = sqlite3_column_int64(st, 1);
  // sqlite3_close() reports busy while a statement is open, so the statement has to go first.
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_close(conn), SQLITE_OK);
  // Page 1 holds the file header and the schema table; zeroing it would spoil the whole file
  // rather than one table.
  ASSERT_GT(root, 1);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 1, so with 4096-byte pages root page 3 starts at byte 8192.
  f.seekp((root - 1) * page_size);
  const std::string zeros(static_cast<std::size_t>(page_size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  ASSERT_TRUE(f.flush().good());
}

// The helpers are static so that lambdas without a capture, which have to convert to plain
// function pointers, can call them too. Each one opens its own connection and drops it on return,
// so none is left open on the file when the next run starts.
class MigrateTest : public ::testing::Test {
 protected:
  static sql::Connection open_existing(const fs::path& p) {
    auto c = sql::Connection::open(p, {.flags = sql::open_flags::readwrite | sql::open_flags::nomutex});
    EXPECT_TRUE(c.has_value()) << p;
    return std::move(*c);
  }

  // Recorded versions, lowest first.
  static std::vector<std::int64_t> versions(const fs::path& p) {
    auto c = open_existing(p);
    auto st = c.prepare("SELECT version FROM schema_migrations ORDER BY version");
    EXPECT_TRUE(st.has_value());
    // An error from step() counts as the end of the rows, so a failed read ends the loop instead
    // of repeating it.
    std::vector<std::int64_t> out;
    while (st && st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_int64(0));
    return out;
  }

  // A query that fails while stepping reads as "no such table", so a false result alone does not
  // prove that the file is readable.
  static bool has_table(const fs::path& p, const char* name) {
    auto c = open_existing(p);
    auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    EXPECT_TRUE(st && st->bind(1, name));
    return st && st->step().value_or(sql::Step::done) == sql::Step::row;
  }

  // A database as an earlier run would have left it.
  static void make_db(const fs::path& p, std::initializer_list<std::int64_t> recorded, const char* schema = "") {
    auto c = sql::Connection::open(p);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(
        c->exec("CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
                "applied_at TEXT NOT NULL DEFAULT (datetime('now')));"));
    ASSERT_TRUE(c->exec(schema));
    for (std::int64_t v : recorded) {
      // The name is the same for every version. That does not matter to run() or catch_up(), which
      // go by version alone, but check_record() would report it as a difference.
      auto st = c->prepare("INSERT INTO schema_migrations(version, name) VALUES (?1, 'earlier')");
      ASSERT_TRUE(st && st->bind(1, v) && st->run());
    }
  }

  support::TempDir dir_{"qv-migrate"};
};

TEST_F(MigrateTest, EmptyListCreatesTheTableAndReturnsZero) {
  const fs::path db = dir_ / "new" / "deeper" / "chat.db";
  // Version 0 already matches a list of length 0, so the run ends after making the folders and the
  // record table, before any copy is taken.
  auto r = migrate::run(db, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(has_table(db, "schema_migrations"));
  EXPECT_TRUE(versions(db).empty());
  EXPECT_FALSE(fs::exists(dir_ / "new" / "deeper" / "chat.db.bak"));
}

TEST_F(MigrateTest, NewFileGetsEveryStepAndABackupOfTheEmptyFile) {
  const fs::path db = dir_ / "data" / "auth.db";
  fs::create_directories(dir_ / "data");
  // This text is no database, so the queries on the backup at the end can only work if the runner
  // replaced it.
  ASSERT_TRUE(common::write_atomic(dir_ / "data" / "auth.db.bak", "an old copy that is replaced"));
  static constexpr std::array<Migration, 3> list{
      {{1, "baseline", create_a}, {2, "extra", create_b}, {3, "a-z", add_a_z}}};
  auto r = migrate::run(db, list);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2, 3}));

  auto c = open_existing(db);
  auto st = c.prepare("SELECT name, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(st.has_value());
  std::vector<std::string> names;
  while (st->step().value() == sql::Step::row) {
    names.push_back(st->column_text(0));
    // Only the shape is checked, for example 2000-01-31 12:00:00, as the column's default fills in
    // the current time.
    EXPECT_TRUE(std::regex_match(st->column_text(1), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << st->column_text(1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"baseline", "extra", "a-z"}));
  // Preparing is enough: SQLite resolves column names at that point, so a missing z would be an
  // error.
  EXPECT_TRUE(c.prepare("SELECT z FROM a").has_value());

  // The copy is taken between making the record table and the first step, so it has an empty
  // record and no table a.
  const fs::path bak = dir_ / "data" / "auth.db.bak";
  EXPECT_TRUE(has_table(bak, "schema_migrations"));
  EXPECT_FALSE(has_table(bak, "a"));
  EXPECT_TRUE(versions(bak).empty());
}

TEST_F(MigrateTest, BadSequenceTouchesNothing) {
  // The first mismatch is the one reported: index 1 expects 2 and finds 3, so the misplaced 2
  // behind it is never reached.
  static constexpr std::array<Migration, 3> second_is_three{
      {{1, "baseline", must_not_run}, {3, "server-roles", must_not_run}, {2, "later", must_not_run}}};
  static constexpr std::array<Migration, 1> starts_at_zero{{{0, "zero", must_not_run}}};
  const struct {
    std::span<const Migration> list;
    std::string text;
  } cases[] = {
      {second_is_three, "bad migration sequence: expected version 2, found 3 (server-roles)"},
      {starts_at_zero, "bad migration sequence: expected version 1, found 0 (zero)"},
  };
  for (const auto& c : cases) {
    auto r = migrate::run(dir_ / "never" / "made.db", c.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, MigrateError::Kind::BadSequence);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Not even the parent folder may appear, which holds only if the numbering is checked before the
  // path is touched.
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(MigrateTest, CurrentFilesAreLeftAlone) {
  // The highest recorded version decides, gaps and all; nothing runs, nothing is copied.
  static constexpr std::array<Migration, 3> list{
      {{1, "one", must_not_run}, {2, "two", must_not_run}, {3, "three", must_not_run}}};
  // In gap.db the highest version 3 equals the list's length, so the missing 2 is not applied. In
  // ahead.db 5 exceeds the two steps offered and is returned as it is. In blank.db 0 meets an
  // empty list.
  const struct {
    const char* file;
    std::initializer_list<std::int64_t> recorded;
    std::size_t list_size;
    std::uint32_t expected;
  } cases[] = {
      {"current.db", {1, 2, 3}, 3, 3},
      {"gap.db", {1, 3}, 3, 3},
      {"ahead.db", {1, 2, 3, 4, 5}, 2, 5},
      {"blank.db", {}, 0, 0},
  };
  for (const auto& c : cases) {
    const fs::path db = dir_ / c.file;
    make_db(db, c.recorded);
    fs::path bak = db;
    bak += ".bak";
    // A backup would overwrite this text, so finding it unchanged later shows that none was taken.
    ASSERT_TRUE(common::write_atomic(bak, "kept"));
    auto r = migrate::run(db, std::span(list).first(c.list_size));
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.file;
    EXPECT_EQ(versions(db), std::vector<std::int64_t>(c.recorded)) << c.file;
    EXPECT_EQ(common::read_file(bak).value_or(""), "kept") << c.file;
  }
}

TEST_F(MigrateTest, FailedStepRestoresTheFileFromBeforeTheRun) {
  const fs::path db = dir_ / "ops.db";
  make_db(db, {1}, "CREATE TABLE a(x INTEGER); INSERT INTO a VALUES (41);");
  // Narrower than a new file usually gets, so the check on the mode below can tell a kept mode
  // from a default one.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  // Step 2 commits before step 3 fails, so only putting the file back can remove table b. Step 3's
  // own table half_done is already undone by its transaction.
  static constexpr std::array<Migration, 4> list{
      {{1, "baseline", must_not_run}, {2, "extra", create_b}, {3, "broken", fails}, {4, "a-z", add_a_z}}};
  auto r = migrate::run(db, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrateError::Kind::Sqlite);
  EXPECT_EQ(r.error().text(), "sqlite: no such table: no_such_table");

  EXPECT_EQ(versions(db), std::vector<std::int64_t>{1});
  EXPECT_FALSE(has_table(db, "b")) << "the committed step 2 was not undone";
  EXPECT_FALSE(has_table(db, "half_done"));
  EXPECT_TRUE(has_table(db, "a"));
  EXPECT_FALSE(fs::exists(dir_ / "ops.db.tmp"));
  EXPECT_EQ(fs::status(db).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(dir_ / "ops.db.bak"));

  // A failed run is not remembered: the next call tries again.
  static constexpr std::array<Migration, 3> mended{
      {{1, "baseline", must_not_run}, {2, "extra", create_b}, {3, "a-z", add_a_z}}};
  // create_b would fail if table b were still there, so this success also confirms the restore.
  auto again = migrate::run(db, mended);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(MigrateTest, RestoreIgnoresAWriteAheadLogLeftBesideTheFile) {
  const fs::path db = dir_ / "catalog.db";
  // WAL mode is stored in the file, so the runner's connection uses a log as well.
  make_db(db, {1}, "PRAGMA journal_mode=WAL; CREATE TABLE a(x INTEGER);");
  // Step 2 makes the log outlast the runner's connection, with the commit of table b written
  // through it. Were the log still applied after the restore, b and version 2 could come back.
  static constexpr std::array<Migration, 3> list{
      {{1, "baseline", must_not_run}, {2, "extra", keep_wal}, {3, "broken", fails}}};
  auto r = migrate::run(db, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrateError::Kind::Sqlite);
  EXPECT_EQ(versions(db), std::vector<std::int64_t>{1});
  EXPECT_FALSE(has_table(db, "b"));
}

TEST_F(MigrateTest, FailedRestoreIsLoggedAndTheStepErrorReturned) {
  const fs::path db = dir_ / "knowledge.db";
  // Step 2 deletes the backup and then fails, so the restore has nothing to copy from.
  static constexpr std::array<Migration, 2> list{{{1, "baseline", create_a}, {2, "broken", fails_without_backup}}};
  ::testing::internal::CaptureStderr();
  auto r = migrate::run(db, list);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  // The caller sees why the step failed, not why the restore did; that appears only in the
  // captured log.
  EXPECT_EQ(r.error().text(), "sqlite: no such table: no_such_table");
  EXPECT_TRUE(err.starts_with("[migrate] ")) << err;
  // Exactly one line break: the whole failure is logged as a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("knowledge.db"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "knowledge.db.tmp"));
}

TEST_F(MigrateTest, BackupLandsBesideOddlyNamedFiles) {
  static constexpr std::array<Migration, 1> list{{{1, "baseline", create_a}}};
  // Quotes in folder and file names have to survive the SQL literal. "store" has no extension and
  // gains one, while "dotted." has only a dot, which .bak replaces, so no double dot appears. The
  // last case has bytes that are not valid UTF-8 outside its extension, and they must reach the
  // backup's name unchanged.
  const struct {
    std::string db;
    std::string bak;
  } cases[] = {
      {"o'brien's/it's.db", "o'brien's/it's.db.bak"},
      {"q''/x'.y.db", "q''/x'.y.db.bak"},
      {"store", "store.bak"},
      {"dotted.", "dotted.bak"},
      {"raw\xFF/bytes\xFE.db", "raw\xFF/bytes\xFE.db.bak"},
  };
  for (const auto& c : cases) {
    auto r = migrate::run(dir_ / c.db, list);
    ASSERT_TRUE(r.has_value()) << c.db << ": " << r.error().text();
    EXPECT_EQ(*r, 1u);
    ASSERT_TRUE(fs::exists(dir_ / c.bak)) << c.bak;
    EXPECT_TRUE(has_table(dir_ / c.bak, "schema_migrations")) << c.bak;
  }
}

TEST_F(MigrateTest, BackupThatCannotBeReplacedStopsTheRunBeforeAnyStep) {
  const fs::path db = dir_ / "packs.db";
  // A folder with something in it cannot be removed by a plain remove, so VACUUM INTO finds its
  // target taken and fails.
  fs::create_directories(dir_ / "packs.db.bak" / "in-the-way");
  static constexpr std::array<Migration, 1> list{{{1, "baseline", must_not_run}}};
  auto r = migrate::run(db, list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrateError::Kind::Sqlite);
  EXPECT_TRUE(r.error().text().starts_with("sqlite: ")) << r.error().text();
  // The record table is made before the copy is attempted, so the file exists and can be queried,
  // but holds no version.
  EXPECT_TRUE(versions(db).empty());
}

TEST_F(MigrateTest, FolderThatCannotBeCreatedIsAnIoError) {
  // A regular file stands where the parent folder has to be, so creating the folder fails before
  // SQLite is involved.
  ASSERT_TRUE(common::write_atomic(dir_ / "plain-file", "x"));
  auto r = migrate::run(dir_ / "plain-file" / "auth.db", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrateError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("io: ")) << r.error().text();
}

// Steps are plain function pointers and can carry no state, so the counters live outside the test,
// which resets them before use.
std::atomic<int> g_first_runs{0};
std::atomic<int> g_second_runs{0};

Result counted_first(sql::Connection& db) {
  ++g_first_runs;
  // Widen the window in which a second caller could slip in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return create_a(db);
}
Result counted_second(sql::Connection& db) {
  ++g_second_runs;
  return create_b(db);
}

TEST_F(MigrateTest, ConcurrentFirstCallersApplyEachStepOnce) {
  static constexpr std::array<Migration, 2> list{{{1, "baseline", counted_first}, {2, "extra", counted_second}}};
  g_first_runs = 0;
  g_second_runs = 0;
  // The system can only follow sub/.. if sub exists, and either spelling may be the one that opens
  // the file.
  fs::create_directories(dir_ / "sub");
  // Two spellings of one file share one lock and one result.
  const fs::path paths[] = {dir_ / "race.db", dir_ / "sub" / ".." / "." / "race.db"};
  // Holds every thread back until all are started, so that their calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::expected<std::uint32_t, MigrateError>> results(8, 0u);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own element of a vector that is already full size, so the
      // results need no lock; they are read after the joins.
      results[i] = migrate::run(paths[i % 2], list);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, 2u);
  }
  EXPECT_EQ(g_first_runs.load(), 1);
  EXPECT_EQ(g_second_runs.load(), 1);
  EXPECT_EQ(versions(dir_ / "race.db"), (std::vector<std::int64_t>{1, 2}));

  // Later calls return the recorded version without opening the file.
  fs::remove(dir_ / "race.db");
  auto later = migrate::run(dir_ / "race.db", list);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 2u);
  EXPECT_FALSE(fs::exists(dir_ / "race.db"));
  EXPECT_EQ(g_first_runs.load(), 1);
}

TEST_F(MigrateTest, CatchUpRunsTheListAgainForAFileLeftBehind) {
  static constexpr std::array<Migration, 3> list{
      {{1, "baseline", create_a}, {2, "extra", create_b}, {3, "a-z", add_a_z}}};
  const struct {
    const char* file;
    // What happens to the migrated file before the caller opens it again.
    void (*change)(const fs::path& db);
    // What the file holds once the caller has opened it and before catch_up(); empty also stands
    // for a missing record table.
    std::vector<std::int64_t> recorded_before;
    // Whether steps are expected to run again, judged by the backup taking the place of the marker
    // text.
    bool runs;
  } cases[] = {
      {"untouched.db", [](const fs::path&) {}, {1, 2, 3}, false},
      {"removed.db", [](const fs::path& db) { fs::remove(db); }, {}, true},
      {"older.db",
       [](const fs::path& db) {
         fs::remove(db);
         // Table a is made by hand because step 1 counts as applied and step 3 adds its column to
         // that table.
         make_db(db, {1}, "CREATE TABLE a(x INTEGER);");
       },
       {1}, true},
  };
  for (const auto& c : cases) {
    const fs::path db = dir_ / c.file;
    // From here on run() would answer 3 from memory whatever happens to the file, so only a look
    // at the file itself can notice the change.
    ASSERT_TRUE(migrate::run(db, list).has_value()) << c.file;
    c.change(db);
    fs::path bak = db;
    bak += ".bak";
    ASSERT_TRUE(common::write_atomic(bak, "marker"));

    auto conn = sql::Connection::open(db);  // creates a removed file, as a store's open does
    ASSERT_TRUE(conn.has_value()) << c.file;
    // versions() expects the record table to be there, so it is asked only when the table exists.
    const bool recorded = has_table(db, "schema_migrations");
    EXPECT_EQ(recorded ? versions(db) : std::vector<std::int64_t>{}, c.recorded_before) << c.file;
    auto r = migrate::catch_up(db, *conn, list);
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().text();
    EXPECT_EQ(*r, 3u) << c.file;
    EXPECT_EQ(versions(db), (std::vector<std::int64_t>{1, 2, 3})) << c.file;
    // The caller's own connection sees the whole schema.
    EXPECT_TRUE(conn->prepare("SELECT x, z FROM a").has_value()) << c.file;
    EXPECT_TRUE(conn->prepare("SELECT y FROM b").has_value()) << c.file;
    // A pending run copies the file first; a current one writes nothing.
    EXPECT_EQ(common::read_file(bak).value_or("") != "marker", c.runs) << c.file;
    // The runner's memory of the path follows: plain runs stay quiet.
    EXPECT_EQ(migrate::run(db, list).value_or(0), 3u) << c.file;
  }
}

// A file is of a list's store when its record matches the list as far as
// both go; a file of another list with the same first step is told apart by
// the next one.
TEST_F(MigrateTest, CheckRecordTellsTheListsFilesFromOthers) {
  static constexpr std::array<Migration, 3> list{
      {{1, "baseline", create_a}, {2, "extra", create_b}, {3, "a-z", add_a_z}}};
  // Step 1 has the same name in both lists, so version 2 is the first place where the two can be
  // told apart.
  static constexpr std::array<Migration, 2> other{{{1, "baseline", create_a}, {2, "elsewhere", create_b}}};
  // Version 4 lies beyond the list being checked and is passed over, so a file of this newer
  // schema shows no difference.
  static constexpr std::array<Migration, 4> newer{
      {{1, "baseline", create_a}, {2, "extra", create_b}, {3, "a-z", add_a_z}, {4, "later", add_a_z}}};
  const struct {
    const char* file;
    std::span<const Migration> made_by;  // empty: no record at all
    std::string differs;
    // The record's first page zeroed, as a disk may leave it: the library's
    // failure, not a difference.
    bool damaged = false;
  } cases[] = {
      {"current.db", list, ""},
      {"damaged.db", list, "", true},
      {"older.db", std::span(list).first(1), ""},
      {"newer.db", newer, ""},
      {"other.db", other, "migration 2 is recorded as \"elsewhere\", not \"extra\""},
      {"empty-record.db", std::span(list).first(0), "migration 1 is not recorded"},
      {"no-record.db", {}, "no migration record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path db = dir_ / c.file;
    // A default span has a null pointer, while first(0) of a real list is empty but still points
    // at it. That separates the file with no record table from the one whose table is empty.
    if (c.made_by.data() == nullptr) {
      make_db(db, {}, "CREATE TABLE a(x INTEGER);");
      // make_db() always creates the record table, so it is dropped again here.
      ASSERT_TRUE(open_existing(db).exec("DROP TABLE schema_migrations").has_value());
    } else {
      ASSERT_TRUE(migrate::run(db, c.made_by).has_value());
    }
    if (c.damaged) zero_page_of(db, "schema_migrations");
    // Opened after the damage, so the zeroed page is read from the file and not from an earlier
    // connection's cache.
    auto conn = sql::open_unchanging(db);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    const auto r = migrate::check_record(*conn, list);
    if (c.damaged) {
      ASSERT_FALSE(r) << "a damaged record was read as " << r->value_or("the list's");
      // A page of zeros is no valid table page, so reading it gives SQLite's corruption error
      // rather than an empty record.
      EXPECT_EQ(r.error().code, SQLITE_CORRUPT) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    // No difference becomes an empty string, which matches the empty `differs` of the cases that
    // should agree.
    EXPECT_EQ(r->value_or(""), c.differs);
  }
}

}  // namespace

