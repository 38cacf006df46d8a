/*
 * Reads and writes civil dates, loads time zones by name and converts between wall time and UTC
 * seconds. A zone joins two sources: the date library answers for times before the last transition
 * in the zone file, and the rule in the file's footer, when it can be read, answers from there on.
 * Both give their answer as a period with one offset, and the offset lookups and the wall time
 * search are built on that. Loaded zones sit in a process-wide cache behind a shared mutex, so the
 * pointers handed out stay valid while the cache lives.
 */
#include "schedule/zones.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include <common/time.hpp>

namespace schedule {

namespace zones_detail {

constexpr std::int64_t kDay = 86'400;
// The open ends of a period. They are meant for comparing; adding to either can overflow.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kAlways = std::numeric_limits<std::int64_t>::min();
// The zone files' directory; date/tz reads the same one.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// Division that rounds down where C++ rounds towards zero. One second before the epoch,
// floor_div(-1, 86400) is -1 and not 0, so it belongs to the day before. The divisor must not be
// 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Digits at text[pos, pos + n) as a number, or -1.
int read_digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Text that ends too early is a failure, not a shorter number: two digits asked of "7" give -1.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "YYYY-MM-DD" at the start of text (optionally '-' first); the length read, or 0.
std::size_t read_date(std::string_view text, CivilDate& out) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    pos = 1;
  }
  const int y = read_digits(text, pos, 4);
  // The length is tested before the separators are looked at, which keeps both index reads inside
  // the text.
  if (y < 0 || pos + 10 > text.size() || text[pos + 4] != '-' || text[pos + 7] != '-') return 0;
  const int m = read_digits(text, pos + 5, 2);
  const int d = read_digits(text, pos + 8, 2);
  if (m < 1 || m > 12 || d < 1) return 0;
  // Year 0 has a single spelling, "0000"; "-0000" is refused.
  if (negative && y == 0) return 0;
  const std::int32_t year = negative ? -y : y;
  if (static_cast<unsigned>(d) > days_in_month(year, static_cast<unsigned>(m))) return 0;
  // Written after all checks, so a failed read leaves the caller's date as it was.
  out = CivilDate{year, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
  return pos + 10;
}

// ---- The rule a zone file states for the years after its last transition ----

// A day of the year as the rule writes it: "Jn" (1..365, 29 February never
// counted), "n" (0..365, counted) or "Mm.w.d" (weekday d, 0 Sunday, of week w,
// 5 the last, of month m).
struct RuleDay {
  // 'J', 'M' or 'N'. 'N' does not occur in the text; it marks the form that is a bare number.
  char kind = 'M';
  int n = 0;
  int month = 0;
  int week = 0;
  int wday = 0;
};

// A parsed rule. "CET-1CEST,M3.5.0,M10.5.0/3" gives std_offset 3600, dst_offset 7200, a start at
// the default 7200 (02:00) and an end_time of 10800 (03:00). start_time is counted on the standard
// clock and end_time on the daylight saving clock.
struct PosixRule {
  std::int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  RuleDay start;
  RuleDay end;
  std::int32_t start_time = 7200;  // local seconds after midnight; may be negative or past a day
  std::int32_t end_time = 7200;
};

// Reads a rule string from left to right. Each reading method moves pos_ past what it accepts and
// does not put it back on failure, so a failed step ends the whole read and a reader serves for
// one call of read(). The text is viewed, not owned.
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  std::optional<PosixRule> read() {
    PosixRule r;
    std::int32_t off = 0;
    if (!name() || !time(off, 24)) return std::nullopt;
    r.std_offset = -off;  // the rule counts west of UTC as positive
    if (at_end()) return r;
    if (!name()) return std::nullopt;
    r.has_dst = true;
    // Without an offset of its own, daylight saving is one hour ahead of standard time.
    r.dst_offset = r.std_offset + 3600;
    if (!at_end() && peek() != ',') {
      if (!time(off, 24)) return std::nullopt;
      r.dst_offset = -off;
    }
    // Daylight saving without the dates it runs between: no rule to follow.
    if (at_end() || peek() != ',') return std::nullopt;
    ++pos_;
    if (!day(r.start, r.start_time)) return std::nullopt;
    if (at_end() || peek() != ',') return std::nullopt;
    ++pos_;
    if (!day(r.end, r.end_time)) return std::nullopt;
    // Text left over after the end day makes the whole rule invalid.
    if (!at_end()) return std::nullopt;
    return r;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  // Skips a zone abbreviation, which must have at least three characters and is not kept. The form
  // in angle brackets also allows digits and signs, as in "<+03>-3"; without the brackets a digit
  // or sign ends the name and starts the offset.
  bool name() {
    std::size_t n = 0;
    if (!at_end() && peek() == '<') {
      ++pos_;
      while (!at_end() && peek() != '>') {
        const char c = peek();
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-';
        if (!ok) return false;
        ++pos_;
        ++n;
      }
      if (at_end()) return false;
      ++pos_;
      return n >= 3;
    }
    while (!at_end() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) {
      ++pos_;
      ++n;
    }
    return n >= 3;
  }

  // Takes at most max_digits digits and leaves further ones unread, so an overlong number fails at
  // the next expected character: in "M3.12.0" the week reads 1, and the 2 stands where a dot must
  // be.
  bool number(int& v, int max_digits) {
    int digits = 0;
    v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9' && digits < max_digits) {
      v = v * 10 + (peek() - '0');
      ++pos_;
      ++digits;
    }
    return digits > 0;
  }

