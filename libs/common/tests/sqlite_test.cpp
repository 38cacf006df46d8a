#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_row.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sql = common::sqlite;
namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  sql::Connection open(sql::OpenOptions options = {}) {
    auto c = sql::Connection::open(db_, options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return std::move(*c);
  }
  std::int64_t count(sql::Connection& c, const char* table) {
    auto st = c.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(st->step().value(), sql::Step::row);
    return st->column_int64(0);
  }

  support::TempDir dir_{"qv-sqlite"};
  fs::path db_ = dir_ / "store.db";
};

TEST_F(SqliteTest, BindAndColumnRoundTrip) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT, es TEXT, eb BLOB, o INTEGER)"));
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  const std::vector<std::uint8_t> blob{0x00, 0x01, 0x00, 0xFF};
  const std::string text("it's \"quoted\"\0 and after the NUL", 32);
  ASSERT_TRUE(ins->bind_all(std::numeric_limits<std::int64_t>::max(), 1.5, text, blob, std::nullopt, std::string_view{},
                            std::vector<std::uint8_t>{}, std::optional<int>(7)));
  ASSERT_EQ(ins->step().value(), sql::Step::done);
  // Reused with new values; unset optionals bind NULL.
  ins->reset();
  ASSERT_TRUE(ins->bind_all(std::numeric_limits<std::int64_t>::min(), -0.25, "x", blob,
                            std::optional<std::string>("present"), "", blob, std::optional<int>()));
  ASSERT_TRUE(ins->run());

  auto sel = c.prepare("SELECT i, d, s, b, n, es, eb, o FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.has_value());
  ASSERT_EQ(sel->step().value(), sql::Step::row);
  EXPECT_EQ(sel->column_count(), 8);
  EXPECT_EQ(sel->column_int64(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sel->column_double(1), 1.5);
  EXPECT_EQ(sel->column_text(2), text);
  EXPECT_EQ(sel->column_blob(3), blob);
  EXPECT_TRUE(sel->is_null(4));
  EXPECT_EQ(sel->column_opt_text(4), std::nullopt);
  EXPECT_FALSE(sel->is_null(5)) << "an empty text must not become NULL";
  EXPECT_EQ(sel->column_opt_text(5), std::optional<std::string>(""));
  EXPECT_FALSE(sel->is_null(6)) << "an empty blob must not become NULL";
  EXPECT_TRUE(sel->column_blob(6).empty());
  EXPECT_EQ(sel->column_opt_int64(7), std::optional<std::int64_t>(7));
  ASSERT_EQ(sel->step().value(), sql::Step::row);
  EXPECT_EQ(sel->column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sel->column_double(1), -0.25);
  EXPECT_EQ(sel->column_opt_text(4), std::optional<std::string>("present"));
  EXPECT_EQ(sel->column_blob(6), blob);
  EXPECT_EQ(sel->column_opt_int64(7), std::nullopt);
  EXPECT_EQ(sel->step().value(), sql::Step::done);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = sql::Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "t"), 0);
  {
    auto tx = sql::Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
    auto moved = std::move(*tx);  // the moved-from object must not roll back
    ASSERT_TRUE(moved.commit());
  }
  EXPECT_EQ(count(c, "t"), 1);
  {
    auto tx = sql::Transaction::begin(c, sql::Transaction::Mode::deferred);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (3)"));
    tx->rollback();
    EXPECT_FALSE(c.in_transaction());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (4)"));  // outside any transaction: kept
  }
  EXPECT_EQ(count(c, "t"), 2);
}

TEST_F(SqliteTest, ImmediateTakesTheWriteLockAtBeginDeferredDoesNot) {
  auto first = open();
  ASSERT_TRUE(first.exec("CREATE TABLE t(v INTEGER)"));
  auto second = open({.busy_timeout_ms = 0});
  {
    auto tx = sql::Transaction::begin(first, sql::Transaction::Mode::deferred);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(sql::Transaction::begin(second).has_value());
  }
  {
    auto tx = sql::Transaction::begin(first);
    ASSERT_TRUE(tx.has_value());
    auto blocked = sql::Transaction::begin(second);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, sql::rc::busy);
    EXPECT_EQ(blocked.error().message, "database is locked");
  }
}

