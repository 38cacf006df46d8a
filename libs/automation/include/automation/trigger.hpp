#pragma once
// One event offered to the automation rules: its kind, the key under which it
// fires a rule at most once, when it happened, the operation and subject it
// concerns and the facts rule conditions test.

#include <map>
#include <string>

namespace automation {

struct AutomationTrigger {
  std::string kind;  // "operationStatus", "orderIssued", "requestRaised", "preflightNoGo", …
  std::string key;   // de-duplication key, e.g. "preflightNoGo:<operation>:<version>"
  std::string at;
  std::string operation_id;
  std::string subject_id;
  std::map<std::string, std::string> facts;
  friend bool operator==(const AutomationTrigger&, const AutomationTrigger&) = default;
};

}  // namespace automation
