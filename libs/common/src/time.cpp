/*
 * Reads the clock and converts between instants and their texts. Input text is either a whole
 * number of milliseconds since 1970 or an RFC 3339 time; parse_whole is tried first, then
 * parse_rfc3339. Output goes through write_fields, which covers years 0000 to 9999, and the UTC
 * writers return an empty string outside that range. Nanosecond sums use 128 bits because late
 * years exceed 64. The one piece of shared state is the last value handed out by
 * now_rfc3339_monotonic, kept under a mutex.
 */
#include "common/time.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include "common/text.hpp"

namespace common {

namespace {

using i64 = std::int64_t;
__extension__ typedef unsigned __int128 u128;

constexpr i128 kI128Max = static_cast<i128>((u128{1} << 127) - 1);
constexpr i128 kI128Min = -kI128Max - 1;

constexpr i64 kNanosPerSec = 1'000'000'000;
constexpr i64 kSecsPerDay = 86'400;

// Civil-date arithmetic on the proleptic Gregorian calendar.
struct Civil {
  i64 year;
  unsigned month;
  unsigned day;
};

// Turns days since 1970-01-01 into a date. The shift moves day 0 to 0000-03-01, so years start in
// March and the leap day falls at the end; an era is 400 years, or 146097 days. For z = 0: era 4,
// doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and, with the step up for
// January and February, year 1970.
constexpr Civil civil_from_days(i64 z) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<i64>(yoe) + era * 400 + (m <= 2), m, d};
}

