// The analytics store on a real analytics.db: the policy, the adoption
// counters and their flush, snapshots, the trend, the purge and clearing.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace analytics_store_test {

using analytics::AnalyticsAdoptionRow;
using analytics::AnalyticsPolicy;
using analytics::AnalyticsReport;
using analytics::AnalyticsStore;
using support::column;
using support::exec;

// The families that calls may be counted under; a name outside this list goes to "other". Static
// storage keeps the views valid however long a store holds them.
constexpr std::string_view kServed[] = {"analytics", "ops", "ping", "training"};
// The clock for the whole file. Its day is 2026-03-31, and 30 days before it is
// 2026-03-01T12:00:00Z, the cut-off that the purge test is built around.
constexpr const char* kNow = "2026-03-31T12:00:00Z";

// Gives each test a database file of its own in a fresh temporary directory, so revisions and
// snapshot ids start from 1 and tests can state them outright.
class AnalyticsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  // May be called again while store_ is open; the result is a second store on the same file, which
  // shows what is read at opening. It throws because ASSERT macros need a function that returns
  // void.
  std::shared_ptr<AnalyticsStore> open() {
    auto store = AnalyticsStore::open(path(), kServed);
    if (!store) throw std::runtime_error("analytics.db did not open");
    return std::move(*store);
  }

  std::filesystem::path path() const { return dir_ / "data" / "analytics.db"; }
  AnalyticsStore& store() { return *store_; }

  // Goes through set_policy and not straight to the file, because that call also switches counting
  // in the open store; a row changed behind the store's back would not. Returns the stored policy
  // with its revision and stamps.
  AnalyticsPolicy set(std::int64_t min_cohort, std::int64_t retention, bool telemetry) {
    AnalyticsPolicy p;
    p.min_cohort = min_cohort;
    p.retention_days = retention;
    p.telemetry_enabled = telemetry;
    auto stored = analytics::set_policy(store(), p, "acc_admin", kNow);
    if (!stored) throw std::runtime_error(stored.error().text());
    return *stored;
  }

  // Reads by path and not through the store, so a test sees what has reached the file, apart from
  // anything the store still holds in memory.
  std::vector<std::string> rows(const std::string& text) { return column(path(), text); }

  // Declared before store_ because members are destroyed in reverse order: the store is let go
  // before the directory that holds its file.
  support::TempDir dir_{"analytics"};
  std::shared_ptr<AnalyticsStore> store_;
};

// A small report with one metric and no snapshot id, since saving assigns that. Tests vary
// computed_at, the time by which the purge judges a snapshot.
AnalyticsReport report(std::string computed_at = kNow) {
  AnalyticsReport r;
  r.from = "2026-01-01T00:00:00Z";
  r.to = "2026-03-31T00:00:00Z";
  r.operations = 1;
  r.metrics.push_back({"operationsCompleted", 1.0, "count", 1, 0, "", common::TrelmLabel::make("anl.def.x")});
  r.source_note = common::TrelmLabel::make("anl.source");
  r.computed_at = std::move(computed_at);
  return r;
}

// --- policy ---------------------------------------------------------------------------------

TEST_F(AnalyticsStoreTest, FreshFileHasTheDefaultPolicyAndCountsNothing) {
  auto policy = analytics::load_policy(store());
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_EQ(*policy, AnalyticsPolicy{});
  EXPECT_EQ(policy->min_cohort, 5);
  EXPECT_EQ(policy->retention_days, 365);
  EXPECT_FALSE(analytics::telemetry_enabled(store()));
  // Telemetry is off by default, so the call is dropped at once instead of being held until
  // someone switches counting on.
  analytics::record_call(store(), "ops.request.create", false, kNow);
  EXPECT_TRUE(store().pending_counts().empty());
  auto flushed = analytics::flush_adoption(store());
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, 0u);
  // One row shows that the baseline migration was recorded once for the new file.
  EXPECT_EQ(rows("SELECT name FROM schema_migrations WHERE name = 'analytics-baseline'").size(), 1u);
}

