#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "voice/voice.hpp"

namespace {

using voice::VoiceSettings;
using voice_test::EnvGuard;

const char* const kVars[] = {
    "QUORVANE_LIVEKIT_URL",        "QUORVANE_LIVEKIT_CLIENT_URL", "QUORVANE_LIVEKIT_API_KEY",
    "QUORVANE_LIVEKIT_API_SECRET", "QUORVANE_TURN_SECRET",        "QUORVANE_STUN_URLS",
    "QUORVANE_TURN_URLS",          "QUORVANE_VOICE_TOKEN_TTL_SECS",
};

// Every voice variable cleared, then the three required ones set.
struct VoiceEnv : ::testing::Test {
  EnvGuard env;
  void SetUp() override {
    for (const char* name : kVars) env.set(name, std::nullopt);
    env.set("QUORVANE_LIVEKIT_URL", "ws://media.local:7880");
    env.set("QUORVANE_LIVEKIT_API_KEY", "devkey");
    env.set("QUORVANE_LIVEKIT_API_SECRET", "devsecret");
  }
};

TEST_F(VoiceEnv, AMissingOrBlankRequiredVariableLeavesVoiceUnconfigured) {
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"QUORVANE_LIVEKIT_URL", std::nullopt},
      {"QUORVANE_LIVEKIT_URL", ""},
      {"QUORVANE_LIVEKIT_URL", "\xE3\x80\x80"},  // ideographic space only
      {"QUORVANE_LIVEKIT_API_KEY", "   "},
      {"QUORVANE_LIVEKIT_API_KEY", std::nullopt},
      {"QUORVANE_LIVEKIT_API_SECRET", "\t\n"},
      {"QUORVANE_LIVEKIT_API_SECRET", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set(c.name, c.value);
    EXPECT_FALSE(voice::settings_from_env().has_value()) << c.name << "=" << c.value.value_or("<unset>");
  }
  EXPECT_TRUE(voice::settings_from_env().has_value());
}

TEST_F(VoiceEnv, ReadsEveryVariableTrimmed) {
  env.set("QUORVANE_LIVEKIT_URL", "  wss://media.example/ ");
  env.set("QUORVANE_LIVEKIT_CLIENT_URL", "\twss://public.example ");
  env.set("QUORVANE_LIVEKIT_API_KEY", " key ");
  env.set("QUORVANE_LIVEKIT_API_SECRET", " s e c ");
  env.set("QUORVANE_TURN_SECRET", " turn-secret\n");
  env.set("QUORVANE_STUN_URLS", "stun:a:3478");
  env.set("QUORVANE_TURN_URLS", " turn:t:3478 , turns:t:5349 ");
  env.set("QUORVANE_VOICE_TOKEN_TTL_SECS", "3600");
  const auto s = voice::settings_from_env();
  ASSERT_TRUE(s);
  const VoiceSettings expected{"wss://media.example/",        "wss://public.example", "key", "s e c",
                               {"stun:a:3478"},                {"turn:t:3478", "turns:t:5349"},
                               std::string("turn-secret"),     3600};
  EXPECT_EQ(*s, expected);
}

TEST_F(VoiceEnv, ClientUrlFallsBackToTheTrimmedServerUrl) {
  for (const std::optional<std::string>& client : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    EnvGuard one;
    one.set("QUORVANE_LIVEKIT_URL", " ws://media.local:7880\t");
    one.set("QUORVANE_LIVEKIT_CLIENT_URL", client);
    const auto s = voice::settings_from_env();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->client_url, "ws://media.local:7880");
    EXPECT_EQ(voice::issue_voice_token(*s, "usr_1", "Ann", "room").url, "ws://media.local:7880");
  }
}

TEST_F(VoiceEnv, StunAndTurnLists) {
  const std::vector<std::string> def{std::string(voice::kDefaultStunUrl)};
  const struct {
    std::optional<std::string> stun;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, def},
      {" ", def},
      {" stun:a:1 , , stun:b:2 ", {"stun:a:1", "stun:b:2"}},
      {",", {}},
      {" , ,", {}},
      {"stun:a,stun:a", {"stun:a", "stun:a"}},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("QUORVANE_STUN_URLS", c.stun);
    const auto s = voice::settings_from_env();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stun_urls, c.expected) << c.stun.value_or("<unset>");
    EXPECT_TRUE(s->turn_urls.empty());
    EXPECT_FALSE(s->turn_secret);
  }
}

TEST_F(VoiceEnv, EnvHelpersTreatBlankAsUnset) {
  env.set("QUORVANE_TURN_URLS", " \t ");
  EXPECT_FALSE(voice::env_text("QUORVANE_TURN_URLS"));
  EXPECT_FALSE(voice::env_list("QUORVANE_TURN_URLS"));
  env.set("QUORVANE_TURN_URLS", ", ,");
  ASSERT_TRUE(voice::env_list("QUORVANE_TURN_URLS"));
  EXPECT_TRUE(voice::env_list("QUORVANE_TURN_URLS")->empty());
  EXPECT_EQ(voice::env_text("QUORVANE_TURN_URLS"), ", ,");
}

TEST_F(VoiceEnv, TokenLifetime) {
  const struct {
    std::optional<std::string> text;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 21600},
      {"3600", 3600},
      {"+60", 60},
      {"1", 1},
      {"0", 21600},
      {"-5", 21600},
      {"-0", 21600},
      {"abc", 21600},
      {" 3600", 21600},
      {"3600 ", 21600},
      {"", 21600},
      {"+", 21600},
      {"-", 21600},
      {"++5", 21600},
      {"9223372036854775808", 21600},    // one past the signed 64-bit range
      {"-9223372036854775809", 21600},
      {"31536000", voice::kMaxTokenTtlSecs},  // exactly one year
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.set("QUORVANE_VOICE_TOKEN_TTL_SECS", c.text);
    ::testing::internal::CaptureStderr();
    const auto s = voice::settings_from_env();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->token_ttl_secs, c.expected) << c.text.value_or("<unset>");
    EXPECT_EQ(err, "") << c.text.value_or("<unset>");
  }
}

TEST_F(VoiceEnv, LifetimeAboveAYearIsCappedWithOneWarning) {
  for (const char* text : {"31536001", "9223372036854775807", "+99999999999"}) {
    EnvGuard one;
    one.set("QUORVANE_VOICE_TOKEN_TTL_SECS", text);
    ::testing::internal::CaptureStderr();
    const auto s = voice::settings_from_env();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->token_ttl_secs, 31536000) << text;
    EXPECT_TRUE(err.starts_with("[voice] WARN: QUORVANE_VOICE_TOKEN_TTL_SECS=")) << err;
    EXPECT_NE(err.find("31536000"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // The capped lifetime is what tokens carry.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const auto token = voice::issue_voice_token_at(*s, "usr_1", "Ann", "room", now);
    EXPECT_EQ(token.expiresAt, "2024-11-13T22:13:20Z");
  }
}

}  // namespace
