#pragma once
// Time texts (RFC 3339, UTC "Z" or a numeric offset, fraction without trailing
// zeros) and whole Unix milliseconds, the two time forms records use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Signed 128-bit integer: the width of all millisecond arithmetic here.
__extension__ typedef __int128 i128;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (negative before it). A day past the month's end runs into the next month.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The current UTC time in 100-ns steps, ending in "Z"; empty when the clock lies
// outside the years 0000..9999.
std::string now_rfc3339();

// Like now_rfc3339, but strictly increasing within the process: a reading that
// is not later than the last one handed out becomes the last one plus 100 ns.
std::string now_rfc3339_monotonic();

// The current time in whole milliseconds since the Unix epoch (0 before it).
std::uint64_t now_unix_ms();

// The instant `ms` milliseconds after the Unix epoch as time text ending in "Z";
// empty when it lies outside the years 0000..9999.
std::string ms_to_rfc3339(i128 ms);

// A whole number of milliseconds (optional sign, digits, fitting in 128 bits),
// or the instant of an RFC 3339 date-time truncated toward zero to milliseconds;
// 0 for anything else.
i128 parse_time_ms(std::string_view text);

// A whole number of milliseconds or an RFC 3339 date-time rewritten in the
// canonical form (separator "T", "Z" for a zero offset, fraction without
// trailing zeros, offset kept); any other text is returned unchanged.
std::string canonical_time_text(std::string_view text);

// Chronological sort key: the instant of an RFC 3339 date-time or of a whole
// number of milliseconds as 100-ns ticks since the Unix epoch (rounded down;
// numbers beyond the 64-bit tick range saturate); nullopt for anything else.
std::optional<std::int64_t> parse_time_ticks(std::string_view text);

}  // namespace common