TEST_F(AnalyticsStoreTest, PolicyOutsideItsRangesIsRefusedAndNothingIsWritten) {
  struct Case {
    std::int64_t min_cohort;
    std::int64_t retention;
    const char* message;  // empty: accepted
  };
  // The limits themselves are accepted: 1 and 1000 for the cohort, 0 and 3650 for retention. The
  // row 0/-1 breaks both rules and gets the cohort's message, so that check comes first.
  const Case cases[] = {
      {0, 365, "minCohort must be 1–1000"},     {1001, 365, "minCohort must be 1–1000"},
      {0, -1, "minCohort must be 1–1000"},      {5, -1, "retentionDays must be 0–3650"},
      {5, 3651, "retentionDays must be 0–3650"}, {1, 3650, ""},
      {1000, 0, ""},
  };
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    AnalyticsPolicy p;
    p.min_cohort = c.min_cohort;
    p.retention_days = c.retention;
    auto stored = analytics::set_policy(store(), p, "acc_admin", kNow);
    // Tests the first character: a row with a message expects a refusal, one without expects the
    // policy to be stored.
    if (*c.message) {
      ASSERT_FALSE(stored) << c.min_cohort << "/" << c.retention;
      EXPECT_EQ(stored.error().kind, analytics::AnalyticsError::Kind::Invalid);
      EXPECT_EQ(stored.error().message, c.message);
    } else {
      ASSERT_TRUE(stored) << stored.error().text();
      // The expected revision moves on with accepted policies alone. GoogleTest evaluates the
      // argument once, so the increment inside the macro is sound.
      EXPECT_EQ(stored->revision, ++revision);
    }
    auto loaded = analytics::load_policy(store());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, revision) << "a refused policy is not written";
  }
}

TEST_F(AnalyticsStoreTest, EachSetRaisesTheStoredRevisionWhateverTheRequestSends) {
  AnalyticsPolicy p;
  p.min_cohort = 3;
  // The request's revision and updated_by are ignored. The store counts from its own row, so 40
  // becomes 1 and the later 0 becomes 2, and the author is taken from the call's account argument.
  p.revision = 40;
  p.updated_by = "someone else";
  auto first = analytics::set_policy(store(), p, "acc_a", "2026-03-01T10:00:00Z");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->updated_by, "acc_a");
  EXPECT_EQ(first->updated_at, "2026-03-01T10:00:00Z");
  p.revision = 0;
  auto second = analytics::set_policy(store(), p, "acc_b", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->updated_by, "acc_b");
  auto loaded = analytics::load_policy(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *second);
  // The table keeps a single row, and the revision stands in it twice: as a column and inside the
  // JSON text. Both have to change together.
  EXPECT_EQ(rows("SELECT revision FROM an_policy"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows("SELECT policy_json FROM an_policy"), std::vector<std::string>{analytics::write_policy_json(*second)});
}

TEST_F(AnalyticsStoreTest, ConcurrentSetsHandOutEveryRevisionOnce) {
  std::vector<std::uint64_t> revisions(8);
  // Reading the old revision and writing the next must be one step in the store; two calls that
  // read the same number would hand it out twice. The vector has its full size beforehand and each
  // call writes its own element, so no lock is needed here.
  support::run_together(8, [&](int i) {
    AnalyticsPolicy p;
    // i + 1 keeps the cohort within range, as 0 would be refused. A refused or failed set leaves 0
    // in its slot, which the comparison with 1 to 8 then shows.
    p.min_cohort = i + 1;
    auto stored = analytics::set_policy(store(), p, "acc_" + std::to_string(i), kNow);
    revisions[static_cast<std::size_t>(i)] = stored ? stored->revision : 0;
  });
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto loaded = analytics::load_policy(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 8u);
}

TEST_F(AnalyticsStoreTest, TelemetryFlagIsReadFromTheStoredPolicyAtOpening) {
  set(5, 365, true);
  // A second store on the same file starts with counting on, so the flag comes from the stored row
  // and not from the earlier set call's memory.
  EXPECT_TRUE(open()->telemetry_enabled());
  // A damaged policy row reads as the default policy: counting off.
  exec(path(), "UPDATE an_policy SET policy_json = '{\"minCohort\":' WHERE id = 1");
  // The row was damaged directly in the file, so a newly opened store is needed to read it.
  // Opening succeeds and loading the policy reports no error; both fall back to the defaults.
  auto reopened = open();
  EXPECT_FALSE(reopened->telemetry_enabled());
  auto loaded = analytics::load_policy(*reopened);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, AnalyticsPolicy{});
}

// --- counting -------------------------------------------------------------------------------

