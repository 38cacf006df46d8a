// What every "ops." method shares: error mapping, the store wrappers, the
// authority test and the publication of committed changes.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "operations/authority.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "rpc/ops/ops_rpc.hpp"
#include "tactical/operations.hpp"

namespace ops_rpc {

RpcError invalid_params_error(std::string_view method) {
  return RpcError::make(400, "invalid " + std::string(method) + " params");
}

RpcError storage_failed_error() { return RpcError::make(500, "operations storage failed"); }

RpcError message_error(std::string message) { return RpcError::make(500, message); }

// Maps a failed store write to the reply the client sees. The three 409 cases carry a kind string,
// so a client can tell "stale", "lifecycle" and "conflict" apart without parsing the message.
RpcError store_error_to_rpc(const operations::OpsError& error) {
  using Kind = operations::OpsError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return RpcError::make(404, "not found");
    case Kind::Invalid: return RpcError::make(400, error.message);
    // The text is built from the two revisions, error.current and error.expected; error.message is
    // not used here.
    case Kind::Stale:
      return RpcError::with_kind(409, operations::stale_message(error.current, error.expected), "stale");
    case Kind::Lifecycle: return RpcError::with_kind(409, error.message, "lifecycle");
    case Kind::Conflict: return RpcError::with_kind(409, error.message, "conflict");
    case Kind::Storage: break;
  }
  // Storage failures leave the switch by break. The SQLite text goes to stderr only, and the
  // client gets the fixed 500 message.
  std::cerr << "[ops] storage error: " << error.sqlite.message << '\n';
  return storage_failed_error();
}

// As in the other require_ functions that return an optional, an empty result means the check
// passed and the method may go on.
std::optional<RpcError> require_context(const OpsCall& call) {
  if (call.context) return std::nullopt;
  return RpcError::make(500, "idempotency context missing for a guarded method");
}

std::expected<operations::Operation, RpcError> load_operation(const operations::OpsStore& store,
                                                               std::string_view operation_id) {
  // The result has two layers: the outer one fails when the read failed (500), the inner one is
  // empty when the read worked but found no row (404). Test them in this order, since *op is valid
  // only after the first test.
  auto op = store.get_operation(operation_id);
  if (!op) return std::unexpected(storage_failed_error());
  if (!*op) return std::unexpected(RpcError::make(404, "no such operation"));
  // The explicit move is needed: **op is an object inside a local, so a plain return would copy
  // it.
  return std::move(**op);
}

// Does not check that the operation exists; load_operation_scope calls load_operation first for
// that.
std::expected<std::vector<operations::Unit>, RpcError> list_operation_units(const operations::OpsStore& store,
                                                                            std::string_view operation_id) {
  auto units = store.list_units(operation_id);
  if (!units) return std::unexpected(storage_failed_error());
  return std::move(*units);
}

std::string account_or_caller(const OpsCall& call, const std::optional<std::string>& account_id) {
  return account_id && !account_id->empty() ? *account_id : std::string(call.account_id);
}

operations::OpsActor actor_of(const OpsCall& call) {
  // The fields are filled by position, and the two flags are both bool, so swapping them would
  // still compile but exchange the permissions.
  return {call.account_id, call.manage_operations, call.manage_missions};
}

bool has_operations_authority(const OpsCall& call, const operations::Operation& op) {
  return operations::has_operations_authority(actor_of(call), op);
}

RpcError authority_required() { return RpcError::make(403, "operations authority required"); }

std::optional<RpcError> require_manage_operations(const OpsCall& call) {
  if (call.manage_operations) return std::nullopt;
  return RpcError::make(403, "permission required: manageOperations");
}

std::optional<RpcError> require_operations_authority(const OpsCall& call, const operations::Operation& op) {
  if (has_operations_authority(call, op)) return std::nullopt;
  return authority_required();
}

std::optional<RpcError> require_account(const server::AppState& state, std::string_view account_id) {
  auto account = state.auth->account_by_id(account_id);
  // Passes only when the lookup succeeded and found an account; either miss ends in the same 404.
  if (account && *account) return std::nullopt;
  return RpcError::make(404, "no such account");
}

bool has_mission_leadership(const OpsCall& call, std::string_view leader_id, std::string_view created_by) {
  return call.manage_operations || call.manage_missions || leader_id == call.account_id ||
         created_by == call.account_id;
}

std::expected<operations::Mission, RpcError> require_mission_leadership(const OpsCall& call,
                                                                         std::string_view mission_id) {
  auto mission = call.state.ops->get_mission(mission_id);
  if (!mission) return std::unexpected(storage_failed_error());
  if (!*mission) return std::unexpected(RpcError::make(404, "no such mission"));
  // Leadership can be tested only after the load, because it depends on the leader and creator
  // stored in the mission.
  if (!has_mission_leadership(call, (*mission)->leader_id, (*mission)->created_by))
    return std::unexpected(RpcError::make(403, "mission leadership or manageMissions required"));
  return std::move(**mission);
}

std::expected<bool, RpcError> owns_hangar_asset(const operations::OpsStore& store, std::string_view asset_id,
                                                std::string_view account_id) {
  auto asset = store.get_owned_asset(asset_id);
  if (!asset) return std::unexpected(storage_failed_error());
  // A missing asset gives false, not an error; the && also keeps the empty optional from being
  // dereferenced.
  return *asset && (*asset)->owner_id == account_id;
}

std::expected<bool, RpcError> is_participant(const operations::OpsStore& store, std::string_view operation_id,
                                             std::string_view account_id) {
  auto found = store.get_participation(operation_id, account_id);
  if (!found) return std::unexpected(storage_failed_error());
  return found->has_value();
}

// Called after a successful write. finish_guarded_write calls it for a fresh outcome only, so a
// replay sends no second nudge.
void nudge_actions(server::Hub& hub, const std::vector<operations::OpsEvent>& events) {
  // The "opsEvent" frames went out from the commit; the quick actions' nudge follows them.
  if (events.empty()) return;
  // One frame covers the whole batch and carries the last event's seq: events 41, 42 and 43 give a
  // single opsSeq of 43. The empty test above must stay, as back() on an empty vector is
  // undefined.
  hub.broadcast(hub::event_frame("actionsChanged", nlohmann::json{{"opsSeq", events.back().seq}}));
}

void unlink_roster_unit(const server::AppState& state, std::string_view unit_id, std::string_view now) {
  // Its events go out from its commit.
  if (state.tactical) (void)tactical::unlink_roster_unit(*state.tactical, unit_id, now);
}

}  // namespace ops_rpc
