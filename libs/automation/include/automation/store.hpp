#pragma once
// The automation store over automation.db: rules with their revisions, and
// the engine that decides what the enabled rules do for a trigger and records
// every execution. One connection per call; no lock of its own. Every write
// that reads before it writes does both in one BEGIN IMMEDIATE transaction,
// and every change of an execution's outcome is conditional on the outcome it
// leaves, so a decision, a due run or a retry is handed out once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/records.hpp"
#include "automation/trigger.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"

namespace automation {

namespace sql = common::sqlite;

// The store errors of the server: NotFound, Invalid, Conflict (an execution
// decided twice) and Storage (the database's error) are the kinds raised here.
using AutomationError = operations::OpsError;

template <class T>
using Result = std::expected<T, AutomationError>;

// The store's migration list: "automation-baseline", "automation-time-order".
std::span<const migrate::Migration> migrations();

// Checks a definition in the order the messages are given and returns it
// normalised: the schema filled in, quotaPerHour 1..600 (0 or less gives 60),
// maxRetries 0..3. Invalid with the first failure's message.
Result<RuleDefinition> validate_definition(RuleDefinition definition);

// Test seams.
struct AutomationStoreOptions {
  // Called by evaluate_trigger for each matching rule, after the rules were
  // read and before the firing transaction begins.
  std::function<void(const AutomationRule& rule)> before_firing;
};

class AutomationStore {
 public:
  // Creates the folder, migrates the file and makes the handle.
  static std::expected<AutomationStore, migrate::MigrateError> open(const std::filesystem::path& path,
                                                                    AutomationStoreOptions options = {});

  explicit AutomationStore(std::filesystem::path path, AutomationStoreOptions options = {})
      : path_(std::move(path)), options_(std::move(options)) {}

  const std::filesystem::path& path() const { return path_; }
  // Read-write, create, URI names, no library mutex, 3 s busy time-out.
  Result<sql::Connection> connect() const;

  // --- rules ---------------------------------------------------------------------
  // Creates (empty id; status "disabled", revision 1) or updates a rule (keeps
  // its status, pack, counters and creation; the owner becomes `owner`;
  // revision plus 1) with its revision row. Name 1..120 and description up to
  // 2000 characters counted before trimming, stored trimmed.
  Result<AutomationRule> upsert_rule(const RuleInput& input, std::string_view owner, std::string_view by,
                                     std::string_view now) const;
  // "disabled", "enabled" or "paused" (a pause keeps the stored reason, the
  // others empty it); revision plus 1 with its revision row. Only the changed
  // columns are written: the stored definition text stays as it is.
  Result<AutomationRule> set_rule_status(std::string_view id, std::string_view status, std::string_view by,
                                         std::string_view now) const;
  // The name and stored definition of that revision, status "disabled", as a
  // new revision.
  Result<AutomationRule> rollback_rule(std::string_view id, std::uint64_t revision, std::string_view by,
                                       std::string_view now) const;
  // Status "paused" with the reason; no revision. An unknown id is no error.
  Result<void> pause_rule(std::string_view id, std::string_view reason, std::string_view now) const;
  // NotFound when no rule has the id; revisions and executions stay.
  Result<void> delete_rule(std::string_view id) const;
  Result<std::optional<AutomationRule>> get_rule(std::string_view id) const;
  // Every rule, by name.
  Result<std::vector<AutomationRule>> list_rules() const;
  // Oldest first; an unknown rule has none.
  Result<std::vector<RuleRevision>> list_revisions(std::string_view rule_id) const;

  // --- the engine ------------------------------------------------------------------
  // For every enabled rule with the trigger's kind whose conditions match (by
  // name): skipped when it already fired for the trigger's key; throttled and
  // paused when its hourly quota is used up; otherwise it fires and its
  // actions are recorded. The matching rules are re-read, counted and
  // recorded in one immediate transaction, so an error records nothing. A
  // trigger with the fact source "automation" gives nothing.
  Result<AutomationEvaluation> evaluate_trigger(const AutomationTrigger& trigger, std::string_view now) const;
  // Scheduled actions due at `now` (chronologically), each handed out once.
  // An action whose rule still exists but no longer holds it at its index
  // becomes "failed" with kRuleChangedFailure; one whose rule is gone waits.
  Result<std::vector<ActionRun>> due_runs(std::string_view now) const;
  // The runner's report; the first decision time stays. Unknown id: nothing.
  Result<void> set_execution_outcome(std::string_view id, std::string_view outcome, std::string_view failure,
                                     std::string_view now) const;
  // Re-arms a failed action while its attempts are within the rule's
  // maxRetries; none otherwise (also when another caller re-armed it first).
  Result<std::optional<ActionRun>> retry_execution(std::string_view id, std::string_view now) const;
  // Approves or rejects an execution awaiting approval, once: a second
  // decision is Conflict "execution is <outcome>". An approval hands out the
  // approved action (unless it is an approval step) and records the rule's
  // following actions.
  Result<AutomationEvaluation> decide_execution(std::string_view id, std::string_view by, bool approve,
                                                std::string_view now) const;
  Result<std::optional<RuleExecution>> get_execution(std::string_view id) const;
  // Newest first; the limit is taken within 1..500.
  Result<std::vector<RuleExecution>> list_executions(std::string_view rule_id, std::uint64_t limit) const;
  // Oldest first, over all rules.
  Result<std::vector<RuleExecution>> list_awaiting_approval() const;

 private:
  std::filesystem::path path_;
  AutomationStoreOptions options_;
};

// --- rows ------------------------------------------------------------------------------
// By column name; revision and executions below 0 read as 0; a definition
// that does not read is the empty definition.
AutomationRule read_rule_row(const sql::Row& row);
// By column name; rule revision below 0 reads as 0; a label that does not
// read is the default label.
RuleExecution read_execution_row(const sql::Row& row);

// Writes the whole row (INSERT OR REPLACE).
std::expected<void, sql::Error> save_rule(sql::Connection& db, const AutomationRule& rule);
// Writes the rule's revision row for its current revision, at `now` by `by`.
std::expected<void, sql::Error> save_revision(sql::Connection& db, const AutomationRule& rule, std::string_view by,
                                              std::string_view now);
// INSERT OR IGNORE: true when the row was written, false when the unique
// (rule, trigger key, action index, source) already had one.
std::expected<bool, sql::Error> insert_execution(sql::Connection& db, const RuleExecution& execution);
// Records the rule's actions from `first_index` on for the trigger: immediate
// ones as "performed" runs, delayed ones "scheduled", and stops after the
// first that needs an approval ("awaitingApproval").
std::expected<void, sql::Error> record_actions(sql::Connection& db, const AutomationRule& rule,
                                               const AutomationTrigger& trigger, std::int64_t first_index,
                                               std::string_view now, AutomationEvaluation& into);

}  // namespace automation
