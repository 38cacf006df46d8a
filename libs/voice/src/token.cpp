/*
 * Signs the JSON Web Tokens for joining and administering rooms and builds the ICE server list
 * with its TURN credentials. Both kinds of token assemble their claims and pass them to sign,
 * which encodes header and claims and appends an HMAC-SHA256 under the API secret. Functions
 * ending in _at take the instant as an argument; their shorter namesakes read the system clock and
 * forward. Nothing is stored between calls.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.hpp"
#include "voice/voice.hpp"
#include "wire/writer.hpp"

namespace voice {

namespace {

using json = nlohmann::json;

// Settings made by hand skip the reader's cap; the arithmetic keeps it anyway.
std::chrono::seconds ttl(const VoiceSettings& s) {
  // 0 or a negative lifetime becomes 1 second and 40000000 becomes 31536000. An unbounded value
  // could overflow when added to the clock's time.
  return std::chrono::seconds(std::clamp<std::int64_t>(s.token_ttl_secs, 1, kMaxTokenTtlSecs));
}

std::int64_t unix_secs(Instant t) {
  // Rounds down, also before 1970, where half a second before the epoch gives -1 and not 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string as_text(const unsigned char* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// The MAC covers "header.claims" exactly as it stands in the token, so both parts are encoded
// first and the same string then becomes the start of the result.
std::string sign(const VoiceSettings& s, const json& claims) {
  const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string input = encode_jwt_part(header);
  input += '.';
  input += encode_jwt_part(claims);
  const auto mac = hmac_sha256(s.api_secret, input);
  input += '.';
  input += common::base64url_encode(as_text(mac.data(), mac.size()));
  return input;
}

}  // namespace

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  // Exactly the length of a SHA-256 digest, so the length reported by HMAC is not needed.
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &len);
  return mac;
}

std::string encode_jwt_part(const nlohmann::json& object) { return common::base64url_encode(wire::to_text(object)); }

std::string rfc3339_utc(Instant t) {
  using namespace std::chrono;
  // Rounding down keeps the remainder t - secs between 0 and 1 second, so the fraction is never
  // negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5 ms is "005000000" and ends as ".005". The
    // value is not zero, so the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::pair<std::string, std::string> turn_credential(std::string_view secret, std::string_view identity,
                                                    Instant expiry) {
  // Expiry 1700000000 and identity "u1" give "1700000000:u1". A TURN server holding the same
  // secret can recompute the credential from this name alone and read the expiry from it.
  std::string user = fmt::format("{}:{}", unix_secs(expiry), identity);
  // An HMAC-SHA1 result is 20 bytes long.
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(user.data()),
       user.size(), mac, &len);
  std::string credential = common::base64_encode(as_text(mac, len));
  return {std::move(user), std::move(credential)};
}

std::vector<IceServer> ice_servers(const VoiceSettings& s, std::string_view identity, Instant now) {
  std::vector<IceServer> out;
  if (!s.stun_urls.empty()) out.push_back(IceServer{s.stun_urls, std::nullopt, std::nullopt});
  // TURN is listed only with both URLs and a secret, since its entry needs a credential. With
  // neither STUN nor TURN URLs the list is empty.
  if (!s.turn_urls.empty() && s.turn_secret) {
    // Uses the same lifetime as the token issued for the same instant, so both run out together.
    auto [user, credential] = turn_credential(*s.turn_secret, identity, now + ttl(s));
    out.push_back(IceServer{s.turn_urls, std::move(user), std::move(credential)});
  }
  return out;
}

VoiceToken issue_voice_token_at(const VoiceSettings& s, std::string_view identity, std::string_view name,
                                std::string_view room, Instant now) {
  // One instant feeds both the "exp" claim, in whole seconds, and expiresAt, which keeps any
  // fraction.
  const Instant expiry = now + ttl(s);
  const json claims = {
      {"exp", unix_secs(expiry)},
      {"iat", unix_secs(now)},
      {"iss", s.api_key},
      {"name", name},
      {"nbf", unix_secs(now)},
      {"sub", identity},
      {"video",
       {{"canPublish", true}, {"canPublishData", true}, {"canSubscribe", true}, {"room", room}, {"roomJoin", true}}},
  };
  // The client gets client_url, not the address this server uses itself.
  return VoiceToken{s.client_url, sign(s, claims), ice_servers(s, identity, now), rfc3339_utc(expiry)};
}

VoiceToken issue_voice_token(const VoiceSettings& s, std::string_view identity, std::string_view name,
                             std::string_view room) {
  return issue_voice_token_at(s, identity, name, room, std::chrono::system_clock::now());
}

// The lifetime is a fixed 120 seconds and ignores token_ttl_secs. An empty room still yields a
// "room" entry, with empty text.
std::string room_admin_token_at(const VoiceSettings& s, std::string_view room, Instant now) {
  const json claims = {
      {"exp", unix_secs(now + std::chrono::seconds(kRoomAdminTtlSecs))},
      {"iat", unix_secs(now)},
      {"iss", s.api_key},
      {"nbf", unix_secs(now)},
      {"sub", "quorvane-server"},
      {"video", {{"room", room}, {"roomAdmin", true}, {"roomCreate", true}, {"roomList", true}}},
  };
  return sign(s, claims);
}

std::string room_admin_token(const VoiceSettings& s, std::string_view room) {
  return room_admin_token_at(s, room, std::chrono::system_clock::now());
}

std::string livekit_http_base(const VoiceSettings& s) {
  std::string_view url = s.url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.starts_with("wss://")) return "https://" + std::string(url.substr(6));
  if (url.starts_with("ws://")) return "http://" + std::string(url.substr(5));
  return std::string(url);
}

}  // namespace voice
