// The stored text form of the definition records and the execution labels.

#include "automation/records.hpp"

#include <cstddef>
#include <utility>

namespace automation {

// The three writers and the three readers below go through the same wire calls, so text that a
// writer makes here is what the matching reader takes back.
std::string write_rule_definition_json(const RuleDefinition& definition) { return wire::write_text(definition); }
std::string write_rule_condition_json(const RuleCondition& condition) { return wire::write_text(condition); }
std::string write_rule_action_json(const RuleAction& action) { return wire::write_text(action); }

std::expected<RuleDefinition, wire::Error> read_rule_definition_json(std::string_view text) {
  return wire::read_text<RuleDefinition>(text);
}
std::expected<RuleCondition, wire::Error> read_rule_condition_json(std::string_view text) {
  return wire::read_text<RuleCondition>(text);
}
std::expected<RuleAction, wire::Error> read_rule_action_json(std::string_view text) {
  return wire::read_text<RuleAction>(text);
}

// Text that cannot be read gives a default RuleDefinition instead of an error, so one unreadable
// row does not make a whole list fail.
RuleDefinition stored_rule_definition(std::string_view text) {
  auto read = read_rule_definition_json(text);
  return read ? std::move(*read) : RuleDefinition{};
}

TrelmLabel action_label(const RuleAction& action, const AutomationTrigger& trigger) {
  std::string target;
  // A non-empty targets list wins over the single target, which is then ignored. Targets {"a",
  // "b"} give "a, b".
  if (action.targets.empty()) {
    target = action.target;
  } else {
    for (std::size_t i = 0; i < action.targets.size(); ++i) {
      if (i > 0) target += ", ";
      target += action.targets[i];
    }
  }
  // The label key is built from the kind, so kind "notifyRole" gives "aut.action.notifyRole".
  return TrelmLabel::make("aut.action." + action.kind)
      .with_arg("target", std::move(target))
      .with_arg("text", action.text)
      .with_arg("detail", action.detail)
      .with_arg("trigger", trigger.kind)
      .with_arg("operation", trigger.operation_id);
}

TrelmLabel throttled_label(std::int64_t quota_per_hour) {
  return TrelmLabel::make("aut.throttled").with_arg("quota", std::to_string(quota_per_hour));
}

// Falls back to a default label on unreadable text, as stored_rule_definition does for
// definitions.
TrelmLabel stored_label(std::string_view text) {
  auto read = wire::read_text<TrelmLabel>(text);
  return read ? std::move(*read) : TrelmLabel{};
}

}  // namespace automation
