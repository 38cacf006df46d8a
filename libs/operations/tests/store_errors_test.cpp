// The store error's texts and the three field checks.

#include <gtest/gtest.h>

#include "operations/error.hpp"

namespace {

using operations::OpsError;

TEST(OpsErrors, DisplayAndDiagnosticTexts) {
  struct Case {
    OpsError error;
    std::string text;
    const char* diagnostic;
  };
  const Case cases[] = {
      {OpsError::not_found(), "not found", "NotFound"},
      {OpsError::stale(7, 6),
       "stale: changed by someone else (revision 7, you have 6) \xE2\x80\x94 refresh and try again",
       "Stale { current: 7, expected: 6 }"},
      {OpsError::invalid("title required"), "invalid: title required", "Invalid(\"title required\")"},
      {OpsError::conflict("a \"b\"\nc\\d\te\r\x01" "f"), "conflict: a \"b\"\nc\\d\te\r\x01" "f",
       "Conflict(\"a \\\"b\\\"\\nc\\\\d\\te\\r\\u{1}f\")"},
      {OpsError::lifecycle("it's closed\xE2\x80\x8B\xC3\xA9"), "lifecycle: it's closed\xE2\x80\x8B\xC3\xA9",
       "Lifecycle(\"it's closed\\u{200b}\xC3\xA9\")"},
      {OpsError::invalid(std::string("nul\0", 4)), std::string("invalid: nul\0", 13), "Invalid(\"nul\\0\")"},
      {OpsError::storage({19, "UNIQUE constraint failed: ops_events.seq", 1555}),
       "storage: UNIQUE constraint failed: ops_events.seq",
       "Sqlite(Error { code: 19, extended_code: 1555, message: \"UNIQUE constraint failed: ops_events.seq\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Without the "stale: " in front, which text() adds.
  EXPECT_EQ(operations::stale_message(7, 5),
            "changed by someone else (revision 7, you have 5) \xE2\x80\x94 refresh and try again");
}

TEST(OpsErrors, FieldChecksCountCharactersAndNameTheField) {
  // 120 characters in 240 bytes: this passes only if characters are counted, not bytes.
  const std::string e120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xC3\xA9";
    return s;
  }();
  // One character too many, at four bytes each.
  const std::string emoji121 = [] {
    std::string s;
    for (int i = 0; i < 121; ++i) s += "\xF0\x9F\x9A\x80";
    return s;
  }();
  struct Case {
    std::string value;
    const char* want;  // "" passes
  };
  // Blank includes Unicode spaces, here an em space. The length is taken without trimming: a space
  // and 120 letters make 121 and are refused.
  const Case required[] = {
      {"", "name is required"},
      {" \t\r\n\xE2\x80\x83", "name is required"},
      {std::string(120, 'a'), ""},
      {std::string(121, 'a'), "name exceeds 120 characters"},
      {" " + std::string(120, 'a'), "name exceeds 120 characters"},
      {e120, ""},
      {emoji121, "name exceeds 120 characters"},
  };
  for (const auto& c : required) {
    auto r = operations::check_required_text(c.value, "name");
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().kind, OpsError::Kind::Invalid);
    }
  }
  // The limit itself is allowed, so empty text passes even a limit of 0.
  EXPECT_TRUE(operations::check_max_chars("", 0, "notes"));
  EXPECT_TRUE(operations::check_max_chars(std::string(4000, 'x'), 4000, "notes"));
  EXPECT_EQ(operations::check_max_chars(std::string(4001, 'x'), 4000, "notes").error().message,
            "notes exceeds 4000 characters");
  // The match is exact: other case, a leading space and empty text are all refused.
  for (const char* v : {"Voice", " voice", ""})
    EXPECT_EQ(operations::check_one_of(v, {"voice", "text"}, "channelKind").error().message,
              "channelKind must be one of voice|text");
  EXPECT_TRUE(operations::check_one_of("text", {"voice", "text"}, "channelKind"));
  // Empty text passes only because it is in the list.
  EXPECT_TRUE(operations::check_one_of("", {"", "staging"}, "autoStart"));
}

}  // namespace