  // [+-]hh[:mm[:ss]]
  bool time(std::int32_t& out, int max_hours) {
    bool negative = false;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      negative = peek() == '-';
      ++pos_;
    }
    int h = 0;
    int m = 0;
    int sec = 0;
    // Offsets are held to 24 hours; the time of a change may go up to 167, nearly a week, hence
    // three digits.
    if (!number(h, 3) || h > max_hours) return false;
    if (!at_end() && peek() == ':') {
      ++pos_;
      if (!number(m, 2) || m > 59) return false;
      if (!at_end() && peek() == ':') {
        ++pos_;
        if (!number(sec, 2) || sec > 59) return false;
      }
    }
    out = h * 3600 + m * 60 + sec;
    // The sign covers the whole sum: "-1:30" is -5400, not -3600 + 1800.
    if (negative) out = -out;
    return true;
  }

  // Reads one change day with its optional "/time". On failure d and t may be partly filled, so
  // the caller has to drop them.
  bool day(RuleDay& d, std::int32_t& t) {
    if (at_end()) return false;
    if (peek() == 'J') {
      ++pos_;
      d.kind = 'J';
      if (!number(d.n, 3) || d.n < 1 || d.n > 365) return false;
    } else if (peek() == 'M') {
      ++pos_;
      d.kind = 'M';
      if (!number(d.month, 2) || d.month < 1 || d.month > 12) return false;
      if (at_end() || peek() != '.') return false;
      ++pos_;
      if (!number(d.week, 1) || d.week < 1 || d.week > 5) return false;
      if (at_end() || peek() != '.') return false;
      ++pos_;
      if (!number(d.wday, 1) || d.wday > 6) return false;
    } else {
      d.kind = 'N';
      if (!number(d.n, 3) || d.n > 365) return false;
    }
    // A change without a time happens at 02:00 on the local clock.
    t = 7200;
    if (!at_end() && peek() == '/') {
      ++pos_;
      if (!time(t, 167)) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Days since the epoch of the rule's day in the year.
std::int64_t rule_day(const RuleDay& d, std::int64_t year) {
  const std::int64_t jan1 = common::days_from_civil(year, 1, 1);
  switch (d.kind) {
    case 'J':
      // Day 60 of this form is 1 March in each year, so from there on a leap year needs one more
      // day: 59 + 1 after 1 January, against 59 in a common year.
      return jan1 + d.n - 1 + ((is_leap_year(year) && d.n >= 60) ? 1 : 0);
    case 'N':
      return jan1 + d.n;
    default: {
      const auto month = static_cast<unsigned>(d.month);
      const std::int64_t first = common::days_from_civil(year, month, 1);
      const int first_wday = iso_weekday(first) % 7;  // 0 Sunday
      // The first such weekday of the month plus whole weeks, then back while past the month's
      // end. For M10.5.0 in 2025, 1 October is a Wednesday, so the first Sunday is the 5th; 5 + 28
      // = 33 is too far and becomes the 26th.
      std::int64_t day = 1 + (d.wday - first_wday + 7) % 7 + 7 * (d.week - 1);
      while (day > days_in_month(year, month)) day -= 7;
      return first + day - 1;
    }
  }
}

// A stretch of time with one offset: [begin, end).
struct Period {
  std::int64_t begin = kAlways;
  std::int64_t end = kNever;
  std::int32_t offset = 0;
};

// Finds the stretch around t in which the rule keeps one offset. It lists the changes of five
// years in UTC, sorts them, drops those without effect and takes the last one at or before t as
// the begin and the next one as the end.
Period rule_period(const PosixRule& r, std::int64_t t) {
  if (!r.has_dst) return Period{kAlways, kNever, r.std_offset};
  struct Change {
    std::int64_t at;
    int order;  // on a tie the end of saving comes first, so a rule saving all year keeps saving
    bool dst;
  };
  // A year either side of the neighbours keeps the changes around t exact even
  // with rule times days away from midnight.
  const std::int64_t y = civil_from_days(std::clamp<std::int64_t>(floor_div(t, kDay), -4'000'000, 4'000'000)).year;
  std::array<Change, 10> changes{};
  std::size_t n = 0;
  // The clamp on the day number above keeps the year inside the 32-bit field of CivilDate even for
  // extreme values of t.
  for (std::int64_t yy = y - 2; yy <= y + 2; ++yy) {
    // Each change is stated on the clock in force just before it, so the start is taken off
    // standard time and the end off daylight saving time. For the CET rule, 02:00 - 1 h and 03:00
    // - 2 h both come to 01:00 UTC.
    changes[n++] = Change{rule_day(r.start, yy) * kDay + r.start_time - r.std_offset, 1, true};
    changes[n++] = Change{rule_day(r.end, yy) * kDay + r.end_time - r.dst_offset, 0, false};
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
  // Keep the changes that change something: the last of a tie wins.
  std::array<Change, 10> kept{};
  std::size_t k = 0;
  // Before the first listed change the opposite state holds.
  bool state = !changes[0].dst;
  const bool initial = state;
  for (std::size_t i = 0; i < n; ++i) {
    // With "XXX3YYY4,0/0,J365/23" each end falls on the start of the next year: 23:00 + 4 h and
    // 00:00 + 3 h are the same 03:00 UTC. The start sorts last, so saving goes on and no change is
    // kept.
    if (i + 1 < n && changes[i + 1].at == changes[i].at) continue;
    if (changes[i].dst == state) continue;
    state = changes[i].dst;
    kept[k++] = changes[i];
  }
  Period p;
  bool dst = initial;
  for (std::size_t i = 0; i < k; ++i) {
    // A change exactly at t already counts, in keeping with the half-open period.
    if (kept[i].at > t) {
      p.end = kept[i].at;
      break;
    }
    p.begin = kept[i].at;
    dst = kept[i].dst;
  }
  p.offset = dst ? r.dst_offset : r.std_offset;
  return p;
}

// ---- Zone files ----

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::int64_t be64(const unsigned char* p) {
  return static_cast<std::int64_t>((std::uint64_t{be32(p)} << 32) | std::uint64_t{be32(p + 4)});
}

// What a zone file says about its end. Either part may be missing: no last_transition when the
// file lists none, no rule when the footer is absent, empty or unreadable.
struct ZoneFileTail {
  std::optional<std::int64_t> last_transition;
  std::optional<PosixRule> rule;
};

// The last transition of a zone file and the rule after it; none when the file is
// not a zone file.
std::optional<ZoneFileTail> read_zone_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t kMaxSize = 1 << 20;
  std::string data(kMaxSize, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer leaves the stream in a failed state, which is expected; gcount
  // gives the bytes really read. Anything past the limit is not looked at.
  data.resize(static_cast<std::size_t>(in.gcount()));
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  constexpr std::size_t kHeader = 44;

  struct Counts {
    // Kept in 64 bits so that the size sums below cannot overflow, whatever 32-bit counts the file
    // claims.
    std::uint64_t isut, isstd, leap, time, type, chars;
  };
  auto counts_at = [&](std::size_t at) -> std::optional<Counts> {
    if (at + kHeader > size || std::memcmp(b + at, "TZif", 4) != 0) return std::nullopt;
    return Counts{be32(b + at + 20), be32(b + at + 24), be32(b + at + 28),
                  be32(b + at + 32), be32(b + at + 36), be32(b + at + 40)};
  };
  const auto v1 = counts_at(0);
  if (!v1) return std::nullopt;
  // A transition takes 4 bytes of time and 1 of type index, a leap second entry 4 + 4. The second
  // block has 8-byte times, hence 9 and 12 there.
  const std::uint64_t v1_size =
      v1->time * 5 + v1->type * 6 + v1->chars + v1->leap * 8 + v1->isstd + v1->isut;
  ZoneFileTail tail;
  // A version byte of 0 means that the file ends after the 32-bit block, with no footer and so no
  // rule.
  if (b[4] == 0) {
    if (kHeader + v1_size > size) return std::nullopt;
    if (v1->time > 0) {
      // The signed cast matters for transitions before 1970, which would otherwise read as times
      // far ahead.
      tail.last_transition = static_cast<std::int32_t>(be32(b + kHeader + (v1->time - 1) * 4));
    }
    return tail;
  }
  // Later versions repeat the data with 64-bit times, so the first block is skipped by its
  // computed size.
  const std::size_t second = kHeader + v1_size;
  const auto v2 = counts_at(second);
  if (!v2) return std::nullopt;
  const std::uint64_t v2_size =
      v2->time * 9 + v2->type * 6 + v2->chars + v2->leap * 12 + v2->isstd + v2->isut;
  const std::size_t body = second + kHeader;
  // Has to pass before the last transition is read, as the counts come from the file and could
  // point past its end.
  if (body + v2_size > size) return std::nullopt;
  if (v2->time > 0) tail.last_transition = be64(b + body + (v2->time - 1) * 8);
  const std::size_t footer = body + v2_size;
  // The footer is the rule between two newlines. Without the closing one it is ignored and the
  // zone keeps just its transitions.
  if (footer < size && b[footer] == '\n') {
    const auto close = data.find('\n', footer + 1);
    if (close != std::string::npos) {
      const std::string_view text(data.data() + footer + 1, close - footer - 1);
      // The view points into data, but the parsed rule holds plain numbers, so nothing refers to
      // the buffer after the return.
      if (!text.empty()) tail.rule = RuleReader(text).read();
    }
  }
  return tail;
}

}  // namespace zones_detail

// A loaded zone: the date library's entry, which is not owned, and the tail read from the same
// zone's file.
class Zone {
 public:
  Zone(std::string name, const date::time_zone* tz, zones_detail::ZoneFileTail tail)
      : name_(std::move(name)), tz_(tz), tail_(std::move(tail)) {}

  std::string_view name() const { return name_; }

  // Gives the period that holds t. From the last transition on the rule decides, and at once if
  // the file lists no transition; without a rule the library answers for all times.
  zones_detail::Period period_at(std::int64_t t) const {
    using zones_detail::Period;
    const auto& last = tail_.last_transition;
    if (tail_.rule && (!last || t >= *last)) {
      Period p = zones_detail::rule_period(*tail_.rule, t);
      // The rule alone might place the begin before the last transition, in time that belongs to
      // the library's data.
      if (last) p.begin = std::max(p.begin, *last);
      return p;
    }
    const auto info = tz_->get_info(date::sys_seconds{std::chrono::seconds{t}});
    Period p{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
             static_cast<std::int32_t>(info.offset.count())};
    // Cut where the rule takes over, so that a caller going on from p.end gets the rule's answer
    // next.
    if (tail_.rule && last && p.end > *last) p.end = *last;
    return p;
  }

 private:
  std::string name_;
  const date::time_zone* tz_;
  zones_detail::ZoneFileTail tail_;
};

namespace zones_detail {

// Returns null for each kind of failure, so callers need no exception handling.
std::unique_ptr<Zone> load_zone(std::string_view name) {
  // "localtime" stands for the host's own setting, not for a fixed zone.
  if (name.empty() || name == "localtime") return nullptr;
  try {
    // Throws for an unknown name; the handler below turns that into null.
    const date::time_zone* tz = date::locate_zone(name);
    // A zone that comes back under another name is refused, so the stored name is the one asked
    // for.
    if (tz == nullptr || tz->name() != name) return nullptr;
    // Names come from the database's own listing; keep the file read inside its folder all the same.
    if (name.front() == '/' || name.find("..") != std::string_view::npos) return nullptr;
    auto tail = read_zone_file(std::string(kZoneDir) + std::string(name));
    if (!tail) return nullptr;
    // Load the zone's transitions now, so a broken file is refused here rather than met later.
    (void)tz->get_info(date::sys_seconds{std::chrono::seconds{0}});
    return std::make_unique<Zone>(std::string(name), tz, std::move(*tail));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Each zone is held by its own pointer and no entry is removed here, so a Zone pointer stays good
// while the map grows. The transparent comparison lets find take a string_view without building a
// string.
struct ZoneCache {
  std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<Zone>, std::less<>> zones;
};

ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

}  // namespace zones_detail

// ---- Civil dates ----

std::int64_t days_from_date(CivilDate date) {
  return common::days_from_civil(date.year, date.month, date.day);
}

// Counts from 1 March of year 0 in blocks of 400 years (146097 days), so a leap day comes last in
// its year and needs no special case. Day 0 becomes 719468: era 4, year 369 of it, day 306 of the
// March-based year, which is month 10, January, and so 1 January 1970.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = zones_detail::floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added one.
  return CivilDate{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(d)};
}

int iso_weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 7 + 3) % 7) + 1;
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An invalid month gives 0 days, which also keeps the table index in range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

std::optional<CivilDate> parse_local_date(std::string_view text) {
  CivilDate d;
  const auto n = zones_detail::read_date(text, d);
  // The whole text must be the date; "2025-01-03x" is refused.
  if (n == 0 || n != text.size()) return std::nullopt;
  return d;
}

std::optional<LocalDateTime> parse_local_datetime(std::string_view text) {
  LocalDateTime out;
  const auto n = zones_detail::read_date(text, out.date);
  if (n == 0) return std::nullopt;
  const std::string_view rest = text.substr(n);
  // The rest is "T19:00" or "T19:00:00". The size is tested first because the fixed positions are
  // indexed next; a trailing Z makes 7 characters and fails.
  if (rest.size() != 6 && rest.size() != 9) return std::nullopt;
  if (rest[0] != 'T' || rest[3] != ':') return std::nullopt;
  const int h = zones_detail::read_digits(rest, 1, 2);
  const int m = zones_detail::read_digits(rest, 4, 2);
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  if (rest.size() == 9) {
    // Seconds are checked but not kept: the result holds hour and minute.
    const int s = zones_detail::read_digits(rest, 7, 2);
    if (rest[6] != ':' || s < 0 || s > 59) return std::nullopt;
  }
  out.time = WallTime{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m)};
  return out;
}