TEST_F(AnalyticsStoreTest, CallsCountUnderTheirServedFamilyOrOther) {
  set(5, 365, true);
  struct Case {
    const char* method;
    const char* family;
  };
  // The family is the part before the first dot, or the whole name without one, and must equal a
  // served name exactly. So "opsx.y" does not match ops, "Ops" differs by case and ".ops" has an
  // empty family. The rest of the name is not looked at: "ping.x" counts as ping.
  const Case cases[] = {
      {"ops.request.create", "ops"}, {"ops.mission.setStatus", "ops"}, {"ping", "ping"},
      {"training.state", "training"}, {"analytics.report", "analytics"}, {"other", "other"},
      {"made.up", "other"},          {"", "other"},                    {".ops", "other"},
      {"Ops.request", "other"},      {"ping.x", "ping"},               {"opsx.y", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(store().family_of(c.method), c.family) << c.method;
}

TEST_F(AnalyticsStoreTest, OneDayOfCallsFlushesAsOneRowPerFamily) {
  set(5, 365, true);
  analytics::record_call(store(), "ops.request.create", false, "2026-03-31T10:00:00Z");
  // Still the last day of March: the day comes from the date part of the time, with no rounding.
  // An error is counted on top of the call, so ops ends with 2 calls and 1 error.
  analytics::record_call(store(), "ops.mission.setStatus", true, "2026-03-31T23:59:59.9Z");
  analytics::record_call(store(), "training.state", false, "2026-04-01T00:00:00Z");
  analytics::record_call(store(), "ping", false, "2026");  // too short: the empty day
  // Pending counts come sorted by day and then family, which puts the empty day first.
  // list_adoption below returns the newest day first, so the empty day comes last there.
  EXPECT_EQ(store().pending_counts(), (std::vector<AnalyticsAdoptionRow>{{"", "ping", 1, 0},
                                                                          {"2026-03-31", "ops", 2, 1},
                                                                          {"2026-04-01", "training", 1, 0}}));
  auto flushed = analytics::flush_adoption(store());
  ASSERT_TRUE(flushed) << flushed.error().text();
  // The result is the number of rows written, not of calls: 4 calls make 3 rows.
  EXPECT_EQ(*flushed, 3u);
  EXPECT_TRUE(store().pending_counts().empty());
  auto again = analytics::flush_adoption(store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto listed = analytics::list_adoption(store(), 30);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<AnalyticsAdoptionRow>{{"2026-04-01", "training", 1, 0},
                                                        {"2026-03-31", "ops", 2, 1},
                                                        {"", "ping", 1, 0}}));
}

TEST_F(AnalyticsStoreTest, MadeUpMethodNamesShareOneOtherRow) {
  set(5, 365, true);
  // A thousand different names must not make a thousand counters, or callers could grow the table
  // at will. Even values of i are errors, which gives 500; the long name without a dot below adds
  // the 1001st call and no error.
  for (int i = 0; i < 1000; ++i)
    analytics::record_call(store(), "zz" + std::to_string(i) + ".method", i % 2 == 0, kNow);
  analytics::record_call(store(), "no-dot-" + std::string(300, 'x'), false, kNow);
  EXPECT_EQ(store().pending_counts(), (std::vector<AnalyticsAdoptionRow>{{"2026-03-31", "other", 1001, 500}}));
  ASSERT_TRUE(analytics::flush_adoption(store()));
  EXPECT_EQ(rows("SELECT family || ':' || calls || ':' || errors FROM an_adoption"),
            std::vector<std::string>{"other:1001:500"});
}

TEST_F(AnalyticsStoreTest, TwoFlushesOfOneDayAddUp) {
  set(5, 365, true);
  // The first flush writes 3 calls with 1 error, the second adds 2 calls with 2 errors. The row
  // must end at 5 and 3, so a flush adds to an existing row instead of replacing it.
  for (int i = 0; i < 3; ++i) analytics::record_call(store(), "training.state", i == 0, kNow);
  ASSERT_TRUE(analytics::flush_adoption(store()));
  for (int i = 0; i < 2; ++i) analytics::record_call(store(), "training.enroll", true, kNow);
  auto second = analytics::flush_adoption(store());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  auto listed = analytics::list_adoption(store(), 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<AnalyticsAdoptionRow>{{"2026-03-31", "training", 5, 3}}));
}

