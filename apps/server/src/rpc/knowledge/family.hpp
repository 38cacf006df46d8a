#pragma once
// The knowledge and debrief module: one router over the "knowledge." methods
// here and the "debrief." methods of rpc/debrief/; what the two share (the
// call, change frames, the debrief error mappings) is in
// rpc/seams/knowledge_debrief_call.hpp.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/knowledge_debrief_call.hpp"

namespace server {
struct AppState;
}

namespace schedule_rpc {

// Declines names that begin neither "debrief." nor "knowledge."; answers the
// others, an unknown one with 400 "unsupported method: <name>".
rpc::ModuleAnswer try_handle_debrief_knowledge(std::string_view method, nlohmann::json params,
                                               const server::AppState& state, std::string_view user_id);

}  // namespace schedule_rpc

namespace knowledge_rpc {
// Every "knowledge." name; never declines.
rpc::RpcResult handle_knowledge_method(std::string_view method, nlohmann::json params,
                                       const schedule_rpc::FamilyCall& call);
}  // namespace knowledge_rpc