// Writable instants: [0000-01-01T00:00:00Z, 10000-01-01T00:00:00Z).
constexpr i64 kFirstSec = days_from_civil(0, 1, 1) * kSecsPerDay;
constexpr i64 kEndSec = days_from_civil(10000, 1, 1) * kSecsPerDay;
// Pins days_from_civil to known values at compile time, since the range checks below rest on these
// bounds.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(kFirstSec == -62'167'219'200);
static_assert(kEndSec == 253'402'300'800);

// Rounds down where C++ division truncates: floor_div(-1, 1000) is -1, leaving a remainder of 999
// rather than -1.
template <class T>
constexpr T floor_div(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes kDays; parse_rfc3339 tests the month before calling.
unsigned days_in_month(i64 y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Pads with zeros, so 7 at width 2 is "07". The width may be at most 4, the size of buf.
void put_digits(std::string& out, unsigned v, int width) {
  char buf[4];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Appends date, "T", time and fraction of `secs` (seconds on the epoch's scale,
// in whatever zone the caller means) without a zone suffix. False when the year
// would leave 0000..9999.
bool write_fields(std::string& out, i64 secs, std::uint32_t nanos) {
  if (secs < kFirstSec || secs >= kEndSec) return false;
  const i64 days = floor_div(secs, kSecsPerDay);
  const auto sod = static_cast<unsigned>(secs - days * kSecsPerDay);
  const Civil c = civil_from_days(days);
  put_digits(out, static_cast<unsigned>(c.year), 4);
  out += '-';
  put_digits(out, c.month, 2);
  out += '-';
  put_digits(out, c.day, 2);
  out += 'T';
  put_digits(out, sod / 3600, 2);
  out += ':';
  put_digits(out, sod / 60 % 60, 2);
  out += ':';
  put_digits(out, sod % 60, 2);
  if (nanos != 0) {
    char frac[9];
    std::uint32_t v = nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // nanos is not 0 here, so some digit stops the trimming: 120000000 is written as ".12".
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  return true;
}

std::string write_utc(i128 secs, std::uint32_t nanos) {
  // Tested in 128 bits, before the cast to 64 could cut off high bits.
  if (secs < kFirstSec || secs >= kEndSec) return {};
  std::string out;
  out.reserve(30);
  if (!write_fields(out, static_cast<i64>(secs), nanos)) return {};
  out += 'Z';
  return out;
}

// An optional sign and one or more digits, fitting in 128 bits.
std::optional<i128> parse_whole(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  i128 v = 0;
  for (; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch < '0' || ch > '9') return std::nullopt;
    const int d = ch - '0';
    // Accumulate on the side of the sign so the most negative value fits.
    if (neg) {
      // kI128Min ends in 8 and kI128Max in 7, so right at the limit a last digit of 8 still fits
      // here but not in the positive branch.
      if (v < kI128Min / 10 || (v == kI128Min / 10 && d > -static_cast<int>(kI128Min % 10))) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > kI128Max / 10 || (v == kI128Max / 10 && d > static_cast<int>(kI128Max % 10))) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

// Keeps the written local time and its offset apart, so canonical_time_text can write the same
// offset back. utc_nanos subtracts the offset: 02:00 at +02:00 is 00:00 UTC.
struct DateTime {
  i64 local_secs;       // the written wall-clock time on the epoch's scale
  std::uint32_t nanos;  // first nine fraction digits
  int offset_secs;      // east of UTC
  // Unix nanoseconds of the instant.
  i128 utc_nanos() const { return (i128{local_secs} - offset_secs) * kNanosPerSec + nanos; }
};

bool digits(std::string_view t, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > t.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view t, std::size_t pos, char ch) { return pos < t.size() && t[pos] == ch; }

// Length of the one character at t[pos] (any character separates date and time).
std::size_t char_length(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return 0;
  const auto lead = static_cast<unsigned char>(t[pos]);
  std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (pos + len > t.size() || !is_valid_utf8(t.substr(pos, len))) return 0;
  return len;
}

// Date fields sit at fixed positions; the separator may be one to four bytes long, so later
// positions count from p. A zone is required and nothing may follow it. Field ranges are tested
// last, once the shape is known to fit.
std::optional<DateTime> parse_rfc3339(std::string_view t) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, year) || !expect(t, 4, '-') || !digits(t, 5, 2, month) || !expect(t, 7, '-') ||
      !digits(t, 8, 2, day))
    return std::nullopt;
  const std::size_t sep = char_length(t, 10);
  if (sep == 0) return std::nullopt;
  std::size_t p = 10 + sep;
  if (!digits(t, p, 2, hour) || !expect(t, p + 2, ':') || !digits(t, p + 3, 2, minute) || !expect(t, p + 5, ':') ||
      !digits(t, p + 6, 2, second))
    return std::nullopt;
  p += 8;
  std::uint32_t nanos = 0;
  if (expect(t, p, '.')) {
    ++p;
    std::size_t n = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      // Digits after the ninth are skipped, not rounded. Shorter fractions are scaled up below:
      // ".5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (expect(t, p, 'Z') || expect(t, p, 'z')) {
    ++p;
  } else if (expect(t, p, '+') || expect(t, p, '-')) {
    const bool neg = t[p] == '-';
    unsigned oh, om;
    if (!digits(t, p + 1, 2, oh) || !expect(t, p + 3, ':') || !digits(t, p + 4, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int>(oh * 3600 + om * 60) * (neg ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  // RFC 3339 allows second 60 (a leap second); it is read as the next minute's start.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const i64 secs = days_from_civil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
  return DateTime{secs, nanos, offset};
}

std::int64_t clock_nanos_100() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Whole 100-ns steps keep clock texts at seven fraction digits at most.
  return floor_div<std::int64_t>(ns, 100) * 100;
}

std::string nanos_to_rfc3339(i128 ns) {
  // Rounding down keeps the remainder in 0 to 999999999 for times before 1970 too: ns = -1 gives
  // second -1 and 999999999 nanoseconds.
  const i128 secs = floor_div<i128>(ns, kNanosPerSec);
  if (secs < kFirstSec || secs >= kEndSec) return {};
  return write_utc(secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSec));
}

}  // namespace

std::string now_rfc3339() { return nanos_to_rfc3339(clock_nanos_100()); }

// Hands out a later instant on each call within the process, even if the clock stalls or steps
// back: with last = 500 and a clock of 500 or less, the result is 600. The steps are 100 ns,
// matching clock_nanos_100. Reading the clock and storing last share one lock, so two threads
// cannot get the same value. At kMax, the largest multiple of 100 that fits, the value stays put
// instead of overflowing.
std::string now_rfc3339_monotonic() {
  static std::mutex lock;
  static std::optional<std::int64_t> last;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 100 * 100;
  std::string out;
  {
    std::lock_guard guard(lock);
    std::int64_t v = clock_nanos_100();
    if (last && v <= *last) v = *last >= kMax - 100 ? kMax : *last + 100;
    last = v;
    out = nanos_to_rfc3339(v);
  }
  return out.empty() ? now_rfc3339() : out;
}

// A clock set before 1970 reads as 0.
std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string ms_to_rfc3339(i128 ms) {
  const i128 secs = floor_div<i128>(ms, 1000);
  // Range first: secs * 1000 can leave 128 bits for the most negative inputs.
  if (secs < kFirstSec || secs >= kEndSec) return {};
  return write_utc(secs, static_cast<std::uint32_t>(ms - secs * 1000) * 1'000'000u);
}

// Unreadable text gives 0, the same as the epoch itself. Bare digits are milliseconds, so "2024"
// is 2.024 seconds after the epoch, not a year.
i128 parse_time_ms(std::string_view text) {
  if (auto n = parse_whole(text)) return *n;
  if (auto dt = parse_rfc3339(text)) return dt->utc_nanos() / 1'000'000;  // truncates toward zero
  return 0;
}

// Rewrites a time in one form while keeping its offset: "2024-01-02 03:04:05.500+00:00" becomes
// "2024-01-02T03:04:05.5Z". Text that cannot be read or written comes back unchanged.
std::string canonical_time_text(std::string_view text) {
  if (auto n = parse_whole(text)) {
    std::string out = ms_to_rfc3339(*n);
    return out.empty() ? std::string(text) : out;
  }
  if (auto dt = parse_rfc3339(text)) {
    std::string out;
    out.reserve(35);
    // Fails for a leap second at the end of year 9999, which lands exactly on kEndSec.
    if (!write_fields(out, dt->local_secs, dt->nanos)) return std::string(text);
    if (dt->offset_secs == 0) {
      out += 'Z';
    } else {
      // Split from the magnitude, so that hours and minutes are not negative: -19800 gives
      // "-05:30".
      const int off = dt->offset_secs < 0 ? -dt->offset_secs : dt->offset_secs;
      out += dt->offset_secs < 0 ? '-' : '+';
      put_digits(out, static_cast<unsigned>(off / 3600), 2);
      out += ':';
      put_digits(out, static_cast<unsigned>(off / 60 % 60), 2);
    }
    return out;
  }
  return std::string(text);
}

// Counts 100-ns ticks since 1970, 10,000 to a millisecond. Whole numbers saturate at the 64-bit
// limits; RFC 3339 times round down, so -150 ns is tick -2, unlike parse_time_ms, which truncates.
std::optional<std::int64_t> parse_time_ticks(std::string_view text) {
  constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr i128 kMin = std::numeric_limits<std::int64_t>::min();
  if (auto n = parse_whole(text)) {
    // Saturate before multiplying: 128 bits would overflow for the largest inputs.
    if (*n > kMax / 10'000) return static_cast<std::int64_t>(kMax);
    if (*n < kMin / 10'000) return static_cast<std::int64_t>(kMin);
    return static_cast<std::int64_t>(*n * 10'000);
  }
  if (auto dt = parse_rfc3339(text)) return static_cast<std::int64_t>(floor_div<i128>(dt->utc_nanos(), 100));
  return std::nullopt;
}

}  // namespace common
