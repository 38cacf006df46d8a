#pragma once
// The board authority gate, run for every request after it was read and
// before any handler: the 128-byte guard of gated methods, the briefing lock
// and the method's capability under the board's enforcement stage. Params are
// read as the method's record reads them, object or array.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace rpc {

// None: the request goes on to its handler. The tactical methods hand over
// the buffered value their handler reads (of a key given twice the gate
// judges the last, as a parsed value would hold it); the others their parsed
// value.
std::optional<RpcError> tactical_gate(std::string_view method, const nlohmann::json& params,
                                      const server::AppState& state, std::string_view account_id);
std::optional<RpcError> tactical_gate(std::string_view method, const nlohmann::ordered_json& params,
                                      const server::AppState& state, std::string_view account_id);

}  // namespace rpc
