#pragma once
// A series' recurrence rule turned into dated instances in its zone. Pure: no
// store, no clock; the caller says what "now" is.

#include <cstddef>
#include <string>
#include <vector>

#include "schedule/records.hpp"
#include "schedule/zones.hpp"

namespace schedule {

// One date of a series with its start and end instants as "YYYY-MM-DDTHH:MM:SSZ".
struct SeriesInstance {
  std::string local_date;  // "YYYY-MM-DD"
  std::string scheduled_at;
  std::string ends_at;
  friend bool operator==(const SeriesInstance&, const SeriesInstance&) = default;
};

// Instances a series keeps as occurrences at a time.
inline constexpr std::size_t occurrence_limit = 60;

// The rule's walk collects at most max(64, 4 × limit) dates, so a series with many
// excluded dates still ends its walk quickly.
constexpr std::size_t candidate_cap(std::size_t limit) {
  constexpr std::size_t kMaxLimit = std::size_t{1} << 20;
  const std::size_t l = limit < kMaxLimit ? limit : kMaxLimit;
  return l * 4 > 64 ? l * 4 : 64;
}

// 9999-12-30T22:00:00.999999999Z: the last start a series may have.
Instant latest_instant();

// The series' instances in date order: the first `limit` dates of the rule that are
// not excluded and start at or after `now`, none starting after `not_after`.
// `count`, `untilLocal` and the excluded dates still count from the series' start:
// dates before `now` count towards `count` without being walked one by one. A series
// whose zone or start does not read, or whose `freq` is unknown, has none.
std::vector<SeriesInstance> expand_series(const EventSeries& series, Instant now,
                                          Instant not_after = latest_instant(),
                                          std::size_t limit = occurrence_limit);

}  // namespace schedule