std::string format_local_date(CivilDate date) {
  const int y = date.year;
  // The sign is written apart so that the year keeps four digits: -44 becomes "-0044", which
  // read_date takes back.
  return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "", y < 0 ? -y : y, date.month, date.day);
}

std::string format_utc_seconds(Instant instant) {
  const std::int64_t days = zones_detail::floor_div(instant.seconds, zones_detail::kDay);
  // The floored day leaves 0 to 86399 seconds even before 1970: second -1 is 23:59:59 on
  // 1969-12-31.
  const std::int64_t secs = instant.seconds - days * zones_detail::kDay;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", format_local_date(civil_from_days(days)), secs / 3600,
                     secs / 60 % 60, secs % 60);
}

Instant earliest_instant() {
  return Instant{days_from_date(CivilDate{kMinCivilYear, 1, 1}) * zones_detail::kDay, 0};
}

// The last nanosecond of the last civil year, so comparing with it includes that whole day.
Instant latest_civil_instant() {
  return Instant{days_from_date(CivilDate{kMaxCivilYear, 12, 31}) * zones_detail::kDay + zones_detail::kDay - 1,
                 999'999'999};
}

// ---- Zones ----

const Zone* zone_by_name(std::string_view name) {
  auto& cache = zones_detail::zone_cache();
  {
    // Known zones need just the shared lock, so readers do not hold each other up. It is released
    // before loading, which reads a file.
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.zones.find(name); it != cache.zones.end()) return it->second.get();
  }
  auto zone = zones_detail::load_zone(name);
  // Failures are not stored, so an unknown name is looked up afresh on each call.
  if (!zone) return nullptr;
  std::unique_lock lock(cache.mutex);
  // Two threads may load the same zone at once; the first to get here wins, and the other's copy
  // is dropped in favour of the stored one.
  auto [it, inserted] = cache.zones.try_emplace(std::string(name), std::move(zone));
  return it->second.get();
}

