/*
 * Entry point of the module: it makes one FamilyCall per request, so the time and the caller's
 * manageOperations right are settled once and shared by all that runs below it. Handlers send
 * their failures back through the two error functions here, and their writes are announced with
 * change_frame.
 */
#include "rpc/knowledge/family.hpp"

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

namespace schedule_rpc {

rpc::ModuleAnswer try_handle_debrief_knowledge(std::string_view method, nlohmann::json params,
                                               const server::AppState& state, std::string_view user_id) {
  const bool knowledge = method.starts_with("knowledge.");
  if (!knowledge && !method.starts_with("debrief.")) return std::nullopt;
  // Made only after the prefix test, so a declined name costs no permission look-up.
  const FamilyCall call{state, user_id, common::now_rfc3339(),
                        state.auth->has_permission(user_id, auth::Permission::manageOperations)};
  if (knowledge) return knowledge_rpc::handle_knowledge_method(method, std::move(params), call);
  return debrief_rpc::handle_debrief_method(method, std::move(params), call);
}

records::Envelope change_frame(const char* type, std::string_view id) {
  return hub::event_frame(type, {{"id", std::string(id)}});
}

rpc::RpcError debrief_error_to_rpc(const operations::OpsError& error) {
  // Other kinds keep their own mapping; a storage error's text goes to stderr only, and the client
  // gets the fixed 500 message.
  if (error.kind != operations::OpsError::Kind::Storage) return ops_rpc::store_error_to_rpc(error);
  std::cerr << "[debrief] storage error: " << error.text() << '\n';
  return debrief_storage_failed();
}

rpc::RpcError debrief_storage_failed() { return rpc::RpcError::make(500, "debrief storage failed"); }

}  // namespace schedule_rpc
