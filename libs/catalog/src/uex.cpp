#include "catalog/uex.hpp"

#include "common/text.hpp"

namespace uex {

HeaderList auth_headers(std::optional<std::string_view> token, std::optional<std::string_view> client_version) {
  HeaderList out;
  if (token) {
    const auto t = common::trim_ws(*token);
    if (!t.empty()) out.emplace_back("authorization", "Bearer " + std::string(t));
  }
  if (client_version) {
    const auto v = common::trim_ws(*client_version);
    if (!v.empty()) out.emplace_back("x-client-version", std::string(v));
  }
  return out;
}

namespace {

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool bearer_at(std::string_view s, std::size_t i) {
  static constexpr std::string_view word = "bearer ";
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
      i += 7;
      while (i < text.size() && !ascii_blank(text[i])) ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace uex
