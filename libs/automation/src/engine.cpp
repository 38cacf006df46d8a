// Evaluating a trigger against the enabled rules, and recording the actions
// of one firing.

#include <algorithm>

#include "automation/engine.hpp"
#include "automation/store.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "internal.hpp"
#include "queries.hpp"
#include "wire/parse.hpp"

namespace automation {

namespace engine_detail {

using detail::storage;

constexpr common::i128 kHourMs = 3'600'000;

RuleExecution execution_for(const AutomationRule& rule, const AutomationTrigger& trigger, std::string_view now) {
  RuleExecution e;
  e.id = common::new_id("exec");
  e.rule_id = rule.id;
  e.rule_revision = rule.revision;
  e.trigger_key = trigger.key;
  e.trigger = trigger.kind;
  e.operation_id = trigger.operation_id;
  e.at = std::string(now);
  e.source = "live";
  return e;
}

// The first column of the statement's one row.
std::expected<std::int64_t, sql::Error> count(sql::Connection& db, std::string_view text, const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return *step == sql::Step::row ? st->column_int64(0) : 0;
}

// Whether the rule, as it is now, fires for the trigger.
bool fires_for(const AutomationRule& rule, const AutomationTrigger& trigger) {
  return rule.status == "enabled" && rule.definition.trigger == trigger.kind &&
         conditions_match(rule.definition, trigger.facts);
}

// Whether a stored definition text may name the trigger kind (its JSON
// string): false only when its "trigger" member is plainly another string.
// Texts that are not well-formed, or whose member is escaped or missing, are
// left to the full reader.
bool may_name_trigger(std::string_view definition_json, std::string_view quoted_kind) {
  const auto member = wire::member_text(definition_json, "trigger", 1);
  if (!member || member->find('\\') != std::string_view::npos) return true;
  return *member == quoted_kind;
}

}  // namespace engine_detail

std::expected<void, sql::Error> record_actions(sql::Connection& db, const AutomationRule& rule,
                                               const AutomationTrigger& trigger, std::int64_t first_index,
                                               std::string_view now, AutomationEvaluation& into) {
  const auto& actions = rule.definition.actions;
  const auto n = static_cast<std::int64_t>(actions.size());
  for (std::int64_t i = std::max<std::int64_t>(first_index, 0); i < n; ++i) {
    const RuleAction& action = actions[static_cast<std::size_t>(i)];
    RuleExecution e = engine_detail::execution_for(rule, trigger, now);
    e.action_index = i;
    e.action_kind = action.kind;
    e.label = action_label(action, trigger);
    const bool approval = action.kind == "requestApproval" || action.requires_approval;
    if (approval) {
      e.outcome = std::string(outcome::awaiting_approval);
    } else if (action.delay_minutes <= 0) {
      e.outcome = std::string(outcome::performed);
      e.attempts = 1;
    } else {
      e.outcome = std::string(outcome::scheduled);
      e.due_at = due_time(now, action.delay_minutes);
    }
    auto written = insert_execution(db, e);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) {
      if (e.outcome == outcome::performed) {
        into.perform.push_back(ActionRun{e.id, rule.id, rule.owner_id, i, action, trigger});
      } else {
        into.recorded.push_back(std::move(e));
      }
    }
    // The actions after an approval step are recorded once it is approved.
    if (approval) break;
  }
  return {};
}

Result<AutomationEvaluation> AutomationStore::evaluate_trigger(const AutomationTrigger& trigger,
                                                               std::string_view now) const {
  using namespace engine_detail;
  return detail::guarded([&]() -> Result<AutomationEvaluation> {
    AutomationEvaluation out;
    if (from_automation(trigger)) return out;
    auto db = connect();
    if (!db) return std::unexpected(db.error());

    // The enabled rules for this trigger, read without a lock; a definition
    // is read in full only when its trigger may be this one.
    const std::string quoted_kind = wire::write_text(trigger.kind);
    auto listed = sql::collect_rows<std::optional<AutomationRule>>(
        *db, "SELECT * FROM au_rules WHERE status = 'enabled' ORDER BY name, id", {},
        [&](const sql::Row& row) -> std::optional<AutomationRule> {
          if (!may_name_trigger(row.text("definition_json"), quoted_kind)) return std::nullopt;
          AutomationRule rule = read_rule_row(row);
          if (!fires_for(rule, trigger)) return std::nullopt;
          return rule;
        });
    if (!listed) return std::unexpected(storage(std::move(listed.error())));
    std::vector<AutomationRule> candidates;
    for (auto& rule : *listed)
      if (rule) candidates.push_back(std::move(*rule));
    if (candidates.empty()) return out;
    if (options_.before_firing)
      for (const auto& rule : candidates) options_.before_firing(rule);

    // Every candidate is re-read, counted and recorded in one transaction: a
    // rule changed or fired by someone else since the list was read is judged
    // as it is now, and an error leaves no firing recorded whose runs the
    // caller never received.
    const std::string since = common::ms_to_rfc3339(common::parse_time_ms(now) - kHourMs);
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    for (const auto& candidate : candidates) {
      auto current = detail::rule_on(*db, candidate.id);
      if (!current) return std::unexpected(storage(std::move(current.error())));
      if (!*current || !fires_for(**current, trigger)) continue;
      const AutomationRule& rule = **current;

      auto fired = count(*db,
                         "SELECT COUNT(*) FROM au_executions WHERE rule_id = ?1 AND trigger_key = ?2 AND "
                         "source = 'live'",
                         {rule.id, trigger.key});
      if (!fired) return std::unexpected(storage(std::move(fired.error())));
      if (*fired > 0) continue;

      auto used = count(*db, detail::quota_used_sql(), {rule.id, since});
      if (!used) return std::unexpected(storage(std::move(used.error())));

      if (*used >= rule.definition.quota_per_hour) {
        RuleExecution e = execution_for(rule, trigger, now);
        e.outcome = std::string(outcome::throttled);
        e.action_index = -1;
        e.label = throttled_label(rule.definition.quota_per_hour);
        auto written = insert_execution(*db, e);
        if (!written) return std::unexpected(storage(std::move(written.error())));
        auto paused = detail::changed_rows(
            *db,
            "UPDATE au_rules SET status = 'paused', paused_reason = ?2, updated_at = ?3 WHERE id = ?1 AND "
            "status = 'enabled'",
            {rule.id, "quota of " + std::to_string(rule.definition.quota_per_hour) + " executions per hour exceeded",
             std::string(now)});
        if (!paused) return std::unexpected(storage(std::move(paused.error())));
        if (*written) out.recorded.push_back(std::move(e));
        continue;
      }
      auto counted = detail::changed_rows(
          *db, "UPDATE au_rules SET executions = executions + 1, last_run_at = ?2 WHERE id = ?1",
          {rule.id, std::string(now)});
      if (!counted) return std::unexpected(storage(std::move(counted.error())));
      if (auto recorded = record_actions(*db, rule, trigger, 0, now, out); !recorded)
        return std::unexpected(storage(std::move(recorded.error())));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    return out;
  });
}

}  // namespace automation
