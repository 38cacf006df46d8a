#pragma once
// Media-server settings, participant and room-admin access tokens (HS256 JSON
// Web Tokens with a "video" grant), ICE server lists with time-limited TURN
// credentials. Everything here is a pure function of the settings, its
// arguments and the clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace voice {

using Instant = std::chrono::system_clock::time_point;

inline constexpr std::int64_t kDefaultTokenTtlSecs = 21600;
// Tokens and TURN credentials never live longer than a year, so expiry
// instants stay far inside the clock's range.
inline constexpr std::int64_t kMaxTokenTtlSecs = 365LL * 24 * 60 * 60;
inline constexpr std::int64_t kRoomAdminTtlSecs = 120;
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

struct VoiceSettings {
  std::string url;         // the media server as this server reaches it
  std::string client_url;  // the media server as clients reach it
  std::string api_key;     // issuer of every token
  std::string api_secret;  // HS256 key, its bytes as they are
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::optional<std::string> turn_secret;
  std::int64_t token_ttl_secs = kDefaultTokenTtlSecs;

  bool operator==(const VoiceSettings&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

struct VoiceToken {
  std::string url;
  std::string token;
  std::vector<IceServer> iceServers;
  std::string expiresAt;
};

// The variable's trimmed value; unset when absent, not valid UTF-8 or blank.
std::optional<std::string> env_text(const char* name);
// The variable split at ",", each piece trimmed, empty pieces dropped; unset
// under the same rule as env_text.
std::optional<std::vector<std::string>> env_list(const char* name);

// Reads the QUORVANE_LIVEKIT_*, QUORVANE_STUN_URLS, QUORVANE_TURN_* and
// QUORVANE_VOICE_TOKEN_TTL_SECS variables; no settings when the URL, the API
// key or the API secret is not set. A lifetime above a year is capped at a
// year with one warning line on standard error.
std::optional<VoiceSettings> settings_from_env();

VoiceToken issue_voice_token(const VoiceSettings& s, std::string_view identity, std::string_view name,
                             std::string_view room);
VoiceToken issue_voice_token_at(const VoiceSettings& s, std::string_view identity, std::string_view name,
                                std::string_view room, Instant now);

// A fresh token for the room service; `room` may be empty (listing).
std::string room_admin_token(const VoiceSettings& s, std::string_view room);
std::string room_admin_token_at(const VoiceSettings& s, std::string_view room, Instant now);

std::vector<IceServer> ice_servers(const VoiceSettings& s, std::string_view identity, Instant now);

// The media server's HTTP base: trailing "/" removed, "wss://" and "ws://"
// mapped to "https://" and "http://".
std::string livekit_http_base(const VoiceSettings& s);

// (user name, credential) of the TURN REST scheme: "<expiry secs>:<identity>"
// and the padded Base64 of its HMAC-SHA1 under the secret.
std::pair<std::string, std::string> turn_credential(std::string_view secret, std::string_view identity,
                                                    Instant expiry);

// Compact JSON of the object (keys in ascending byte order), Base64url.
std::string encode_jwt_part(const nlohmann::json& object);

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);


// RFC 3339 UTC text: seconds always, the fraction only when not zero (trailing
// zeros dropped), "Z".
std::string rfc3339_utc(Instant t);

}  // namespace voice
