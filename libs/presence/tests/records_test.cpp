/*
 * Checks the JSON forms of the presence records in both directions. Views are written out and
 * compared as exact text, so key order and nulls count. Parameters travel the other way: text is
 * parsed, handed to the schema reader, and ends as a record or as nullopt when the reader refuses
 * it. The cases sit in tables, and the reading tests print the offending params text on a failure.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "presence/json.hpp"
#include "presence/records.hpp"

namespace {

using namespace presence;

TEST(PresenceRecords, ViewForms) {
  struct Case {
    PresenceView view;
    const char* text;
  };
  // Expected keys are in alphabetical order, not the order of the struct's members. An absent
  // optional is written as null rather than left out, and an empty string stays "", so the second
  // and third cases keep a missing emoji apart from an empty one.
  const Case cases[] = {
      {{"u1", PresenceState::online, "2024-05-01T10:00:00.5Z", std::nullopt, std::nullopt},
       R"({"activity":null,"customStatus":null,"lastSeen":"2024-05-01T10:00:00.5Z","state":"online","userId":"u1"})"},
      {{"u2", PresenceState::away, "t", CustomStatus{std::nullopt, "brb"}, std::nullopt},
       R"({"activity":null,"customStatus":{"emoji":null,"text":"brb"},"lastSeen":"t","state":"away","userId":"u2"})"},
      {{"u3", PresenceState::idle, "t", CustomStatus{"", ""}, Activity{"g1", "Game", "s"}},
       R"({"activity":{"gameId":"g1","name":"Game","startedAt":"s"},"customStatus":{"emoji":"","text":""},)"
       R"("lastSeen":"t","state":"idle","userId":"u3"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_text(write_presence_value(c.view)), c.text);

  EXPECT_EQ(wire::to_text(write_presences_value({})), "[]");
  // A list is the single-view text inside brackets, so the first case's text is reused instead of
  // spelled out again.
  EXPECT_EQ(wire::to_text(write_presences_value({cases[0].view})), std::string("[") + cases[0].text + "]");
}

// Keeps two failures apart: text that is not JSON is a mistake in the test and fails it here,
// while well-formed JSON that the schema refuses comes back as nullopt for the caller to judge.
template <class T>
std::optional<T> read(const char* text) {
  auto v = wire::parse_json(text);
  EXPECT_TRUE(v) << text;
  if (!v) return std::nullopt;
  auto r = wire::read_value<T>(std::move(*v));
  if (!r) return std::nullopt;
  return std::move(*r);
}

TEST(PresenceRecords, PresenceUpdateReading) {
  struct Case {
    const char* params;
    std::optional<PresenceState> state;
  };
  // The state may be given by position or by key, and as a plain string or as a one-key object
  // with a null payload. A different case, a payload of 1, two keys at once and a missing state
  // are refused.
  const Case cases[] = {
      {R"(["away"])", PresenceState::away},      {R"({"state":"idle"})", PresenceState::idle},
      {R"([{"away":null}])", PresenceState::away}, {R"(["Online"])", std::nullopt},
      {R"(["ONLINE"])", std::nullopt},            {R"([{"away":1}])", std::nullopt},
      {R"([{"away":null,"idle":null}])", std::nullopt}, {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read<PresenceUpdate>(c.params);
    EXPECT_EQ(r.has_value(), c.state.has_value()) << c.params;
    if (r && c.state) {
      EXPECT_EQ(r->state, *c.state) << c.params;
    }
  }
}

TEST(PresenceRecords, CustomStatusParamsReading) {
  struct Case {
    const char* params;
    // Success needs its own flag because nullopt is also a good result: "[null]" reads fine and
    // yields no status.
    bool ok;
    std::optional<CustomStatus> status;
  };
  // In array form the outer brackets are the params and the inner ones the status, emoji first. So
  // [["lunch"]] fills the emoji and lacks the required text, which is why it is refused.
  const Case cases[] = {
      {"[]", true, std::nullopt},
      {"[null]", true, std::nullopt},
      {"{}", true, std::nullopt},
      {R"({"customStatus":null})", true, std::nullopt},
      {R"([[null,"lunch"]])", true, CustomStatus{std::nullopt, "lunch"}},
      {R"([["lunch"]])", false, std::nullopt},
      {R"({"customStatus":{"text":"x"}})", true, CustomStatus{std::nullopt, "x"}},
      {R"({"customStatus":{"emoji":"e","text":"x"}})", true, CustomStatus{"e", "x"}},
      {R"({"customStatus":{"emoji":"e"}})", false, std::nullopt},
      {R"({"customStatus":{"text":null}})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read<CustomStatusParams>(c.params);
    EXPECT_EQ(r.has_value(), c.ok) << c.params;
    if (r && c.ok) {
      EXPECT_EQ(r->custom_status, c.status) << c.params;
    }
  }
}

TEST(PresenceRecords, ActivityParamsReading) {
  struct Case {
    const char* params;
    bool ok;
    std::optional<ActivityClaim> claim;
  };
  // Leaving the activity out is accepted, but once one is given both gameId and name must be
  // there, by key or by position.
  const Case cases[] = {
      {"{}", true, std::nullopt},
      {R"({"activity":null})", true, std::nullopt},
      {R"({"activity":{"gameId":"g","name":"G"}})", true, ActivityClaim{"g", "G"}},
      {R"([["g","G"]])", true, ActivityClaim{"g", "G"}},
      {R"({"activity":{"gameId":"g"}})", false, std::nullopt},
      {R"([["g"]])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = read<ActivityParams>(c.params);
    EXPECT_EQ(r.has_value(), c.ok) << c.params;
    if (r && c.ok) {
      EXPECT_EQ(r->activity, c.claim) << c.params;
    }
  }
}

}  // namespace
