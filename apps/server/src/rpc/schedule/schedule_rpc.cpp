// The "schedule." method table and its methods.

#include "rpc/schedule/schedule_rpc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "rpc/core/members.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/schedule/sweep_driver.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "schedule/params.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"
#include "wire/entry.hpp"

namespace schedule_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace schedule_methods {

using nlohmann::json;
using rpc::RpcError;
using rpc::RpcResult;

// Names without this prefix are declined, not answered with an error. The table still holds full
// names, so the prefix is not cut off before the lookup.
constexpr std::string_view kPrefix = "schedule.";

// One call as its method sees it: the caller's right and the call time, both
// taken once before the method is looked up.
struct ScheduleCall {
  std::string_view method;
  const server::AppState& state;
  std::string_view caller;
  // Serves twice: as the gate for rows that need authority, and inside methods open to everyone,
  // where it decides on redaction or is passed to the store.
  bool may_manage = false;
  std::string now;
};

using ScheduleMethod = RpcResult (*)(const ScheduleCall& call, json&& params);

// The same answer as the storage case of schedule_error_to_rpc, but without a log line.
RpcError snapshot_failed() { return RpcError::make(500, "schedule storage failed"); }

// The reply of a write whose "scheduleEvent" frames went out from its commit.
template <class T>
RpcResult published(const ScheduleCall&, const schedule::Result<T>& written, json reply) {
  // The reply was built before the outcome was known and is dropped on failure. The written value
  // is not sent; use published_value when the client needs it.
  if (!written) return std::unexpected(schedule_error_to_rpc(written.error()));
  return reply;
}

// Replies with the record the store returned, not with the request, so values set by the store
// reach the client.
template <class T>
RpcResult published_value(const ScheduleCall&, const schedule::Result<schedule::Written<T>>& written) {
  if (!written) return std::unexpected(schedule_error_to_rpc(written.error()));
  return wire::reply_with(written->value);
}

// For the writes that make or move occurrences: their consequences
// (operations, cancellations, seats) go out before the reply, not a tick later.
template <class T>
RpcResult published_and_swept(const ScheduleCall& call, const schedule::Result<schedule::Written<T>>& written) {
  if (!written) return std::unexpected(schedule_error_to_rpc(written.error()));
  // Runs only after a successful write. The reply below still shows the value as that write
  // returned it; what the sweep changes afterwards is not in it.
  run_schedule_sweep(call.state, call.now, SweepTurn::wait);
  return wire::reply_with(written->value);
}

// Returns the events after the client's position, passed through visible_history_events for this
// caller. The flag, not the length of the list, tells the cases apart: an empty list with true
// means there is nothing to apply, an empty list with false means reload.
RpcResult history(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::HistoryParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto events = call.state.schedule->events_since(p->after);
  // The ring cannot prove nothing was missed: the client reloads the snapshot.
  if (!events) return json{{"events", json::array()}, {"exhausted", false}};
  return json{{"events", wire::reply_with(visible_history_events(std::move(*events), call.caller))},
              {"exhausted", true}};
}

RpcResult snapshot(const ScheduleCall& call, json&&) {
  // Written as its occurrences are read: a million of them held as records,
  // let alone as a value tree, cost many times the reply's text.
  try {
    // A failure the store reports becomes a 500 here, while an exception thrown during the writing
    // ends in the handler below.
    auto text = call.state.schedule->snapshot_text(call.caller, call.now);
    if (!text) return std::unexpected(snapshot_failed());
    return wire::written_json(std::move(*text));
  } catch (...) {
    // Whatever was thrown, the reply is a null result and not an error, so the exception does not
    // leave the method.
    return json(nullptr);
  }
}

RpcResult staffing(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::OperationParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The picture kept while the operations journal stands, as a fresh read.
  auto ops = ops_rpc::current_ops_picture(call.state);
  // A failed read of the operations picture is also answered as a schedule storage failure; the
  // client cannot tell the two apart.
  if (!ops) return std::unexpected(snapshot_failed());
  // The report is given the ids of active members only, taken from the account list at the time of
  // the call.
  const auto members = rpc::active_member_ids(call.state.auth->list_accounts());
  auto report =
      schedule::read_staffing_report(*call.state.schedule, **ops, p->operation_id, members, call.caller, call.now);
  if (!report) return std::unexpected(snapshot_failed());
  // Has to happen before the reply is built. The method is open to everyone, so this is the step
  // that separates what a manager sees from what other members see.
  if (!call.may_manage) redact_staffing_report(*report, call.caller);
  return wire::reply_with(*report);
}

// The caller and call time go to the store with the request; a refusal comes back through the
// shared error conversion, and no sweep runs then.
RpcResult series_create(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::SeriesCreateParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_and_swept(call, call.state.schedule->create_series(*p, call.caller, call.now));
}

RpcResult series_update(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::SeriesUpdateParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Filled in before the store sees the request: a scope that is missing or empty means the whole
  // series.
  if (p->scope.empty()) p->scope = "series";
  return published_and_swept(call, call.state.schedule->update_series(*p, call.caller, call.now));
}

// Only published: unlike creating or updating a series, removing one does not run the sweep before
// the reply.
RpcResult series_remove(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published(call, call.state.schedule->remove_series(p->id, call.caller, call.now), json{{"removed", true}});
}

RpcResult series_set_status(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::IdStatusParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Does not use the shared helpers because the reply also needs to know whether something was
  // committed. Setting one status twice in a row answers changed true the first time and false the
  // second.
  auto written = call.state.schedule->set_series_status(p->id, p->status, call.caller, call.now);
  if (!written) return std::unexpected(schedule_error_to_rpc(written.error()));
  // The same status again commits nothing and sends nothing.
  const bool changed = !written->events.empty();
  return json{{"series", wire::reply_with(written->value)}, {"changed", changed}};
}

// Swept like the series writes, since an edited occurrence may have moved.
RpcResult occurrence_update(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::OccurrenceParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_and_swept(call, call.state.schedule->update_occurrence(*p, call.caller, call.now));
}

RpcResult waitlist_join(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::OperationParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The operation is looked up in the operations store before the waitlist is touched. The outer
  // layer is a storage failure (500), the inner one a missing operation (404).
  auto op = call.state.ops->get_operation(p->operation_id);
  if (!op) return std::unexpected(RpcError::make(500, "operations storage failed"));
  if (!*op) return std::unexpected(RpcError::make(404, "no such operation"));
  return published_value(call, call.state.schedule->join_waitlist(p->operation_id, call.caller, call.now));
}

// Makes no lookup of the operation, unlike joining, so an operation that is gone does not by
// itself stop a member here.
RpcResult waitlist_leave(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::OperationParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published(call, call.state.schedule->leave_waitlist(p->operation_id, call.caller, call.now),
                   json{{"left", true}});
}

// Replies with the stored blackout; the table row restricts this and the removal to callers with
// authority.
RpcResult blackout_upsert(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::BlackoutParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_value(call, call.state.schedule->upsert_blackout(*p, call.caller, call.now));
}

RpcResult blackout_remove(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published(call, call.state.schedule->remove_blackout(p->id, call.caller, call.now),
                   json{{"removed", true}});
}

// The caller is passed as the member concerned, apart from the request, so the entry is set in the
// caller's own name.
RpcResult availability_set(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::AvailabilityParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // An empty privacy becomes "org" here, so the store is not handed an empty value.
  if (p->privacy.empty()) p->privacy = "org";
  return published_value(call, call.state.schedule->set_availability(call.caller, *p, call.now));
}

RpcResult availability_remove(const ScheduleCall& call, json&& params) {
  auto p = rpc::params_of<schedule::IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The row asks for no authority. The caller's right goes to the store instead, along with the
  // caller and the entry id, so the decision about the entry is made there.
  return published(call, call.state.schedule->remove_availability(call.caller, p->id, call.may_manage, call.now),
                   json{{"removed", true}});
}

struct MethodRow {
  std::string_view name;
  bool needs_authority = false;  // manageOperations, checked before params are read
  // Called without a null test, so a new row must name its function.
  ScheduleMethod run = nullptr;
};

// Sorted by name (byte order) for the lookup.
constexpr std::array<MethodRow, 14> kMethods{{
    {"schedule.availability.remove", false, &availability_remove},
    {"schedule.availability.set", false, &availability_set},
    {"schedule.blackout.remove", true, &blackout_remove},
    {"schedule.blackout.upsert", true, &blackout_upsert},
    {"schedule.history", false, &history},
    {"schedule.occurrence.update", true, &occurrence_update},
    {"schedule.series.create", true, &series_create},
    {"schedule.series.remove", true, &series_remove},
    {"schedule.series.setStatus", true, &series_set_status},
    {"schedule.series.update", true, &series_update},
    {"schedule.snapshot", false, &snapshot},
    {"schedule.staffing", false, &staffing},
    {"schedule.waitlist.join", false, &waitlist_join},
    {"schedule.waitlist.leave", false, &waitlist_leave},
}};

// The order is by bytes, so capitals come before small letters and "schedule.series.setStatus"
// stands before "schedule.series.update". A row added out of order stops the build instead of
// making some methods unreachable.
static_assert(std::ranges::is_sorted(kMethods, {}, &MethodRow::name), "the method table is looked up by bisection");

const MethodRow* find_method(std::string_view method) {
  const auto it = std::ranges::lower_bound(kMethods, method, {}, &MethodRow::name);
  // The search may stop at a neighbour, so the name is compared again. "schedule.series.setstatus"
  // lands on "schedule.series.update" and gives null: names are matched exactly, including case.
  if (it == kMethods.end() || it->name != method) return nullptr;
  return &*it;
}

}  // namespace schedule_methods

