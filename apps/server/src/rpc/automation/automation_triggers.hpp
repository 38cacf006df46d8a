#pragma once
// Where the other domains hand what happened to the automation rules: one
// trigger per fact, de-duplicated by its key on the rules' side. The state
// holds the rules' entry; a server without one fires nothing.

#include <string_view>

#include "automation/trigger.hpp"

namespace server {
struct AppState;

class AutomationTriggers {
 public:
  virtual ~AutomationTriggers() = default;
  // Evaluates the trigger against the enabled rules and performs what they
  // do; its own failures it reports itself.
  virtual void fire(const automation::AutomationTrigger& trigger, std::string_view now) = 0;
};

// The entry while the server runs no automation rules: nothing fires.
class NoAutomationRules final : public AutomationTriggers {
 public:
  void fire(const automation::AutomationTrigger&, std::string_view) override {}
};

}  // namespace server

namespace packs_rpc {

// Hands the trigger to the state's rules; never fails its caller (a failure
// is written to standard error).
void fire_automation_trigger(const server::AppState& state, const automation::AutomationTrigger& trigger,
                             std::string_view now);

}  // namespace packs_rpc