TEST_F(AnalyticsStoreTest, SwitchingTelemetryOffDiscardsUnflushedCounts) {
  set(5, 365, true);
  analytics::record_call(store(), "ops.a", false, kNow);
  set(5, 365, false);
  // Switching off drops what was counted but not yet flushed. Of the three calls in this test only
  // the last is stored, which is why the table ends with 1.
  EXPECT_TRUE(store().pending_counts().empty());
  analytics::record_call(store(), "ops.a", false, kNow);
  EXPECT_TRUE(store().pending_counts().empty()) << "not counted while off";
  set(5, 365, true);
  analytics::record_call(store(), "ops.a", false, kNow);
  EXPECT_EQ(store().pending_counts(), (std::vector<AnalyticsAdoptionRow>{{"2026-03-31", "ops", 1, 0}}));
  ASSERT_TRUE(analytics::flush_adoption(store()));
  EXPECT_EQ(rows("SELECT calls FROM an_adoption"), std::vector<std::string>{"1"});
}

TEST_F(AnalyticsStoreTest, AFailedFlushKeepsItsCountsForTheNext) {
  set(5, 365, true);
  analytics::record_call(store(), "ops.a", true, kNow);
  analytics::record_call(store(), "training.b", false, kNow);
  // The second insert fails, so the first one must not stay either.
  exec(path(),
       "CREATE TRIGGER refuse_training BEFORE INSERT ON an_adoption WHEN NEW.family = 'training' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // ops comes before training, so its insert succeeds and is then undone with the rest of the
  // transaction. Had it stayed, the next flush would add the same counts again.
  auto failed = analytics::flush_adoption(store());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, analytics::AnalyticsError::Kind::Storage);
  EXPECT_TRUE(rows("SELECT day FROM an_adoption").empty());
  // Counting goes on after the failure. The kept ops count of 1 call and 1 error becomes 2 and 1,
  // and the flush after the trigger is dropped writes the sum once.
  analytics::record_call(store(), "ops.a", false, kNow);
  EXPECT_EQ(store().pending_counts(), (std::vector<AnalyticsAdoptionRow>{{"2026-03-31", "ops", 2, 1},
                                                                          {"2026-03-31", "training", 1, 0}}));
  exec(path(), "DROP TRIGGER refuse_training");
  auto flushed = analytics::flush_adoption(store());
  ASSERT_TRUE(flushed) << flushed.error().text();
  EXPECT_EQ(*flushed, 2u);
  EXPECT_EQ(rows("SELECT family || ':' || calls || ':' || errors FROM an_adoption ORDER BY family"),
            (std::vector<std::string>{"ops:2:1", "training:1:0"}));
}

TEST_F(AnalyticsStoreTest, CountsFromManyThreadsAreNotLost) {
  set(5, 365, true);
  // Half of the 8 threads count under ops and half under training: 4 × 500 = 2000 calls each, with
  // an error at every fifth, so 4 × 100 = 400.
  support::run_together(8, [&](int t) {
    for (int i = 0; i < 500; ++i) {
      analytics::record_call(store(), t % 2 == 0 ? "ops.x" : "training.y", i % 5 == 0, kNow);
      // Flushes run among the calls, so a call that arrives during one must end up either in that
      // flush or in the next. The result is dropped because a failed flush keeps its counts, and
      // the flush after the threads collects what is left.
      if (i % 100 == 0) (void)analytics::flush_adoption(store());
    }
  });
  ASSERT_TRUE(analytics::flush_adoption(store()));
  EXPECT_EQ(rows("SELECT family || ':' || calls || ':' || errors FROM an_adoption ORDER BY family"),
            (std::vector<std::string>{"ops:2000:400", "training:2000:400"}));
}

// --- adoption rows -------------------------------------------------------------------------

