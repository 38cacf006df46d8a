#pragma once
// The packs and automation module: one router over the "automation." methods
// here and the "packs." methods of rpc/packs/ (what every one of them shares,
// the call, the error answers and the change announcement, is in
// rpc/seams/packs_call.hpp), the change frames, the rule methods and the
// automation state, dry-run, approval and execution methods.
// Synchronous (store reads and writes, sending through the hub); callers run
// it on the blocking pool. Keeps nothing between calls.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "automation/derive.hpp"
#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/packs_call.hpp"

namespace packs_rpc {

// Declines names that begin neither "packs." nor "automation." (exact bytes);
// answers the others through dispatch.
rpc::ModuleAnswer route(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view user_id);

// One method of the two families: an unknown name is 400 "unsupported method:
// <name>"; the caller's operations authority is checked before the params.
rpc::RpcResult dispatch(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view user_id);

// A change frame: {"id": id, "type": kind} in an event envelope without id,
// stream or seq, for every connection ("automationChanged", "packsChanged", …).
records::Envelope object_ref_json(std::string_view kind, std::string_view id);

// The journal's trigger events, for the automation tick and the dry run.
using automation::automation_dry_run_events;
using automation::trigger_events_from_ops_change;

using PacksMethod = rpc::RpcResult (*)(const PacksCall& call, nlohmann::json&& params);

// The rule methods.
rpc::RpcResult rule_set(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult rule_remove(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult rule_rollback(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult rule_set_status(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult rule_revisions(const PacksCall& call, nlohmann::json&& params);

// The automation state, dry runs, approvals and execution lists.
rpc::RpcResult automation_state(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult automation_dry_run(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult automation_approve(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult automation_executions(const PacksCall& call, nlohmann::json&& params);

}  // namespace packs_rpc
