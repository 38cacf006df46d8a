// The definition checks in their order with every message, the normalised
// numbers, and the name and description limits of a save.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace automation;
using namespace automation_test;

// The baseline that each case below starts from: it passes every check and holds one notify
// action. A case that expects a refusal therefore fails for what it changed, and the delay cases
// can write to actions[0] without adding an action first.
RuleDefinition valid() { return definition("orderIssued", {notify()}); }

// Folds both outcomes into one string, so a table row can expect either "ok" or an exact message.
// The kind is checked here, which means every refusal in the table must also be Invalid. EXPECT_EQ
// doesn't stop the test, so the message is still returned and compared when the kind is wrong.
std::string message_of(const RuleDefinition& d) {
  auto checked = validate_definition(d);
  if (checked) return "ok";
  EXPECT_EQ(checked.error().kind, AutomationError::Kind::Invalid);
  return checked.error().message;
}

// Repeats a whole string, which the std::string fill constructor can't do because it takes a
// single char. A two-byte letter needs this: 120 copies of "\xC3\xA9" give 240 bytes but 120
// letters.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Messages are compared as whole strings, so the order of the names in these lists is part of what
// is tested.
const std::string kTriggerMessage =
    "trigger must be one of operationStatus|orderIssued|requestRaised|preflightNoGo|qualificationExpiring|"
    "trackCompleted|knowledgePublished";
const std::string kConditionMessage = "each condition needs a field, an op in eq|ne|in|gte|lte|contains and a short value";
// The range is written with an en dash, not a hyphen. The comparison is exact, so a plain "-"
// would fail.
const std::string kActionsMessage = "a rule needs 1\u20135 actions";
const std::string kKindMessage =
    "action kind must be one of notifyRole|notifyMembers|addAnnotation|requestApproval|createRequest|pauseRule";
// One message covers four limits: the length of text, detail and target, and the number of entries
// in targets.
const std::string kTooLong = "action text/target too long";
const std::string kDelayMessage = "delayMinutes must be 0\u201310080";

