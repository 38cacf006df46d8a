#pragma once
// The training step of the maintenance tick: once a minute it records the
// reminders of qualifications about to expire, tells each member over their
// live connections, offers each reminder to the automation rules, then
// writes the usage counters and applies the analytics retention. Called on
// every tick; it decides by itself whether a minute has passed.

#include <cstdint>
#include <string_view>

#include "automation/trigger.hpp"
#include "records/session.hpp"
#include "training/records.hpp"

namespace server {
struct AppState;
}

namespace training_rpc {

// The step's memory: when its last pass ran (Unix ms), 0 before the first.
// Held by the one task that runs the ticks, so it needs no lock.
struct MaintenanceClock {
  std::int64_t last_run_ms = 0;
};

inline constexpr std::int64_t kMaintenanceIntervalMs = 60'000;

// Runs a pass when `now` (RFC 3339) is a minute or more past the last one;
// the last-run time is taken before any work, so a failing pass waits for
// the next minute too. Never fails its caller.
void run_periodic_maintenance(const server::AppState& state, std::string_view now, MaintenanceClock& clock);

// {"reminder": …, "type": "trainingReminder"} as an event without id, stream or seq.
records::Envelope training_reminder_event(const training::ExpiryReminder& reminder);

// "qualificationExpiring" for the reminder, keyed by its id.
automation::AutomationTrigger qualification_expiring_trigger(const training::ExpiryReminder& reminder,
                                                             std::string_view now);

}  // namespace training_rpc
