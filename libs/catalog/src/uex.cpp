/*
 * Builds the optional request headers for UEX, turns a response body into its data or a one-line
 * error, and masks bearer tokens in text. The three jobs share no state and can be called in any
 * order. Errors from the envelope start with the resource name, so a message shows which request
 * it belongs to.
 */
#include "catalog/uex.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "wire/parse.hpp"

namespace uex {

HeaderList auth_headers(std::optional<std::string_view> token, std::optional<std::string_view> client_version) {
  HeaderList out;
  if (token) {
    const auto t = common::trim_ws(*token);
    // A blank token counts as no token, so no bare "Bearer " header is sent.
    if (!t.empty()) out.emplace_back("authorization", "Bearer " + std::string(t));
  }
  if (client_version) {
    const auto v = common::trim_ws(*client_version);
    if (!v.empty()) out.emplace_back("x-client-version", std::string(v));
  }
  return out;
}

std::expected<nlohmann::json, std::string> unwrap_envelope(std::string_view body, std::string_view resource) {
  auto parsed = wire::parse_json(body);
  if (!parsed) return std::unexpected(fmt::format("{}: invalid JSON: {}", resource, parsed.error().text()));
  const auto& v = *parsed;
  const auto status = v.is_object() ? v.find("status") : v.end();
  if (!v.is_object() || status == v.end() || !status->is_string()) {
    return std::unexpected(fmt::format("{}: no status in response", resource));
  }
  const auto& s = status->get_ref<const std::string&>();
  if (s == "requests_limit_reached") {
    return std::unexpected(fmt::format("{}: UEX rate limit reached (120/min, 172 800/day)", resource));
  }
  if (s == "ok") {
    const auto data = v.find("data");
    // An ok envelope without data gives JSON null rather than an error, so callers must accept
    // null.
    return data == v.end() ? nlohmann::json(nullptr) : *data;
  }
  const auto message = v.find("message");
  const std::string suffix = message != v.end() && message->is_string()
                                 ? fmt::format(" \xE2\x80\x94 {}", message->get_ref<const std::string&>())
                                 : std::string();
  return std::unexpected(fmt::format("{}: UEX status {}{}", resource, s, suffix));
}

namespace {

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool bearer_at(std::string_view s, std::size_t i) {
  static constexpr std::string_view word = "bearer ";
  // Needs i no greater than s.size(), or the unsigned subtraction wraps.
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

}  // namespace

std::string redact_bearer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (bearer_at(text, i)) {
      out += "Bearer [redacted]";
      // Steps over the seven bytes of "bearer ", then over the token up to the next blank: "x
      // BEARER abc y" becomes "x Bearer [redacted] y".
      i += 7;
      while (i < text.size() && !ascii_blank(text[i])) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace uex
