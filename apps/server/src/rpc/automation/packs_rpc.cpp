// The "packs." and "automation." router, its method table and what the
// methods share.

#include "rpc/automation/packs_rpc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "operations/error.hpp"
#include "rpc/seams/ops_answers.hpp"

namespace packs_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace packs_routing {

struct FamilyMethod {
  std::string_view name;
  // "automation.state" and "packs.installs" answer members without it too.
  bool needs_authority = true;
  // None while the method is not served yet: answered as an unknown name.
  PacksMethod handler = nullptr;
};

// Every name of the two families, sorted (byte order) for the lookup.
constexpr std::array<FamilyMethod, 14> kMethods{{
    {"automation.approve", true, &automation_approve},
    {"automation.dryRun", true, &automation_dry_run},
    {"automation.executions", true, &automation_executions},
    {"automation.rule.remove", true, &rule_remove},
    {"automation.rule.revisions", true, &rule_revisions},
    {"automation.rule.rollback", true, &rule_rollback},
    {"automation.rule.set", true, &rule_set},
    {"automation.rule.setStatus", true, &rule_set_status},
    {"automation.state", false, &automation_state},
    {"packs.export", true, &packs_export},
    {"packs.install", true, &packs_install},
    {"packs.installs", false, &packs_installs},
    {"packs.preview", true, &packs_preview},
    {"packs.uninstall", true, &packs_uninstall},
}};

static_assert(std::ranges::is_sorted(kMethods, {}, &FamilyMethod::name), "the table is looked up by bisection");

const FamilyMethod* find_method(std::string_view name) {
  const auto it = std::ranges::lower_bound(kMethods, name, {}, &FamilyMethod::name);
  if (it == kMethods.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace packs_routing

rpc::ModuleAnswer route(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view user_id) {
  if (!method.starts_with("packs.") && !method.starts_with("automation.")) return std::nullopt;
  return dispatch(method, std::move(params), state, user_id);
}

rpc::RpcResult dispatch(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view user_id) {
  PacksCall call{method, state, user_id, common::now_rfc3339(),
                 state.auth->has_permission(user_id, auth::Permission::manageOperations)};
  const packs_routing::FamilyMethod* found = packs_routing::find_method(method);
  if (found == nullptr || found->handler == nullptr)
    return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
  // Before the params are looked at: a member without the right learns nothing.
  if (found->needs_authority && !call.authority)
    return std::unexpected(rpc::RpcError::make(403, "operations authority required"));
  return found->handler(call, std::move(params));
}

records::Envelope object_ref_json(std::string_view kind, std::string_view id) {
  const std::string type(kind);
  return hub::event_frame(type.c_str(), {{"id", std::string(id)}});
}

void announce_change(const PacksCall& call, std::string_view kind, std::string_view id) {
  call.state.hub->broadcast(object_ref_json(kind, id));
}

rpc::RpcError packs_store_error(const operations::OpsError& error) {
  if (error.kind != operations::OpsError::Kind::Storage) return ops_rpc::store_error_to_rpc(error);
  std::cerr << "[packs] storage error: " + error.text() + "\n" << std::flush;
  return rpc::packs_storage_failed();
}

}  // namespace packs_rpc

namespace rpc {
RpcError packs_storage_failed() { return RpcError::make(500, "packs storage failed"); }
}  // namespace rpc
