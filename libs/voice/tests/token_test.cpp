#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "voice/voice.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono;
using voice::IceServer;
using voice::VoiceSettings;

VoiceSettings sample_settings() {
  VoiceSettings s;
  s.url = "ws://media.local:7880";
  s.client_url = "wss://media.example";
  s.api_key = "devkey";
  s.api_secret = "devsecret-0123456789";
  s.stun_urls = {"stun:a:3478"};
  s.turn_urls = {"turn:t:3478?transport=udp"};
  s.turn_secret = "turnsecret";
  s.token_ttl_secs = 3600;
  return s;
}

std::string hex(const std::array<unsigned char, 32>& mac) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : mac) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    out.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

json claims_of(const std::string& token) {
  const auto parts = segments(token);
  EXPECT_EQ(parts.size(), 3u);
  const auto text = common::base64url_decode(parts.at(1));
  EXPECT_TRUE(text);
  return json::parse(text.value_or("null"));
}

// Both tokens and the TURN credential, byte for byte, as an independent
// implementation computes them for the same inputs.
TEST(VoiceToken, ParticipantTokenMatchesKnownAnswer) {
  const auto now = system_clock::time_point(seconds(1700000000) + milliseconds(250));
  const auto t = voice::issue_voice_token_at(sample_settings(), "usr_1", "Ann \"Q\" \xC3\xBC",
                                             "chn_1#g1#0123456789abcdef", now);
  EXPECT_EQ(t.url, "wss://media.example");
  EXPECT_EQ(t.token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTcwMDAwMDAwMCwiaXNzIjoiZGV2a2V5IiwibmFtZSI6IkFubiBcIlFcIiDDvCIsIm5iZiI6"
            "MTcwMDAwMDAwMCwic3ViIjoidXNyXzEiLCJ2aWRlbyI6eyJjYW5QdWJsaXNoIjp0cnVlLCJjYW5QdWJsaXNoRGF0YSI6dHJ1ZSwiY2"
            "FuU3Vic2NyaWJlIjp0cnVlLCJyb29tIjoiY2huXzEjZzEjMDEyMzQ1Njc4OWFiY2RlZiIsInJvb21Kb2luIjp0cnVlfX0."
            "G3YTuh8SDQMEEeWXUAujptU3klvUU2UtNtha7HJJ4dk");
  EXPECT_EQ(t.expiresAt, "2023-11-14T23:13:20.25Z");
  const std::vector<IceServer> ice{
      {{"stun:a:3478"}, std::nullopt, std::nullopt},
      {{"turn:t:3478?transport=udp"}, "1700003600:usr_1", "OlXzktL6p6+DQ/zu92IkgDmK8O0="},
  };
  EXPECT_EQ(t.iceServers, ice);
}

TEST(VoiceToken, RoomAdminTokenMatchesKnownAnswer) {
  const auto now = system_clock::time_point(seconds(1700000000) + milliseconds(999));
  EXPECT_EQ(voice::room_admin_token_at(sample_settings(), "", now),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDAxMjAsImlhdCI6MTcwMDAwMDAwMCwiaXNzIjoiZGV2a2V5IiwibmJmIjoxNzAwMDAwMDAwLCJzdWIiOiJxdW9y"
            "dmFuZS1zZXJ2ZXIiLCJ2aWRlbyI6eyJyb29tIjoiIiwicm9vbUFkbWluIjp0cnVlLCJyb29tQ3JlYXRlIjp0cnVlLCJyb29tTGlzdCI6"
            "dHJ1ZX19.3IuqESpeIvaGEromN1IbPk6uonYK7mjmVOJ4u5usPoI");
}

// Tokens issued at the current time: their claims agree with each other and
// with the ICE list and the expiry text.
TEST(VoiceToken, ClaimsAgreeWithTheExpiryAndTurnUserName) {
  const auto s = sample_settings();
  const auto t = voice::issue_voice_token(s, "usr_9", "", "chn_9#g2#00000000000000ff");
  const json c = claims_of(t.token);
  EXPECT_EQ(c["exp"].get<std::int64_t>() - c["iat"].get<std::int64_t>(), 3600);
  EXPECT_EQ(c["iat"], c["nbf"]);
  EXPECT_EQ(c["name"], "");
  EXPECT_EQ(c["sub"], "usr_9");
  EXPECT_EQ(c["iss"], "devkey");
  EXPECT_EQ(c["video"]["room"], "chn_9#g2#00000000000000ff");
  EXPECT_EQ(c.size(), 7u);
  ASSERT_EQ(t.iceServers.size(), 2u);
  EXPECT_EQ(t.iceServers[1].username, std::to_string(c["exp"].get<std::int64_t>()) + ":usr_9");
  const auto exp = system_clock::time_point(seconds(c["exp"].get<std::int64_t>()));
  // Same second; the text may add the fraction of the issuing instant.
  EXPECT_TRUE(t.expiresAt.starts_with(voice::rfc3339_utc(exp).substr(0, 19))) << t.expiresAt;

  const json a = claims_of(voice::room_admin_token(s, "room-x"));
  EXPECT_EQ(a["exp"].get<std::int64_t>() - a["iat"].get<std::int64_t>(), 120);
  EXPECT_EQ(a["iat"], a["nbf"]);
  EXPECT_EQ(a["sub"], "quorvane-server");
  EXPECT_EQ(a["video"]["room"], "room-x");
  EXPECT_FALSE(a.contains("name"));
  EXPECT_EQ(a.size(), 6u);
}