TEST_F(SqliteTest, AWaitForAnotherConnectionsLockEndsWhenItIsFreeOrAtTheBound) {
  auto holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t(v INTEGER)"));
  {
    // Held past the bound: the waiter gives up with the lock error.
    auto tx = sql::Transaction::begin(holder);
    ASSERT_TRUE(tx.has_value());
    auto waiter = open({.busy_timeout_ms = 50});
    auto blocked = sql::Transaction::begin(waiter);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, sql::rc::busy);
  }
  {
    // Let go while the other waits: it takes the lock and writes.
    auto tx = sql::Transaction::begin(holder);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(holder.exec("INSERT INTO t VALUES (1)"));
    std::latch waiting(1);
    auto waiter = std::async(std::launch::async, [&]() -> std::expected<void, sql::Error> {
      auto c = open({.busy_timeout_ms = 60'000});
      waiting.count_down();
      auto w = sql::Transaction::begin(c);
      if (!w) return std::unexpected(w.error());
      if (auto r = c.exec("INSERT INTO t VALUES (2)"); !r) return r;
      return w->commit();
    });
    waiting.wait();
    ASSERT_TRUE(tx->commit());
    const auto wrote = waiter.get();
    EXPECT_TRUE(wrote.has_value()) << wrote.error().message;
  }
  EXPECT_EQ(count(holder, "t"), 2);
}

TEST_F(SqliteTest, TimeKeyOrdersTimeTextsChronologically) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE ev(at TEXT); CREATE INDEX ev_at ON ev(time_key(at));"));
  // Inserted in text order, which is not the order of the instants.
  const char* texts[] = {"1704164645050",        "2024-01-02T03:04:05.12Z",   "2024-01-02T03:04:05.1Z",
                         "2024-01-02T03:04:05Z", "2024-01-02T04:04:04+01:00", "no time"};
  auto ins = c.prepare("INSERT INTO ev(at) VALUES (?1)");
  ASSERT_TRUE(ins.has_value());
  for (const char* t : texts) {
    ins->reset();
    ASSERT_TRUE(ins->bind(1, t));
    ASSERT_TRUE(ins->run());
  }
  auto sel = c.prepare("SELECT at, time_key(at) FROM ev ORDER BY time_key(at)");
  ASSERT_TRUE(sel.has_value());
  std::vector<std::string> got;
  while (sel->step().value() == sql::Step::row) got.push_back(sel->column_text(0));
  const std::vector<std::string> expected{"no time",       "2024-01-02T04:04:04+01:00", "2024-01-02T03:04:05Z",
                                          "1704164645050", "2024-01-02T03:04:05.1Z",    "2024-01-02T03:04:05.12Z"};
  EXPECT_EQ(got, expected);

  auto key = c.prepare("SELECT time_key(?1), time_key(NULL), time_key(1704164645000)");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->bind(1, "2024-01-02T03:04:05Z"));
  ASSERT_EQ(key->step().value(), sql::Step::row);
  EXPECT_EQ(key->column_int64(0), 17'041'646'450'000'000);
  EXPECT_TRUE(key->is_null(1));
  EXPECT_EQ(key->column_int64(2), 17'041'646'450'000'000);
}

TEST_F(SqliteTest, ErrorsCarryTheLibraryCodeAndText) {
  auto c = open();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, sql::rc::error);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().code, sql::rc::misuse);
  EXPECT_TRUE(c.prepare("SELECT 1; -- a trailing comment\n").has_value());

  ASSERT_TRUE(c.exec("CREATE TABLE u(k TEXT UNIQUE)"));
  auto ins = c.prepare("INSERT INTO u(k) VALUES (?1)");
  ASSERT_TRUE(ins.has_value());
  ASSERT_TRUE(ins->bind(1, "a"));
  ASSERT_TRUE(ins->run());
  ins->reset();
  auto dup = ins->run();
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().code, sql::rc::constraint);
  EXPECT_EQ(dup.error().extended_code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");

  auto no_table = c.exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().message, "no such table: missing");
}

