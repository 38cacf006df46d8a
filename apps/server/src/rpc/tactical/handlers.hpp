#pragma once
// The "castrel.tactical." methods of the dispatcher: the 93 operation names
// and the handlers built so far. A handler reads its params record, runs its
// own checks, calls the tactical store (whose commit sends every committed
// event to every connection) and only then replies.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/caller.hpp"

namespace rpc {

inline constexpr std::string_view kTacticalPrefix = "castrel.tactical.";

// A tactical handler takes its params as a buffered value (members in text
// order, a key given twice kept), so that its record read refuses a repeat.
using TacticalHandler = RpcResult (*)(std::string_view method, nlohmann::ordered_json&& params,
                                      const server::AppState& state, const Caller& caller);

// Whether the whole text is one of the 93 tactical method names.
bool is_tactical_method(std::string_view method);
// The handler of a tactical method; none for other names and for operations
// the server does not offer yet.
TacticalHandler tactical_handler(std::string_view method);

}  // namespace rpc
