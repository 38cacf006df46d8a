#pragma once
// The "schedule." methods: each a thin layer over one schedule store
// operation, with the caller's right checked first, the store's error mapped,
// and the committed changes published live before the reply. Synchronous
// (store reads and writes, sending through the hub); callers run it on the
// blocking pool. Keeps nothing between calls.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"

namespace server {
struct AppState;
class Hub;
}  // namespace server

namespace schedule {
struct ScheduleError;
struct ScheduleEvent;
struct StaffingReport;
}  // namespace schedule

namespace schedule_rpc {

// Declines every method that does not begin with "schedule."; answers all
// that do, an unknown name with 400 "unsupported method: <name>".
rpc::ModuleAnswer handle_schedule_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                      std::string_view user_id);

// The store's error as the member sees it; a storage failure is logged as
// "[schedule] storage error: ..." and answered 500 "schedule storage failed".
rpc::RpcError schedule_error_to_rpc(const schedule::ScheduleError& error);

// Each committed change as a "scheduleEvent" frame, in order: a private
// availability rule's upsert only to its owner's connections, everything
// else to every connection.
void publish_schedule_events(server::Hub& hub, const std::vector<schedule::ScheduleEvent>& events);

// The history events the requester may see: another member's private
// availability rule is left out, every other event stays in order.
std::vector<schedule::ScheduleEvent> visible_history_events(std::vector<schedule::ScheduleEvent> events,
                                                            std::string_view requester);

// The staffing report as a member without manageOperations sees it: no
// conflict that names another member, and no note of an absence without owner.
void redact_staffing_report(schedule::StaffingReport& report, std::string_view requester);

}  // namespace schedule_rpc
