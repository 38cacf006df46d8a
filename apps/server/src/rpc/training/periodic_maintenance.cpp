// The once-a-minute training and analytics pass of the maintenance tick.

#include "rpc/training/periodic_maintenance.hpp"

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "app_state.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "training/store.hpp"
#include "wire/entry.hpp"

namespace training_rpc {

namespace training_maintenance {

// Reminders, their events and their triggers; stops quietly when the
// operations picture or the reminder store cannot be read.
void remind_expiring(const server::AppState& state, std::string_view now) {
  if (!state.ops || !state.training) return;
  const auto snapshot = state.ops->snapshot();
  if (!snapshot) return;
  const auto recorded = training::record_expiry_reminders(*state.training, *snapshot, now);
  if (!recorded) return;
  for (const training::ExpiryReminder& reminder : *recorded) {
    if (state.hub) state.hub->send_to_user(reminder.account_id, training_reminder_event(reminder));
    packs_rpc::fire_automation_trigger(state, qualification_expiring_trigger(reminder, now), now);
  }
}

void keep_analytics(const server::AppState& state, std::string_view now);

}  // namespace training_maintenance

records::Envelope training_reminder_event(const training::ExpiryReminder& reminder) {
  return hub::event_frame("trainingReminder", {{"reminder", wire::reply_with(reminder)}});
}

automation::AutomationTrigger qualification_expiring_trigger(const training::ExpiryReminder& reminder,
                                                             std::string_view now) {
  automation::AutomationTrigger trigger;
  trigger.kind = "qualificationExpiring";
  trigger.key = "qualificationExpiring:" + reminder.id;
  trigger.at = std::string(now);
  trigger.subject_id = reminder.qualification_id;
  trigger.facts = {{"accountId", reminder.account_id},
                   {"expiresAt", reminder.expires_at},
                   {"qualificationId", reminder.qualification_id}};
  return trigger;
}

void run_periodic_maintenance(const server::AppState& state, std::string_view now, MaintenanceClock& clock) {
  const auto now_ms = static_cast<std::int64_t>(common::parse_time_ms(now));
  // A clock set back waits until it is a minute past the last pass again.
  if (now_ms - clock.last_run_ms < kMaintenanceIntervalMs) return;
  clock.last_run_ms = now_ms;
  training_maintenance::remind_expiring(state, now);
  // Whatever happened to the reminders.
  training_maintenance::keep_analytics(state, now);
}

namespace training_maintenance {

// The usage counters first, then the retention; a failure of one does not
// keep the other from running.
void keep_analytics(const server::AppState& state, std::string_view now) {
  if (!state.analytics) return;
  if (auto flushed = analytics::flush_adoption(*state.analytics); !flushed)
    std::cerr << "[analytics] flush failed: " + flushed.error().text() + "\n" << std::flush;
  if (auto purged = analytics::purge_expired(*state.analytics, now); !purged)
    std::cerr << "[analytics] retention failed: " + purged.error().text() + "\n" << std::flush;
}

}  // namespace training_maintenance

}  // namespace training_rpc
