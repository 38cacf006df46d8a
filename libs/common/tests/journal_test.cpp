/*
 * Runs append_numbered against a real SQLite file whose seq column is the primary key, with a
 * caller's head that may be out of date. The helpers supply its two callbacks, one inserting a row
 * at a given seq and one reading the stored head. The tests then read the table or the returned
 * error to see whether rows were renumbered, left where they first fitted, or refused.
 */
#include "common/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace sql = common::sqlite;

// A journal with rows already at `taken`, written "behind the back" of a
// writer whose head is 2; the writer then appends `count` rows.
struct JournalCase {
  const char* name;
  std::vector<std::int64_t> taken;
  std::size_t count;
  // The head that the final numbering started from, as append_numbered returns it: with 4, the
  // first new row gets seq 5.
  std::uint64_t numbered_after;
  std::vector<std::int64_t> mine;  // the seqs the writer's rows got
};

std::vector<std::int64_t> seqs_of(sql::Connection& db, const char* who) {
  auto st = db.prepare("SELECT seq FROM journal WHERE who = ?1 ORDER BY seq");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind_all(who));
  std::vector<std::int64_t> out;
  while (st->step().value() == sql::Step::row) out.push_back(st->column_int64(0));
  return out;
}

// The returned callback holds a reference to the connection, so the connection must outlive it.
// COALESCE turns the NULL that MAX gives on an empty table into 0.
sql::JournalHead head_of(sql::Connection& db) {
  return [&db]() -> std::expected<std::uint64_t, sql::Error> {
    auto st = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM journal");
    if (!st) return std::unexpected(st.error());
    if (auto step = st->step(); !step) return std::unexpected(step.error());
    return static_cast<std::uint64_t>(st->column_int64(0));
  };
}

// A taken seq fails on the primary key, and that error is handed back to append_numbered. The
// callback keeps the who pointer without copying the text.
sql::JournalInsert insert_into(sql::Connection& db, const char* who) {
  return [&db, who](std::size_t, std::uint64_t seq) -> std::expected<void, sql::Error> {
    auto st = db.prepare("INSERT INTO journal (seq, who) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(static_cast<std::int64_t>(seq), who); !b) return b;
    return st->run();
  };
}

TEST(JournalAppend, RowsTakeTheSeqsAfterTheStoredHeadWhenTheirsAreTaken) {
  const JournalCase cases[] = {
      {"nothing behind the back", {1, 2}, 2, 2, {3, 4}},
      {"the journal grew", {1, 2, 3, 4}, 1, 4, {5}},
      {"the journal grew, several rows", {1, 2, 3, 4}, 3, 4, {5, 6, 7}},
      // The first row fits and the second does not: the first must not stay
      // behind as a row of its own.
      {"a gap before a taken seq", {1, 2, 4}, 3, 4, {5, 6, 7}},
      // Above the head but not in the way: nothing to renumber.
      {"a row beyond the new ones", {1, 2, 9}, 2, 2, {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's rows out of the next.
    support::TempDir dir("qv-journal");
    auto db = sql::Connection::open(dir / "j.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE journal (seq INTEGER PRIMARY KEY, who TEXT NOT NULL)"));
    for (auto seq : c.taken) ASSERT_TRUE(db->exec("INSERT INTO journal VALUES (" + std::to_string(seq) + ", 'other')"));

    auto tx = sql::Transaction::begin(*db);
    ASSERT_TRUE(tx.has_value());
    // The head passed is 2 whatever is stored. In the gap case seq 3 fits and 4 is taken, so the
    // rows are numbered again after 4 and become 5, 6 and 7.
    const auto after = sql::append_numbered(*db, 2, c.count, insert_into(*db, "me"), head_of(*db));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(*after, c.numbered_after);
    EXPECT_EQ(seqs_of(*db, "me"), c.mine);
    // The rows already there must keep their seqs; only the writer's own rows move.
    EXPECT_EQ(seqs_of(*db, "other"), c.taken);
  }
}

TEST(JournalAppend, AConstraintOtherThanTheSeqIsTheWritersError) {
  support::TempDir dir("qv-journal");
  auto db = sql::Connection::open(dir / "j.db");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE journal (seq INTEGER PRIMARY KEY, who TEXT NOT NULL CHECK (who <> 'bad'))"));
  ASSERT_TRUE(db->exec("INSERT INTO journal VALUES (1, 'other'), (2, 'other'), (3, 'other')"));
  int head_reads = 0;
  auto stored = head_of(*db);
  auto tx = sql::Transaction::begin(*db);
  ASSERT_TRUE(tx.has_value());
  // Head 1 is behind the three stored rows. After the head is read again the row would go to the
  // free seq 4, yet CHECK still refuses it, so renumbering cannot help and the error must come
  // out.
  const auto after = sql::append_numbered(*db, 1, 2, insert_into(*db, "bad"), [&] {
    ++head_reads;
    return stored();
  });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, sql::rc::constraint);
  // The message tells a failed CHECK from a taken primary key.
  EXPECT_NE(after.error().message.find("CHECK"), std::string::npos) << after.error().message;
  EXPECT_EQ(head_reads, 1) << "one renumbering, then the error";
}

}  // namespace
