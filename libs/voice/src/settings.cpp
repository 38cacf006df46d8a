/*
 * Builds VoiceSettings from environment variables. settings_from_env reads single texts through
 * env_text, URL lists through env_list and the token lifetime through token_ttl_from_env, with
 * defaults for some unset or unusable values. The server URL, API key and API secret have no
 * default, and lacking one of them means no settings. Nothing is cached, so each call reads the
 * environment again.
 */
#include <charconv>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "voice/voice.hpp"

namespace voice {

namespace {

// An optional single sign, then one or more digits and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Past this check `text` is not empty either, which text.front() below relies on.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" but not a "+".
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number beyond 64 bits is no value at all, so the lifetime then becomes the default, not the
  // one-year cap.
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

std::int64_t token_ttl_from_env() {
  constexpr const char* kName = "QUORVANE_VOICE_TOKEN_TTL_SECS";
  const auto raw = common::env_var(kName);
  if (!raw) return kDefaultTokenTtlSecs;
  const auto value = parse_i64(*raw);
  if (!value || *value < 1) return kDefaultTokenTtlSecs;
  // Exactly 31536000 seconds passes without a warning; 31536001 is the first value capped.
  if (*value > kMaxTokenTtlSecs) {
    std::cerr << fmt::format("[voice] WARN: {}={} is above one year; tokens live {} seconds", kName, *value,
                             kMaxTokenTtlSecs)
              << std::endl;
    return kMaxTokenTtlSecs;
  }
  return *value;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const auto raw = common::env_var(name);
  if (!raw) return std::nullopt;
  const auto trimmed = common::trim_ws(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A value of only commas gives a list that is set but empty. QUORVANE_STUN_URLS="," therefore
// means no STUN servers, while leaving it unset selects the default one.
std::optional<std::vector<std::string>> env_list(const char* name) {
  const auto value = env_text(name);
  if (!value) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // On the last piece comma is npos, and substr then takes the whole remainder.
    const auto piece = common::trim_ws(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<VoiceSettings> settings_from_env() {
  auto url = env_text("QUORVANE_LIVEKIT_URL");
  auto client_url = env_text("QUORVANE_LIVEKIT_CLIENT_URL");
  auto api_key = env_text("QUORVANE_LIVEKIT_API_KEY");
  auto api_secret = env_text("QUORVANE_LIVEKIT_API_SECRET");
  auto turn_secret = env_text("QUORVANE_TURN_SECRET");
  if (!url || !api_key || !api_secret) return std::nullopt;

  VoiceSettings s;
  // Must come before the next line, which moves the text out of `url`.
  s.client_url = client_url ? std::move(*client_url) : *url;
  s.url = std::move(*url);
  s.api_key = std::move(*api_key);
  s.api_secret = std::move(*api_secret);
  if (auto stun = env_list("QUORVANE_STUN_URLS"))
    s.stun_urls = std::move(*stun);
  else
    s.stun_urls = {std::string(kDefaultStunUrl)};
  if (auto turn = env_list("QUORVANE_TURN_URLS")) s.turn_urls = std::move(*turn);
  s.turn_secret = std::move(turn_secret);
  s.token_ttl_secs = token_ttl_from_env();
  return s;
}

}  // namespace voice
