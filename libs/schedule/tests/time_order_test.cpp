// The snapshot's reads by instant: the same rows in the same order as the
// plain time_key orders they replaced, served by their indexes (also for rows
// written before the indexes existed), and a write while one is held in the
// middle of its read goes through.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/read_hook.hpp"
#include "common/sqlite_row.hpp"
#include "common/time.hpp"
#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "schedule/rows.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Times of one second apart only in the fraction's digits, in other offsets,
// and texts that are no time at all; the ids tie some of them.
constexpr std::pair<const char*, const char*> kTimes[] = {
    {"o01", "2026-03-10T10:00:05Z"},       {"o02", "2026-03-10T10:00:05.1Z"},
    {"o03", "2026-03-10T10:00:05.12Z"},    {"o04", "2026-03-10T10:00:05.123Z"},
    {"o05", "2026-03-10T12:00:05+02:00"},  {"o06", "2026-03-10T10:00:05.05Z"},
    {"o07", "not a time"},                 {"o08", ""},
    {"o09", "2026-03-10T09:30:05.1-00:30"}, {"o10", "2026-03-10T10:00:04.9999999Z"},
    {"o00", "2026-03-10T10:00:05Z"},       {"o11", "2026-03-09T23:59:59.9+01:00"},
    {"o12", "garbage"},                    {"o13", "2026-03-10T10:00:05.100Z"},
};

Occurrence occurrence(const char* id, const char* at) {
  return Occurrence{id, "ser_1", id, at, at, "planned", "", "", kNow, 1};
}

std::vector<std::string> ids_of(const std::vector<Occurrence>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.id);
  return out;
}

std::vector<std::string> ids_of(const std::vector<ReminderRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

std::string plan_of(const std::filesystem::path& path, const std::string& query) {
  std::string plan;
  auto db = open_db(path);
  auto st = db.prepare("EXPLAIN QUERY PLAN " + query);
  if (!st) throw std::runtime_error(st.error().message);
  while (*st->step() == sql::Step::row) plan += st->column_text(3) + "\n";
  return plan;
}

void seed(const std::filesystem::path& path) {
  auto db = open_db(path);
  for (auto [id, at] : kTimes) {
    ASSERT_TRUE(put_occurrence(db, occurrence(id, at)));
    ASSERT_TRUE(put_reminder(db, {std::string("r") + id, "op", "reminder", 5, at, at}));
  }
}

using ScheduleTimeOrder = StoreFixture;

TEST_F(ScheduleTimeOrder, OccurrencesAndRemindersComeAsThePlainTimeKeyOrdersGaveThem) {
  seed(path);
  const auto want_occurrences = column(path, "SELECT id FROM sched_occurrences ORDER BY time_key(scheduled_at), id");
  // Cutoffs before, inside and after the second the fractions share, one in
  // another offset and one that is no time.
  for (const char* now : {"2026-03-11T10:00:05Z", "2026-03-11T10:00:05.1Z", "2026-03-11T12:00:05.11+02:00",
                          "2026-03-10T10:00:00Z", "not a time"}) {
    SCOPED_TRACE(now);
    auto snap = store->snapshot("acc", now).value();
    EXPECT_EQ(ids_of(snap.occurrences), want_occurrences);
    auto db = open_db(path);
    const std::string cutoff = common::ms_to_rfc3339(common::parse_time_ms(now) - 86'400'000);
    const auto want_reminders = column(
        path, "SELECT id FROM sched_reminders WHERE time_key(sent_at) > time_key('" + cutoff +
                  "') ORDER BY time_key(sent_at), id");
    EXPECT_EQ(ids_of(snap.reminders), want_reminders);
    EXPECT_EQ(ids_of(reminders_sent_after(db, cutoff).value()), want_reminders);
  }
  // The whole order, spelled out once: texts that are no time first, then by
  // instant, ties by id.
  EXPECT_EQ(want_occurrences, (std::vector<std::string>{"o07", "o08", "o12", "o11", "o10", "o00", "o01", "o05",
                                                         "o06", "o02", "o09", "o13", "o03", "o04"}));
}

TEST_F(ScheduleTimeOrder, TheReadsSeekInTheirIndexesInsteadOfSortingTheTable) {
  const std::string occurrences = plan_of(path, all_occurrences_sql());
  EXPECT_NE(occurrences.find("sched_occurrences_time"), std::string::npos) << occurrences;
  EXPECT_EQ(occurrences.find("TEMP B-TREE"), std::string::npos) << occurrences;
  const std::string reminders =
      plan_of(path, "SELECT * FROM sched_reminders WHERE " + sql::time_order("sent_at") +
                        " > time_key('2026-03-10T10:00:00Z') ORDER BY " + sql::time_order("sent_at") + ", id");
  EXPECT_NE(reminders.find("SEARCH sched_reminders USING INDEX sched_reminders_sent"), std::string::npos)
      << reminders;
  EXPECT_EQ(reminders.find("TEMP B-TREE"), std::string::npos) << reminders;
}

TEST(ScheduleTimeOrderMigration, RowsWrittenBeforeTheIndexesAreInThem) {
  support::TempDir dir{"qv-schedule"};
  const auto path = dir / "schedule.db";
  // A file of the first schema version, its rows written before the indexes.
  ASSERT_TRUE(migrate::run(path, migrations().first(1)));
  seed(path);
  {
    auto db = open_db(path);
    ASSERT_TRUE(put_occurrence(db, occurrence("late", "2026-04-01T00:00:00Z")));
  }
  // Another process opening it runs the rest of the list.
  auto db = open_db(path);
  ASSERT_TRUE(migrate::catch_up(path, db, migrations()));
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_occurrences INDEXED BY sched_occurrences_time"),
            std::vector<std::string>{"15"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM sched_reminders INDEXED BY sched_reminders_sent"),
            std::vector<std::string>{"14"});
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto listed = sql::collect_rows<Occurrence>(db, all_occurrences_sql(), {}, &Occurrence::from_row).value();
  auto want = column(path, "SELECT id FROM sched_occurrences ORDER BY time_key(scheduled_at), id");
  EXPECT_EQ(ids_of(listed), want);
  EXPECT_EQ(want.back(), "late");
}

TEST_F(ScheduleTimeOrder, AWriteWhileTheOccurrenceListingIsHeldInItsReadSucceeds) {
  seed(path);
  EXPECT_EQ(column(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  bool wrote = false;
  std::string failure;
  common::set_read_hook([&](std::string_view read) {
    if (read != "schedule.occurrences") return;
    BlackoutParams b;
    b.name = "during";
    b.starts_at = "2026-03-10T00:00:00Z";
    b.ends_at = "2026-03-11T00:00:00Z";
    auto written = store->upsert_blackout(b, "acc", kNow);
    wrote = written.has_value();
    if (!written) failure = written.error().text();
    auto db = open_db(path, 100);
    auto put = put_occurrence(db, occurrence("during", "2026-03-10T10:00:05.2Z"));
    if (!put) failure += put.error().message;
    wrote = wrote && put.has_value();
  });
  auto snap = store->snapshot("acc", kNow);
  common::set_read_hook(nullptr);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(wrote) << failure;
  // The read answers from the file as it was when it began.
  EXPECT_EQ(snap->occurrences.size(), std::size(kTimes));
  EXPECT_EQ(store->snapshot("acc", kNow).value().occurrences.size(), std::size(kTimes) + 1);
}

}  // namespace
