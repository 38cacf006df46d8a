/*
 * Decides whether a daily restart time fell between two clock readings. Local seconds place the
 * moment and its day number, while UTC seconds measure the gap that tells a due restart from a
 * missed one.
 */
#include "host_core/schedule.hpp"

#include <limits>

#include "host_core/config.hpp"

namespace host_core {

namespace {

// Rounds down, so a time before the epoch keeps its own day: -1 over 86'400 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

RestartCheck scheduled_restart_due(std::string_view schedule, RestartTick prev, RestartTick now, bool done_flag,
                                   std::int64_t done_day, std::int64_t max_gap) {
  const auto t = parse_hh_mm(schedule);
  if (!t.valid || now.local <= prev.local) return RestartNotDue{};
  std::int64_t day = floor_div(now.local, 86'400);
  const std::int64_t todays = day * 86'400 + t.hour * 3600 + t.minute * 60;
  std::int64_t moment = todays;
  // At 01:00 with a 03:00 schedule, today's moment is still ahead, so yesterday's is checked under
  // yesterday's day number.
  if (todays > now.local) {
    moment = todays - 86'400;
    --day;
  }
  if (moment <= prev.local) return RestartNotDue{};
  if (done_flag && done_day >= day) return RestartNotDue{};
  const std::int64_t gap = saturating_sub(now.utc, prev.utc);
  if (gap > max_gap) return RestartMissed{day, gap};
  return RestartDue{day};
}

}  // namespace host_core
