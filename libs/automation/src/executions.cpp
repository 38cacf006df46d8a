// The executions after their firing: due runs, the runner's reports, retries,
// approvals and the reads. Every change of an outcome is conditional on the
// outcome it leaves, so each is handed out once.

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "automation/engine.hpp"
#include "automation/store.hpp"
#include "common/read_hook.hpp"
#include "common/time.hpp"
#include "internal.hpp"
#include "queries.hpp"

namespace automation {

namespace executions_detail {

using detail::changed_rows;
using detail::storage;

// The rule's current action at the execution's index, when it is still the
// action the execution was recorded for (same label: kind, targets, texts).
std::optional<RuleAction> recorded_action(const AutomationRule& rule, const RuleExecution& e) {
  const auto index = static_cast<std::size_t>(std::max<std::int64_t>(e.action_index, 0));
  if (index >= rule.definition.actions.size()) return std::nullopt;
  const RuleAction& action = rule.definition.actions[index];
  if (action_label(action, detail::trigger_of(e)) != e.label) return std::nullopt;
  return action;
}

ActionRun run_of(const AutomationRule& rule, const RuleExecution& e, RuleAction action) {
  return ActionRun{e.id, rule.id, rule.owner_id, e.action_index, std::move(action), detail::trigger_of(e)};
}

// Marks the execution failed because its rule no longer holds its action,
// while it still has the outcome `from`.
std::expected<std::int64_t, sql::Error> fail_changed(sql::Connection& db, std::string_view id,
                                                     std::string_view from) {
  return changed_rows(db, "UPDATE au_executions SET outcome = 'failed', failure = ?3 WHERE id = ?1 AND outcome = ?2",
                      {std::string(id), std::string(from), std::string(kRuleChangedFailure)});
}

// Every row of the listing; `read` names it to the read hook, which runs
// once the first row is read, while the listing holds its snapshot.
Result<std::vector<RuleExecution>> executions_where(const AutomationStore& store, std::string_view read,
                                                    std::string_view text, const sql::Params& params) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  const sql::LongRead long_read(*db);
  bool held = false;
  auto rows = sql::collect_rows<RuleExecution>(*db, text, params, [&](const sql::Row& row) {
    if (!std::exchange(held, true)) common::read_hook(read);
    return read_execution_row(row);
  });
  if (!rows) return std::unexpected(storage(std::move(rows.error())));
  return std::move(*rows);
}

AutomationError conflict_with(const RuleExecution& e) {
  return AutomationError::conflict("execution is " + e.outcome);
}

}  // namespace executions_detail

Result<std::vector<ActionRun>> AutomationStore::due_runs(std::string_view now) const {
  using namespace executions_detail;
  return detail::guarded([&]() -> Result<std::vector<ActionRun>> {
    std::vector<ActionRun> runs;
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // Due times are written by the engine in one form ("YYYY-MM-DDTHH:MM:SS",
    // a fraction, "Z"), so every due time up to `now` sorts as text before
    // now's second followed by "~"; the index on the due key takes the range.
    const std::string at(now);
    const std::string bound = common::ms_to_rfc3339(common::parse_time_ms(now)).substr(0, 19) + "~";
    const std::string& due_sql = detail::due_actions_sql();
    // Most calls find nothing: only then is the write lock taken.
    auto peek = sql::first_row<int>(*db, due_sql, {at, bound}, [](const sql::Row&) { return 1; });
    if (!peek) return std::unexpected(storage(std::move(peek.error())));
    if (!*peek) return runs;

    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    auto due = sql::collect_rows<RuleExecution>(*db, due_sql, {at, bound},
                                                [](const sql::Row& row) { return read_execution_row(row); });
    if (!due) return std::unexpected(storage(std::move(due.error())));
    // Each rule read once: this transaction changes executions only.
    std::map<std::string, std::optional<AutomationRule>, std::less<>> rules;
    for (const auto& e : *due) {
      auto known = rules.find(e.rule_id);
      if (known == rules.end()) {
        auto read = detail::rule_on(*db, e.rule_id);
        if (!read) return std::unexpected(storage(std::move(read.error())));
        known = rules.emplace(e.rule_id, std::move(*read)).first;
      }
      const std::optional<AutomationRule>& rule = known->second;
      // A removed rule's action waits (a rule of that id may come back).
      if (!rule) continue;
      auto action = recorded_action(*rule, e);
      if (!action) {
        if (auto failed = fail_changed(*db, e.id, outcome::scheduled); !failed)
          return std::unexpected(storage(std::move(failed.error())));
        continue;
      }
      auto taken = changed_rows(*db,
                                "UPDATE au_executions SET outcome = 'performed', attempts = 1 WHERE id = ?1 AND "
                                "outcome = 'scheduled'",
                                {e.id});
      if (!taken) return std::unexpected(storage(std::move(taken.error())));
      if (*taken == 1) runs.push_back(run_of(*rule, e, std::move(*action)));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    return runs;
  });
}

Result<void> AutomationStore::set_execution_outcome(std::string_view id, std::string_view outcome,
                                                    std::string_view failure, std::string_view now) const {
  return detail::guarded([&]() -> Result<void> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto updated = detail::changed_rows(*db,
                                        "UPDATE au_executions SET outcome = ?2, failure = ?3, decided_at = CASE WHEN "
                                        "decided_at = '' THEN ?4 ELSE decided_at END WHERE id = ?1",
                                        {std::string(id), std::string(outcome), std::string(failure), std::string(now)});
    if (!updated) return std::unexpected(detail::storage(std::move(updated.error())));
    return {};
  });
}