TEST_F(SqliteTest, OpenWithoutCreateRefusesAMissingFile) {
  auto c = sql::Connection::open(
      dir_ / "absent.db", {.flags = sql::open_flags::readwrite | sql::open_flags::uri | sql::open_flags::nomutex});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, sql::rc::cantopen);
  EXPECT_EQ(c.error().message, "unable to open database file");
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
}

TEST_F(SqliteTest, CloseFinalisesStatementsStillHeld) {
  auto c = open();
  ASSERT_TRUE(c.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2);"));
  auto sel = c.prepare("SELECT v FROM t");
  ASSERT_TRUE(sel.has_value());
  ASSERT_EQ(sel->step().value(), sql::Step::row);  // mid-read
  ASSERT_TRUE(fs::exists(dir_ / "store.db-wal"));
  c.close();
  // A connection that really closed as the last one removes its write-ahead log.
  EXPECT_FALSE(fs::exists(dir_ / "store.db-wal"));
  EXPECT_FALSE(c.is_open());
  auto after = sel->step();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, sql::rc::misuse);
  EXPECT_FALSE(sel->bind(1, 1).has_value());
  EXPECT_FALSE(c.exec("SELECT 1").has_value());
  EXPECT_FALSE(c.prepare("SELECT 1").has_value());
}

TEST_F(SqliteTest, MovedConnectionKeepsWorking) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  auto st = c.prepare("INSERT INTO t VALUES (5)");
  ASSERT_TRUE(st.has_value());
  sql::Connection moved = std::move(c);
  EXPECT_FALSE(c.is_open());
  ASSERT_TRUE(st->run());
  EXPECT_EQ(moved.changes(), 1);
  EXPECT_EQ(moved.last_insert_rowid(), 1);
  EXPECT_EQ(count(moved, "t"), 1);
}

}  // namespace

namespace {

// Virtual tables keep statements of their own; closing must leave those to
// the library (finalising them here freed them twice).
TEST(SqliteFullText, ClosingAConnectionThatUsedFts5) {
  support::TempDir dir;
  auto db = common::sqlite::Connection::open(dir / "fts.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(body); INSERT INTO t VALUES('hello world');").has_value());
  auto st = db->prepare("SELECT count(*) FROM t WHERE t MATCH 'hello'");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().has_value());
  EXPECT_EQ(st->column_int64(0), 1);
  db->close();  // with the statement still held
  EXPECT_FALSE(st->step().has_value());
}

}  // namespace

namespace {

// A temp table lives only on the connection that made it: it tells whether
// an open handed back the same connection.
bool has_marker(sql::Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
  return st && st->step().value_or(sql::Step::done) == sql::Step::row && st->column_int64(0) == 1;
}

constexpr sql::OpenOptions kReuse{.reuse = true};

TEST_F(SqliteTest, ReusedConnectionsServeOnlyTheFileTheyOpened) {
  {
    auto c = open(kReuse);
    EXPECT_FALSE(c.reused());
    ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1); CREATE TEMP TABLE marker(x)"));
  }
  {
    auto c = open(kReuse);
    EXPECT_TRUE(c.reused());
    EXPECT_TRUE(has_marker(c));
    // The one idle connection is in use: nothing waits, and none is opened.
    EXPECT_FALSE(sql::Connection::take_idle(db_, kReuse).has_value());
    // Without asking for reuse nothing is taken from the idle ones.
    auto plain = open();
    EXPECT_FALSE(plain.reused());
    EXPECT_FALSE(has_marker(plain));
  }
  {
    auto idle = sql::Connection::take_idle(db_, kReuse);
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->reused() && has_marker(*idle));
  }
  {
    // Other flags are another kind of connection: a read-only open never gets a writer.
    auto ro = open({.flags = sql::open_flags::readonly, .reuse = true});
    EXPECT_FALSE(ro.reused());
    EXPECT_FALSE(ro.exec("INSERT INTO t VALUES (2)"));
  }

  // A file put in the path's place is opened afresh and read as it is.
  const fs::path other = dir_ / "other.db";
  {
    auto o = sql::Connection::open(other);
    ASSERT_TRUE(o && o->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (7), (8)"));
  }
  fs::rename(other, db_);
  {
    auto c = open(kReuse);
    EXPECT_FALSE(c.reused());
    EXPECT_FALSE(has_marker(c));
    EXPECT_EQ(count(c, "t"), 2);
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE marker(x)"));
  }
  // A removed file is not served by a connection to what it was.
  fs::remove(db_);
  auto c = open(kReuse);
  EXPECT_FALSE(c.reused());
  EXPECT_FALSE(c.exec("SELECT * FROM t"));
}

