// The automation state, the dry run of a definition over the recent journal,
// the decision on an execution waiting for approval, and a rule's executions.

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "automation/derive.hpp"
#include "automation/engine.hpp"
#include "automation/store.hpp"
#include "rpc/automation/automation_replies.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/automation/packs_params.hpp"
#include "rpc/automation/packs_rpc.hpp"
#include "wire/entry.hpp"

namespace packs_rpc {

namespace automation_method_parts {

// A week of the journal when the caller names no window.
constexpr std::int64_t kDefaultDryRunHours = 168;
// Executions listed when the caller names no limit.
constexpr std::uint64_t kDefaultExecutionLimit = 100;

}  // namespace automation_method_parts

rpc::RpcResult automation_state(const PacksCall& call, nlohmann::json&& /*params*/) {
  AutomationState state;
  state.computed_at = call.now;
  // Members without operations authority see that automation exists, not its rules.
  if (call.authority) {
    auto rules = call.state.automation->list_rules();
    if (!rules) return std::unexpected(rpc::packs_storage_failed());
    auto approvals = call.state.automation->list_awaiting_approval();
    if (!approvals) return std::unexpected(rpc::packs_storage_failed());
    state.rules = std::move(*rules);
    state.approvals = std::move(*approvals);
  }
  return wire::reply_with(state);
}

rpc::RpcResult automation_dry_run(const PacksCall& call, nlohmann::json&& params) {
  auto p = read_packs_params<DryRunParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto definition = automation::validate_definition(std::move(p->definition));
  if (!definition) return std::unexpected(packs_store_error(definition.error()));
  const std::int64_t hours = p->hours == 0 ? automation_method_parts::kDefaultDryRunHours : p->hours;
  const auto events = automation_dry_run_events(*call.state.ops, hours, call.now);
  DryRunResult result;
  result.triggers_scanned = events.size();
  for (const auto& event : events)
    for (auto& execution : automation::dry_run(*definition, event, call.now))
      result.executions.push_back(std::move(execution));
  return wire::reply_with(result);
}

rpc::RpcResult automation_approve(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const automation::AutomationStore& store = *call.state.automation;
  auto decided = store.decide_execution(p->id, call.user_id, p->approve, call.now);
  if (!decided) return std::unexpected(packs_store_error(decided.error()));
  // What the actions make of it shows in the execution read below, not in
  // the answer's success.
  perform_executions(call.state, *decided, call.now);
  announce_change(call, "automationChanged", "");
  auto execution = store.get_execution(p->id);
  if (!execution) return std::unexpected(rpc::packs_storage_failed());
  return wire::reply_with(*execution);
}

rpc::RpcResult automation_executions(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::uint64_t limit = p->limit == 0 ? automation_method_parts::kDefaultExecutionLimit : p->limit;
  auto executions = call.state.automation->list_executions(p->id, limit);
  if (!executions) return std::unexpected(rpc::packs_storage_failed());
  return wire::reply_with(*executions);
}

}  // namespace packs_rpc
