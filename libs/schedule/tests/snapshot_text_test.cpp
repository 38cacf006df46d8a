// The snapshot's reply text, written as its occurrences are read, is byte for
// byte the text of the snapshot's value: every part, in its order, on the
// awkward rows of support/awkward_rows.hpp.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/awkward_rows.hpp"
#include "schedule/rows.hpp"
#include "wire/entry.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

using support::kAwkwardTexts;
using support::kAwkwardTimes;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void seed(const std::filesystem::path& path) {
  auto db = open_db(path);
  for (std::size_t i = 0; i < std::size(kAwkwardTimes); ++i) {
    // One awkward time serves as start, end and change time of a row, so the text writer meets it
    // in each of these fields.
    const std::string at = kAwkwardTimes[i];
    const std::string n = std::to_string(i);
    // The texts are reused in turn when there are more times than texts.
    const std::string note = kAwkwardTexts[i % std::size(kAwkwardTexts)];
    // Rows 0, 3, 6 and so on are materialized and name an operation; the others are planned with
    // an empty operation id. This way both forms appear in the output.
    ASSERT_TRUE(put_occurrence(db, Occurrence{"ser_" + n + "@2099-03-0" + n, "ser_" + n, "2099-03-0" + n, at, at,
                                              i % 3 == 0 ? "materialized" : "planned", i % 3 == 0 ? "op_" + n : "",
                                              note, at, i + 1}));
    EventSeries series;
    series.id = "ser_" + n;
    // An empty text is replaced here so that the series still has a name, while the description
    // below keeps it empty.
    series.name = note.empty() ? "Night " + n : note;
    series.description = note;
    series.start_local = "2026-03-01T19:30";
    // The lists are filled so that their elements and separators are part of the compared text as
    // well.
    series.by_weekday = {1, 3};
    series.exdates = {"2026-03-04"};
    series.reminder_minutes = {15, 60};
    series.created_at = at;
    // Even rows get a time with a fraction of a second, so creation and change times differ in
    // form within one series.
    series.updated_at = i % 2 == 0 ? "2026-03-01T09:00:00.5Z" : at;
    series.revision = 1;
    ASSERT_TRUE(put_series(db, series));
    ASSERT_TRUE(put_blackout(db, Blackout{"blk_" + n, note, at, at, note, "acc", at, at, 1}));
    ASSERT_TRUE(put_waitlist(db, WaitlistEntry{"wl_" + n, "op_" + n, "acc_" + n,
                                               i % 2 == 0 ? "waiting" : "promoted", static_cast<std::int64_t>(i),
                                               at, at}));
    ASSERT_TRUE(put_reminder(db, ReminderRecord{"rem_" + n, "op_" + n, "reminder", 15, at, at}));
  }
}

using ScheduleSnapshotText = StoreFixture;

TEST_F(ScheduleSnapshotText, IsTheTextOfTheSnapshotsValue) {
  // An empty store first, then every part filled.
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled" : "empty");
    if (filled) {
      seed(path);
      // The end is given in another offset: 12:00+01:00 is 11:00 UTC, still after the start at
      // 10:00:00.25. The note contains quotes, which the text has to escape.
      AvailabilityParams mine{std::nullopt, "absence", 0,  0, 0, "UTC", "2026-03-02T10:00:00.25Z",
                              "2026-03-02T12:00:00+01:00", "mine \"private\"", "private"};
      AvailabilityParams other{std::nullopt, "window", 2, 600, 720, "Europe/Berlin", "", "", "caf\xC3\xA9", "private"};
      AvailabilityParams org{std::nullopt, "window", 3, 60, 120, "UTC", "", "", "", "org"};
      ASSERT_TRUE(store->set_availability("acc", mine, kNow));
      ASSERT_TRUE(store->set_availability("acc_other", other, kNow));
      ASSERT_TRUE(store->set_availability("acc_other", org, kNow));
    }
    // Cutoffs inside the second the reminders' fractions share (in another
    // offset too), before them all, and a now that is no time.
    for (const char* now : {"2099-03-02T10:00:05.1Z", "2099-03-02T11:00:05.12+01:00", kNow, "not a time"}) {
      // The viewer decides which private availability is included. The empty viewer stands for no
      // account at all.
      for (const char* viewer : {"acc", "acc_other", ""}) {
        SCOPED_TRACE(std::string(now) + " as " + viewer);
        // Both calls read the same store with the same viewer and time and no write in between, so
        // a difference can only come from how the text is made.
        auto value = store->snapshot(viewer, now);
        auto text = store->snapshot_text(viewer, now);
        ASSERT_TRUE(value && text);
        // The expected side builds the whole value first and then encodes it, which makes it the
        // reference for the text written row by row.
        EXPECT_EQ(text_of(*text), wire::to_text(wire::reply_with(*value)));
      }
    }
  }
  // The fixture reaches every part of the snapshot.
  const auto filled = store->snapshot("acc", kNow).value();
  EXPECT_EQ(filled.occurrences.size(), std::size(kAwkwardTimes));
  EXPECT_FALSE(filled.series.empty());
  EXPECT_FALSE(filled.reminders.empty());
  EXPECT_FALSE(filled.waitlist.empty());
  EXPECT_EQ(filled.blackouts.size(), std::size(kAwkwardTimes));
  // The viewer's own private absence and the rule open to the organization; the private window of
  // acc_other is left out.
  EXPECT_EQ(filled.availability.size(), 2u);
}

}  // namespace
