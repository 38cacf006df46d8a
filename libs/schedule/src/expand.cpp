#include "schedule/expand.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include <common/time.hpp>

namespace schedule {

namespace expand_detail {

constexpr std::int64_t kDay = 86'400;
// Months after which whether a month has a given day repeats: 400 Gregorian years.
constexpr std::int64_t kCalendarCycleMonths = 4800;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Collects the rule's dates in walk order and says when the walk is over.
class Walk {
 public:
  Walk(std::optional<std::int64_t> end_day, std::int64_t count, std::vector<std::int64_t> excluded, std::size_t cap)
      : end_day_(end_day), count_(count), excluded_(std::move(excluded)), cap_(cap) {
    std::sort(excluded_.begin(), excluded_.end());
  }

  // Dates of the rule passed over without being walked; true while the walk goes on.
  bool skip(std::int64_t dates) {
    counted_ += dates;
    return count_ <= 0 || counted_ < count_;
  }

  // One date of the rule; true while the walk goes on.
  bool offer(std::int64_t day) {
    if (day > last_day_ || (end_day_ && day > *end_day_)) return false;
    if (!std::binary_search(excluded_.begin(), excluded_.end(), day)) days_.push_back(day);
    ++counted_;
    if (count_ > 0 && counted_ >= count_) return false;
    return days_.size() < cap_;
  }

  const std::vector<std::int64_t>& days() const { return days_; }

