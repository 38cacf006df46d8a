#pragma once
// "actions.available": the calling member's quick actions over the current
// operations picture. Reads only; synchronous, run on the blocking pool.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/dispatcher.hpp"

namespace server {
struct AppState;
}

namespace ops_rpc {

// Declines every name outside "actions."; answers every name inside it, one
// that is not "actions.available" with 404.
rpc::ModuleAnswer handle_actions_available(std::string_view method, nlohmann::json params,
                                           const server::AppState& state, std::string_view user_id);

}  // namespace ops_rpc
