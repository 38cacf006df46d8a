#pragma once
// The automation records: a rule's definition (trigger, conditions, actions,
// hourly quota, retries), the stored rule with its revisions, the execution
// of one action, and what the engine hands the runner. The three definition
// records refuse keys they do not know in every reading path; every record is
// written with every key, in declared order as text and in byte order as a
// value.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <common/label.hpp>
#include <wire/label.hpp>
#include <wire/schema.hpp>

#include "automation/trigger.hpp"

namespace automation {

using common::TrelmLabel;

// The format identifier of a rule definition.
inline constexpr std::string_view kRuleSchema = "quorvane.rule/1";

struct RuleCondition {
  std::string field;  // the name of a fact of the triggering event
  std::string op;     // "eq", "ne", "in", "gte", "lte" or "contains"
  std::string value;  // always text, whatever the operator
  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

struct RuleAction {
  std::string kind;  // "notifyRole", "notifyMembers", "addAnnotation", "requestApproval", "createRequest", "pauseRule"
  std::string target;
  std::vector<std::string> targets;
  std::string text;
  std::string detail;
  std::int64_t delay_minutes = 0;
  bool requires_approval = false;
  friend bool operator==(const RuleAction&, const RuleAction&) = default;
};

// The default-constructed definition is the empty definition.
struct RuleDefinition {
  std::string schema;
  std::string trigger;
  std::vector<RuleCondition> conditions;
  std::vector<RuleAction> actions;
  std::int64_t quota_per_hour = 0;
  std::int64_t max_retries = 0;
  friend bool operator==(const RuleDefinition&, const RuleDefinition&) = default;
};

// One row of au_rules.
struct AutomationRule {
  std::string id;  // "rule_…"
  std::string name;
  std::string description;
  std::string status;    // "disabled", "enabled" or "paused"
  std::string owner_id;  // the account whose authority the actions use
  RuleDefinition definition;
  std::string pack_id;
  std::string created_at;
  std::string updated_at;
  std::string updated_by;
  std::int64_t revision = 0;
  std::string paused_reason;
  std::int64_t executions = 0;
  std::string last_run_at;
  friend bool operator==(const AutomationRule&, const AutomationRule&) = default;
};

// One row of au_revisions: the rule as one save left it.
struct RuleRevision {
  std::string rule_id;
  std::int64_t revision = 0;
  std::string at;
  std::string by;
  std::string name;
  std::string status;
  RuleDefinition definition;
  friend bool operator==(const RuleRevision&, const RuleRevision&) = default;
};

// What upsert_rule saves: an empty id creates a rule; pack_id is kept only then.
struct RuleInput {
  std::string id;
  std::string name;
  std::string description;
  RuleDefinition definition;
  std::string pack_id;
  friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

// One row of au_executions: one action of one rule for one trigger, or one
// throttled firing (action index -1).
struct RuleExecution {
  std::string id;  // "exec_…"; empty in a dry run
  std::string rule_id;
  std::int64_t rule_revision = 0;
  std::string trigger_key;
  std::string trigger;  // the trigger's kind
  std::string operation_id;
  std::string at;       // recorded, or last re-armed by a retry
  std::string outcome;  // see the outcome names below
  std::int64_t action_index = 0;
  std::string action_kind;
  TrelmLabel label;
  std::string failure;
  std::int64_t attempts = 0;
  std::string decided_by;
  std::string decided_at;
  std::string source;  // "live" or "dryRun"
  std::string due_at;
  friend bool operator==(const RuleExecution&, const RuleExecution&) = default;
};

// One action for the runner to perform now, as the rule's owner.
struct ActionRun {
  std::string execution_id;
  std::string rule_id;
  std::string owner_id;
  std::int64_t action_index = 0;
  RuleAction action;
  AutomationTrigger trigger;
  friend bool operator==(const ActionRun&, const ActionRun&) = default;
};

// What an evaluation or an approval decided: the runs to perform now, in the
// order they were recorded, and the rows just written as "awaitingApproval",
// "scheduled" or "throttled", for the runner to announce.
struct AutomationEvaluation {
  std::vector<ActionRun> perform;
  std::vector<RuleExecution> recorded;
  friend bool operator==(const AutomationEvaluation&, const AutomationEvaluation&) = default;
};

// --- vocabularies (in the order their messages list them) -----------------------
inline constexpr std::string_view kTriggers[] = {"operationStatus", "orderIssued",    "requestRaised",
                                                 "preflightNoGo",   "qualificationExpiring", "trackCompleted",
                                                 "knowledgePublished"};
inline constexpr std::string_view kConditionOps[] = {"eq", "ne", "in", "gte", "lte", "contains"};
inline constexpr std::string_view kActionKinds[] = {"notifyRole",      "notifyMembers", "addAnnotation",
                                                    "requestApproval", "createRequest", "pauseRule"};
inline constexpr std::string_view kRuleStatuses[] = {"disabled", "enabled", "paused"};

namespace outcome {
inline constexpr std::string_view performed = "performed";
inline constexpr std::string_view scheduled = "scheduled";
inline constexpr std::string_view awaiting_approval = "awaitingApproval";
inline constexpr std::string_view approved = "approved";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view throttled = "throttled";
inline constexpr std::string_view dry_run = "dryRun";
}  // namespace outcome

// The failure a delayed, approved or retried action gets when the rule's
// action at its index is no longer the one that was recorded.
inline constexpr std::string_view kRuleChangedFailure = "rule changed since the action was recorded";

// --- the stored text form ---------------------------------------------------------
// Compact, every key present in declared order. Cannot fail.
std::string write_rule_definition_json(const RuleDefinition& definition);
std::string write_rule_condition_json(const RuleCondition& condition);
std::string write_rule_action_json(const RuleAction& action);
// Exactly one JSON value (object or array form) with only white space around
// it; a stray key, a repeated key, a value of another type, an integer with a
// fraction or exponent, -0 or beyond 64 bits fails the whole read.
std::expected<RuleDefinition, wire::Error> read_rule_definition_json(std::string_view text);
std::expected<RuleCondition, wire::Error> read_rule_condition_json(std::string_view text);
std::expected<RuleAction, wire::Error> read_rule_action_json(std::string_view text);
// The stored definition, or the empty definition when the text does not read.
RuleDefinition stored_rule_definition(std::string_view text);

// --- labels -------------------------------------------------------------------------
// "aut.action.<kind>" with "target" (targets joined with ", ", else target),
// "text", "detail", "trigger" (the trigger's kind) and "operation".
TrelmLabel action_label(const RuleAction& action, const AutomationTrigger& trigger);
// "aut.throttled" with "quota".
TrelmLabel throttled_label(std::int64_t quota_per_hour);
// A stored label text, or the default label when it does not read.
TrelmLabel stored_label(std::string_view text);

}  // namespace automation

template <>
struct wire::Schema<automation::RuleCondition> {
  using R = automation::RuleCondition;
  static constexpr std::string_view name = "RuleCondition";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("field", &R::field, wire::defaulted),
                                            wire::field("op", &R::op, wire::defaulted),
                                            wire::field("value", &R::value, wire::defaulted)};
};

template <>
struct wire::Schema<automation::RuleAction> {
  using R = automation::RuleAction;
  static constexpr std::string_view name = "RuleAction";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("target", &R::target, wire::defaulted),
      wire::field("targets", &R::targets, wire::defaulted),
      wire::field("text", &R::text, wire::defaulted),
      wire::field("detail", &R::detail, wire::defaulted),
      wire::field("delayMinutes", &R::delay_minutes, wire::defaulted),
      wire::field("requiresApproval", &R::requires_approval, wire::defaulted)};
};

