#pragma once
// Whether the daily maintenance restart moment was crossed between two ticks.

#include <cstdint>
#include <string_view>
#include <variant>

namespace host_core {

struct RestartNotDue {
  friend bool operator==(const RestartNotDue&, const RestartNotDue&) = default;
};
struct RestartDue {
  std::int64_t day = 0;
  friend bool operator==(const RestartDue&, const RestartDue&) = default;
};
struct RestartMissed {
  std::int64_t day = 0;
  std::int64_t gap = 0;
  friend bool operator==(const RestartMissed&, const RestartMissed&) = default;
};
using RestartCheck = std::variant<RestartNotDue, RestartDue, RestartMissed>;

struct RestartTick {
  std::int64_t local = 0;  // Unix seconds plus the local offset from UTC
  std::int64_t utc = 0;    // Unix seconds
};

// The gap between ticks beyond which a crossed moment counts as missed.
inline constexpr std::int64_t restart_max_gap_secs = 300;

RestartCheck scheduled_restart_due(std::string_view schedule, RestartTick prev, RestartTick now, bool done_flag,
                                   std::int64_t done_day, std::int64_t max_gap);

}  // namespace host_core
