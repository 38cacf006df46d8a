#include "rpc/tactical/sweeps.hpp"

#include <iostream>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "tactical/workflow.hpp"

namespace rpc {

namespace {

void broadcast_sweep(const server::AppState& state, const tactical::SweepOutcome& outcome, const char* failure) {
  for (const tactical::BoardAndEvent& done : outcome.done)
    state.hub->broadcast(hub::tactical_event_frame(*done.second));
  // A sweep ends early only on a storage error.
  if (outcome.error) std::cerr << failure << outcome.error->sqlite.message << '\n';
}

}  // namespace

void sweep_tactical_countdowns(const server::AppState& state, std::string_view now) {
  broadcast_sweep(state, tactical::sweep_countdowns(*state.tactical, now), "countdown sweep failed: ");
}

void sweep_tactical_ready_checks(const server::AppState& state, std::string_view now) {
  broadcast_sweep(state, tactical::sweep_ready_checks(*state.tactical, now), "ready-check sweep failed: ");
}

}  // namespace rpc
