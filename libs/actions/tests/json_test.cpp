/*
 * Checks the actions JSON code in both directions: the exact text written for a reply, and which
 * request params are read or refused. The write test compares whole strings, so key order, number
 * form and empty values all count. The read test passes a table of texts through the parser and
 * then the params reader.
 */
#include "actions/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "actions/catalog.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using nlohmann::json;

TEST(QuickActionJson, EveryKeyWrittenInByteOrder) {
  actions::QuickAction a = actions::new_action("order", "ack", "order", "o1", "op", "actions.order.acknowledge",
                                               "primary", -3, {"ops.order.receipt", {{"id", "o1"}, {"state", "x"}}},
                                               std::numeric_limits<std::uint64_t>::max(), true, "action:order");
  a = actions::QuickAction::with_meta(std::move(a), "state", "x");
  // 2^53 + 1 is the first whole number a double cannot hold: passing through one would print
  // 9007199254740992 instead of the 9007199254740993 expected below.
  actions::AvailableActions result{"2026-01-02T03:04:05.5Z", (std::uint64_t{1} << 53) + 1, "me", {"op", "", "o1"}, {a}};
  EXPECT_EQ(
      wire::to_text(actions::write_available_actions_value(result)),
      R"({"actions":[{"consequential":true,"detail":null,"domain":"order","expectedRevision":18446744073709551615,)"
      R"("group":"primary","icon":"","id":"order:ack:o1","label":{"args":{},"key":"actions.order.acknowledge"},)"
      R"("meta":{"state":"x"},"operationId":"op","rpc":{"method":"ops.order.receipt","params":{"id":"o1","state":"x"}},)"
      R"("scope":"action:order","targetId":"o1","targetType":"order","verb":"ack","weight":-3}],)"
      R"("generatedAt":"2026-01-02T03:04:05.5Z","opsSeq":9007199254740993,)"
      R"("query":{"operationId":"op","targetId":"o1","targetType":""},"viewerId":"me"})");
  a.meta.clear();
  // An action without meta still writes the key, as an empty object and not null.
  EXPECT_EQ(actions::write_quick_action_value(a).at("meta"), json::object());
}

TEST(QuickActionJson, ParamsReadRules) {
  // Array items fill operationId, targetType and targetId in that order, and missing ones stay
  // empty. A null is accepted as the whole params but refused as a field's value.
  const struct {
    std::string_view text;
    bool ok;
    actions::AvailableParams expected;
  } cases[] = {
      {"null", true, {}},
      {"{}", true, {}},
      {"[]", true, {}},
      {R"(["a","b","c"])", true, {"a", "b", "c"}},
      {R"(["a"])", true, {"a", "", ""}},
      {R"({"targetId":"t","extra":5})", true, {"", "", "t"}},
      {R"({"operationId":5})", false, {}},
      {R"({"operationId":null})", false, {}},
      {R"({"targetType":["order"]})", false, {}},
      {R"([1,"b","c"])", false, {}},
      {"5", false, {}},
      {R"("op")", false, {}},
  };
  for (const auto& c : cases) {
    auto value = wire::parse_json(c.text);
    // Each text is valid JSON, so a refusal further down comes from the params reader and not the
    // parser.
    ASSERT_TRUE(value) << c.text;
    const auto read = actions::read_available_params("actions.available", std::move(*value));
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      EXPECT_EQ(*read, c.expected) << c.text;
    } else {
      EXPECT_EQ(read.error().code, 400);
      EXPECT_EQ(read.error().message, "invalid actions.available params");
    }
  }
}

}  // namespace
