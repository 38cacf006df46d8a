/*
 * Checks the calendar and time zone functions of schedule against tables of inputs and expected
 * results. Texts are parsed into civil dates and times, zones are looked up by name, and the two
 * are turned into UTC instants or an instant is read back as a zone's wall clock. Lookups hand out
 * shared pointers that the tests compare by address, so a zone has one object however often, or
 * from however many threads, it is asked for.
 */
#include "schedule/zones.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <common/time.hpp>

namespace {

using schedule::CivilDate;
using schedule::WallTime;

std::int64_t seconds_of(std::string_view text) {
  const auto ms = common::parse_time_ms(text);
  // Rounds down, also before 1970, where plain division would round towards zero. For
  // 1969-12-31T23:59:59.5Z ms is -500, and (-500 - 999) / 1000 gives second -1; second 0 would
  // already be Thursday 1970-01-01.
  return static_cast<std::int64_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
}

TEST(LocalDateTest, ParsesOnlyRealCalendarDates) {
  struct Row {
    std::string_view text;
    std::optional<CivilDate> want;
  };
  // Leap days follow the Gregorian rule: 2000 divides by 400 and has one, 1900 divides only by 100
  // and has none. Year 0 is written "0000" alone, so "-0000" is refused.
  const Row rows[] = {
      {"2026-03-06", CivilDate{2026, 3, 6}},
      {"2024-02-29", CivilDate{2024, 2, 29}},
      {"2000-02-29", CivilDate{2000, 2, 29}},
      {"-9999-01-01", CivilDate{-9999, 1, 1}},
      {"0000-12-31", CivilDate{0, 12, 31}},
      {"9999-12-31", CivilDate{9999, 12, 31}},
      {"2026-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-01-00", std::nullopt},
      {"2026-3-6", std::nullopt},
      {"06.03.2026", std::nullopt},
      {"2026-03-06T19:30", std::nullopt},
      {" 2026-03-06", std::nullopt},
      {"2026-03-06 ", std::nullopt},
      {"+2026-03-06", std::nullopt},
      {"-0000-01-01", std::nullopt},
      {"12026-03-06", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(schedule::parse_local_date(row.text), row.want) << row.text;
    // Accepted texts must also come back unchanged from formatting, which fixes the four-digit
    // year and the sign of negative years.
    if (row.want) {
      EXPECT_EQ(schedule::format_local_date(*row.want), row.text);
    }
  }
}

TEST(LocalDateTest, ParsesCivilDateTimesButNotInstants) {
  struct Row {
    std::string_view text;
    std::optional<schedule::LocalDateTime> want;
  };
  // Seconds may be given and must be in range, but they are dropped: 19:30:45 reads as 19:30,
  // while 19:30:60 is refused. A trailing Z or offset would make the text an instant, so it yields
  // none.
  const Row rows[] = {
      {"2026-03-06T19:30", schedule::LocalDateTime{{2026, 3, 6}, {19, 30}}},
      {"2026-03-06T19:30:45", schedule::LocalDateTime{{2026, 3, 6}, {19, 30}}},
      {"2026-03-06T00:00", schedule::LocalDateTime{{2026, 3, 6}, {0, 0}}},
      {"2026-03-06T23:59", schedule::LocalDateTime{{2026, 3, 6}, {23, 59}}},
      {"2026-03-06T19:30Z", std::nullopt},
      {"2026-03-06T19:30:00Z", std::nullopt},
      {"2026-03-06T19:30+01:00", std::nullopt},
      {"2026-03-06T19:30:00.5", std::nullopt},
      {"2026-03-06 19:30", std::nullopt},
      {"2026-03-06t19:30", std::nullopt},
      {"2026-03-06T24:00", std::nullopt},
      {"2026-03-06T19:60", std::nullopt},
      {"2026-03-06T19:30:60", std::nullopt},
      {"2026-03-06T9:30", std::nullopt},
      {"2026-02-30T10:00", std::nullopt},
      {"2026-03-06", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(schedule::parse_local_datetime(row.text), row.want) << row.text;
}

TEST(ZoneByNameTest, FindsExactIanaNamesOnly) {
  for (const char* name : {"Europe/Berlin", "America/Chicago", "UTC", "Australia/Sydney", "America/Nuuk"}) {
    const auto* zone = schedule::zone_by_name(name);
    // Stops the test on null, since the next line dereferences the zone.
    ASSERT_NE(zone, nullptr) << name;
    EXPECT_EQ(schedule::zone_name(*zone), name);
    EXPECT_EQ(schedule::zone_by_name(name), zone) << "a zone is loaded once";
  }
  // Besides wrong case and stray blanks, these are path forms and names that can exist in a
  // zoneinfo directory without being zones, such as a table or a folder.
  for (const char* name : {"europe/berlin", "EUROPE/BERLIN", "localtime", "Mars/Olympus", "", "Europe/Berlin ",
                           "../zoneinfo/UTC", "Europe/../UTC", "/usr/share/zoneinfo/UTC", "posixrules",
                           "zone.tab", "Europe"}) {
    EXPECT_EQ(schedule::zone_by_name(name), nullptr) << name;
  }
}

TEST(ZoneByNameTest, ThreadsLookingUpTogetherShareOneZone) {
  const char* names[] = {"Asia/Kathmandu", "Pacific/Chatham", "America/St_Johns", "Europe/Dublin"};
  // Sized before any thread starts: each thread keeps a reference to its own element, which
  // growing the outer vector would invalidate. With one list per thread, the pushes need no lock.
  std::vector<std::vector<const schedule::Zone*>> seen(8);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&names, &mine] {
      for (int round = 0; round < 50; ++round) {
        for (const char* name : names) mine.push_back(schedule::zone_by_name(name));
      }
    });
  }
  // The lists may be read only after every thread has finished writing.
  for (auto& t : threads) t.join();
  for (const auto& mine : seen) {
    ASSERT_EQ(mine.size(), seen[0].size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      ASSERT_NE(mine[i], nullptr);
      // Names repeat in the same order, so entry i belongs to name i % 4: entry 5 is
      // Pacific/Chatham and must equal the first list's entry 1. The 4 must follow the length of
      // names.
      EXPECT_EQ(mine[i], seen[0][i % 4]);
    }
  }
}

TEST(LocalToInstantTest, GapsAndFoldsTakeTheOffsetBeforeTheChange) {
  struct Row {
    const char* zone;
    CivilDate date;
    WallTime time;
    std::string_view want;
  };
  // In Chicago 02:30 on 2025-03-09 does not exist; read at the earlier offset of -6 hours it is
  // 08:30Z, which clocks there show as 03:30. On 2025-11-02 01:30 occurs twice, and -5 hours picks
  // the first, 06:30Z.
  const Row rows[] = {
      // Gaps move later by the jump; folds take their first showing.
      {"America/Chicago", {2025, 3, 9}, {2, 30}, "2025-03-09T08:30:00Z"},
      {"America/Chicago", {2025, 11, 2}, {1, 30}, "2025-11-02T06:30:00Z"},
      {"America/Chicago", {2025, 11, 2}, {2, 30}, "2025-11-02T08:30:00Z"},
      {"Europe/Berlin", {2025, 3, 30}, {2, 30}, "2025-03-30T01:30:00Z"},
      {"Europe/Berlin", {2025, 10, 26}, {2, 30}, "2025-10-26T00:30:00Z"},
      {"Europe/Berlin", {2025, 7, 14}, {19, 30}, "2025-07-14T17:30:00Z"},
      // Past the zone files' listed transitions the zones keep their rules.
      {"America/Chicago", {2040, 3, 11}, {2, 30}, "2040-03-11T08:30:00Z"},
      {"America/Chicago", {2100, 11, 7}, {1, 30}, "2100-11-07T06:30:00Z"},
      {"Europe/Berlin", {2038, 7, 14}, {19, 30}, "2038-07-14T17:30:00Z"},
      {"Europe/Berlin", {9999, 7, 1}, {12, 0}, "9999-07-01T10:00:00Z"},
      {"Australia/Sydney", {2045, 1, 14}, {12, 0}, "2045-01-14T01:00:00Z"},
      {"Australia/Sydney", {2045, 7, 14}, {12, 0}, "2045-07-14T02:00:00Z"},
      {"Australia/Sydney", {2045, 4, 2}, {2, 30}, "2045-04-01T15:30:00Z"},
      {"Australia/Sydney", {2045, 10, 1}, {2, 30}, "2045-09-30T16:30:00Z"},
      // Rules whose changes fall before midnight or after the day's end.
      {"America/Nuuk", {2045, 3, 25}, {22, 30}, "2045-03-26T00:30:00Z"},
      {"America/Nuuk", {2045, 3, 25}, {23, 30}, "2045-03-26T01:30:00Z"},
      {"Asia/Jerusalem", {2045, 3, 24}, {2, 30}, "2045-03-24T00:30:00Z"},
      {"Asia/Jerusalem", {2045, 10, 29}, {1, 30}, "2045-10-28T22:30:00Z"},
      // Local mean time before the first transition.
      {"Europe/Berlin", {1800, 1, 1}, {0, 0}, "1799-12-31T23:06:32Z"},
      {"UTC", {-9999, 1, 1}, {0, 0}, "-9999-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    const auto* zone = schedule::zone_by_name(row.zone);
    ASSERT_NE(zone, nullptr) << row.zone;
    const auto got = schedule::local_to_instant(*zone, row.date, row.time);
    ASSERT_TRUE(got.has_value()) << row.zone << " " << row.want;
    EXPECT_EQ(schedule::format_utc_seconds(*got), row.want) << row.zone;
  }
}

// The limit applies to the UTC result, not the local date. Chicago's last evening of 9999 falls in
// year 10000 in UTC and gives none, while the same wall time in Tokyo is 14:30Z that day and still
// fits.
TEST(LocalToInstantTest, InstantsOutsideTheCivilYearsAreNone) {
  EXPECT_FALSE(schedule::local_to_instant(*schedule::zone_by_name("Asia/Tokyo"), {-9999, 1, 1}, {0, 0}));
  EXPECT_FALSE(schedule::local_to_instant(*schedule::zone_by_name("America/Chicago"), {9999, 12, 31}, {23, 30}));
  EXPECT_TRUE(schedule::local_to_instant(*schedule::zone_by_name("Asia/Tokyo"), {9999, 12, 31}, {23, 30}));
}

TEST(LocalWeekdayMinuteTest, ReadsTheWallClockOfTheZone) {
  struct Row {
    const char* zone;
    std::string_view instant;
    int minute;
    int weekday;
  };
  // Minutes count from local midnight and weekdays run from Monday as 1 to Sunday as 7. Berlin
  // goes from 01:59:59, minute 119, straight to 03:00, minute 180, when its clocks move forward.
  const Row rows[] = {
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 119, 7},
      {"Europe/Berlin", "2026-03-29T01:00:00Z", 180, 7},
      {"America/Chicago", "2026-03-06T23:30:00Z", 1050, 5},
      {"UTC", "2026-03-01T00:00:00Z", 0, 7},
      {"Europe/Berlin", "2026-03-06T19:30:00Z", 1230, 5},
      {"Australia/Sydney", "2045-07-14T02:00:00Z", 720, 5},
      {"Australia/Sydney", "2045-01-13T13:30:00Z", 30, 6},
      {"Europe/Berlin", "2045-07-14T17:30:00Z", 1170, 5},
      {"UTC", "1969-12-31T23:59:59.5Z", 1439, 3},
  };
  for (const auto& row : rows) {
    const auto* zone = schedule::zone_by_name(row.zone);
    ASSERT_NE(zone, nullptr);
    const auto got = schedule::local_weekday_minute(*zone, seconds_of(row.instant), 0);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(got, (schedule::WeekdayMinute{row.minute, row.weekday})) << row.zone << " " << row.instant;
  }
}

}  // namespace
