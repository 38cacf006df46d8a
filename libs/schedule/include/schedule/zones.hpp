#pragma once
// Local wall-clock time in IANA zones: civil dates and date-times written by
// members, instants as 64-bit seconds (plus nanoseconds where a time text
// carries them), and the conversions between the two. Zones come from the
// system's tz database; the rule a zone file states for the years after its
// last listed transition is applied too, so dates decades ahead keep their
// daylight saving.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace schedule {

// A proleptic Gregorian date; years -9999..9999.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Hour and minute of a wall clock; seconds are not kept.
struct WallTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

struct LocalDateTime {
  CivilDate date;
  WallTime time;
  friend auto operator<=>(const LocalDateTime&, const LocalDateTime&) = default;
};

// Seconds since the Unix epoch (floored) and the nanoseconds past that second (0..999,999,999).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

inline constexpr std::int32_t kMinCivilYear = -9999;
inline constexpr std::int32_t kMaxCivilYear = 9999;

// Days since 1970-01-01 of a date, and back. civil_from_days wants a day whose year
// lies within the civil years.
std::int64_t days_from_date(CivilDate date);
CivilDate civil_from_days(std::int64_t days);
// The ISO weekday, 1 Monday .. 7 Sunday.
int iso_weekday(std::int64_t days);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

// "YYYY-MM-DD" with a real month and day (a year below zero carries a leading '-');
// anything else is none.
std::optional<CivilDate> parse_local_date(std::string_view text);
// "YYYY-MM-DDTHH:MM", optionally ":SS" (seconds are read and dropped); an offset or
// "Z" makes it an instant, not a civil date-time, and gives none.
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);
// The date as "YYYY-MM-DD".
std::string format_local_date(CivilDate date);
// The instant in UTC as "YYYY-MM-DDTHH:MM:SSZ", the fraction dropped.
std::string format_utc_seconds(Instant instant);

// The earliest and latest instants whose UTC date lies within the civil years.
Instant earliest_instant();
Instant latest_civil_instant();

// A zone of the tz database. Zones are loaded once and live for the whole
// process, so a `const Zone*` may be kept freely.
class Zone;

// The zone of that exact name, or null: unknown names, other spellings of a known
// name and "localtime" (the machine's own setting, not a zone) are refused.
const Zone* zone_by_name(std::string_view name);
std::string_view zone_name(const Zone& zone);

// Offset from UTC in seconds in force at the instant.
std::int32_t utc_offset_at(const Zone& zone, std::int64_t seconds);

struct WeekdayMinute {
  int minute = 0;   // hour × 60 + minute of the wall clock, 0..1439
  int weekday = 1;  // ISO weekday of the wall-clock date
  friend bool operator==(const WeekdayMinute&, const WeekdayMinute&) = default;
};

// The instant as seen on the zone's wall clock.
WeekdayMinute local_weekday_minute(const Zone& zone, std::int64_t seconds, std::int32_t nanos = 0);

// The instant of a wall time in the zone. A wall time skipped by a change of the
// clocks, or shown twice by one, takes the offset in force before the change: a
// skipped time lands as much later as the clocks jumped, a doubled one on its first
// showing. None when the instant falls outside the civil years.
std::optional<Instant> local_to_instant(const Zone& zone, CivilDate date, WallTime time);

}  // namespace schedule
