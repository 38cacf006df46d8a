// The enrolment listings and the endorsement queue by instant: the same rows
// in the same order as the plain time_key orders they replaced, none of them
// sorting (also on a file whose rows were written before the indexes), and a
// write while the listing of every enrolment is held in its read succeeds.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/read_hook.hpp"
#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "support/sort_probe.hpp"

namespace {

using namespace training;
using namespace training_test;

// Times one second apart only in the fraction's digits, in other offsets,
// repeated (ties go by track, account, step) and texts that are no time.
constexpr const char* kTimes[] = {
    "2026-03-01T10:00:05Z",      "2026-03-01T10:00:05.1Z",       "2026-03-01T10:00:05.12Z",
    "2026-03-01T12:00:05+02:00", "not a time",                   "2026-03-01T10:00:05.05Z",
    "",                          "2026-03-01T09:30:05.1-00:30",  "2026-03-01T10:00:04.9999999Z",
    "2026-03-01T10:00:05Z",      "2026-03-01T10:00:05.100Z",     "garbage",
};
// Tracks and accounts are out of alphabetical order, so rows left in the order of insertion would
// not pass for rows with their ties sorted.
constexpr const char* kTracks[] = {"trk_b", "trk_a", "trk_c"};
constexpr const char* kAccounts[] = {"acc_2", "acc_1"};

// Writes 12 times × 3 tracks × 2 accounts, that is 72 rows into each of the two tables, straight
// through SQL so that texts that are no time get in too.
void seed(const std::filesystem::path& path) {
  auto db = open_db(path);
  // One transaction spans all 144 inserts, which spares a commit for each of them.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (std::size_t i = 0; i < std::size(kTimes); ++i)
    for (const char* track : kTracks)
      for (const char* account : kAccounts) {
        // The index is appended to the account to keep each pair of track and account unique:
        // acc_1 with index 3 becomes acc_13. Each such account has one enrolment per track, all at
        // the same time, so its order rests on the tie rule alone.
        auto e = db.prepare(
            "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) "
            "VALUES (?1, ?2 || ?3, 'active', ?4, ?4)");
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->bind_all(std::string(track), std::string(account), std::to_string(i), std::string(kTimes[i])));
        ASSERT_TRUE(e->run());
        // Completions keep the plain account and take their uniqueness from the step id, s0 to
        // s11.
        auto c = db.prepare(
            "INSERT INTO trn_completions (track_id, account_id, step_id, status, marked_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(c);
        // Indexes 3, 7 and 11 become endorsed, which leaves 9 of the 12 steps pending for each
        // track and account. The pending listing has to leave the endorsed ones out.
        ASSERT_TRUE(c->bind_all(std::string(track), std::string(account), "s" + std::to_string(i),
                                std::string(i % 4 == 3 ? "endorsed" : "done"), std::string(kTimes[i])));
        ASSERT_TRUE(c->run());
      }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// The keys have the same shape as the text the comparison queries select, so a listing and a query
// result compare as plain lists of strings.
std::vector<std::string> keys(const std::vector<Enrollment>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.track_id + "/" + e.account_id);
  return out;
}
std::vector<std::string> keys(const std::vector<StepCompletion>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.track_id + "/" + c.account_id + "/" + c.step_id);
  return out;
}

// Bases are constructed in the order they are listed, so the probe's part exists before the store
// fixture's.
struct TrainingTimeOrder : support::Probed, StoreFixture {};

TEST_F(TrainingTimeOrder, ListingsComeAsThePlainTimeKeyOrdersGaveThem) {
  seed(path);
  // The expected order comes from the file itself, by a query that sorts with time_key. That
  // function is not built into SQLite, so the connection has to provide it.
  EXPECT_EQ(keys(list_enrollments(*store).value()),
            column(path, "SELECT track_id || '/' || account_id FROM trn_enrollments "
                         "ORDER BY time_key(enrolled_at), track_id, account_id"));
  // The accounts are acc_1 with index 3, acc_2 with index 7 and acc_1 with index 11, whose time is
  // "garbage". The last one has no rows, and its listing must be empty, not an error.
  for (const char* account : {"acc_13", "acc_27", "acc_111", "acc_none"}) {
    SCOPED_TRACE(account);
    auto mine = list_enrollments(*store, std::string_view(account)).value();
    std::vector<std::string> want;
    auto db = open_db(path);
    auto st = db.prepare(
        "SELECT track_id || '/' || account_id FROM trn_enrollments WHERE account_id = ?1 "
        "ORDER BY time_key(enrolled_at), track_id, account_id");
    ASSERT_TRUE(st->bind_all(std::string(account)));
    while (*st->step() == sql::Step::row) want.push_back(st->column_text(0));
    EXPECT_EQ(keys(mine), want);
  }
  // The second list is given in reverse order, because the order of the ids asked for must not
  // show in the result.
  const std::vector<std::vector<std::string>> track_lists = {
      {"trk_a"}, {"trk_c", "trk_b"}, {"trk_a", "trk_b", "trk_c"}, {"trk_none"}};
  for (const auto& tracks : track_lists) {
    SCOPED_TRACE(tracks.size());
    std::string ids = "[";
    // Builds a JSON array for json_each: {"trk_c", "trk_b"} becomes ["trk_c","trk_b"]. The comma
    // depends on the text being longer than the opening bracket. Nothing is escaped, which holds
    // for these plain ids.
    for (const auto& t : tracks) ids += (ids.size() > 1 ? ",\"" : "\"") + t + "\"";
    ids += "]";
    auto db = open_db(path);
    auto st = db.prepare(
        "SELECT track_id || '/' || account_id || '/' || step_id FROM trn_completions WHERE status = 'done' AND "
        "track_id IN (SELECT value FROM json_each(?1)) ORDER BY time_key(marked_at), track_id, account_id, step_id");
    ASSERT_TRUE(st->bind_all(ids));
    std::vector<std::string> want;
    while (*st->step() == sql::Step::row) want.push_back(st->column_text(0));
    // Two empty lists would compare equal and prove nothing, so only the unknown track may expect
    // no rows.
    EXPECT_FALSE(tracks[0] != "trk_none" && want.empty());
    EXPECT_EQ(keys(list_pending_completions(*store, tracks).value()), want);
  }
}