template <>
struct wire::Schema<automation::RuleDefinition> {
  using R = automation::RuleDefinition;
  static constexpr std::string_view name = "RuleDefinition";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      wire::field("schema", &R::schema, wire::defaulted),
      wire::field("trigger", &R::trigger, wire::defaulted),
      wire::field("conditions", &R::conditions, wire::defaulted),
      wire::field("actions", &R::actions, wire::defaulted),
      wire::field("quotaPerHour", &R::quota_per_hour, wire::defaulted),
      wire::field("maxRetries", &R::max_retries, wire::defaulted)};
};

template <>
struct wire::Schema<automation::AutomationRule> {
  using R = automation::AutomationRule;
  static constexpr std::string_view name = "AutomationRule";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("description", &R::description),
      wire::field("status", &R::status),
      wire::field("ownerId", &R::owner_id),
      wire::field("definition", &R::definition),
      wire::field("packId", &R::pack_id),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("updatedBy", &R::updated_by),
      wire::field("revision", &R::revision),
      wire::field("pausedReason", &R::paused_reason),
      wire::field("executions", &R::executions),
      wire::field("lastRunAt", &R::last_run_at)};
};

template <>
struct wire::Schema<automation::RuleRevision> {
  using R = automation::RuleRevision;
  static constexpr std::string_view name = "RuleRevision";
  static constexpr auto fields = std::tuple{
      wire::field("ruleId", &R::rule_id), wire::field("revision", &R::revision), wire::field("at", &R::at),
      wire::field("by", &R::by),          wire::field("name", &R::name),         wire::field("status", &R::status),
      wire::field("definition", &R::definition)};
};

template <>
struct wire::Schema<automation::RuleExecution> {
  using R = automation::RuleExecution;
  static constexpr std::string_view name = "RuleExecution";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("ruleId", &R::rule_id),
      wire::field("ruleRevision", &R::rule_revision),
      wire::field("triggerKey", &R::trigger_key),
      wire::field("trigger", &R::trigger),
      wire::field("operationId", &R::operation_id),
      wire::field("at", &R::at),
      wire::field("outcome", &R::outcome),
      wire::field("actionIndex", &R::action_index),
      wire::field("actionKind", &R::action_kind),
      wire::field("label", &R::label),
      wire::field("failure", &R::failure),
      wire::field("attempts", &R::attempts),
      wire::field("decidedBy", &R::decided_by),
      wire::field("decidedAt", &R::decided_at),
      wire::field("source", &R::source),
      wire::field("dueAt", &R::due_at)};
};