TEST_F(AnalyticsStoreTest, AdoptionListIsCappedAtFortyRowsADay) {
  // 400 days of 40 families: 16,000 rows.
  exec(path(),
       "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 399), "
       "f(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM f WHERE j < 39) "
       "INSERT INTO an_adoption (day, family, calls, errors) "
       "SELECT date('2025-01-01', '+' || i || ' days'), printf('f%02d', j), i, j FROM d, f");
  struct Case {
    std::uint64_t days;
    std::size_t rows;
  };
  // The argument is held to 1 to 366 and the limit is 40 rows for each day: 0 gives 40, 2 gives
  // 80, and 1000 gives the same 366 × 40 = 14640 as 366.
  for (const auto& c : {Case{0, 40}, Case{1, 40}, Case{2, 80}, Case{366, 14640}, Case{1000, 14640}}) {
    auto listed = analytics::list_adoption(store(), c.days);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), c.rows) << c.days;
  }
  auto two = analytics::list_adoption(store(), 2);
  ASSERT_TRUE(two);
  // Day 399 after 2025-01-01 is 2026-02-04, the newest. Its families fill places 0 to 39 in name
  // order, and place 40 starts the day before.
  EXPECT_EQ(two->front(), (AnalyticsAdoptionRow{"2026-02-04", "f00", 399, 0}));
  EXPECT_EQ((*two)[39], (AnalyticsAdoptionRow{"2026-02-04", "f39", 399, 39}));
  EXPECT_EQ((*two)[40].day, "2026-02-03");
}

TEST_F(AnalyticsStoreTest, AdoptionRowsReadNegativeCountsAsZeroAndFailOnBrokenColumns) {
  // A negative count would not fit the unsigned fields, so it reads as 0 instead of wrapping round
  // to a huge number.
  exec(path(), "INSERT INTO an_adoption VALUES ('2026-03-01', 'ops', -5, -1)");
  auto listed = analytics::list_adoption(store(), 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<AnalyticsAdoptionRow>{{"2026-03-01", "ops", 0, 0}}));
  // SQLite keeps text that is not a number as text, even in a numeric column. The reader does not
  // take it for 0: the whole list fails.
  exec(path(), "INSERT INTO an_adoption VALUES ('2026-03-02', 'ops', 'many', 0)");
  auto broken = analytics::list_adoption(store(), 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, analytics::AnalyticsError::Kind::Storage);
}

// --- snapshots and trend ---------------------------------------------------------------------

TEST_F(AnalyticsStoreTest, ASavedSnapshotCarriesItsOwnIdInItsText) {
  // The id is known only once the row is inserted, so the text is written again with it
  // afterwards. Reading the stored text back must give the returned report, id included.
  for (std::uint64_t expected = 1; expected <= 2; ++expected) {
    auto saved = analytics::save_snapshot(store(), report(), "acc_admin");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->snapshot_id, expected);
    auto stored = rows("SELECT report_json FROM an_snapshots WHERE id = " + std::to_string(expected));
    ASSERT_EQ(stored.size(), 1u);
    auto read = analytics::read_report_json(stored.front());
    ASSERT_TRUE(read) << stored.front();
    EXPECT_EQ(*read, *saved);
  }
  EXPECT_EQ(rows("SELECT by || ' ' || from_at || ' ' || to_at || ' ' || computed_at FROM an_snapshots WHERE id = 1"),
            std::vector<std::string>{"acc_admin 2026-01-01T00:00:00Z 2026-03-31T00:00:00Z 2026-03-31T12:00:00Z"});
}