TEST(ValidateDefinition, EachCheckWithItsMessage) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything. Each must
    // build its values from literals and the helpers above.
    void (*change)(RuleDefinition&);
    std::string message;
  };
  // Limits are mostly tested in pairs, the last accepted value and the first refused one, such as
  // 8 and 9 conditions or a delay of 10080 and 10081. The conditions in the nine-condition row are
  // valid one by one, so only their number can cause the refusal.
  const Case cases[] = {
      {"valid", [](RuleDefinition&) {}, "ok"},
      {"other schema version", [](RuleDefinition& d) { d.schema = "quorvane.rule/2"; }, "schema must be quorvane.rule/1"},
      {"capital schema", [](RuleDefinition& d) { d.schema = "Quorvane.rule/1"; }, "schema must be quorvane.rule/1"},
      {"capital trigger", [](RuleDefinition& d) { d.trigger = "OrderIssued"; }, kTriggerMessage},
      {"empty trigger", [](RuleDefinition& d) { d.trigger = ""; }, kTriggerMessage},
      {"nine valid conditions",
       [](RuleDefinition& d) { d.conditions.assign(9, RuleCondition{"priority", "eq", "high"}); },
       "at most 8 conditions"},
      {"eight conditions", [](RuleDefinition& d) { d.conditions.assign(8, RuleCondition{"priority", "eq", "high"}); },
       "ok"},
      {"blank field", [](RuleDefinition& d) { d.conditions = {{"  \u00a0", "eq", "x"}}; }, kConditionMessage},
      {"op ==", [](RuleDefinition& d) { d.conditions = {{"f", "==", "x"}}; }, kConditionMessage},
      {"op GTE", [](RuleDefinition& d) { d.conditions = {{"f", "GTE", "x"}}; }, kConditionMessage},
      {"value of 121", [](RuleDefinition& d) { d.conditions = {{"f", "eq", std::string(121, 'v')}}; },
       kConditionMessage},
      {"value of 120 letters of two bytes",
       [](RuleDefinition& d) { d.conditions = {{"f", "eq", repeat("\xC3\xA9", 120)}}; }, "ok"},
      {"empty value", [](RuleDefinition& d) { d.conditions = {{"f", "eq", ""}}; }, "ok"},
      {"no action", [](RuleDefinition& d) { d.actions.clear(); }, kActionsMessage},
      {"six actions", [](RuleDefinition& d) { d.actions.assign(6, notify()); }, kActionsMessage},
      {"five actions", [](RuleDefinition& d) { d.actions.assign(5, notify()); }, "ok"},
      {"unknown kind", [](RuleDefinition& d) { d.actions = {action("sendMail")}; }, kKindMessage},
      // Each action passes all its checks before the next one is looked at.
      {"long text before a bad kind",
       [](RuleDefinition& d) {
         // If the kinds of all actions were checked first, "sendMail" would win and the result
         // would be kKindMessage. The text is one character over the limit of 2000.
         d.actions = {action("addAnnotation", "", std::string(2001, 't')), action("sendMail")};
       },
       kTooLong},
      {"text of 2000", [](RuleDefinition& d) { d.actions = {action("addAnnotation", "", std::string(2000, 't'))}; },
       "ok"},
      {"detail of 121",
       [](RuleDefinition& d) {
         // The target stays as notify() made it, so the 121 characters of detail are the only
         // thing that can be too long.
         d.actions = {notify()};
         d.actions[0].detail = std::string(121, 'd');
       },
       kTooLong},
      {"target of 121", [](RuleDefinition& d) { d.actions = {notify(std::string(121, 'r'))}; }, kTooLong},
      {"target of 120", [](RuleDefinition& d) { d.actions = {notify(std::string(120, 'r'))}; }, "ok"},
      {"51 targets",
       [](RuleDefinition& d) {
         // The entries are four characters long, so the refusal can only come from their number,
         // 51 against a limit of 50.
         d.actions = {action("notifyMembers")};
         d.actions[0].targets.assign(51, "acct");
       },
       kTooLong},
      {"50 long targets",
       [](RuleDefinition& d) {
         // The limit of 120 characters applies to target, not to the entries of targets: fifty
         // entries of 500 characters pass.
         d.actions = {action("notifyMembers")};
         d.actions[0].targets.assign(50, std::string(500, 'a'));
       },
       "ok"},
      {"delay -1", [](RuleDefinition& d) { d.actions[0].delay_minutes = -1; }, kDelayMessage},
      {"delay 10081", [](RuleDefinition& d) { d.actions[0].delay_minutes = 10081; }, kDelayMessage},
      {"delay 10080", [](RuleDefinition& d) { d.actions[0].delay_minutes = 10080; }, "ok"},
      {"notifyRole without target", [](RuleDefinition& d) { d.actions = {notify("")}; },
       "notifyRole needs a target capability/role"},
      {"notifyRole blank target", [](RuleDefinition& d) { d.actions = {notify(" \t")}; },
       "notifyRole needs a target capability/role"},
      {"notifyMembers with a target only", [](RuleDefinition& d) { d.actions = {action("notifyMembers", "acct_a")}; },
       "notifyMembers needs targets"},
      {"addAnnotation blank text", [](RuleDefinition& d) { d.actions = {action("addAnnotation", "", "  ")}; },
       "this action needs text"},
      {"createRequest without text", [](RuleDefinition& d) { d.actions = {action("createRequest")}; },
       "this action needs text"},
      {"empty requestApproval", [](RuleDefinition& d) { d.actions = {action("requestApproval")}; }, "ok"},
      {"empty pauseRule", [](RuleDefinition& d) { d.actions = {action("pauseRule")}; }, "ok"},
  };
  // Each row changes a fresh definition, so no change carries over to the next row. A failed row
  // prints its label and the loop goes on.
  for (const auto& c : cases) {
    RuleDefinition d = valid();
    c.change(d);
    EXPECT_EQ(message_of(d), c.message) << c.what;
  }
}

