// The definition records read by every path (strict, every key defaulted,
// integers exact), written compact in declared order and as sorted values;
// the rule, revision and execution writers; labels.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "automation/records.hpp"
#include "fixture.hpp"

namespace {

using namespace automation;
using namespace automation_test;

// "ok" or the error, by the parsed-value, buffered-value and text paths.
struct Paths {
  std::string value, buffered, text;
};

// Each path parses the text afresh, since reading a record consumes the parsed value. The first
// two tell "syntax", text that is not JSON, from "refused", JSON that does not fit the record.
Paths read_by_every_path(std::string_view text) {
  Paths out;
  auto parsed = wire::parse_json(text);
  out.value = !parsed ? "syntax" : (wire::read_value<RuleDefinition>(std::move(*parsed)) ? "ok" : "refused");
  auto buffered = wire::parse_buffered(text);
  out.buffered =
      !buffered ? "syntax" : (wire::read_buffered<RuleDefinition>(std::move(*buffered)) ? "ok" : "refused");
  // This reader parses and reads in one call, so malformed JSON also comes out as "refused" here,
  // never as "syntax".
  out.text = read_rule_definition_json(text) ? "ok" : "refused";
  return out;
}

TEST(RuleDefinitionRead, AcceptedFormsGiveTheSameRecordOnEveryPath) {
  RuleDefinition schema_only;
  schema_only.schema = "quorvane.rule/1";
  RuleDefinition head = schema_only;
  head.trigger = "orderIssued";
  RuleDefinition with_condition = head;
  with_condition.conditions = {{"priority", "in", "high, critical"}};
  RuleDefinition with_action;
  // The entries follow the declared order: kind, target, targets, text, detail, delayMinutes,
  // requiresApproval. The array form in the cases relies on the same order.
  with_action.actions = {RuleAction{"notifyMembers", "t", {"a", "b"}, "x", "d", 5, false}};
  RuleDefinition extremes;
  // Reading checks form and type, not sense: a negative quota is accepted as it stands.
  extremes.quota_per_hour = -5;
  // The lowest 64-bit value must arrive exactly. A detour through floating point could not tell it
  // from its neighbours.
  extremes.max_retries = std::numeric_limits<std::int64_t>::min();
  RuleDefinition zero_action;
  // One action with every field at its default, which differs from no actions at all. Both {} and
  // [] inside the actions list must give it.
  zero_action.actions = {RuleAction{}};

  const struct {
    std::string text;
    RuleDefinition expected;
  } cases[] = {
      {"{}", RuleDefinition{}},
      {"[]", RuleDefinition{}},
      {" \n\t{} \r\n", RuleDefinition{}},
      {R"({"schema":"quorvane.rule/1"})", schema_only},
      {R"(["quorvane.rule/1","orderIssued"])", head},
      {R"(["quorvane.rule/1","orderIssued",[["priority","in","high, critical"]]])", with_condition},
      {R"({"trigger":"orderIssued","schema":"quorvane.rule/1","conditions":[{"value":"high, critical","op":"in","field":"priority"}]})",
       with_condition},
      // An action of six entries leaves requiresApproval false.
      {R"({"actions":[["notifyMembers","t",["a","b"],"x","d",5]]})", with_action},
      {R"({"actions":[{"kind":"notifyMembers","target":"t","targets":["a","b"],"text":"x","detail":"d","delayMinutes":5}]})",
       with_action},
      {R"({"quotaPerHour":-5,"maxRetries":-9223372036854775808})", extremes},
      {R"({"actions":[{}]})", zero_action},
      {R"({"actions":[[]],"quotaPerHour":0})", zero_action},
  };
  // The text reader and the parsed-value reader must both yield the expected record, not merely
  // succeed.
  for (const auto& c : cases) {
    auto text = read_rule_definition_json(c.text);
    ASSERT_TRUE(text) << c.text << ": " << text.error().text();
    EXPECT_EQ(*text, c.expected) << c.text;
    auto parsed = wire::parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto value = wire::read_value<RuleDefinition>(std::move(*parsed));
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

// Each text is valid JSON, so "refused" from the first two paths shows that the record reader
// turned it down and not the parser. Integers must be written as plain integers: 10.0, 1e1 and -0
// fail although their values are whole, and 9223372036854775808 is one above the signed 64-bit
// maximum. Null does not stand for a default, key names are case-sensitive, and an array may be
// shorter than the record but not longer.
TEST(RuleDefinitionRead, RefusedOnEveryPath) {
  const std::string cases[] = {
      R"({"quotaPerHour":10.0})",
      R"({"quotaPerHour":1e1})",
      R"({"quotaPerHour":"10"})",
      R"({"maxRetries":9223372036854775808})",
      R"({"maxRetries":-0})",
      R"({"conditions":[{"field":"f","op":"eq","value":5}]})",
      R"({"conditions":[["f","eq","v","extra"]]})",
      R"({"conditions":[{"field":"f","op":"eq","value":"v","extra":1}]})",
      R"({"actions":[{"requiresApproval":null}]})",
      R"({"actions":[{"targets":"a"}]})",
      R"({"actions":[{"targets":["a",1]}]})",
      R"({"actions":[{"delayMinutes":1e3}]})",
      R"({"actions":[{"kind":"notifyRole","note":"hi"}]})",
      R"({"actions":[[],{"kind":"x","note":"hi"}]})",
      R"({"Trigger":"orderIssued"})",
      R"({"schema":null})",
      R"(["quorvane.rule/1","orderIssued",[],[],0,0,"seventh"])",
      R"("quorvane.rule/1")",
      R"(null)",
      R"(5)",
      R"({"conditions":["f"]})",
      R"({"actions":[null]})",
  };
  for (const auto& text : cases) {
    const Paths p = read_by_every_path(text);
    EXPECT_EQ(p.value, "refused") << text;
    EXPECT_EQ(p.buffered, "refused") << text;
    EXPECT_EQ(p.text, "refused") << text;
  }
}

TEST(RuleDefinitionRead, RepeatedKeysAndTrailingTextFailWhereTheTextIsSeen) {
  // A parsed value has already kept the last of two keys; the buffered value
  // and the text still see both.
  for (const std::string text : {R"({"trigger":"a","trigger":"b"})", R"({"actions":[{"kind":"a","kind":"b"}]})"}) {
    // The parsed-value result is left unchecked here, because the first of the two keys is already
    // gone when that path reads the record.
    const Paths p = read_by_every_path(text);
    EXPECT_EQ(p.buffered, "refused") << text;
    EXPECT_EQ(p.text, "refused") << text;
  }
  // The whole text must be one JSON value. Whitespace around it is fine, as the last check shows,
  // but a second value or a stray word is not, and neither is empty text.
  EXPECT_FALSE(read_rule_definition_json("{} x"));
  EXPECT_FALSE(read_rule_definition_json("{}{}"));
  EXPECT_FALSE(read_rule_definition_json(""));
  EXPECT_TRUE(read_rule_definition_json("\n{}\n"));
}

TEST(RuleDefinitionRead, StrayKeyErrorNamesTheKeyAndTheExpectedOnes) {
  auto read = read_rule_action_json(R"({"kind":"notifyRole","note":"x"})");
  ASSERT_FALSE(read);
  // Matched by fragments, so the wording may change as long as it still names the stray key and
  // the accepted ones, from the first (kind) to the last (requiresApproval).
  const std::string message = read.error().message;
  EXPECT_NE(message.find("note"), std::string::npos) << message;
  EXPECT_NE(message.find("kind"), std::string::npos) << message;
  EXPECT_NE(message.find("requiresApproval"), std::string::npos) << message;
  // A condition has three entries, so an array of three fills it and a fourth is refused.
  EXPECT_TRUE(read_rule_condition_json(R"(["f","eq","v"])"));
  EXPECT_FALSE(read_rule_condition_json(R"(["f","eq","v","w"])"));
}

TEST(RuleDefinitionWrite, CompactDeclaredOrderEveryKeyAndRoundTrip) {
  // Defaults are written out, not dropped, so a stored text shows every key even for an empty
  // record.
  EXPECT_EQ(write_rule_definition_json(RuleDefinition{}),
            R"({"schema":"","trigger":"","conditions":[],"actions":[],"quotaPerHour":0,"maxRetries":0})");
  EXPECT_EQ(write_rule_action_json(RuleAction{}),
            R"({"kind":"","target":"","targets":[],"text":"","detail":"","delayMinutes":0,"requiresApproval":false})");
  EXPECT_EQ(write_rule_condition_json(RuleCondition{"a", "eq", "b"}), R"({"field":"a","op":"eq","value":"b"})");

  RuleDefinition d;
  d.schema = "quorvane.rule/1";
  d.trigger = "requestRaised";
  // Covers a quote, a backslash, a control character without a short escape, the five that have
  // one, and non-ASCII letters.
  d.conditions = {{"note", "contains", "say \"hi\" \\ \x01\b\t\n\f\r \xC3\xA9t\xC3\xA9 \xE2\x80\x93"}};
  // The empty second target and the negative delay must both survive: writing neither drops nor
  // corrects a value.
  d.actions = {RuleAction{"notifyMembers", "", {"a", ""}, "", "", -7, true}};
  d.quota_per_hour = -1;
  d.max_retries = std::numeric_limits<std::int64_t>::max();
  const std::string text = write_rule_definition_json(d);
  EXPECT_NE(text.find(R"(say \"hi\" \\ \u0001\b\t\n\f\r )"), std::string::npos) << text;
  EXPECT_NE(text.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << text;
  EXPECT_EQ(read_rule_definition_json(text).value(), d);

  // As a reply value the keys come out in byte order.
  EXPECT_EQ(wire::to_text(wire::write_value(RuleCondition{"a", "eq", "b"})), R"({"field":"a","op":"eq","value":"b"})");
  // Here the order differs visibly from the stored text: actions comes first and schema moves
  // behind quotaPerHour. A condition cannot show this, since field, op, value is already in byte
  // order.
  EXPECT_EQ(wire::to_text(wire::write_value(RuleDefinition{})),
            R"({"actions":[],"conditions":[],"maxRetries":0,"quotaPerHour":0,"schema":"","trigger":""})");
}

TEST(RecordWriters, RuleRevisionAndExecutionValuesCarryEveryKey) {
  const auto rule = wire::write_value(AutomationRule{});
  std::vector<std::string> keys;
  // The keys are collected in the order the object yields them, so the comparison checks their
  // order as well as their names.
  for (const auto& [k, v] : rule.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "definition", "description", "executions", "id", "lastRunAt",
                                            "name", "ownerId", "packId", "pausedReason", "revision", "status",
                                            "updatedAt", "updatedBy"}));
  // The definition is nested as an object, unlike the database column, which holds it as JSON
  // text.
  EXPECT_TRUE(rule.at("definition").is_object());
  EXPECT_TRUE(rule.at("revision").is_number_integer());

  const auto revision = wire::write_value(RuleRevision{});
  EXPECT_EQ(revision.size(), 7u);
  EXPECT_TRUE(revision.at("definition").is_object());

  RuleExecution e;
  // A negative index must stay a signed number in the output; the last check of this test looks
  // for -1.
  e.action_index = -1;
  e.label = throttled_label(2);
  const auto execution = wire::write_value(e);
  EXPECT_EQ(execution.size(), 17u);
  // Label arguments are text, so the quota 2 is written as "2".
  EXPECT_EQ(wire::to_text(execution.at("label")), R"({"args":{"quota":"2"},"key":"aut.throttled"})");
  EXPECT_EQ(execution.at("actionIndex"), -1);
}

TEST(Labels, ActionLabelArgumentsAndWithArgReplacing) {
  AutomationTrigger t;
  t.kind = "orderIssued";
  t.operation_id = "op_9";
  RuleAction a = action("notifyMembers", "ignored", "Go");
  // A non-empty targets list takes the place of target: the label shows "acct_a, acct_b" and
  // "ignored" does not appear.
  a.targets = {"acct_a", "acct_b"};
  a.detail = "now";
  const TrelmLabel label = action_label(a, t);
  EXPECT_EQ(label.key, "aut.action.notifyMembers");
  EXPECT_EQ(label.args, (std::map<std::string, std::string>{{"detail", "now"},
                                                            {"operation", "op_9"},
                                                            {"target", "acct_a, acct_b"},
                                                            {"text", "Go"},
                                                            {"trigger", "orderIssued"}}));
  // With the list empty, the label falls back to the single target.
  a.targets.clear();
  EXPECT_EQ(action_label(a, t).args.at("target"), "ignored");

  EXPECT_EQ(throttled_label(-3).args.at("quota"), "-3");
  // The second "n" overwrites the first instead of adding an entry, so two arguments remain.
  const TrelmLabel replaced = TrelmLabel::make("k").with_arg("n", "1").with_arg("m", "2").with_arg("n", "3");
  EXPECT_EQ(replaced.args, (std::map<std::string, std::string>{{"m", "2"}, {"n", "3"}}));

  // Stored labels: args may be absent, stray keys skipped, a repeated key or
  // an empty array gives the default label.
  EXPECT_EQ(stored_label(R"({"key":"k"})"), TrelmLabel::make("k"));
  // Stored labels are read more leniently than rule definitions: the unknown "x" is skipped
  // whatever its type, where a definition would be refused.
  EXPECT_EQ(stored_label(R"({"key":"k","x":1,"args":{"a":"b"}})"), TrelmLabel::make("k").with_arg("a", "b"));
  EXPECT_EQ(stored_label(R"(["k"])"), TrelmLabel::make("k"));
  // Neither key wins: a label that cannot be read gives a wholly default one, not an error and not
  // a half-filled record.
  EXPECT_EQ(stored_label(R"({"key":"k","key":"j"})"), TrelmLabel{});
  EXPECT_EQ(stored_label("[]"), TrelmLabel{});
  // One argument that is not text spoils the whole label, so even the good key "k" is lost.
  EXPECT_EQ(stored_label(R"({"key":"k","args":{"a":1}})"), TrelmLabel{});
  EXPECT_EQ(stored_label(""), TrelmLabel{});
}

}  // namespace
