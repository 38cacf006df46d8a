#pragma once
// Where the other domains hand what happened to the automation rules: one
// trigger per fact, de-duplicated by its key on the rules' side. The state
// holds the rules' entry; a server without one fires nothing.

#include <map>
#include <string>
#include <string_view>

namespace server {
struct AppState;

// One fact the automation rules may react to.
struct AutomationTrigger {
  std::string kind;  // "preflightNoGo", …
  std::string key;   // the same fact always gives the same key
  std::string at;
  std::string operation_id;  // empty when none
  std::string subject_id;    // what the fact is about
  std::map<std::string, std::string> facts;  // what rule conditions test, by name
  friend bool operator==(const AutomationTrigger&, const AutomationTrigger&) = default;
};

class AutomationTriggers {
 public:
  virtual ~AutomationTriggers() = default;
  // Evaluates the trigger against the enabled rules and performs what they
  // do; its own failures it reports itself.
  virtual void fire(const AutomationTrigger& trigger, std::string_view now) = 0;
};

// The entry while the server runs no automation rules: nothing fires.
class NoAutomationRules final : public AutomationTriggers {
 public:
  void fire(const AutomationTrigger&, std::string_view) override {}
};

}  // namespace server

namespace packs_rpc {

// Hands the trigger to the state's rules; never fails its caller (a failure
// is written to standard error).
void fire_automation_trigger(const server::AppState& state, const server::AutomationTrigger& trigger,
                             std::string_view now);

}  // namespace packs_rpc