TEST_F(SqliteTest, IdleConnectionsExpire) {
  {
    auto c = open(kReuse);
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE marker(x)"));
  }
  // Not idle for an hour yet: kept.
  sql::expire_idle_connections(std::chrono::hours(1));
  {
    auto c = open(kReuse);
    EXPECT_TRUE(c.reused() && has_marker(c));
  }
  sql::expire_idle_connections(std::chrono::seconds(0));
  auto c = open(kReuse);
  EXPECT_FALSE(c.reused());
  EXPECT_FALSE(has_marker(c));
}

// As many connections as the store threads use at once are all kept: a busy
// file does not reopen (and read its schema again) on every other call.
TEST_F(SqliteTest, EveryConnectionOfABusyFileIsHandedOnAgain) {
  constexpr int kAtOnce = 40;
  {
    std::vector<sql::Connection> busy;
    for (int i = 0; i < kAtOnce; ++i) {
      busy.push_back(open(kReuse));
      ASSERT_TRUE(busy.back().exec("CREATE TEMP TABLE marker(x)"));
    }
  }
  std::vector<sql::Connection> again;
  for (int i = 0; i < kAtOnce; ++i) {
    again.push_back(open(kReuse));
    EXPECT_TRUE(again.back().reused() && has_marker(again.back())) << "connection " << i;
  }
  sql::close_idle_connections();
}

TEST_F(SqliteTest, ConnectionsInUseOrInATransactionAreNotHandedOn) {
  {
    auto c = open(kReuse);
    ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER); CREATE TEMP TABLE marker(x)"));
    // Left inside a transaction begun by hand: closed, and the write is undone.
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  {
    auto c = open(kReuse);
    EXPECT_FALSE(c.reused());
    EXPECT_EQ(count(c, "t"), 0);
    // A writer elsewhere is not blocked by a lock the dropped one held.
    auto w = open({.busy_timeout_ms = 0});
    EXPECT_TRUE(w.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
  }
  std::optional<sql::Statement> kept;
  {
    auto c = open(kReuse);
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE marker(x)"));
    auto st = c.prepare("SELECT v FROM t");
    ASSERT_TRUE(st);
    kept.emplace(std::move(*st));
  }
  // The statement held the connection: it was closed, not handed on.
  EXPECT_FALSE(kept->step());
  auto c = open(kReuse);
  EXPECT_FALSE(has_marker(c));
}

TEST_F(SqliteTest, KeptStatementsStartClean) {
  auto setup = open();
  ASSERT_TRUE(setup.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const char* text = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto c = open(kReuse);
    auto st = c.prepare(text);
    ASSERT_TRUE(st && st->bind(1, 2));
    // Dropped in the middle of its rows, with a binding set.
    EXPECT_EQ(st->step().value(), sql::Step::row);
  }
  // The dropped statement's read is over: a writer commits at once, even
  // though the store is not in WAL mode.
  ASSERT_TRUE(setup.set_busy_timeout(0));
  ASSERT_TRUE(setup.exec("INSERT INTO t VALUES (4)"));
  auto c = open(kReuse);
  ASSERT_TRUE(c.reused());
  auto st = c.prepare(std::string(text) + "  \n");
  ASSERT_TRUE(st);
  // No binding carried over: NULL matches nothing.
  EXPECT_EQ(st->step().value(), sql::Step::done);
  st->reset();
  ASSERT_TRUE(st->bind(1, 3));
  std::vector<std::int64_t> got;
  while (st->step().value() == sql::Step::row) got.push_back(st->column_int64(0));
  EXPECT_EQ(got, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(SqliteTest, RowReadersFindEachStatementsOwnColumns) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(k INTEGER, a TEXT, b TEXT); "
                     "INSERT INTO t VALUES (1, 'a1', 'b1'), (2, 'a2', 'b2'), (3, 'a3', NULL)"));
  // One reader for every statement; on even rows it asks in another order.
  const auto reader = [](const sql::Row& row) {
    std::string a, b;
    if (row.integer("K") % 2 == 0) {
      b = row.text("b");
      a = row.text("A");
    } else {
      a = row.text("A");
      b = row.text("b");
    }
    return a + "|" + b + "|" + row.text("missing");
  };
  const std::vector<std::string> plain = {"a1|b1|", "a2|b2|", "a3||"};
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT k, a, b FROM t ORDER BY k", plain},
      {"SELECT b, a, k FROM t ORDER BY k", plain},
      {"SELECT b AS a, a AS b, k FROM t ORDER BY k", {"b1|a1|", "b2|a2|", "|a3|"}},
      // The first column of a name wins.
      {"SELECT k, a, b, b AS A, a AS B FROM t ORDER BY k", plain},
      {"SELECT k, b AS A, a, b FROM t ORDER BY k", {"b1|b1|", "b2|b2|", "||"}},
  };
  for (const auto& k : cases) {
    auto rows = sql::collect_rows<std::string>(c, k.query, {}, reader);
    ASSERT_TRUE(rows) << k.query;
    EXPECT_EQ(*rows, k.want) << k.query;
    auto first = sql::first_row<std::string>(c, k.query, {}, reader);
    ASSERT_TRUE(first && *first) << k.query;
    EXPECT_EQ(**first, k.want.front()) << k.query;
  }
}

