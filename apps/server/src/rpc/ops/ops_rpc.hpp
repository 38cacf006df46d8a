#pragma once
// The "ops." methods: the entry with its idempotency keys, the dispatcher and
// what every method shares (caller flags, error mapping, store wrappers,
// reply values and the publication of committed changes).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/ops_answers.hpp"

namespace server {
struct AppState;
class Hub;
}  // namespace server

namespace operations {
struct IdempotencyContext;
struct Mission;
struct OpsActor;
struct OpsError;
struct OpsEvent;
struct Operation;
struct Unit;
class OpsStore;
}  // namespace operations

namespace ops_rpc {

using rpc::RpcError;
using rpc::RpcResult;

// One dispatched call as its method sees it: the caller's flags, taken once,
// and the call time every store write of the call receives.
struct OpsCall {
  std::string_view method;
  const server::AppState& state;
  std::string_view account_id;
  bool manage_operations = false;
  bool manage_missions = false;
  std::string now;
  // Set for the guarded methods only.
  const operations::IdempotencyContext* context = nullptr;
};

using OpsMethod = RpcResult (*)(const OpsCall& call, nlohmann::json&& params);

// The module handler of the session dispatcher: declines every name that
// does not begin "ops.".
rpc::ModuleAnswer handle_ops_call(std::string_view method, nlohmann::json params, const server::AppState& state,
                                  std::string_view account_id);

RpcResult dispatch_ops_method(std::string_view method, nlohmann::json&& params, const server::AppState& state,
                              std::string_view account_id, const operations::IdempotencyContext* context);

// Whether the name is one of the guarded writes, and whether it needs an
// expected revision.
bool is_guarded_method(std::string_view method);

// 400 "invalid {method} params".
RpcError invalid_params_error(std::string_view method);
// 500 with the chat store's text.
RpcError message_error(std::string message);
// 500 "idempotency context missing for a guarded method" unless the call has one.
std::optional<RpcError> require_context(const OpsCall& call);

std::expected<operations::Operation, RpcError> load_operation(const operations::OpsStore& store,
                                                               std::string_view operation_id);
std::expected<std::vector<operations::Unit>, RpcError> list_operation_units(const operations::OpsStore& store,
                                                                            std::string_view operation_id);

// An optional account id that is absent or empty means the caller.
std::string account_or_caller(const OpsCall& call, const std::optional<std::string>& account_id);

// The caller as the authority tests see it.
operations::OpsActor actor_of(const OpsCall& call);

// 403 "permission required: manageOperations" unless the caller holds it.
std::optional<RpcError> require_manage_operations(const OpsCall& call);
// manageOperations, or the caller commands the operation; else 403
// "operations authority required".
bool has_operations_authority(const OpsCall& call, const operations::Operation& op);
std::optional<RpcError> require_operations_authority(const OpsCall& call, const operations::Operation& op);

// 404 "no such account" unless the account exists.
std::optional<RpcError> require_account(const server::AppState& state, std::string_view account_id);
// manageOperations or manageMissions, or the caller leads or created the mission.
bool has_mission_leadership(const OpsCall& call, std::string_view leader_id, std::string_view created_by);
// The mission when the caller has mission leadership over it; else 404 "no
// such mission", 500 or 403 "mission leadership or manageMissions required".
std::expected<operations::Mission, RpcError> require_mission_leadership(const OpsCall& call,
                                                                         std::string_view mission_id);
// Whether the hangar entry exists and belongs to the account.
std::expected<bool, RpcError> owns_hangar_asset(const operations::OpsStore& store, std::string_view asset_id,
                                                std::string_view account_id);
// Whether the account has a participation (any answer) in the operation.
std::expected<bool, RpcError> is_participant(const operations::OpsStore& store, std::string_view operation_id,
                                             std::string_view account_id);


// Detaches the operations unit from every tactical board; each cleared link
// reaches every connection. A tactical store failure is ignored.
void unlink_roster_unit(const server::AppState& state, std::string_view unit_id, std::string_view now);

}  // namespace ops_rpc
