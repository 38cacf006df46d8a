#pragma once
// Where the other domains hand what happened to the automation rules: one
// trigger per fact, de-duplicated by its key on the rules' side. The state
// holds the rules' entry (the automation runner); the maintenance tick and
// the approvals reach the runner through the same entry.

#include <string_view>

#include "automation/trigger.hpp"

namespace automation {
struct AutomationEvaluation;
}

namespace server {
struct AppState;

class AutomationTriggers {
 public:
  virtual ~AutomationTriggers() = default;
  // Evaluates the trigger against the enabled rules and performs what they
  // do; its own failures it reports itself.
  virtual void fire(const automation::AutomationTrigger& trigger, std::string_view now) = 0;
  // The once-a-second pass: the operations changes since the last pass, then
  // the delayed actions that fell due. Called by one task, one call at a time.
  virtual void tick(std::string_view /*now*/) {}
  // Performs what an evaluation or an approval handed out.
  virtual void perform(const automation::AutomationEvaluation& /*evaluation*/, std::string_view /*now*/) {}
};

}  // namespace server

namespace packs_rpc {

// Hands the trigger to the state's rules; never fails its caller (a failure
// is written to standard error).
void fire_automation_trigger(const server::AppState& state, const automation::AutomationTrigger& trigger,
                             std::string_view now);

// The maintenance tick's automation step.
void run_automation_tick(const server::AppState& state, std::string_view now);

// Performs the evaluation's runs and announces what it recorded.
void perform_executions(const server::AppState& state, const automation::AutomationEvaluation& evaluation,
                        std::string_view now);

}  // namespace packs_rpc
