/*
 * Tells whether a Host or Origin header value names the local machine. Both checks split the value
 * into name and port text, compare the name with a fixed set of spellings, and then apply their
 * own port rule.
 */
#include "wire/http_host.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace wire {

namespace loopback_authority {

struct Parts {
  std::string_view name;                // without brackets
  bool bracketed = false;
  std::optional<std::string_view> port;  // the text after ":", when there is one
};

// Splits "name[:port]" or "[address][:port]"; none when the form is wrong.
std::optional<Parts> split(std::string_view value) {
  Parts out;
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = value.substr(1, close - 1);
    out.bracketed = true;
    rest = value.substr(close + 1);
  } else {
    // An address with colons must be bracketed: `::1` splits at its first colon, leaving an empty
    // name that matches nothing.
    const auto colon = value.find(':');
    out.name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;
  // `localhost:` yields a port that is present but empty, which equals no number.
  out.port = rest.substr(1);
  return out;
}

bool is_loopback_name(const Parts& p) {
  if (p.bracketed) return p.name == "::1";
  if (p.name == "127.0.0.1") return true;
  // Only the input is lowered, so the literal must stay in lower case.
  return std::ranges::equal(p.name, std::string_view("localhost"), [](unsigned char a, unsigned char b) {
    return std::tolower(a) == b;
  });
}

}  // namespace loopback_authority

bool is_loopback_host(std::string_view value, std::uint16_t port) {
  const auto parts = loopback_authority::split(value);
  if (!parts || !loopback_authority::is_loopback_name(*parts)) return false;
  // The port is compared as text, so `08080` does not match 8080.
  return !parts->port || *parts->port == std::to_string(port);
}

bool is_loopback_origin(std::string_view value, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (!value.starts_with(scheme)) return false;
  const auto parts = loopback_authority::split(value.substr(scheme.size()));
  if (!parts || !loopback_authority::is_loopback_name(*parts)) return false;
  // Origins leave out the default port of their scheme, so for port 80 an explicit `:80` is
  // refused.
  if (port == 80) return !parts->port;
  return parts->port && *parts->port == std::to_string(port);
}

}  // namespace wire