TEST_F(SqliteTest, CheckedRowsFailOnTheFirstValueOfAnotherStorageClass) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(k INTEGER, s TEXT, n INTEGER); "
                     "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20)"));
  auto pair = [](const sql::Statement& st) -> std::expected<std::pair<std::string, std::int64_t>, sql::Error> {
    auto s = sql::text_at(st, 1);
    if (!s) return std::unexpected(s.error());
    auto n = sql::integer_at(st, 2);
    if (!n) return std::unexpected(n.error());
    return std::pair{*s, *n};
  };
  const char* query = "SELECT k, s, n FROM t WHERE k >= ?1 ORDER BY k";
  auto rows = sql::collect_checked_rows<std::pair<std::string, std::int64_t>>(c, query, {std::int64_t{1}}, pair);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 10}, {"b", 20}}));

  struct Case {
    const char* change;
    const char* message;
  } cases[] = {
      {"UPDATE t SET n = 'x' WHERE k = 2", "Invalid column type Text at index: 2, name: n"},
      {"UPDATE t SET n = 20, s = NULL WHERE k = 2", "Invalid column type Null at index: 1, name: s"},
      {"UPDATE t SET s = x'00' WHERE k = 2", "Invalid column type Blob at index: 1, name: s"},
      {"UPDATE t SET s = CAST(x'ff' AS TEXT) WHERE k = 2", "Invalid column type Text at index: 1, name: s"},
      {"UPDATE t SET s = 'b', n = 2.5 WHERE k = 2", "Invalid column type Real at index: 2, name: n"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.exec(k.change));
    auto failed = sql::collect_checked_rows<std::pair<std::string, std::int64_t>>(c, query, {std::int64_t{1}}, pair);
    ASSERT_FALSE(failed) << k.change;
    EXPECT_EQ(failed.error().message, k.message);
  }
  // A column past the row's end is an error too, not a read.
  auto st = c.prepare("SELECT k FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value(), sql::Step::row);
  EXPECT_FALSE(sql::integer_at(*st, 1));
  EXPECT_FALSE(sql::text_at(*st, -1));
}

}  // namespace