std::string_view zone_name(const Zone& zone) {
  return zone.name();
}

std::int32_t utc_offset_at(const Zone& zone, std::int64_t seconds) {
  return zone.period_at(seconds).offset;
}

WeekdayMinute local_weekday_minute(const Zone& zone, std::int64_t seconds, std::int32_t /*nanos*/) {
  // Seconds are floored, so the nanoseconds never move the wall clock's minute.
  const std::int64_t local = seconds + zone.period_at(seconds).offset;
  const std::int64_t days = zones_detail::floor_div(local, zones_detail::kDay);
  const std::int64_t secs = local - days * zones_detail::kDay;
  return WeekdayMinute{static_cast<int>(secs / 60), iso_weekday(days)};
}

// Turns a wall time into an instant by trying the offset of each nearby period. A time that occurs
// twice gives its earlier instant, and one skipped by a clock change is read with the offset
// before the gap. In Berlin, 02:30 on 2025-10-26 is 00:30 UTC, and 02:30 on 2025-03-30, which no
// clock showed, becomes 01:30 UTC, or 03:30 there.
std::optional<Instant> local_to_instant(const Zone& zone, CivilDate date, WallTime time) {
  using zones_detail::Period;
  const std::int64_t wall = days_from_date(date) * zones_detail::kDay + time.hour * 3600 + time.minute * 60;
  // No zone is ever more than a day off UTC: every reading of the wall time lies
  // in the periods that touch [wall - 27 h, wall + 27 h].
  constexpr std::int64_t kReach = 27 * 3600;
  std::optional<std::int64_t> first_reading;
  std::optional<std::int64_t> before_gap;
  Period p = zone.period_at(wall - kReach);
  // The guard bounds the walk at 32 periods, whatever the zone data holds.
  for (int guard = 0; guard < 32; ++guard) {
    const std::int64_t at = wall - p.offset;
    // The reading counts if its instant lies in the period whose offset produced it. Periods are
    // visited in order, so the first hit is the earliest.
    if (p.begin <= at && at < p.end) {
      if (!first_reading) first_reading = at;
    } else if (at >= p.end) {
      before_gap = at;  // the latest period that the wall time has run past
    }
    if (p.end == zones_detail::kNever || p.end > wall + kReach) break;
    p = zone.period_at(p.end);
  }
  const std::int64_t at = first_reading ? *first_reading : before_gap ? *before_gap : wall - p.offset;
  const Instant result{at, 0};
  // Near the ends of the civil range the offset can carry the instant outside it; such a time has
  // no result.
  if (result < earliest_instant() || result > latest_civil_instant()) return std::nullopt;
  return result;
}

}  // namespace schedule
