#pragma once
// The once-a-second maintenance pass: the periodic sweeps of the domains, in a
// fixed order, each catching its own failure so one step never ends the pass.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace server {

struct TickContext {
  std::uint64_t pass;  // 0 for the first pass
  std::string now;     // RFC 3339
};

// In the order a pass runs them.
enum class TickStep : std::size_t {
  TacticalCountdowns,
  MissionExpiry,
  ScheduledStarts,
  VoiceAccessRecheck,  // every 30th pass, the first included
  VoiceSessionSweep,   // every 5th pass, the first included
  ScheduleSweep,
  PositionShares,
  StartPreflights,
  TrainingMaintenance,
  Automation,
  TacticalReadyChecks,
  Count,
};

const char* tick_step_name(TickStep step);

class MaintenanceTick {
 public:
  using Step = std::function<void(const TickContext&)>;

  void set_step(TickStep step, Step fn) { steps_[static_cast<std::size_t>(step)] = std::move(fn); }

  // Runs one pass; a step that throws is reported on standard error and the
  // pass goes on with the next one.
  void run_pass(const TickContext& ctx) const;

 private:
  std::array<Step, static_cast<std::size_t>(TickStep::Count)> steps_;
};

// Steps of the hub relays: rebuild the live state, diff it and broadcast the
// events; and the periodic full snapshot frame.
struct RelayHooks {
  std::function<void()> relay_step;
  std::function<void()> broadcast_full_snapshot;
};

}  // namespace server
