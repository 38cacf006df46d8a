#pragma once
// What the rule store's and the engine's sources share.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automation/store.hpp"

namespace automation::detail {

inline AutomationError storage(sql::Error e) { return AutomationError::storage(std::move(e)); }

// Runs a store operation; an exception (memory, a library) becomes a storage
// error instead of leaving the call.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(AutomationError::storage_text(e.what()));
  }
}

// The rule with that id on the caller's connection (inside its transaction).
inline std::expected<std::optional<AutomationRule>, sql::Error> rule_on(sql::Connection& db, std::string_view id) {
  return sql::first_row<AutomationRule>(db, "SELECT * FROM au_rules WHERE id = ?1", {std::string(id)},
                                        [](const sql::Row& row) { return read_rule_row(row); });
}

inline std::expected<std::optional<RuleExecution>, sql::Error> execution_on(sql::Connection& db,
                                                                            std::string_view id) {
  return sql::first_row<RuleExecution>(db, "SELECT * FROM au_executions WHERE id = ?1", {std::string(id)},
                                       [](const sql::Row& row) { return read_execution_row(row); });
}

// Runs one write statement; the rows it changed.
inline std::expected<std::int64_t, sql::Error> changed_rows(sql::Connection& db, std::string_view text,
                                                            const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(std::move(ran.error()));
  return db.changes();
}

// The trigger of a stored execution: kind, key, time and operation.
inline AutomationTrigger trigger_of(const RuleExecution& e) {
  AutomationTrigger t;
  t.kind = e.trigger;
  t.key = e.trigger_key;
  t.at = e.at;
  t.operation_id = e.operation_id;
  return t;
}

}  // namespace automation::detail
