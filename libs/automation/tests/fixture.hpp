/*
 * Gives a test a fresh automation store on a database file of its own, plus builders that fill in
 * rules and triggers. StoreFixture sets up the folder, the path and the store in that order. Its
 * helpers then work through the store and throw std::runtime_error on failure, so a broken setup
 * ends the test instead of passing on a default record. The SQL helpers open the same file
 * separately, to check or alter rows the store's own calls would not expose.
 */
#pragma once
// An automation store on a real automation.db in a temporary folder, rule
// builders, and small SQL helpers that look at the file behind the store's back.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "automation/engine.hpp"
#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace automation_test {

namespace sql = common::sqlite;
using namespace automation;

// One fixed instant instead of the clock, so that stored times can be compared exactly.
inline constexpr const char* kNow = "2026-03-01T10:00:00Z";

using support::open_db;
using support::exec;
using support::column;

// Column 0 of every row as text.

inline RuleAction action(std::string kind, std::string target = {}, std::string text = {}) {
  RuleAction a;
  a.kind = std::move(kind);
  a.target = std::move(target);
  a.text = std::move(text);
  return a;
}

inline RuleAction notify(std::string role = "manageOperations") { return action("notifyRole", std::move(role), "Heads up"); }

inline RuleDefinition definition(std::string trigger, std::vector<RuleAction> actions,
                                 std::vector<RuleCondition> conditions = {}) {
  RuleDefinition d;
  d.trigger = std::move(trigger);
  d.actions = std::move(actions);
  d.conditions = std::move(conditions);
  return d;
}

inline AutomationTrigger trigger(std::string kind, std::string key, Facts facts = {}, std::string operation = "op_1") {
  AutomationTrigger t;
  t.kind = std::move(kind);
  t.key = std::move(key);
  t.at = kNow;
  t.operation_id = std::move(operation);
  t.subject_id = "subject_1";
  t.facts = std::move(facts);
  return t;
}

struct StoreFixture : ::testing::Test {
  // Members are initialised in declaration order: the path needs the folder and open_store() needs
  // the path. Keep these three in this order.
  support::TempDir dir{"qv-automation"};
  std::filesystem::path path = dir / "automation.db";
  AutomationStore store = open_store();

  AutomationStore open_store(AutomationStoreOptions options = {}) {
    auto s = AutomationStore::open(path, std::move(options));
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }

  // A saved rule, "disabled" unless `status` says otherwise.
  AutomationRule make_rule(const std::string& name, RuleDefinition d, const std::string& status = "enabled") {
    RuleInput input;
    input.name = name;
    input.definition = std::move(d);
    auto saved = store.upsert_rule(input, "acct_owner", "acct_owner", kNow);
    if (!saved) throw std::runtime_error(saved.error().text());
    // A new rule is saved disabled at revision 1, so nothing is left to do. Another status takes a
    // second call, which makes revision 2.
    if (status == "disabled") return *saved;
    auto set = store.set_rule_status(saved->id, status, "acct_owner", kNow);
    if (!set) throw std::runtime_error(set.error().text());
    return *set;
  }

  AutomationRule rule(const std::string& id) {
    auto r = store.get_rule(id);
    // Two checks: the read itself may fail, or succeed with an empty optional when the id is
    // unknown.
    if (!r || !*r) throw std::runtime_error("no rule " + id);
    return **r;
  }

  std::vector<RuleExecution> executions(const std::string& rule_id) {
    auto list = store.list_executions(rule_id, 500);
    if (!list) throw std::runtime_error(list.error().text());
    return *list;
  }
};

}  // namespace automation_test