TEST_F(TrainingTimeOrder, NoListingSortsItsRows) {
  seed(path);
  // Drops what was recorded up to here, so that the figures below belong to the three listings
  // alone.
  probe.clear();
  ASSERT_TRUE(list_enrollments(*store));
  ASSERT_TRUE(list_enrollments(*store, std::string_view("acc_13")));
  const std::vector<std::string> tracks = {"trk_a", "trk_c"};
  ASSERT_TRUE(list_pending_completions(*store, tracks));
  // Statements are picked out by a piece of their SQL text, so these pieces have to follow the
  // wording of the store's queries.
  EXPECT_EQ(probe.sorts_of("FROM trn_enrollments ORDER BY"), 0);
  EXPECT_EQ(probe.sorts_of("FROM trn_enrollments WHERE account_id"), 0);
  EXPECT_EQ(probe.sorts_of("FROM trn_completions WHERE status = 'done'"), 0);
  // One member's completions come beside their enrolments without a scan.
  EXPECT_EQ(probe.sorts_of("FROM trn_completions WHERE account_id"), 0);
  EXPECT_EQ(probe.scans_of("FROM trn_completions WHERE account_id"), 0);
}

TEST(TrainingTimeOrderMigration, RowsWrittenBeforeTheIndexesAreInThem) {
  support::TempDir dir{"qv-training"};
  const auto path = dir / "training.db";
  // Only the first migration runs before the rows are written. The plain fixture isn't used here
  // because this test needs to choose the schema the file starts with.
  ASSERT_TRUE(migrate::run(path, migrations().first(1)));
  seed(path);
  auto db = open_db(path);
  ASSERT_TRUE(migrate::catch_up(path, db, migrations()));
  // 12 × 3 × 2 = 72, the number of rows seed writes into each table.
  const std::string rows = std::to_string(std::size(kTimes) * std::size(kTracks) * std::size(kAccounts));
  // INDEXED BY makes SQLite use the named index or refuse the statement, so a missing index fails
  // here, and the count shows that it covers the older rows.
  for (const char* index : {"trn_enrollments_enrolled", "trn_enrollments_account_enrolled"})
    EXPECT_EQ(column(path, std::string("SELECT COUNT(*) FROM trn_enrollments INDEXED BY ") + index),
              std::vector<std::string>{rows});
  for (const char* index : {"trn_completions_status_marked", "trn_completions_account"})
    EXPECT_EQ(column(path, std::string("SELECT COUNT(*) FROM trn_completions INDEXED BY ") + index),
              std::vector<std::string>{rows});
  // The check also compares index entries with their tables and answers with the single row "ok"
  // when it finds nothing wrong.
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(TrainingTimeOrder, AWriteWhileEveryEnrolmentIsBeingReadSucceeds) {
  seed(path);
  // The preset text stays if the hook is never called with the expected name, so the test can't
  // pass without the write having been tried.
  std::string failure = "the read was never held";
  common::set_read_hook([&](std::string_view read) {
    if (read != "training.enrollments") return;
    // The write goes through a connection of its own, opened while the store's connection is still
    // in its read.
    auto db = open_db(path, 100);
    auto wrote = db.exec(
        "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) "
        "VALUES ('trk_new', 'acc_new', 'active', '2026-03-02T00:00:00Z', '2026-03-02T00:00:00Z')");
    failure = wrote ? "" : wrote.error().message;
  });
  auto listed = list_enrollments(*store);
  // The hook refers to locals of this test, so it is cleared before an assertion can return. Left
  // in place, it would also run in the second listing below and try the insert again.
  common::set_read_hook(nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(failure, "");
  // The listing answers from the file as its read found it.
  EXPECT_EQ(listed->size(), std::size(kTimes) * std::size(kTracks) * std::size(kAccounts));
  // The first listing has the 72 seeded rows; a new read also sees the one written meanwhile, 73.
  EXPECT_EQ(list_enrollments(*store).value().size(), listed->size() + 1);
}

}  // namespace