 private:
  std::optional<std::int64_t> end_day_;
  std::int64_t count_;
  std::vector<std::int64_t> excluded_;
  std::size_t cap_;
  std::int64_t counted_ = 0;
  std::vector<std::int64_t> days_;
  std::int64_t last_day_ = days_from_date(CivilDate{kMaxCivilYear, 12, 31});
};

void walk_daily(Walk& walk, std::int64_t start, std::int64_t step, std::int64_t jump_to, std::size_t cap) {
  std::int64_t first = start;
  if (jump_to > start) {
    const std::int64_t k = (jump_to - start) / step;
    if (!walk.skip(k)) return;
    first = start + k * step;
  }
  const std::int64_t bound = step * static_cast<std::int64_t>(cap) + 4096;
  for (std::int64_t i = 0; i < bound; ++i) {
    if (!walk.offer(first + i * step)) return;
  }
}

void walk_weekly(Walk& walk, std::int64_t start, std::int64_t step, const std::vector<std::int64_t>& by_weekday,
                 std::int64_t jump_to, std::size_t cap) {
  std::vector<int> weekdays;
  for (const auto w : by_weekday) {
    if (w >= 1 && w <= 7) weekdays.push_back(static_cast<int>(w));
  }
  if (weekdays.empty()) weekdays.push_back(iso_weekday(start));
  std::sort(weekdays.begin(), weekdays.end());
  weekdays.erase(std::unique(weekdays.begin(), weekdays.end()), weekdays.end());

  const int start_weekday = iso_weekday(start);
  const std::int64_t first_monday = start - (start_weekday - 1);
  std::int64_t first_week = 0;
  if (jump_to > start) {
    const std::int64_t k = (jump_to - first_monday) / 7 / step;
    if (k > 0) {
      // The start's own week counts only its days from the start on.
      const auto in_first = std::count_if(weekdays.begin(), weekdays.end(), [&](int w) { return w >= start_weekday; });
      if (!walk.skip(in_first + (k - 1) * static_cast<std::int64_t>(weekdays.size()))) return;
      first_week = k;
    }
  }
  const std::int64_t bound = static_cast<std::int64_t>(cap) * 8 + 520;
  for (std::int64_t w = first_week; w < first_week + bound; ++w) {
    const std::int64_t monday = first_monday + w * 7 * step;
    for (const int wd : weekdays) {
      const std::int64_t day = monday + wd - 1;
      if (day < start) continue;
      if (!walk.offer(day)) return;
    }
  }
}

// Whether the month (counted from year 0) has that day.
bool month_has_day(std::int64_t month_index, std::int64_t day) {
  const std::int64_t y = floor_div(month_index, 12);
  return day <= days_in_month(y, static_cast<unsigned>(month_index - y * 12 + 1));
}

// Months among first, first + step, … (n of them) that have the day, without
// visiting more than one calendar cycle of them.
std::int64_t months_with_day(std::int64_t first, std::int64_t step, std::int64_t n, std::int64_t day) {
  auto count = [&](std::int64_t len) {
    std::int64_t hits = 0;
    for (std::int64_t i = 0; i < len; ++i) hits += month_has_day(first + i * step, day) ? 1 : 0;
    return hits;
  };
  const std::int64_t period = kCalendarCycleMonths / std::gcd(kCalendarCycleMonths, step);
  if (n <= period) return count(n);
  return (n / period) * count(period) + count(n % period);
}

void walk_monthly(Walk& walk, CivilDate start_date, std::int64_t start, std::int64_t step, std::int64_t by_monthday,
                  std::int64_t jump_to, std::size_t cap) {
  const std::int64_t day = by_monthday > 0 ? by_monthday : start_date.day;
  if (day > 31) return;
  const std::int64_t first_month = std::int64_t{start_date.year} * 12 + (start_date.month - 1);
  std::int64_t first = 0;
  if (jump_to > start) {
    const CivilDate j = civil_from_days(jump_to);
    const std::int64_t k = (std::int64_t{j.year} * 12 + (j.month - 1) - first_month) / step;
    if (k > 0) {
      std::int64_t skipped = months_with_day(first_month, step, k, day);
      // The start's own month has no date of the rule when its day lies before the start.
      if (day < start_date.day && month_has_day(first_month, day)) --skipped;
      if (!walk.skip(skipped)) return;
      first = k;
    }
  }
  const std::int64_t bound = step * static_cast<std::int64_t>(cap) + 240;
  for (std::int64_t i = first; i < first + bound; ++i) {
    const std::int64_t m = first_month + i * step;
    if (!month_has_day(m, day)) continue;
    const std::int64_t y = floor_div(m, 12);
    const std::int64_t candidate =
        common::days_from_civil(y, static_cast<unsigned>(m - y * 12 + 1), static_cast<unsigned>(day));
    if (candidate < start) continue;
    if (!walk.offer(candidate)) return;
  }
}

}  // namespace expand_detail

Instant latest_instant() {
  return Instant{days_from_date(CivilDate{9999, 12, 30}) * expand_detail::kDay + 22 * 3600, 999'999'999};
}

std::vector<SeriesInstance> expand_series(const EventSeries& series, Instant now, Instant not_after,
                                          std::size_t limit) {
  using namespace expand_detail;
  std::vector<SeriesInstance> out;
  const Zone* zone = zone_by_name(series.tz);
  const auto start_local = parse_local_datetime(series.start_local);
  if (zone == nullptr || !start_local || limit == 0) return out;

  const std::int64_t duration = std::max<std::int64_t>(series.duration_minutes, 1);
  // Past this many days, weeks or months a second date would lie beyond the civil
  // years whatever the first; the bound keeps the walk's arithmetic in range.
  constexpr std::int64_t kLongestStep = 8'000'000;
  const std::int64_t step = std::clamp<std::int64_t>(series.interval, 1, kLongestStep);
  std::optional<std::int64_t> end_day;
  if (!series.until_local.empty()) {
    if (const auto d = parse_local_date(series.until_local)) end_day = days_from_date(*d);
  }
  std::vector<std::int64_t> excluded;
  for (const auto& text : series.exdates) {
    if (const auto d = parse_local_date(text)) excluded.push_back(days_from_date(*d));
  }
  const std::size_t cap = candidate_cap(limit);
  Walk walk(end_day, series.count, std::move(excluded), cap);
  const std::int64_t start = days_from_date(start_local->date);
  // No zone is a day off UTC: a date two days before now's UTC date starts before now.
  const std::int64_t jump_to = floor_div(now.seconds, kDay) - 2;

  if (series.freq == "once") {
    walk.offer(start);
  } else if (series.freq == "daily") {
    walk_daily(walk, start, step, jump_to, cap);
  } else if (series.freq == "weekly") {
    walk_weekly(walk, start, step, series.by_weekday, jump_to, cap);
  } else if (series.freq == "monthly") {
    walk_monthly(walk, start_local->date, start, step, series.by_monthday, jump_to, cap);
  } else {
    return out;
  }

  const Instant last = latest_civil_instant();
  for (const std::int64_t day : walk.days()) {
    const CivilDate date = civil_from_days(day);
    const auto begins = local_to_instant(*zone, date, start_local->time);
    if (!begins) continue;
    if (*begins > not_after) break;
    if (*begins < now) continue;
    Instant ends{begins->seconds + duration * 60, 0};
    if (ends > last) ends = *begins;
    out.push_back(SeriesInstance{format_local_date(date), format_utc_seconds(*begins), format_utc_seconds(ends)});
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace schedule
