/*
 * Passes triggers, ticks and recorded evaluations on to the rules' entry held in the state, and
 * does nothing where the state holds none. Exceptions are stopped on the trigger path alone;
 * whatever tick or perform throws reaches the caller.
 */
#include "rpc/seams/automation_triggers.hpp"

#include <exception>
#include <iostream>
#include <string>

#include "app_state.hpp"

namespace packs_rpc {

void fire_automation_trigger(const server::AppState& state, const automation::AutomationTrigger& trigger,
                             std::string_view now) {
  if (!state.automation_triggers) return;
  try {
    state.automation_triggers->fire(trigger, now);
  } catch (const std::exception& e) {
    // Joined into one string first, so the whole line is a single insertion into the stream.
    std::cerr << "[automation] trigger " + trigger.key + " failed: " + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cerr << "[automation] trigger " + trigger.key + " failed\n" << std::flush;
  }
}

void run_automation_tick(const server::AppState& state, std::string_view now) {
  if (state.automation_triggers) state.automation_triggers->tick(now);
}

void perform_executions(const server::AppState& state, const automation::AutomationEvaluation& evaluation,
                        std::string_view now) {
  if (state.automation_triggers) state.automation_triggers->perform(evaluation, now);
}

}  // namespace packs_rpc
