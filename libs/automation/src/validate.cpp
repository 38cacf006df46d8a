// A rule definition checked in the order its messages are given, then
// normalised for storing.

#include <algorithm>
#include <span>
#include <string>

#include "automation/store.hpp"
#include "common/text.hpp"

namespace automation {

namespace validate_detail {

// Builds the word lists in the error messages: {"a", "b"} gives "a|b", and an empty span gives an
// empty string.
std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += '|';
    out += words[i];
  }
  return out;
}

bool one_of(std::string_view value, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool blank(std::string_view text) { return common::trim_ws(text).empty(); }

AutomationError invalid(std::string message) { return AutomationError::invalid(std::move(message)); }

constexpr std::size_t kMaxConditions = 8;
constexpr std::size_t kMaxActions = 5;
constexpr std::size_t kMaxConditionValue = 120;
constexpr std::size_t kMaxActionText = 2000;
constexpr std::size_t kMaxActionDetail = 120;
constexpr std::size_t kMaxActionTarget = 120;
constexpr std::size_t kMaxActionTargets = 50;
// 7 days x 24 hours x 60 minutes = 10080, so an action can wait a week at most.
constexpr std::int64_t kMaxDelayMinutes = 10080;

// The first failed check decides the message. The kind comes first, because the later checks ask
// for different fields depending on it.
Result<void> check_action(const RuleAction& a) {
  using operations::char_count;
  if (!one_of(a.kind, kActionKinds)) return std::unexpected(invalid("action kind must be one of " + joined(kActionKinds)));
  if (char_count(a.text) > kMaxActionText || char_count(a.detail) > kMaxActionDetail ||
      char_count(a.target) > kMaxActionTarget || a.targets.size() > kMaxActionTargets)
    return std::unexpected(invalid("action text/target too long"));
  // Both ends are allowed: 0 and 10080 pass, -1 and 10081 do not.
  if (a.delay_minutes < 0 || a.delay_minutes > kMaxDelayMinutes)
    return std::unexpected(invalid("delayMinutes must be 0\u2013" + std::to_string(kMaxDelayMinutes)));
  if (a.kind == "notifyRole" && blank(a.target))
    return std::unexpected(invalid("notifyRole needs a target capability/role"));
  if (a.kind == "notifyMembers" && a.targets.empty()) return std::unexpected(invalid("notifyMembers needs targets"));
  if ((a.kind == "addAnnotation" || a.kind == "createRequest") && blank(a.text))
    return std::unexpected(invalid("this action needs text"));
  return {};
}

}  // namespace validate_detail

// Takes the definition by value, so the normalising below works on its own copy and the caller's
// input stays as it was. Wrong words and sizes are rejected; only the schema, quota and retries
// are adjusted.
Result<RuleDefinition> validate_definition(RuleDefinition d) {
  using namespace validate_detail;
  // Filled in before the comparison, so a definition without a schema passes and is stored with
  // one.
  if (d.schema.empty()) d.schema = std::string(kRuleSchema);
  if (d.schema != kRuleSchema) return std::unexpected(invalid("schema must be " + std::string(kRuleSchema)));
  if (!one_of(d.trigger, kTriggers)) return std::unexpected(invalid("trigger must be one of " + joined(kTriggers)));
  if (d.conditions.size() > kMaxConditions)
    return std::unexpected(invalid("at most " + std::to_string(kMaxConditions) + " conditions"));
  // The field must not be blank, but the value may be empty; only its length is limited.
  for (const auto& c : d.conditions)
    if (blank(c.field) || !one_of(c.op, kConditionOps) || operations::char_count(c.value) > kMaxConditionValue)
      return std::unexpected(
          invalid("each condition needs a field, an op in " + joined(kConditionOps) + " and a short value"));
  if (d.actions.empty() || d.actions.size() > kMaxActions)
    return std::unexpected(invalid("a rule needs 1\u2013" + std::to_string(kMaxActions) + " actions"));
  for (const auto& a : d.actions)
    if (auto checked = check_action(a); !checked) return std::unexpected(checked.error());
  // Out-of-range quotas are corrected, not refused: 0 and -5 become 60, 900 becomes 600, and 1 to
  // 600 stay.
  if (d.quota_per_hour <= 0) {
    d.quota_per_hour = 60;
  } else if (d.quota_per_hour > 600) {
    d.quota_per_hour = 600;
  }
  // Clamped in the same way: -1 becomes 0 and 7 becomes 3.
  d.max_retries = std::clamp<std::int64_t>(d.max_retries, 0, 3);
  return d;
}

}  // namespace automation
