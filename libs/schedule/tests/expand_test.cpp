/*
 * Tests how a series is expanded into dated instances. Small builders make a series and a UTC
 * instant, and the cases then cover the date rules, unreadable input, the window from now on,
 * counts and excluded dates, clock changes and the end of the calendar. One test compares a jump
 * to now with a full walk from the start over a grid of series, so it guards shortcuts that the
 * fixed dates could miss.
 */
#include "schedule/expand.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace schedule {
// Has to stand in the type's own namespace, where googletest finds it by argument-dependent
// lookup; failures then show the dates and not raw bytes.
void PrintTo(const SeriesInstance& i, std::ostream* os) {
  *os << "{" << i.local_date << " " << i.scheduled_at << " " << i.ends_at << "}";
}
}  // namespace schedule

namespace {

using schedule::EventSeries;
using schedule::Instant;

// A UTC instant at a full hour of the given date; midnight unless an hour is passed.
Instant at(std::string_view local_date, int hour = 0) {
  const auto d = schedule::parse_local_date(local_date);
  EXPECT_TRUE(d.has_value()) << local_date;
  return Instant{schedule::days_from_date(*d) * 86'400 + hour * 3600, 0};
}

// A readable series with the given rule. It lasts 120 minutes, so a 19:00 start in UTC ends at
// 21:00.
EventSeries series(std::string freq, std::string start_local, std::string tz = "UTC") {
  EventSeries s;
  s.id = "ser_x";
  s.name = "Ops Night";
  s.freq = std::move(freq);
  s.start_local = std::move(start_local);
  s.tz = std::move(tz);
  s.duration_minutes = 120;
  return s;
}

std::vector<std::string> dates(const std::vector<schedule::SeriesInstance>& instances) {
  std::vector<std::string> out;
  for (const auto& i : instances) out.push_back(i.local_date);
  return out;
}

// Cuts the list to its first n entries; a shorter list stays as it is, so a missing date still
// shows up as a difference.
std::vector<std::string> first(std::vector<std::string> v, std::size_t n) {
  if (v.size() > n) v.resize(n);
  return v;
}

TEST(ExpandSeriesTest, RulesGiveTheirDates) {
  struct Row {
    const char* what;
    EventSeries series;
    std::vector<std::string> want;  // the first dates, or all when `all`
    bool all;
  };
  auto monthly31 = series("monthly", "2025-01-31T19:00");
  auto monthday29 = series("monthly", "2023-01-10T19:00");
  monthday29.by_monthday = 29;
  auto monthday5 = series("monthly", "2025-01-20T19:00");
  monthday5.by_monthday = 5;
  // 5 January lies before the start and uses up none of the three dates.
  monthday5.count = 3;
  auto wednesdays = series("weekly", "2025-01-15T19:00");
  auto fri_mon = series("weekly", "2025-01-15T19:00");
  // 9 and 0 are no weekdays and are passed over, and the order of the list does not matter. The
  // start's week begins on Monday 13 January, which is before the start, so the 17th comes first;
  // the next week in turn is that of the 27th.
  fri_mon.by_weekday = {5, 1, 9, 0};
  fri_mon.interval = 2;
  auto daily_count = series("daily", "2025-01-01T19:00");
  daily_count.count = 5;
  // The third date falls within the count of five and is dropped without a replacement, which
  // leaves four. The unreadable text is passed over, and the 9th lies beyond the count.
  daily_count.exdates = {"2025-01-03", "not a date", "2025-01-09"};
  auto once = series("once", "2025-01-15T19:00");
  once.count = 3;
  auto until_before = series("daily", "2025-01-15T19:00");
  until_before.until_local = "2025-01-14";
  auto once_until_before = series("once", "2025-01-15T19:00");
  once_until_before.until_local = "2025-01-14";
  auto until_on_date = series("weekly", "2025-01-15T19:00");
  until_on_date.until_local = "2025-01-29";
  auto until_unreadable = series("daily", "2025-01-15T19:00");
  // 30 February does not exist, so the text cannot be read as a date.
  until_unreadable.until_local = "2025-02-30";
  const Row rows[] = {
      {"monthly from the 31st skips short months",
       monthly31,
       {"2025-01-31", "2025-03-31", "2025-05-31", "2025-07-31", "2025-08-31", "2025-10-31", "2025-12-31",
        "2026-01-31", "2026-03-31"},
       false},
      {"day 29 skips February but in leap years",
       monthday29,
       {"2023-01-29", "2023-03-29", "2023-04-29", "2023-05-29", "2023-06-29", "2023-07-29", "2023-08-29",
        "2023-09-29", "2023-10-29", "2023-11-29", "2023-12-29", "2024-01-29", "2024-02-29", "2024-03-29"},
       false},
      {"a month day before the start begins next month", monthday5, {"2025-02-05", "2025-03-05", "2025-04-05"}, true},
      {"weekly on the start's weekday", wednesdays, {"2025-01-15", "2025-01-22", "2025-01-29"}, false},
      {"weekly [5, 1] every second week",
       fri_mon,
       {"2025-01-17", "2025-01-27", "2025-01-31", "2025-02-10", "2025-02-14"},
       false},
      {"excluded dates count towards count", daily_count, {"2025-01-01", "2025-01-02", "2025-01-04", "2025-01-05"},
       true},
      {"once ignores count", once, {"2025-01-15"}, true},
      {"until before the start", until_before, {}, true},
      {"until before the start of a single date", once_until_before, {}, true},
      {"until on a rule date keeps it", until_on_date, {"2025-01-15", "2025-01-22", "2025-01-29"}, true},
  };
  for (const auto& row : rows) {
    // This now lies before every start in the table, so no date is missing for being in the past.
    const auto got = dates(schedule::expand_series(row.series, at("2020-01-01")));
    if (row.all) {
      EXPECT_EQ(got, row.want) << row.what;
    } else {
      // These series go on past the dates listed, so just the beginning is compared.
      EXPECT_EQ(first(got, row.want.size()), row.want) << row.what;
    }
  }
  // An unreadable end is no end.
  EXPECT_EQ(schedule::expand_series(until_unreadable, at("2020-01-01")).size(), schedule::occurrence_limit);
}

// Expansion answers input it cannot read with an empty list and does not fail, even for values
// that validation would refuse.
TEST(ExpandSeriesTest, SeriesThatCannotBeReadHaveNoDates) {
  auto bad_zone = series("daily", "2025-01-15T19:00", "Mars/Olympus");
  // The trailing Z makes the text after the date 7 characters long, which the parser refuses.
  auto bad_start = series("daily", "2025-01-15T19:00Z");
  // Frequency words are compared with their case, so the capital letter makes this one unknown.
  auto bad_freq = series("Daily", "2025-01-15T19:00");
  auto day_32 = series("monthly", "2025-01-15T19:00");
  day_32.by_monthday = 32;
  for (const auto& s : {bad_zone, bad_start, bad_freq, day_32}) {
    EXPECT_TRUE(schedule::expand_series(s, at("2020-01-01")).empty()) << s.tz << " " << s.start_local << " " << s.freq;
  }
}

TEST(ExpandSeriesTest, KeepsSixtyDatesFromNowOn) {
  // Created on day 0 (2025-01-01), looked at on day 70: day 75 is still there.
  const auto daily = series("daily", "2025-01-01T19:00");
  const auto got = schedule::expand_series(daily, at("2025-03-12", 0));
  // 12 March to 10 May are 20 + 30 + 10 = 60 days, which is the limit.
  ASSERT_EQ(got.size(), schedule::occurrence_limit);
  EXPECT_EQ(got.front().local_date, "2025-03-12");
  EXPECT_EQ(got[5].local_date, "2025-03-17");
  EXPECT_EQ(got.back().local_date, "2025-05-10");

  // A start already past today's wall time is left out; the end is the duration later.
  const auto later = schedule::expand_series(daily, Instant{at("2025-03-12", 19).seconds + 1, 0});
  // Now is one second after the start on 12 March, so the first date is the 13th; its end is 120
  // minutes after its start.
  EXPECT_EQ(later.front(), (schedule::SeriesInstance{"2025-03-13", "2025-03-13T19:00:00Z", "2025-03-13T21:00:00Z"}));

  // Started millennia ago: the dates still come from now on, without a walk through the years.
  const auto ancient = schedule::expand_series(series("daily", "-9999-01-01T19:00"), at("2025-03-12"));
  ASSERT_EQ(ancient.size(), schedule::occurrence_limit);
  EXPECT_EQ(ancient.front().local_date, "2025-03-12");

  // Monthly counts across twelve thousand years: 84,175 days 31 fall before 2026, and
  // 135,213 days 29 before 2028 (leap years of the proleptic calendar, year 0 among them).
  auto day31 = series("monthly", "-9999-01-31T19:00");
  // All but three of the counted dates lie before now, so a count that is off by one changes the
  // list.
  day31.count = 84'175 + 3;
  EXPECT_EQ(dates(schedule::expand_series(day31, at("2026-01-01"))),
            (std::vector<std::string>{"2026-01-31", "2026-03-31", "2026-05-31"}));
  auto day29 = series("monthly", "-9999-01-10T19:00");
  day29.by_monthday = 29;
  // Two dates remain, and 2028 being a leap year, the second is 29 February.
  day29.count = 135'213 + 2;
  EXPECT_EQ(dates(schedule::expand_series(day29, at("2028-01-01"))),
            (std::vector<std::string>{"2028-01-29", "2028-02-29"}));

  // Nothing after not_after; no more than the limit.
  EXPECT_EQ(dates(schedule::expand_series(daily, at("2025-03-12"), at("2025-03-14", 19), 10)),
            (std::vector<std::string>{"2025-03-12", "2025-03-13", "2025-03-14"}));
  // Here the limit argument cuts the list to three. In the call above it is not_after that does
  // so: it falls exactly on the start of 14 March and still lets that date in.
  EXPECT_EQ(schedule::expand_series(daily, at("2025-03-12"), schedule::latest_instant(), 3).size(), 3U);
}

TEST(ExpandSeriesTest, CountAndExcludedDatesCountFromTheStart) {
  // Monday and Friday from 2025-01-06, ten dates: 6, 10, 13, 17, 20, 24, 27, 31 January, 3 and 7 February.
  auto s = series("weekly", "2025-01-06T19:00");
  s.by_weekday = {1, 5};
  s.count = 10;
  // Both excluded dates keep their places among the ten, so eight remain.
  s.exdates = {"2025-01-13", "2025-02-03"};
  EXPECT_EQ(dates(schedule::expand_series(s, at("2025-01-01"))),
            (std::vector<std::string>{"2025-01-06", "2025-01-10", "2025-01-17", "2025-01-20", "2025-01-24",
                                      "2025-01-27", "2025-01-31", "2025-02-07"}));
  // The count still runs from the start and not from now, so no date after 7 February is added.
  EXPECT_EQ(dates(schedule::expand_series(s, at("2025-01-28"))),
            (std::vector<std::string>{"2025-01-31", "2025-02-07"}));
  EXPECT_TRUE(schedule::expand_series(s, at("2025-02-08")).empty());

  // Day 29 monthly from 2000 with 300 dates: 270 of them fall before 2024.
  auto m = series("monthly", "2000-01-29T19:00");
  m.count = 300;
  const auto got = dates(schedule::expand_series(m, at("2024-01-01")));
  // A common year has 11 days numbered 29 and a leap year 12: 24 × 11 + 6 = 270 dates up to the
  // end of 2023. The other 30 are 12 in 2024, 11 in 2025 and 7 in 2026, the last of them in
  // August.
  ASSERT_EQ(got.size(), 30U);
  EXPECT_EQ(got[1], "2024-02-29");
  EXPECT_EQ(got.back(), "2026-08-29");

  // A daily count reached before now leaves nothing; until before now likewise.
  auto d = series("daily", "2025-01-01T19:00");
  // Seventy days from 1 January end on 11 March, so the next day finds none and the 11th itself
  // still finds one.
  d.count = 70;
  EXPECT_TRUE(schedule::expand_series(d, at("2025-03-12")).empty());
  EXPECT_EQ(dates(schedule::expand_series(d, at("2025-03-11"))), std::vector<std::string>{"2025-03-11"});
  // A count of 0 sets no bound, which leaves until_local as the one that ends the series.
  d.count = 0;
  d.until_local = "2025-03-11";
  EXPECT_TRUE(schedule::expand_series(d, at("2025-03-12")).empty());
}

// From any now, the dates are those of the walk from the start that begin at or after now.
TEST(ExpandSeriesTest, JumpingToNowMatchesWalkingFromTheStart) {
  // Builds 36 series: three frequencies, three intervals and two counts, with month days 29, 30
  // and 31 added for the monthly ones, where short months matter.
  std::vector<EventSeries> all;
  for (const char* freq : {"daily", "weekly", "monthly"}) {
    for (std::int64_t interval : {1, 3, 7}) {
      for (std::int64_t count : {0, 123}) {
        // 23:30 in Auckland is 11:30 UTC in standard time and 10:30 UTC in summer. With now at
        // 11:00 UTC below, that day's start lies just after now in the one case and just before it
        // in the other.
        auto s = series(freq, "2019-05-31T23:30", "Pacific/Auckland");
        s.interval = interval;
        s.count = count;
        s.exdates = {"2019-06-07", "2021-01-31", "2024-02-29"};
        if (std::string(freq) == "weekly") s.by_weekday = {7, 3, 4};
        all.push_back(s);
        if (std::string(freq) == "monthly") {
          for (std::int64_t day : {29, 30, 31}) {
            s.by_monthday = day;
            all.push_back(s);
          }
        }
      }
    }
  }
  // Enough for a daily series to run past the last now.
  const std::size_t everything = 4000;
  for (const auto& s : all) {
    // Walks from the earliest instant with a limit large enough that the list is not cut short
    // before the dates compared below.
    const auto walked =
        schedule::expand_series(s, schedule::earliest_instant(), schedule::latest_instant(), everything);
    for (const char* now : {"2019-05-30", "2019-06-01", "2020-02-29", "2021-01-30", "2024-03-01", "2026-07-15"}) {
      const Instant n = at(now, 11);
      std::vector<schedule::SeriesInstance> want;
      for (const auto& i : walked) {
        // Both texts have the same fixed width and are in UTC, so comparing them as strings orders
        // them by time.
        if (i.scheduled_at >= schedule::format_utc_seconds(n) && want.size() < schedule::occurrence_limit) {
          want.push_back(i);
        }
      }
      EXPECT_EQ(schedule::expand_series(s, n), want)
          << s.freq << " interval " << s.interval << " count " << s.count << " day " << s.by_monthday << " now " << now;
    }
  }
}

// The start times are wall times in the zone, so the UTC time moves when the clocks change.
TEST(ExpandSeriesTest, WallTimesFollowTheZoneAcrossChanges) {
  auto s = series("daily", "2025-03-29T02:30", "Europe/Berlin");
  s.duration_minutes = 90;
  const auto got = schedule::expand_series(s, at("2025-01-01"));
  ASSERT_GE(got.size(), 3U);
  // Still standard time, UTC+1: 02:30 is 01:30 UTC, and 90 minutes later it is 03:00 UTC.
  EXPECT_EQ(got[0], (schedule::SeriesInstance{"2025-03-29", "2025-03-29T01:30:00Z", "2025-03-29T03:00:00Z"}));
  // The clocks go from 02:00 to 03:00 on this day, so 02:30 does not occur. It is read with the
  // offset before the change, and the date is kept, not skipped.
  EXPECT_EQ(got[1], (schedule::SeriesInstance{"2025-03-30", "2025-03-30T01:30:00Z", "2025-03-30T03:00:00Z"}));
  // Now at UTC+2, so the same wall time comes an hour earlier in UTC.
  EXPECT_EQ(got[2], (schedule::SeriesInstance{"2025-03-31", "2025-03-31T00:30:00Z", "2025-03-31T02:00:00Z"}));

  auto autumn = series("weekly", "2025-10-19T02:30", "Europe/Berlin");
  const auto fold = schedule::expand_series(autumn, at("2025-01-01"));
  ASSERT_GE(fold.size(), 3U);
  // 02:30 occurs twice on this day; the first one, still at UTC+2, is taken.
  EXPECT_EQ(fold[1].scheduled_at, "2025-10-26T00:30:00Z");
  EXPECT_EQ(fold[2].scheduled_at, "2025-11-02T01:30:00Z");

  // Decades ahead the zone still changes its clocks.
  auto sydney = series("monthly", "2045-01-14T12:00", "Australia/Sydney");
  const auto far = schedule::expand_series(sydney, at("2044-12-01"));
  ASSERT_GE(far.size(), 7U);
  // January is summer time in Sydney, UTC+11, and July standard time, UTC+10, so noon differs by
  // an hour in UTC.
  EXPECT_EQ(far[0].scheduled_at, "2045-01-14T01:00:00Z");
  EXPECT_EQ(far[6].scheduled_at, "2045-07-14T02:00:00Z");
}

// Near the end of the calendar the expansion stops by itself: 31 December 9999 is not among the
// dates.
TEST(ExpandSeriesTest, TheLastCivilDaysEndTheWalk) {
  auto s = series("daily", "9999-12-29T12:00");
  EXPECT_EQ(dates(schedule::expand_series(s, at("9999-01-01"))),
            (std::vector<std::string>{"9999-12-29", "9999-12-30"}));
  // Past the last writable instant the end stays on the start.
  s.start_local = "9999-12-30T21:00";
  // Seven days from this start would end in the year 10000.
  s.duration_minutes = 10080;
  const auto got = schedule::expand_series(s, at("9999-01-01"));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].ends_at, got[0].scheduled_at);
}

}  // namespace
