// Conditions against facts, operator by operator.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "automation/engine.hpp"

namespace {

using namespace automation;

struct Case {
  const char* op;
  const char* value;
  std::optional<std::string> fact;  // none: the fact is missing
  bool matches;
};

// A missing fact acts as empty text for eq, ne, contains and in, but never satisfies gte or lte.
// Letter case counts except in contains, which folds it beyond ASCII too. For in, the value is
// split at commas and its items trimmed while the fact is not: "critical, high" takes "high" but
// not " high", and the empty item of "a,,b" takes a missing fact. gte and lte compare numbers with
// the fact on the left, so "1e1" passes gte 3 as ten. Text that is not wholly a number, NaN, and
// unknown operators such as "EQ" match nothing.
TEST(ConditionMatches, OperatorTable) {
  const Case cases[] = {
      {"eq", "Done", "done", false},
      {"eq", "Done", "Done", true},
      {"eq", "done", " done", false},
      {"eq", "", std::nullopt, true},
      {"ne", "done", std::nullopt, true},
      {"ne", "done", "done", false},
      {"ne", "done", "Done", true},
      {"contains", "LOW", "slow", true},
      {"contains", "LOW", "Below", true},
      {"contains", "low", "high", false},
      {"contains", "", std::nullopt, true},
      {"contains", "x", std::nullopt, false},
      {"contains", "\xC3\x89T\xC3\x89", "un \xC3\xA9t\xC3\xA9 chaud", true},  // ÉTÉ in "un été chaud"
      {"in", "critical, high", "critical", true},
      {"in", "critical, high", "high", true},
      {"in", "critical, high", " high", false},
      {"in", "critical, high", "High", false},
      {"in", "critical, high", "critical, high", false},
      {"in", "high", "high", true},
      {"in", "a,,b", std::nullopt, true},
      {"in", "a,b,", "", true},
      {"in", "", std::nullopt, true},
      {"in", "a, b", std::nullopt, false},
      {"in", "\u3000high\t,low", "high", true},
      {"gte", "3", "3", true},
      {"gte", "3", "3.0", true},
      {"gte", "3", "1e1", true},
      {"gte", "3", "inf", true},
      {"gte", "3", "Infinity", true},
      {"gte", "3", "+3", true},
      {"gte", "3", "+inf", true},
      {"gte", "3", "3.", true},
      {"gte", "3", "1e400", true},
      {"gte", "3", "2.99", false},
      {"gte", "3", "-inf", false},
      {"gte", "3", " 4", false},
      {"gte", "3", "4 ", false},
      {"gte", "3", "three", false},
      {"gte", "3", "", false},
      {"gte", "3", std::nullopt, false},
      {"gte", "3", "NaN", false},
      {"gte", "3", "+-4", false},
      {"gte", "3", "++4", false},
      {"gte", "3", "0x10", false},
      {"gte", "3", "1e", false},
      {"gte", "3", "e5", false},
      {"gte", "3", ".", false},
      {"gte", "3", "nan(1)", false},
      {"gte", "+3", "3", true},
      {"gte", "nan", "3", false},
      {"gte", "-INF", "-1e308", true},
      {"lte", "3", "3", true},
      {"lte", "3", ".5", true},
      {"lte", "3", "-inf", true},
      {"lte", "3", "1e-400", true},
      {"lte", "3", "3.5", false},
      {"lte", "3", "nan", false},
      {"lte", "3", "", false},
      {"EQ", "a", "a", false},
      {"", "a", "a", false},
      {"gt", "3", "4", false},
  };
  for (const auto& c : cases) {
    // An unrelated fact is present in each case, so a missing "f" means an absent key and not an
    // empty map.
    Facts facts{{"other", "x"}};
    // An empty string is still stored as a fact, which keeps the "" rows apart from the missing
    // ones.
    if (c.fact) facts["f"] = *c.fact;
    EXPECT_EQ(condition_matches(RuleCondition{"f", c.op, c.value}, facts), c.matches)
        << c.op << " '" << c.value << "' against " << (c.fact ? "'" + *c.fact + "'" : "a missing fact");
  }
}

TEST(ConditionMatches, EveryConditionMustMatchAndNoneAlwaysDoes) {
  RuleDefinition d;
  // With no conditions a rule matches even when there are no facts.
  EXPECT_TRUE(conditions_match(d, {}));
  d.conditions = {{"status", "eq", "live"}, {"priority", "in", "high, critical"}};
  EXPECT_TRUE(conditions_match(d, {{"status", "live"}, {"priority", "critical"}}));
  EXPECT_FALSE(conditions_match(d, {{"status", "live"}, {"priority", "low"}}));
  // The absent status reads as empty text, which is not "live", so the matching priority cannot
  // save the rule.
  EXPECT_FALSE(conditions_match(d, {{"priority", "critical"}}));
}

}  // namespace
