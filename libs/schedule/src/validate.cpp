/*
 * Checks an event series one field after another and returns at the first broken rule with a
 * message about it, so a series with several faults reports the earliest in the order below. An
 * empty result means that every check passed. Word fields are compared exactly against small
 * arrays, and most of their messages are built from the same array, so the text follows the list.
 * Zone names and date texts go through the lookups and parsers declared for zones, which decide
 * what counts as readable.
 */
#include "schedule/validate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <common/text.hpp>

#include "schedule/zones.hpp"

namespace schedule {

namespace validate_detail {

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

template <std::size_t N>
std::string one_of_message(std::string_view field, const std::array<std::string_view, N>& allowed) {
  return fmt::format("{} must be one of {}", field, fmt::join(allowed, "|"));
}

// Both ends are included: within(7, 1, 7) holds and within(8, 1, 7) does not.
bool within(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v >= lo && v <= hi;
}

constexpr std::array<std::string_view, 4> kFreqs{"once", "daily", "weekly", "monthly"};
constexpr std::array<std::string_view, 3> kStatuses{"active", "paused", "ended"};
constexpr std::array<std::string_view, 2> kAutoStarts{"live", "staging"};
constexpr std::array<std::string_view, 3> kAutoJoins{"off", "prompt", "connect"};

}  // namespace validate_detail

std::expected<void, std::string> validate_series(const EventSeries& s) {
  using namespace validate_detail;
  auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
  // Trimming serves just this emptiness test; the length check after it counts the name with its
  // outer spaces.
  if (common::trim_ws(s.name).empty()) return fail("name is required");
  if (common::char_count(s.name) > 120) return fail("name too long (max 120)");
  if (common::char_count(s.description) > 4000) return fail("description too long (max 4000)");
  if (!is_one_of(s.freq, kFreqs)) return fail(one_of_message("freq", kFreqs));
  if (!is_one_of(s.status, kStatuses)) return fail(one_of_message("status", kStatuses));
  // The lookup loads a zone on first use and keeps it, so later checks of the same name do not
  // read the zone file again.
  if (zone_by_name(s.tz) == nullptr) return fail("tz must be an IANA zone name (e.g. America/Chicago)");
  if (!parse_local_datetime(s.start_local)) return fail("startLocal must be YYYY-MM-DDTHH:MM (local wall time)");
  if (!s.until_local.empty() && !parse_local_date(s.until_local)) return fail("untilLocal must be YYYY-MM-DD");
  if (!within(s.interval, 1, 52)) return fail("interval must be 1\u201352");
  if (!within(s.duration_minutes, 5, 10080)) return fail("durationMinutes must be 5\u201310080");
  // An empty weekday list passes, as all_of holds for an empty range.
  if (!std::all_of(s.by_weekday.begin(), s.by_weekday.end(), [](std::int64_t w) { return within(w, 1, 7); })) {
    return fail("byWeekday values must be 1\u20137");
  }
  // 0 passes here next to the real month days 1 to 31.
  if (!within(s.by_monthday, 0, 31)) return fail("byMonthday must be 0\u201331");
  if (s.reminder_minutes.size() > 6 ||
      !std::all_of(s.reminder_minutes.begin(), s.reminder_minutes.end(),
                   [](std::int64_t m) { return within(m, 1, 20160); })) {
    return fail("reminderMinutes: up to 6 values, each 1\u201320160");
  }
  if (s.capacity < 0 || s.min_participants < 0 || s.rsvp_deadline_minutes < 0 || s.count < 0) {
    return fail("counts must not be negative");
  }
  if (!within(s.horizon_days, 1, 90)) return fail("horizonDays must be 1\u201390");
  if (!std::all_of(s.exdates.begin(), s.exdates.end(),
                   [](const std::string& d) { return parse_local_date(d).has_value(); })) {
    return fail("exdates must be YYYY-MM-DD");
  }
  // An empty auto_start is accepted as unset; freq, status and auto_join have no such exemption
  // and fail when empty.
  if (!s.auto_start.empty() && !is_one_of(s.auto_start, kAutoStarts)) {
    return fail("autoStart must be one of the operation auto-start modes");
  }
  if (!is_one_of(s.auto_join, kAutoJoins)) return fail(one_of_message("autoJoin", kAutoJoins));
  return {};
}

}  // namespace schedule
