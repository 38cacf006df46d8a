// The shared checks of the scheduling writes and their time texts.

#include <string>

#include <fmt/format.h>

#include "schedule/validate.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "schedule/store.hpp"

namespace schedule {

namespace {

// Reads exactly `n` digits at `i`; none when one is not a digit.
std::optional<int> digits_at(std::string_view s, std::size_t i, std::size_t n) {
  // Tested before any read, so callers may pass a position near or past the end of the text and
  // simply get none.
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, as it indexes the table; parse_instant checks it first in the same
// condition.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

}  // namespace

std::string ScheduleError::text() const {
  switch (kind) {
    case Kind::not_found: return "not found";
    case Kind::invalid: return "invalid: " + message;
    case Kind::stale: return fmt::format("stale: expected revision {}, current {}", expected, current);
    case Kind::lifecycle: return "lifecycle: " + message;
    case Kind::conflict: return "conflict: " + message;
    case Kind::sqlite: return sqlite.message;
  }
  return sqlite.message;
}

// The match is exact, case included. A refusal lists the choices in the order given, as in
// "privacy must be one of org|private".
Result<void> check_one_of(std::string_view value, std::initializer_list<std::string_view> allowed,
                          std::string_view field) {
  for (std::string_view a : allowed)
    if (value == a) return {};
  std::string message = std::string(field) + " must be one of ";
  bool first = true;
  for (std::string_view a : allowed) {
    if (!first) message += '|';
    message += a;
    first = false;
  }
  return std::unexpected(ScheduleError::invalid(std::move(message)));
}

// The limit is inclusive and counts characters through common::char_count, not the bytes that
// size() would give.
Result<void> check_length(std::string_view value, std::size_t max, std::string_view field) {
  if (common::char_count(value) <= max) return {};
  return std::unexpected(ScheduleError::invalid(fmt::format("{} too long (max {})", field, max)));
}

// Accepts only the full form with an offset. The shortest text has 20 characters, 19 for date and
// time plus "Z", which is what makes the fixed positions up to s[19] readable.
std::optional<Instant> parse_instant(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  const auto year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
  const auto hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month range comes before days_in_month, which relies on it. A leap second, written as 60,
  // is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The weight of the first fraction digit in nanoseconds: ".25" gives 200,000,000 + 50,000,000.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const auto oh = digits_at(s, i + 1, 2), om = digits_at(s, i + 4, 2);
    // The digits are read by digits_at, which checks bounds itself; s[i + 3] is guarded here
    // before the colon is compared.
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_seconds = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Whatever follows the offset makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const std::int64_t days =
      common::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  // The offset is taken away to reach UTC: 10:00+02:00 has offset 7200 and becomes 08:00Z. The
  // fraction counts forward from the whole second, before 1970 too, so it stays out of the
  // subtraction.
  return Instant{local - offset_seconds, static_cast<std::int32_t>(nanos)};
}

// Normalises to UTC and drops the fraction: an instant read from 10:00:00.5+02:00 is written as
// 08:00:00Z.
std::string instant_text(Instant at) { return format_utc_seconds(at); }

}  // namespace schedule