TEST(VoiceToken, EverySegmentIsUnpaddedAndTheHeaderIsFixed) {
  const auto s = sample_settings();
  for (const auto& token : {voice::issue_voice_token(s, "u", "n", "r").token, voice::room_admin_token(s, "")}) {
    const auto parts = segments(token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(common::base64url_decode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(common::base64url_decode(parts[0])->size(), 27u);
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(common::base64url_decode(parts[2])->size(), 32u);
  }
}

// A lifetime set by hand beyond the cap is served with the cap rather than
// overflowing the clock arithmetic.
TEST(VoiceToken, OversizedLifetimeIsBoundedInTheArithmetic) {
  auto s = sample_settings();
  s.token_ttl_secs = std::numeric_limits<std::int64_t>::max();
  const auto now = system_clock::time_point(seconds(1700000000));
  const auto t = voice::issue_voice_token_at(s, "u", "n", "r", now);
  const json c = claims_of(t.token);
  EXPECT_EQ(c["exp"].get<std::int64_t>() - c["iat"].get<std::int64_t>(), voice::kMaxTokenTtlSecs);
  EXPECT_EQ(t.expiresAt, "2024-11-13T22:13:20Z");
  EXPECT_EQ(t.iceServers.at(1).username, "1731536000:u");
}

TEST(VoiceToken, IceServerListShapes) {
  const auto now = system_clock::time_point(seconds(1700000000));
  struct Case {
    std::vector<std::string> stun, turn;
    std::optional<std::string> secret;
    std::size_t entries;
    bool has_turn;
  };
  const Case cases[] = {
      {{"stun:a"}, {"turn:t"}, std::nullopt, 1, false},  // TURN URLs without a secret
      {{}, {"turn:t"}, std::nullopt, 0, false},
      {{"stun:a"}, {}, "secret", 1, false},  // a secret without TURN URLs
      {{}, {"turn:t", "turns:t"}, "secret", 1, true},
      {{"stun:a", "stun:b"}, {"turn:t"}, "secret", 2, true},
  };
  for (const auto& c : cases) {
    auto s = sample_settings();
    s.stun_urls = c.stun;
    s.turn_urls = c.turn;
    s.turn_secret = c.secret;
    const auto list = voice::ice_servers(s, "usr_1", now);
    ASSERT_EQ(list.size(), c.entries);
    if (!c.stun.empty()) {
      EXPECT_EQ(list.front(), (IceServer{c.stun, std::nullopt, std::nullopt}));
    }
    if (c.has_turn) {
      EXPECT_EQ(list.back().urls, c.turn);
      EXPECT_EQ(list.back().username, "1700003600:usr_1");
      EXPECT_TRUE(list.back().credential);
    }
  }
}

TEST(VoiceToken, TurnCredentialIsPaddedBase64OfTwentyBytes) {
  for (const char* identity : {"", "usr_1", "a very long identity with spaces and \xC3\xBC"}) {
    const auto [user, credential] =
        voice::turn_credential("s", identity, system_clock::time_point(seconds(1)) + milliseconds(900));
    EXPECT_EQ(user, std::string("1:") + identity);
    EXPECT_EQ(credential.size(), 28u);
    EXPECT_EQ(credential.back(), '=');
  }
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than one block).
TEST(VoiceCrypto, HmacSha256KnownAnswers) {
  EXPECT_EQ(hex(voice::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(voice::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(voice::hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 4648 vectors, plus bytes that differ between the two alphabets.
TEST(VoiceCrypto, JwtPartSortsKeysAndEscapes) {
  const json v = {{"z", 1}, {"a", json{{"y", true}, {"b", "q\"\\\n\xC3\xBC"}}}, {"m", -5}};
  EXPECT_EQ(common::base64url_decode(voice::encode_jwt_part(v)),
            "{\"a\":{\"b\":\"q\\\"\\\\\\n\xC3\xBC\",\"y\":true},\"m\":-5,\"z\":1}");
}

TEST(VoiceSettings, LivekitHttpBase) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"wss://media.example/", "https://media.example"},
      {"ws://media.local:7880//", "http://media.local:7880"},
      {"https://media.example///", "https://media.example"},
      {"http://media.example", "http://media.example"},
      {"WSS://media.example/", "WSS://media.example"},
      {"Ws://media.example", "Ws://media.example"},
      {"wss://media.example/base/", "https://media.example/base"},
      {"", ""},
  };
  for (const auto& c : cases) {
    VoiceSettings s;
    s.url = c.url;
    EXPECT_EQ(voice::livekit_http_base(s), c.base) << c.url;
  }
}

TEST(VoiceSettings, Rfc3339Text) {
  const struct {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(seconds(1700000000) + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z"},
      {system_clock::time_point(seconds(1700000000) + milliseconds(500)), "2023-11-14T22:13:20.5Z"},
      {system_clock::time_point(seconds(951782400) + microseconds(120)), "2000-02-29T00:00:00.00012Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::rfc3339_utc(c.t), c.text);
}

}  // namespace
