/*
 * Pins down which message schedule::validate_series gives for each kind of bad series, and that
 * values on the limits pass. Every case starts from one valid series and changes a field or two,
 * and the outcome is compared as plain text. The table of checks is used twice: forwards on fresh
 * copies, and backwards on one series that gathers all the faults. Its order therefore has to be
 * the validator's own order. Nothing here touches a store or a file.
 */
#include "schedule/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using schedule::EventSeries;

// The baseline has to pass every check, or a spoiled copy could report some other field's message.
// Fields left unset count too: interval keeps its default here, so that default must lie within
// 1–52.
EventSeries valid_series() {
  EventSeries s;
  s.id = "ser_1";
  s.name = "Ops Night";
  s.tz = "America/Chicago";
  s.freq = "weekly";
  s.start_local = "2025-04-01T19:30";
  s.duration_minutes = 120;
  s.horizon_days = 14;
  s.auto_join = "prompt";
  s.status = "active";
  return s;
}

// Folds both outcomes into one string, so a single comparison covers acceptance and the exact
// error text.
std::string message_of(const EventSeries& s) {
  const auto r = schedule::validate_series(s);
  return r ? std::string("ok") : r.error();
}

// One fault and its answer: spoil changes a series in place, and message is the full text
// expected, not a part of it.
struct Check {
  std::function<void(EventSeries&)> spoil;
  std::string message;
};

// Each check with one way to fail it, in the order the checks run.
const std::vector<Check>& checks() {
  // Built once and returned by reference, so the rbegin() and rend() taken from two separate calls
  // below belong to the same vector. The blank name in the first entry contains U+3000, so
  // trimming ASCII blanks alone would not make it empty.
  static const std::vector<Check> all{
      {[](EventSeries& s) { s.name = " \t\u3000 "; }, "name is required"},
      {[](EventSeries& s) { s.name = std::string(121, 'x'); }, "name too long (max 120)"},
      {[](EventSeries& s) { s.description = std::string(4001, 'd'); }, "description too long (max 4000)"},
      {[](EventSeries& s) { s.freq = "Weekly"; }, "freq must be one of once|daily|weekly|monthly"},
      {[](EventSeries& s) { s.status = "done"; }, "status must be one of active|paused|ended"},
      {[](EventSeries& s) { s.tz = "america/chicago"; }, "tz must be an IANA zone name (e.g. America/Chicago)"},
      {[](EventSeries& s) { s.start_local = "2025-04-01T19:30Z"; },
       "startLocal must be YYYY-MM-DDTHH:MM (local wall time)"},
      {[](EventSeries& s) { s.until_local = "2025-02-30"; }, "untilLocal must be YYYY-MM-DD"},
      {[](EventSeries& s) { s.interval = 53; }, "interval must be 1\u201352"},
      {[](EventSeries& s) { s.duration_minutes = 4; }, "durationMinutes must be 5\u201310080"},
      {[](EventSeries& s) { s.by_weekday = {1, 8}; }, "byWeekday values must be 1\u20137"},
      {[](EventSeries& s) { s.by_monthday = -1; }, "byMonthday must be 0\u201331"},
      {[](EventSeries& s) { s.reminder_minutes = {1, 2, 3, 4, 5, 6, 7}; },
       "reminderMinutes: up to 6 values, each 1\u201320160"},
      {[](EventSeries& s) { s.count = -1; }, "counts must not be negative"},
      {[](EventSeries& s) { s.horizon_days = 91; }, "horizonDays must be 1\u201390"},
      {[](EventSeries& s) { s.exdates = {"2025-04-08", "2025-4-15"}; }, "exdates must be YYYY-MM-DD"},
      {[](EventSeries& s) { s.auto_start = "live "; }, "autoStart must be one of the operation auto-start modes"},
      {[](EventSeries& s) { s.auto_join = ""; }, "autoJoin must be one of off|prompt|connect"},
  };
  return all;
}

TEST(ValidateSeriesTest, EachCheckHasItsMessage) {
  // If the baseline itself fails, the messages below mean nothing, so the test stops here.
  ASSERT_EQ(message_of(valid_series()), "ok");
  for (const auto& check : checks()) {
    // A fresh copy for each entry keeps the faults apart; the order of the checks does not matter
    // in this test.
    auto s = valid_series();
    check.spoil(s);
    EXPECT_EQ(message_of(s), check.message);
  }
}