TEST_F(AnalyticsStoreTest, ASnapshotWhoseTextCannotBeCompletedIsNotStored) {
  // Blocks the second step of saving, after the insert has gone through. Insert and update must
  // share one transaction for the row to vanish with the failure.
  exec(path(),
       "CREATE TRIGGER refuse_update BEFORE UPDATE ON an_snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto saved = analytics::save_snapshot(store(), report(), "acc_admin");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, analytics::AnalyticsError::Kind::Storage);
  EXPECT_TRUE(rows("SELECT id FROM an_snapshots").empty()) << "no row left holding snapshotId 0";
}

TEST_F(AnalyticsStoreTest, TrendListsTheNewestOldestFirst) {
  auto none = analytics::list_trend(store(), 24);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->points.empty());
  EXPECT_EQ(none->note, common::TrelmLabel::make("anl.trend.none"));

  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(analytics::save_snapshot(store(), report("2026-03-0" + std::to_string(i) + "T00:00:00Z"), "a"));
  struct Case {
    std::uint64_t limit;
    std::vector<std::uint64_t> ids;
  };
  // The limit picks the newest snapshots, and those are then listed oldest first: 2 gives ids 2
  // and 3, not 1 and 2. A limit of 0 counts as 1, and one above the number of rows gives what
  // there is.
  for (const auto& c : {Case{0, {3}}, Case{2, {2, 3}}, Case{3, {1, 2, 3}}, Case{500, {1, 2, 3}}}) {
    auto trend = analytics::list_trend(store(), c.limit);
    ASSERT_TRUE(trend) << trend.error().text();
    std::vector<std::uint64_t> ids;
    for (const auto& p : trend->points) ids.push_back(p.snapshot_id);
    EXPECT_EQ(ids, c.ids) << c.limit;
    EXPECT_EQ(trend->note, common::TrelmLabel::make("anl.trend.note"));
  }
  auto two = analytics::list_trend(store(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->points[0].computed_at, "2026-03-02T00:00:00Z");
  // The metrics come back out of the stored report text, so this also checks that reading them
  // loses nothing.
  EXPECT_EQ(two->points[0].metrics, report().metrics);
}

TEST_F(AnalyticsStoreTest, TrendIsCappedAtTwoHundred) {
  // Of 205 rows the newest 200 remain, ids 6 to 205, although 500 were asked for.
  exec(path(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
       "INSERT INTO an_snapshots (from_at, to_at, computed_at, report_json) SELECT 'a', 'b', 'c', '' FROM n");
  auto trend = analytics::list_trend(store(), 500);
  ASSERT_TRUE(trend);
  ASSERT_EQ(trend->points.size(), 200u);
  EXPECT_EQ(trend->points.front().snapshot_id, 6u);
  EXPECT_EQ(trend->points.back().snapshot_id, 205u);
}

TEST_F(AnalyticsStoreTest, UnreadableSnapshotTextListsWithoutMetrics) {
  // The first text is valid JSON but not a whole report, and it is treated like the other two: the
  // snapshot is listed without metrics. Its times come from the columns, so from_at is f0 and not
  // the x in the text.
  exec(path(),
       "INSERT INTO an_snapshots (id, from_at, to_at, computed_at, report_json) VALUES "
       "(0, 'f0', 't0', 'c0', '{\"from\":\"x\"}'), (1, 'f1', 't1', 'c1', ''), (2, 'f2', 't2', 'c2', 'not json')");
  auto trend = analytics::list_trend(store(), 10);
  ASSERT_TRUE(trend) << trend.error().text();
  ASSERT_EQ(trend->points.size(), 3u);
  EXPECT_EQ(trend->points[0], (analytics::AnalyticsSnapshotSummary{0, "f0", "t0", "c0", {}}));
  EXPECT_EQ(trend->points[2], (analytics::AnalyticsSnapshotSummary{2, "f2", "t2", "c2", {}}));
  // A column of the wrong type fails the whole list.
  exec(path(), "INSERT INTO an_snapshots (id, from_at, to_at, computed_at, report_json) VALUES (3, X'66', 't', 'c', '')");
  // The blob holds a readable letter, but its type is not text. Unreadable report text costs one
  // point its metrics, while a wrong column type is a storage error for the list.
  auto broken = analytics::list_trend(store(), 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, analytics::AnalyticsError::Kind::Storage);
}

// --- purge and clearing ------------------------------------------------------------------------

TEST_F(AnalyticsStoreTest, PurgeDeletesWhatLiesBeforeTheCutOffInTimeOrder) {
  set(5, 30, false);  // cut-off 2026-03-01T12:00:00Z
  // These times are chosen so that comparing them as text would go wrong. "12:00:00.5Z" sorts
  // before "12:00:00Z", because a dot comes before Z, yet it is half a second later and stays.
  // "13:00:00+02:00" sorts after the cut-off but is an hour before it and goes.
  for (const char* at : {"2026-03-01T11:59:59.999Z", "2026-02-01T00:00:00Z", "2026-03-01T12:00:00Z",
                         "2026-03-01T12:00:00.5Z", "2026-03-01T13:00:00+02:00", "2026-03-20T00:00:00Z"})
    ASSERT_TRUE(analytics::save_snapshot(store(), report(at), "a"));
  // Adoption rows have a day and no time, so they are compared with the cut-off's day: 2026-03-01
  // itself stays although the cut-off is at noon.
  exec(path(),
       "INSERT INTO an_adoption VALUES ('2026-02-28', 'ops', 1, 0), ('2026-03-01', 'ops', 1, 0), "
       "('2026-03-02', 'ops', 1, 0)");
  auto purged = analytics::purge_expired(store(), kNow);
  ASSERT_TRUE(purged) << purged.error().text();
  // Three snapshots (13:00+02:00 is 11:00 UTC) and one day.
  EXPECT_EQ(*purged, 4u);
  EXPECT_EQ(rows("SELECT computed_at FROM an_snapshots ORDER BY id"),
            (std::vector<std::string>{"2026-03-01T12:00:00Z", "2026-03-01T12:00:00.5Z", "2026-03-20T00:00:00Z"}));
  EXPECT_EQ(rows("SELECT day FROM an_adoption ORDER BY day"), (std::vector<std::string>{"2026-03-01", "2026-03-02"}));
}

TEST_F(AnalyticsStoreTest, PurgeWithRetentionZeroKeepsEverything) {
  set(5, 0, false);
  // Retention 0 means no limit. Taken as zero days it would put the cut-off at kNow and delete
  // both of these rows from the year 2000.
  ASSERT_TRUE(analytics::save_snapshot(store(), report("2000-01-01T00:00:00Z"), "a"));
  exec(path(), "INSERT INTO an_adoption VALUES ('2000-01-01', 'ops', 1, 0)");
  auto purged = analytics::purge_expired(store(), kNow);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM an_snapshots"), std::vector<std::string>{"1"});
}

TEST_F(AnalyticsStoreTest, AFailedPurgeDeletesNothing) {
  set(5, 30, false);
  ASSERT_TRUE(analytics::save_snapshot(store(), report("2026-01-01T00:00:00Z"), "a"));
  exec(path(), "INSERT INTO an_adoption VALUES ('2026-01-01', 'ops', 1, 0)");
  // Both rows are past the cut-off, but the trigger refuses the adoption delete. The snapshot must
  // survive as well, so the two deletes stand or fall together.
  exec(path(), "CREATE TRIGGER refuse_delete BEFORE DELETE ON an_adoption BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto purged = analytics::purge_expired(store(), kNow);
  ASSERT_FALSE(purged);
  EXPECT_EQ(rows("SELECT count(*) FROM an_snapshots"), std::vector<std::string>{"1"});
}

TEST_F(AnalyticsStoreTest, ClearingRemovesRowsAndCountersButKeepsThePolicy) {
  const AnalyticsPolicy policy = set(7, 30, true);
  ASSERT_TRUE(analytics::save_snapshot(store(), report(), "a"));
  ASSERT_TRUE(analytics::save_snapshot(store(), report(), "a"));
  analytics::record_call(store(), "ops.a", false, kNow);
  ASSERT_TRUE(analytics::flush_adoption(store()));
  // Leaves one call pending beside the flushed row, so there are two snapshots, one adoption row
  // and one counter to clear.
  analytics::record_call(store(), "ops.a", false, kNow);

  // A failure deletes nothing and keeps the counters.
  exec(path(), "CREATE TRIGGER refuse_delete BEFORE DELETE ON an_adoption BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_FALSE(analytics::clear_all(store()));
  EXPECT_EQ(rows("SELECT count(*) FROM an_snapshots"), std::vector<std::string>{"2"});
  // The counters live in memory, where a rollback does not reach them; they may be emptied only
  // after the deletes have succeeded.
  EXPECT_EQ(store().pending_counts().size(), 1u);
  exec(path(), "DROP TRIGGER refuse_delete");

  auto cleared = analytics::clear_all(store());
  ASSERT_TRUE(cleared) << cleared.error().text();
  // Two snapshots and one adoption row. The pending counter is dropped too but is not part of the
  // number.
  EXPECT_EQ(*cleared, 3u);
  EXPECT_TRUE(store().pending_counts().empty());
  EXPECT_TRUE(rows("SELECT id FROM an_snapshots").empty());
  auto loaded = analytics::load_policy(store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, policy);
  auto again = analytics::clear_all(store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  // Ids are never reused.
  auto next = analytics::save_snapshot(store(), report(), "a");
  ASSERT_TRUE(next);
  // The table is empty, yet the next id is 3 and not 1, so an id noted before the clearing cannot
  // come to mean another snapshot. A plain SQLite row id would start again at 1.
  EXPECT_EQ(next->snapshot_id, 3u);
}

}  // namespace analytics_store_test