Result<std::optional<ActionRun>> AutomationStore::retry_execution(std::string_view id, std::string_view now) const {
  using namespace executions_detail;
  return detail::guarded([&]() -> Result<std::optional<ActionRun>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    auto e = detail::execution_on(*db, id);
    if (!e) return std::unexpected(storage(std::move(e.error())));
    if (!*e || (*e)->outcome != outcome::failed) return std::nullopt;
    auto rule = detail::rule_on(*db, (*e)->rule_id);
    if (!rule) return std::unexpected(storage(std::move(rule.error())));
    if (!*rule || (*e)->attempts > (*rule)->definition.max_retries) return std::nullopt;
    const auto index = static_cast<std::size_t>(std::max<std::int64_t>((*e)->action_index, 0));
    if (index >= (*rule)->definition.actions.size()) return std::nullopt;
    auto action = recorded_action(**rule, **e);
    if (!action) {
      // Another action now stands at that index: a retry would perform
      // something that was never recorded (or approved).
      if (auto failed = fail_changed(*db, id, outcome::failed); !failed)
        return std::unexpected(storage(std::move(failed.error())));
      if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
      return std::nullopt;
    }
    auto taken = changed_rows(*db,
                              "UPDATE au_executions SET attempts = attempts + 1, outcome = 'performed', failure = '', "
                              "at = ?2 WHERE id = ?1 AND outcome = 'failed'",
                              {std::string(id), std::string(now)});
    if (!taken) return std::unexpected(storage(std::move(taken.error())));
    if (*taken != 1) return std::nullopt;
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    RuleExecution re_armed = **e;
    re_armed.at = std::string(now);
    return run_of(**rule, re_armed, std::move(*action));
  });
}

Result<AutomationEvaluation> AutomationStore::decide_execution(std::string_view id, std::string_view by,
                                                               bool approve, std::string_view now) const {
  using namespace executions_detail;
  return detail::guarded([&]() -> Result<AutomationEvaluation> {
    AutomationEvaluation out;
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    auto e = detail::execution_on(*db, id);
    if (!e) return std::unexpected(storage(std::move(e.error())));
    if (!*e) return std::unexpected(AutomationError::not_found());
    const RuleExecution& execution = **e;
    if (execution.outcome != outcome::awaiting_approval) return std::unexpected(conflict_with(execution));
    auto rule = detail::rule_on(*db, execution.rule_id);
    if (!rule) return std::unexpected(storage(std::move(rule.error())));
    if (!*rule) return std::unexpected(AutomationError::not_found());

    std::optional<RuleAction> action;
    std::string decided = approve ? "approved" : "rejected";
    if (approve) {
      // A yes applies to the action that was put up for approval, not to
      // whatever the rule holds at that index now.
      action = recorded_action(**rule, execution);
      if (!action) decided = std::string(outcome::failed);
    }
    auto updated = changed_rows(*db,
                                "UPDATE au_executions SET outcome = ?2, decided_by = ?3, decided_at = ?4, "
                                "failure = ?5 WHERE id = ?1 AND outcome = 'awaitingApproval'",
                                {std::string(id), decided, std::string(by), std::string(now),
                                 decided == outcome::failed ? std::string(kRuleChangedFailure) : std::string()});
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    if (*updated != 1) {
      auto again = detail::execution_on(*db, id);
      if (!again) return std::unexpected(storage(std::move(again.error())));
      if (!*again) return std::unexpected(AutomationError::not_found());
      return std::unexpected(conflict_with(**again));
    }
    if (approve && action) {
      if (action->kind != "requestApproval") out.perform.push_back(run_of(**rule, execution, *action));
      if (auto recorded = record_actions(*db, **rule, detail::trigger_of(execution),
                                         std::max<std::int64_t>(execution.action_index, 0) + 1, now, out);
          !recorded)
        return std::unexpected(storage(std::move(recorded.error())));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    return out;
  });
}

Result<std::optional<RuleExecution>> AutomationStore::get_execution(std::string_view id) const {
  return detail::guarded([&]() -> Result<std::optional<RuleExecution>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto e = detail::execution_on(*db, id);
    if (!e) return std::unexpected(detail::storage(std::move(e.error())));
    return std::move(*e);
  });
}

Result<std::vector<RuleExecution>> AutomationStore::list_executions(std::string_view rule_id,
                                                                    std::uint64_t limit) const {
  return detail::guarded([&]() -> Result<std::vector<RuleExecution>> {
    const auto rows = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500));
    return executions_detail::executions_where(*this, "automation.executions", detail::executions_page_sql(),
                                               {std::string(rule_id), rows});
  });
}

Result<std::vector<RuleExecution>> AutomationStore::list_awaiting_approval() const {
  return detail::guarded([&]() -> Result<std::vector<RuleExecution>> {
    return executions_detail::executions_where(*this, "automation.approvals", detail::awaiting_approval_sql(), {});
  });
}

}  // namespace automation
