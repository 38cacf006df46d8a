// automation.db: its migrations, the row readers and the row writers the
// rule store and the engine share.

#include <algorithm>
#include <array>

#include "automation/store.hpp"
#include "queries.hpp"

namespace automation {

namespace rows_detail {

// The keys carry rules that the writers lean on. An execution is unique by rule, trigger key,
// action index and source, which is how insert_execution detects a repeat. A revision is unique by
// rule and number. No table declares a foreign key, so deleting a row of au_rules leaves its
// revisions and executions in place.
constexpr const char* kBaseline = R"sql(
CREATE TABLE IF NOT EXISTS au_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  pack_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_by TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  paused_reason TEXT NOT NULL DEFAULT '',
  executions INTEGER NOT NULL DEFAULT 0,
  last_run_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS au_revisions (
  rule_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  at TEXT NOT NULL,
  by TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  definition_json TEXT NOT NULL,
  PRIMARY KEY (rule_id, revision)
);
CREATE TABLE IF NOT EXISTS au_executions (
  id TEXT PRIMARY KEY,
  rule_id TEXT NOT NULL,
  rule_revision INTEGER NOT NULL,
  trigger_key TEXT NOT NULL,
  trigger TEXT NOT NULL,
  operation_id TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  outcome TEXT NOT NULL,
  action_index INTEGER NOT NULL,
  action_kind TEXT NOT NULL,
  label_json TEXT NOT NULL,
  failure TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  decided_by TEXT NOT NULL DEFAULT '',
  decided_at TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  due_at TEXT NOT NULL DEFAULT '',
  UNIQUE (rule_id, trigger_key, action_index, source)
);
CREATE INDEX IF NOT EXISTS au_executions_rule ON au_executions(rule_id, at);
CREATE INDEX IF NOT EXISTS au_executions_outcome ON au_executions(outcome, due_at);
)sql";

std::expected<void, sql::Error> baseline(sql::Connection& db) { return db.exec(kBaseline); }

// Indexes on the order key by instant, which the reads use as their very
// expression (queries.hpp); CREATE INDEX fills them for the rows already
// stored. The baseline's indexes on the time texts served no read once these
// exist, so they go and no write keeps them up.
std::expected<void, sql::Error> time_order(sql::Connection& db) {
  // Each index ends in id, which gives rows with the same instant a fixed order. The leading
  // rule_id or outcome narrows the read before the time key sorts it.
  return db.exec("CREATE INDEX IF NOT EXISTS au_executions_rule_time ON au_executions(rule_id, " +
                 detail::at_key() + ", id);"
                 "CREATE INDEX IF NOT EXISTS au_executions_outcome_due ON au_executions(outcome, " +
                 detail::due_key() + ", id);"
                 "CREATE INDEX IF NOT EXISTS au_executions_outcome_time ON au_executions(outcome, " +
                 detail::at_key() + ", id);"
                 "DROP INDEX IF EXISTS au_executions_rule;"
                 "DROP INDEX IF EXISTS au_executions_outcome;");
}

// The entries stand in version order. A later schema change needs its own entry with the next
// number, and the array size has to grow with it.
constexpr std::array<migrate::Migration, 2> kMigrations{
    {{1, "automation-baseline", &baseline}, {2, "automation-time-order", &time_order}}};

// Reads a negative stored count as zero: -3 gives 0, and 7 stays 7.
std::int64_t not_below_zero(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

}  // namespace rows_detail

// The span views a constexpr array at namespace scope, so it stays valid for the whole run of the
// program.
std::span<const migrate::Migration> migrations() { return rows_detail::kMigrations; }

// Columns are fetched by name, not position, so the reader works with SELECT * and with any column
// order, as long as the query returns every column named here.
AutomationRule read_rule_row(const sql::Row& row) {
  AutomationRule r;
  r.id = row.text("id");
  r.name = row.text("name");
  r.description = row.text("description");
  r.status = row.text("status");
  r.owner_id = row.text("owner_id");
  r.definition = stored_rule_definition(row.text("definition_json"));
  r.pack_id = row.text("pack_id");
  r.created_at = row.text("created_at");
  r.updated_at = row.text("updated_at");
  r.updated_by = row.text("updated_by");
  // Agrees with the MAX(revision, 0) + 1 of the rule updates: a stored -2 reads as 0 here, and the
  // next save writes 1.
  r.revision = rows_detail::not_below_zero(row.integer("revision"));
  r.paused_reason = row.text("paused_reason");
  r.executions = rows_detail::not_below_zero(row.integer("executions"));
  r.last_run_at = row.text("last_run_at");
  return r;
}

RuleExecution read_execution_row(const sql::Row& row) {
  RuleExecution e;
  e.id = row.text("id");
  e.rule_id = row.text("rule_id");
  e.rule_revision = rows_detail::not_below_zero(row.integer("rule_revision"));
  e.trigger_key = row.text("trigger_key");
  e.trigger = row.text("trigger");
  e.operation_id = row.text("operation_id");
  e.at = row.text("at");
  e.outcome = row.text("outcome");
  // Unlike rule_revision, the action index and the attempts are passed on exactly as stored, with
  // no lower bound.
  e.action_index = row.integer("action_index");
  e.action_kind = row.text("action_kind");
  // An unreadable label becomes a default one, and the rest of the execution is still returned.
  e.label = stored_label(row.text("label_json"));
  e.failure = row.text("failure");
  e.attempts = row.integer("attempts");
  e.decided_by = row.text("decided_by");
  e.decided_at = row.text("decided_at");
  e.source = row.text("source");
  e.due_at = row.text("due_at");
  return e;
}

// Writes the whole row. On an existing id, REPLACE removes the old row first, so a column left out
// of the list would fall back to its default, and the counters come from the passed rule rather
// than from the table. The store therefore uses this for new rules and changes existing ones with
// UPDATE statements on single columns.
std::expected<void, sql::Error> save_rule(sql::Connection& db, const AutomationRule& rule) {
  auto st = sql::bound_statement(
      db,
      "INSERT OR REPLACE INTO au_rules (id, name, description, status, owner_id, definition_json, pack_id, "
      "created_at, updated_at, updated_by, revision, paused_reason, executions, last_run_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      {rule.id, rule.name, rule.description, rule.status, rule.owner_id, write_rule_definition_json(rule.definition),
       rule.pack_id, rule.created_at, rule.updated_at, rule.updated_by, rule.revision, rule.paused_reason,
       rule.executions, rule.last_run_at});
  // Preparing and binding can fail apart from running, so both results are passed up.
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Stores the rule as a snapshot under its current revision number; saving the same number again
// replaces that snapshot. The time and the account come from the arguments, not from the rule's
// updated_at and updated_by.
std::expected<void, sql::Error> save_revision(sql::Connection& db, const AutomationRule& rule, std::string_view by,
                                              std::string_view now) {
  auto st = sql::bound_statement(db,
                                 "INSERT OR REPLACE INTO au_revisions (rule_id, revision, at, by, name, status, "
                                 "definition_json) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                                 {rule.id, rule.revision, std::string(now), std::string(by), rule.name, rule.status,
                                  write_rule_definition_json(rule.definition)});
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

// Returns true only if a new row was written. A clash on the id or on the UNIQUE key is skipped
// without an error: a second insert for the same rule, trigger key "k1", action 0 and source
// changes no row and returns false, which tells the caller that the action was already recorded.
std::expected<bool, sql::Error> insert_execution(sql::Connection& db, const RuleExecution& e) {
  auto st = sql::bound_statement(
      db,
      "INSERT OR IGNORE INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, operation_id, at, "
      "outcome, action_index, action_kind, label_json, failure, attempts, decided_by, decided_at, source, due_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
      {e.id, e.rule_id, e.rule_revision, e.trigger_key, e.trigger, e.operation_id, e.at, e.outcome, e.action_index,
       e.action_kind, wire::write_text(e.label), e.failure, e.attempts, e.decided_by, e.decided_at, e.source,
       e.due_at});
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(std::move(ran.error()));
  // The count belongs to the latest write on this connection, so it has to be read straight after
  // run(), before another statement replaces it.
  return db.changes() > 0;
}

}  // namespace automation