TEST(ValidateDefinition, FillsTheSchemaAndNormalisesQuotaAndRetries) {
  // A quota of zero or less becomes the default of 60 instead of being raised to 1, while one
  // above 600 is cut to 600. Retries are clamped to 0 to 3, so -1 gives 0 and 7 gives 3. Values
  // already in range, including both upper limits, stay as they are.
  const struct {
    std::int64_t quota, retries, stored_quota, stored_retries;
  } cases[] = {{0, 0, 60, 0}, {-5, -1, 60, 0}, {601, 7, 600, 3}, {1, 1, 1, 1}, {600, 3, 600, 3}};
  for (const auto& c : cases) {
    RuleDefinition d = valid();
    d.quota_per_hour = c.quota;
    d.max_retries = c.retries;
    // The padding shows that validation hands conditions back exactly as given, although a field
    // of blanks alone is refused.
    d.conditions = {{" padded ", "eq", " kept "}};
    auto checked = validate_definition(d).value();
    EXPECT_EQ(checked.schema, "quorvane.rule/1");
    EXPECT_EQ(checked.quota_per_hour, c.stored_quota) << c.quota;
    EXPECT_EQ(checked.max_retries, c.stored_retries) << c.retries;
    EXPECT_EQ(checked.conditions, d.conditions);  // not trimmed
    EXPECT_EQ(checked.actions, d.actions);
  }
}

// Adds nothing to the fixture; it only gives the save tests a suite name of their own.
struct SaveChecks : StoreFixture {};

TEST_F(SaveChecks, NameAndDescriptionAreCountedBeforeTrimming) {
  const std::string name_message = "name is required (\u2264120 chars)";
  // The limits apply to the raw input. One space, 118 letters and one space make 120 and pass, but
  // two spaces and 119 letters make 121 and are refused, although the trimmed name would fit. The
  // description works the same way: 1999 letters between two spaces count as 2001. A name of
  // blanks alone, the wide space U+3000 included, counts as missing.
  const struct {
    std::string name, description, result;
  } cases[] = {
      {std::string(121, 'n'), "", name_message},
      {" \u3000 ", "", name_message},
      {"", "", name_message},
      {" " + std::string(118, 'n') + " ", "", "ok"},
      {"  " + std::string(119, 'n'), "", name_message},
      {"n", std::string(2000, 'd'), "ok"},
      {"n", std::string(2001, 'd'), "description too long"},
      {"n", " " + std::string(1999, 'd') + " ", "description too long"},
  };
  for (const auto& c : cases) {
    RuleInput input;
    input.name = c.name;
    input.description = c.description;
    input.definition = valid();
    auto saved = store.upsert_rule(input, "acct_m", "acct_m", kNow);
    // The label gives the sizes in bytes, so a failure in the first row reads "121/0".
    EXPECT_EQ(saved ? "ok" : saved.error().message, c.result) << c.name.size() << "/" << c.description.size();
  }
  // A definition's message comes back unchanged, and nothing was written for a refusal.
  RuleInput input;
  input.name = "r";
  input.definition = valid();
  input.definition.trigger = "OrderIssued";
  EXPECT_EQ(store.upsert_rule(input, "acct_m", "acct_m", kNow).error().message, kTriggerMessage);
  // The two rows are the accepted cases of the table, the padded name and "n" with a description
  // of 2000.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_rules"), std::vector<std::string>{"2"});
  // The padded name went in with 120 characters and is stored with 118, so trimming happens after
  // the length check and before the write.
  EXPECT_EQ(column(path, "SELECT length(name) FROM au_rules ORDER BY length(name)"),
            (std::vector<std::string>{"1", "118"}));
}

}  // namespace