TEST(ValidateSeriesTest, TheFirstFailingCheckIsReported) {
  // Spoil from the last check to the first: each time the newly failing, earlier check wins.
  auto s = valid_series();
  // Nothing is repaired between rounds. After round one autoJoin is wrong; round two spoils
  // auto_start as well, and its message must take over although autoJoin is still wrong. An entry
  // placed out of the validator's order would show the message of a fault spoiled earlier.
  for (auto it = checks().rbegin(); it != checks().rend(); ++it) {
    it->spoil(s);
    EXPECT_EQ(message_of(s), it->message);
  }
}

TEST(ValidateSeriesTest, BoundsAreInclusive) {
  const std::vector<std::function<void(EventSeries&)>> passing{
      [](EventSeries& s) { s.name = std::string(120, 'x'); },
      // 120 characters of three bytes each.
      [](EventSeries& s) {
        s.name.clear();
        // These are 360 bytes, so the name passes only if the limit of 120 counts characters.
        for (int i = 0; i < 120; ++i) s.name += "\u20ac";
      },
      [](EventSeries& s) { s.description = std::string(4000, 'd'); },
      [](EventSeries& s) { s.interval = 1; },
      [](EventSeries& s) { s.interval = 52; },
      [](EventSeries& s) { s.duration_minutes = 5; },
      [](EventSeries& s) { s.duration_minutes = 10080; },
      [](EventSeries& s) { s.by_weekday = {1, 7}; },
      [](EventSeries& s) { s.by_monthday = 0; },
      [](EventSeries& s) { s.by_monthday = 31; },
      [](EventSeries& s) { s.reminder_minutes = {1, 60, 120, 1440, 10080, 20160}; },
      [](EventSeries& s) { s.horizon_days = 1; },
      [](EventSeries& s) { s.horizon_days = 90; },
      [](EventSeries& s) { s.until_local = "2026-02-28"; },
      [](EventSeries& s) { s.start_local = "2025-04-01T19:30:15"; },
      [](EventSeries& s) { s.auto_start = "staging"; },
      [](EventSeries& s) { s.auto_start = "live"; },
      [](EventSeries& s) { s.auto_join = "off"; },
      [](EventSeries& s) { s.auto_join = "connect"; },
      [](EventSeries& s) { s.capacity = 1'000'000; },
      [](EventSeries& s) { s.tz = "UTC"; },
  };
  for (std::size_t i = 0; i < passing.size(); ++i) {
    auto s = valid_series();
    passing[i](s);
    // The entries carry no name, so the index is what identifies a failing one.
    EXPECT_EQ(message_of(s), "ok") << "case " << i;
  }
  // Mostly values one step outside the limits accepted above, such as 0 and 20161 for reminders
  // where 1 and 20160 pass. The zone at the end is no limit: "localtime" is refused as a name
  // while "UTC" passes.
  const std::vector<std::pair<std::function<void(EventSeries&)>, std::string>> failing{
      {[](EventSeries& s) {
         s.name.clear();
         // One character more than the passing case, which fixes the limit between 120 and 121
         // characters.
         for (int i = 0; i < 121; ++i) s.name += "\u20ac";
       },
       "name too long (max 120)"},
      {[](EventSeries& s) { s.interval = 0; }, "interval must be 1\u201352"},
      {[](EventSeries& s) { s.duration_minutes = 10081; }, "durationMinutes must be 5\u201310080"},
      {[](EventSeries& s) { s.by_weekday = {0}; }, "byWeekday values must be 1\u20137"},
      {[](EventSeries& s) { s.by_monthday = 32; }, "byMonthday must be 0\u201331"},
      {[](EventSeries& s) { s.reminder_minutes = {0}; }, "reminderMinutes: up to 6 values, each 1\u201320160"},
      {[](EventSeries& s) { s.reminder_minutes = {20161}; }, "reminderMinutes: up to 6 values, each 1\u201320160"},
      {[](EventSeries& s) { s.horizon_days = 0; }, "horizonDays must be 1\u201390"},
      {[](EventSeries& s) { s.capacity = -1; }, "counts must not be negative"},
      {[](EventSeries& s) { s.min_participants = -1; }, "counts must not be negative"},
      {[](EventSeries& s) { s.rsvp_deadline_minutes = -1; }, "counts must not be negative"},
      {[](EventSeries& s) { s.tz = "localtime"; }, "tz must be an IANA zone name (e.g. America/Chicago)"},
  };
  for (const auto& [spoil, message] : failing) {
    auto s = valid_series();
    spoil(s);
    EXPECT_EQ(message_of(s), message);
  }
}

}  // namespace