namespace {

// Orders by instant that an index on the key serves: fractions of one second
// written with fewer digits, texts without a fraction, other offsets, and
// texts that are no time (first).
TEST_F(SqliteTest, TimeOrderIsChronologicalAndServedByItsIndex) {
  auto c = open();
  const std::string key = sql::time_order("at");
  ASSERT_TRUE(c.exec("CREATE TABLE t(id TEXT, at TEXT); CREATE INDEX t_at ON t(" + key + ", id);"));
  const std::vector<std::pair<std::string, std::string>> rows{
      {"e", "2026-01-01T10:00:05.1Z"},  {"c", "2026-01-01T10:00:05Z"},      {"d", "2026-01-01T10:00:05.05Z"},
      {"f", "2026-01-01T12:00:05.2+02:00"}, {"g", "2026-01-01T10:00:06Z"}, {"a", "not a time"},
      {"b", "2026-01-01T09:59:59.999Z"}};
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(ins.has_value());
  for (const auto& [id, at] : rows) {
    ins->reset();
    ASSERT_TRUE(ins->bind_all(id, at));
    ASSERT_TRUE(ins->run());
  }
  const std::string order = "SELECT id FROM t ORDER BY " + key + ", id";
  auto sel = c.prepare(order);
  ASSERT_TRUE(sel.has_value());
  std::string ids;
  while (sel->step().value() == sql::Step::row) ids += sel->column_text(0);
  EXPECT_EQ(ids, "abcdefg");

  auto plan = c.prepare("EXPLAIN QUERY PLAN " + order);
  ASSERT_TRUE(plan.has_value());
  std::string detail;
  while (plan->step().value() == sql::Step::row) detail += plan->column_text(3) + ";";
  EXPECT_NE(detail.find("t_at"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
}

// In write-ahead mode a read that holds its snapshot never keeps a writer
// from committing, and keeps seeing the file as it was when it began.
TEST_F(SqliteTest, WriteAheadLetsAWriterCommitPastAHeldRead) {
  {
    auto c = open();
    ASSERT_TRUE(sql::use_write_ahead(c));
    ASSERT_TRUE(sql::use_write_ahead(c));  // once set, nothing to do
    ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }
  auto reader = open({.busy_timeout_ms = 0});
  auto sel = reader.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(sel.has_value());
  ASSERT_EQ(sel->step().value(), sql::Step::row);  // the read is under way

  auto writer = open({.busy_timeout_ms = 0});
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); COMMIT;"));
  EXPECT_EQ(count(writer, "t"), 4);

  int seen = 1;
  while (sel->step().value() == sql::Step::row) ++seen;
  EXPECT_EQ(seen, 3);
}

TEST_F(SqliteTest, WriteAheadRefusedByAFileThatCannotTakeIt) {
  auto c = sql::Connection::open(":memory:");
  ASSERT_TRUE(c.has_value());
  auto r = sql::use_write_ahead(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("memory"), std::string::npos) << r.error().message;
}

}  // namespace

namespace {

// Written over in place, a file in write-ahead mode shows its new bytes to
// the next open: an idle connection would serve its cached pages instead.
TEST_F(SqliteTest, AnIdleWriteAheadConnectionIsNotHandedOnOnceItsFileWasWrittenOver) {
  {
    auto c = open({.reuse = true});
    ASSERT_TRUE(sql::use_write_ahead(c));
    ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1);"));
  }
  {
    auto again = open({.reuse = true});
    EXPECT_TRUE(again.reused());  // nothing changed: handed on
    EXPECT_EQ(count(again, "t"), 1);
  }
  sql::close_idle_connections();  // the log checkpointed into the file
  {
    auto c = open({.reuse = true});
    ASSERT_TRUE(sql::use_write_ahead(c));
    EXPECT_EQ(count(c, "t"), 1);
  }
  { std::ofstream(db_, std::ios::binary | std::ios::in | std::ios::out) << std::string(4096, 'x'); }
  auto after = open({.reuse = true});
  EXPECT_FALSE(after.reused());
  auto st = after.prepare("SELECT COUNT(*) FROM t");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "file is not a database");
}

}  // namespace

