#include "rpc/tactical/sweeps.hpp"

#include <iostream>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "tactical/workflow.hpp"

namespace rpc {

namespace {

// What a sweep committed went out from its commits; it ends early only on a
// storage error.
void report_sweep(const tactical::SweepOutcome& outcome, const char* failure) {
  if (outcome.error) std::cerr << failure << outcome.error->sqlite.message << '\n';
}

}  // namespace

void sweep_tactical_countdowns(const server::AppState& state, std::string_view now) {
  report_sweep(tactical::sweep_countdowns(*state.tactical, now), "countdown sweep failed: ");
}

void sweep_tactical_ready_checks(const server::AppState& state, std::string_view now) {
  report_sweep(tactical::sweep_ready_checks(*state.tactical, now), "ready-check sweep failed: ");
}

}  // namespace rpc
