/*
 * Checks how text and replies around UEX requests are handled: bearer tokens are masked in
 * messages, tokens become an authorization header, and a response body is unwrapped into its data
 * or an error line. The cases are tables of input and expected output; the two tests share no
 * state and can run in any order.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/uex.hpp"

namespace {

using nlohmann::json;

TEST(Uex, RedactBearer) {
  // The word is matched in any case and written back as "Bearer"; the token ends at white space,
  // which is kept.
  const struct {
    std::string in, out;
  } cases[] = {
      {"GET failed: Authorization: Bearer abc123 rest", "GET failed: Authorization: Bearer [redacted] rest"},
      {"bEaReR x1\tBEARER y2", "Bearer [redacted]\tBearer [redacted]"},
      {"ends with bearer tok", "ends with Bearer [redacted]"},
      {"bearer", "bearer"},
      {"Bearer [redacted] ok", "Bearer [redacted] ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uex::redact_bearer(c.in), c.out) << c.in;
    // A second pass must change nothing, so text already masked may be masked again.
    EXPECT_EQ(uex::redact_bearer(uex::redact_bearer(c.in)), c.out) << c.in;
  }
  // Blank tokens count as none.
  EXPECT_TRUE(uex::auth_headers(std::string_view("  "), std::string_view("")).empty());
  EXPECT_EQ(uex::auth_headers(std::string_view(" t1 "), std::nullopt), (uex::HeaderList{{"authorization", "Bearer t1"}}));
}

TEST(Uex, UnwrapEnvelope) {
  // A missing data key is a success holding JSON null, distinct from nullopt, which marks an
  // expected error. Only lowercase "ok" passes, and a message that is no string is left out.
  const struct {
    std::string body;
    std::optional<json> data;
    std::string error;
  } cases[] = {
      {R"({"status":"ok","data":[1,2]})", json::array({1, 2}), ""},
      {R"({"status":"ok"})", json(nullptr), ""},
      {R"({"data":[]})", std::nullopt, "commodities: no status in response"},
      {R"([{"status":"ok"}])", std::nullopt, "commodities: no status in response"},
      {R"({"status":1})", std::nullopt, "commodities: no status in response"},
      {R"({"status":"requests_limit_reached"})", std::nullopt,
       "commodities: UEX rate limit reached (120/min, 172 800/day)"},
      {R"({"status":"missing_token","message":"no key"})", std::nullopt,
       "commodities: UEX status missing_token \xE2\x80\x94 no key"},
      {R"({"status":"OK","message":""})", std::nullopt, "commodities: UEX status OK \xE2\x80\x94 "},
      {R"({"status":"bad","message":3})", std::nullopt, "commodities: UEX status bad"},
  };
  for (const auto& c : cases) {
    const auto r = uex::unwrap_envelope(c.body, "commodities");
    if (c.data) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.data) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const auto bad = uex::unwrap_envelope("{oops", "commodities");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("commodities: invalid JSON: ")) << bad.error();
}

}  // namespace
