#pragma once
// The reads of au_executions that order or filter by instant. Each uses the
// very expression text of an index made by the "automation-time-order"
// migration, so the index serves the order and the range instead of a scan
// that parses every row's time.

#include <string>

#include "common/sqlite.hpp"

namespace automation::detail {

inline const std::string& at_key() {
  static const std::string text = common::sqlite::time_order("at");
  return text;
}

inline const std::string& due_key() {
  static const std::string text = common::sqlite::time_order("due_at");
  return text;
}

// ?1 rule id, ?2 limit: newest first.
inline const std::string& executions_page_sql() {
  static const std::string text =
      "SELECT * FROM au_executions WHERE rule_id = ?1 ORDER BY " + at_key() + " DESC, id DESC LIMIT ?2";
  return text;
}

// ?1 rule id, ?2 the instant an hour ago: the live executions that use the
// rule's hourly quota. A text that is no time keys lowest, so it never counts.
inline const std::string& quota_used_sql() {
  static const std::string text = "SELECT COUNT(*) FROM au_executions WHERE rule_id = ?1 AND " + at_key() +
                                  " >= time_key(?2) AND source = 'live' AND outcome IN "
                                  "('performed','scheduled','awaitingApproval','approved','failed')";
  return text;
}

// ?1 now, ?2 now's second followed by "~". Only real times are due (the key
// is the lowest for a text that is no time); the text bound stays so the
// actions handed out are those the engine's own form puts before now.
inline const std::string& due_actions_sql() {
  static const std::string text = "SELECT * FROM au_executions WHERE outcome = 'scheduled' AND " + due_key() +
                                  " <= time_key(?1) AND time_key(due_at) IS NOT NULL AND due_at <> '' AND "
                                  "due_at <= ?2 ORDER BY " + due_key() + ", id";
  return text;
}

// Oldest first, over all rules.
inline const std::string& awaiting_approval_sql() {
  static const std::string text =
      "SELECT * FROM au_executions WHERE outcome = 'awaitingApproval' ORDER BY " + at_key() + ", id";
  return text;
}

}  // namespace automation::detail
