/*
 * Answers a single read-only query by passing it through a chain of steps: the name is checked,
 * the params are parsed, the operations picture and the caller's roles are fetched, and the action
 * catalogue works out the result. A step that fails ends the call with its own error, and the
 * later ones do not run. Nothing is stored or sent to other clients.
 */
#include "rpc/ops/actions_rpc.hpp"

#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions/catalog.hpp"
#include "actions/json.hpp"
#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "rpc/seams/ops_picture.hpp"

namespace ops_rpc {

rpc::ModuleAnswer handle_actions_available(std::string_view method, nlohmann::json params,
                                           const server::AppState& state, std::string_view user_id) {
  using rpc::RpcError;
  if (!method.starts_with("actions.")) return std::nullopt;
  if (method != "actions.available")
    return std::unexpected(RpcError::make(404, "unknown method " + std::string(method)));

  // Parsed before the picture is fetched, so a malformed query costs no storage read. The parser's
  // code and message reach the caller unchanged.
  auto query = actions::read_available_params(method, std::move(params));
  if (!query) return std::unexpected(RpcError::make(query.error().code, query.error().message));

  auto snapshot = current_ops_picture(state);
  if (!snapshot) {
    std::cerr << "[actions] operations storage error: " << snapshot.error().text() << std::endl;
    return std::unexpected(RpcError::make(500, "operations storage failed"));
  }

  // The roles once for the three flags; each test counts administrator as
  // holding every permission, and an unreadable role list grants nothing.
  const auto roles = state.auth->roles_of_account(user_id);
  // The values are matched to the fields by position. The last three are all bools, so swapping
  // two of them would still compile and would give the member actions that belong to another
  // permission.
  const actions::ActionContext context{common::now_rfc3339(),
                                       **snapshot,
                                       *query,
                                       std::string(user_id),
                                       auth::roles_allow(roles, auth::Permission::manageOperations),
                                       auth::roles_allow(roles, auth::Permission::manageMissions),
                                       auth::roles_allow(roles, auth::Permission::manageLogistics)};
  return actions::write_available_actions_value(actions::available_actions(context));
}

}  // namespace ops_rpc