namespace {

// Columns by name, asked in any order and more than once: the first result
// column of the name (case aside) answers, whichever was asked before.
// A file in write-ahead mode, under a name with bytes that a URI would take
// for its own, is read without a log or index file appearing beside it;
// a missing one is not created.
TEST(SqliteUnchanging, ReadsAFileAndMakesNothingBesideIt) {
  support::TempDir dir("qv-sqlite");
  const fs::path folder = dir / "a ?b#c%41 d";
  fs::create_directories(folder);
  const fs::path file = folder / "x?y.db";
  {
    auto db = sql::Connection::open(file);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    ASSERT_TRUE(sql::use_write_ahead(*db).has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept');").has_value());
  }
  ASSERT_FALSE(fs::exists(fs::path(file.string() + "-wal")));
  for (const auto& path : {file, fs::relative(file)}) {
    SCOPED_TRACE(path);
    auto db = sql::open_unchanging(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto st = db->prepare("SELECT v FROM t");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ASSERT_EQ(st->step().value(), sql::Step::row);
    EXPECT_EQ(st->column_text(0), "kept");
    EXPECT_FALSE(db->exec("INSERT INTO t VALUES ('more')").has_value());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x?y.db"});
  EXPECT_FALSE(sql::open_unchanging(folder / "missing.db").has_value());
  EXPECT_FALSE(fs::exists(folder / "missing.db"));
}

TEST_F(SqliteTest, RowColumnsByNameAnswerTheFirstOfTheName) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE a(id TEXT, v TEXT); CREATE TABLE b(id TEXT, w TEXT, n INTEGER);"
                     "INSERT INTO a VALUES ('a1', 'va'); INSERT INTO b VALUES ('b1', 'wb', 7)"));
  auto st = c.prepare("SELECT a.id, b.id, b.w, a.v, b.n AS N, b.id AS ID FROM a, b");
  ASSERT_TRUE(st);
  ASSERT_EQ(*st->step(), sql::Step::row);
  const sql::Row row(*st);
  struct Ask {
    const char* column;
    std::string text;
  };
  // In statement order, then out of it, then repeated and in other cases.
  const Ask asks[] = {{"id", "a1"}, {"id", "a1"}, {"w", "wb"}, {"v", "va"}, {"ID", "a1"}, {"w", "wb"},
                      {"Id", "a1"}, {"V", "va"},  {"id", "a1"}, {"missing", ""}, {"w", "wb"}, {"id", "a1"}};
  for (const auto& ask : asks) EXPECT_EQ(row.text(ask.column), ask.text) << ask.column;
  EXPECT_EQ(row.integer("n"), 7);
  EXPECT_EQ(row.integer("N"), 7);
  EXPECT_EQ(row.text("id"), "a1");
}

}  // namespace

namespace {

// In a process of its own, from the library's first use: a store opened
// through the wrapper, written and searched; exits 0 when the library kept
// no count of its memory meanwhile. With `counted`, the library is started
// with its count before the wrapper's first open.
int memory_counted_exit(bool counted) {
  if (counted && (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK || sqlite3_initialize() != SQLITE_OK))
    return 2;
  support::TempDir dir{"qv-sqlite-count"};
  auto db = sql::Connection::open(dir / "store.db");
  if (!db) return 2;
  if (!db->exec("CREATE VIRTUAL TABLE t USING fts5(body); "
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                "INSERT INTO t(body) SELECT 'hello ' || i FROM n; "
                "SELECT COUNT(*) FROM t WHERE t MATCH 'hello';"))
    return 2;
  sqlite3_int64 used = 0, high = 0, allocations = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &high, 0);
  sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &allocations, &high, 0);
  const bool uncounted = used == 0 && allocations == 0 && sqlite3_memory_used() == 0;
  return uncounted == sql::configure_library() ? (uncounted ? 0 : 1) : 3;
}

}  // namespace

// Every allocation of a library that counts its memory takes one lock of the
// whole process: the wrapper's first open turns the count off, and says when
// it came too late.
TEST(SqliteLibrary, KeepsNoCountOfItsMemorySoConnectionsShareNoLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(memory_counted_exit(false)), ::testing::ExitedWithCode(0), "");
  // The check sees a count when there is one.
  EXPECT_EXIT(std::exit(memory_counted_exit(true)), ::testing::ExitedWithCode(1), "");
}
