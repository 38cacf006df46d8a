#pragma once
// The tactical steps of the maintenance tick: countdowns that ran out and
// ready checks that closed go to every connection.

#include <string_view>

namespace server {
struct AppState;
}

namespace rpc {

// Broadcasts every completion the sweep committed, then reports its error.
void sweep_tactical_countdowns(const server::AppState& state, std::string_view now);
void sweep_tactical_ready_checks(const server::AppState& state, std::string_view now);

}  // namespace rpc
