/*
 * Turns operations journal events into automation triggers, and replays a time window of the
 * journal for a dry run. Each event is dispatched on the type of its operation to one helper,
 * which appends at most one trigger. The replay shares one pair of seen-id sets across its whole
 * window, so events must be fed in journal order for the first upsert of an id to be the one that
 * fires.
 */
#include "automation/derive.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>

#include "common/time.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"

namespace automation {

namespace derive_detail {

namespace ops_op = operations::ops_op;

void lifecycle_trigger(const operations::LifecycleEntry& entry, std::vector<AutomationTrigger>& out) {
  // Comms entries and the like are not status changes.
  if (entry.kind != "status") return;
  // Sequence 7 moving operation op1 to "active" gives the key "operationStatus:op1:active:7".
  out.push_back(AutomationTrigger{
      .kind = "operationStatus",
      // The seq keeps a second arrival at the same status a new event.
      .key = "operationStatus:" + entry.operation_id + ":" + entry.to_status + ":" + std::to_string(entry.seq),
      .at = entry.at,
      .operation_id = entry.operation_id,
      .subject_id = entry.operation_id,
      .facts = {{"from", entry.from_status}, {"reason", entry.reason}, {"status", entry.to_status}},
  });
}

void order_trigger(const operations::Order& order, std::set<std::string>& seen, std::vector<AutomationTrigger>& out) {
  // Later upserts of an order are edits and receipts, not a new issue.
  if (!seen.insert(order.id).second) return;
  // Unlike a status key, this one has no sequence number: the same order gives the same key in
  // every batch, so rules can still tell a repeat when the seen set starts empty.
  out.push_back(AutomationTrigger{
      .kind = "orderIssued",
      .key = "orderIssued:" + order.id,
      .at = order.issued_at,
      .operation_id = order.operation_id,
      .subject_id = order.id,
      .facts = {{"kind", order.kind}, {"priority", order.priority}, {"unitId", order.unit_id}},
  });
}

void request_trigger(const operations::TacticalRequest& request, std::set<std::string>& seen,
                     std::vector<AutomationTrigger>& out) {
  // The id is recorded before the source is looked at, so a request from the adapter also uses up
  // its one firing.
  if (!seen.insert(request.id).second) return;
  AutomationTrigger trigger{
      .kind = "requestRaised",
      .key = "requestRaised:" + request.id,
      .at = request.created_at,
      .operation_id = request.operation_id,
      .subject_id = request.id,
      .facts = {{"kind", request.kind}, {"priority", request.priority}, {"status", request.status}},
  };
  // Requests an action of a rule raised (through the adapter) must not fire
  // rules again: the engine ignores triggers of that source.
  if (request.source == "adapter") trigger.facts.emplace("source", "automation");
  // A trigger marked as coming from automation is still returned, and so counts towards the dry
  // run's limit; dropping it is left to the engine.
  out.push_back(std::move(trigger));
}

}  // namespace derive_detail

std::int64_t dry_run_window_hours(std::int64_t hours) { return std::clamp<std::int64_t>(hours, 1, kDryRunMaxHours); }

std::vector<AutomationTrigger> trigger_events_from_ops_change(const operations::OpsEvent& event,
                                                              std::set<std::string>& seen_orders,
                                                              std::set<std::string>& seen_requests) {
  namespace d = derive_detail;
  std::vector<AutomationTrigger> out;
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        // The decay strips const and the reference, without which no branch would match. An
        // operation type not listed here compiles to nothing and gives no trigger.
        if constexpr (std::is_same_v<Op, d::ops_op::Lifecycle>)
          d::lifecycle_trigger(op.entry, out);
        else if constexpr (std::is_same_v<Op, d::ops_op::UpsertOrder>)
          d::order_trigger(op.order, seen_orders, out);
        else if constexpr (std::is_same_v<Op, d::ops_op::UpsertRequest>)
          d::request_trigger(op.request, seen_requests, out);
      },
      event.op);
  return out;
}

std::vector<AutomationTrigger> automation_dry_run_events(const operations::OpsStore& ops, std::int64_t hours,
                                                         std::string_view now) {
  const common::i128 now_ms = common::parse_time_ms(now);
  // Hours are clamped before the multiplication: 0 becomes 1 hour, or 3,600,000 ms, and 1000
  // becomes 720.
  const common::i128 span_ms = common::i128{dry_run_window_hours(hours)} * 3'600'000;
  const std::string from = common::ms_to_rfc3339(now_ms - span_ms);
  auto window = ops.events_between(from, now, kDryRunMaxJournalEvents);
  if (!window) return {};

  std::set<std::string> seen_orders;
  std::set<std::string> seen_requests;
  std::vector<AutomationTrigger> triggers;
  for (const operations::OpsEvent& event : window->events)
    for (AutomationTrigger& t : trigger_events_from_ops_change(event, seen_orders, seen_requests))
      triggers.push_back(std::move(t));
  // Reversing must come before the cut, so that the oldest are dropped: of 250 triggers, the
  // newest 200 stay.
  std::ranges::reverse(triggers);
  if (triggers.size() > kDryRunMaxTriggers) triggers.resize(kDryRunMaxTriggers);
  return triggers;
}

}  // namespace automation
