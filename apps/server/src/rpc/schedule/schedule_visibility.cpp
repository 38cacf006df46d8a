// Who sees which schedule change: live frames, the history and the staffing
// report's conflicts.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "live/frames.hpp"
#include "live/hub.hpp"
#include "rpc/schedule/schedule_rpc.hpp"
#include "schedule/events.hpp"
#include "schedule/staffing.hpp"

namespace schedule_rpc {

namespace schedule_visibility {

// The owner of a private availability rule the event upserts; null for any
// other change, which everyone may see. The removal of a private rule names
// only its id and owner, so it goes to everyone too.
const std::string* private_rule_owner(const schedule::ScheduleEvent& event) {
  const auto* upsert = std::get_if<schedule::schedule_op::UpsertAvailability>(&event.op);
  if (upsert == nullptr || upsert->rule.privacy != "private") return nullptr;
  return &upsert->rule.account_id;
}

}  // namespace schedule_visibility

void publish_schedule_events(server::Hub& hub, const std::vector<schedule::ScheduleEvent>& events) {
  for (const auto& event : events) {
    const records::Envelope frame = hub::schedule_event_frame(event);
    if (const std::string* owner = schedule_visibility::private_rule_owner(event)) {
      hub.send_to_user(*owner, frame);
    } else {
      hub.broadcast(frame);
    }
  }
}

std::vector<schedule::ScheduleEvent> visible_history_events(std::vector<schedule::ScheduleEvent> events,
                                                            std::string_view requester) {
  std::erase_if(events, [requester](const schedule::ScheduleEvent& event) {
    const std::string* owner = schedule_visibility::private_rule_owner(event);
    return owner != nullptr && *owner != requester;
  });
  return events;
}

void redact_staffing_report(schedule::StaffingReport& report, std::string_view requester) {
  std::erase_if(report.conflicts, [requester](const schedule::ScheduleConflict& c) {
    return !c.account_id.empty() && c.account_id != requester;
  });
  // An absence without owner carries the rule's note in otherName.
  for (auto& c : report.conflicts)
    if (c.kind == "availability" && c.account_id != requester) c.other_name.clear();
}

}  // namespace schedule_rpc
