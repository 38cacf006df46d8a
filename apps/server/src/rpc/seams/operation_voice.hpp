#pragma once
// What the end of an operation asks of its voice rooms, for whichever family
// ends one (the operations methods, the schedule sweep). Defined in
// rpc/ops/comms_voice.cpp.

#include <string_view>

namespace server {
struct AppState;
}

namespace ops_rpc {

// The sealed voice rooms of an ended operation.
void seal_operation_voice(const server::AppState& state, std::string_view operation_id, std::string_view at);

}  // namespace ops_rpc