using namespace schedule_methods;

// An empty answer means the name is not for this module. Permission and time are read before the
// lookup, because open methods use them too; an unknown name with the right prefix is then a 400,
// whatever the caller's rights.
rpc::ModuleAnswer handle_schedule_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                      std::string_view user_id) {
  if (!method.starts_with(kPrefix)) return std::nullopt;
  ScheduleCall call{method, state, user_id,
                    state.auth->has_permission(user_id, auth::Permission::manageOperations), common::now_rfc3339()};
  const MethodRow* row = find_method(method);
  if (row == nullptr) return std::unexpected(RpcError::make(400, "unsupported method: " + std::string(method)));
  // A caller without authority gets 403 even when the parameters are malformed, since they have
  // not been read yet.
  if (row->needs_authority && !call.may_manage)
    return std::unexpected(RpcError::make(403, "operations authority required"));
  return row->run(call, std::move(params));
}

// Refusals are returned with their reason and are not logged; only storage errors reach the log,
// and their text is kept from the client.
rpc::RpcError schedule_error_to_rpc(const schedule::ScheduleError& error) {
  using Kind = schedule::ScheduleError::Kind;
  switch (error.kind) {
    case Kind::not_found: return RpcError::make(404, "not found");
    case Kind::invalid: return RpcError::make(400, error.message);
    case Kind::stale:
      // Three kinds share status 409, so the kind string is what lets a client tell them apart.
      // This one builds its message from the current and the expected value instead of using the
      // stored message.
      return RpcError::with_kind(409, operations::stale_message(error.current, error.expected), "stale");
    case Kind::lifecycle: return RpcError::with_kind(409, error.message, "lifecycle");
    case Kind::conflict: return RpcError::with_kind(409, error.message, "conflict");
    // Leaves the switch for the logging below. There is no default case, so a compiler that warns
    // about unhandled enumerators can point out a newly added kind.
    case Kind::sqlite: break;
  }
  std::cerr << "[schedule] storage error: " << error.text() << '\n';
  return RpcError::make(500, "schedule storage failed");
}

}  // namespace schedule_rpc
