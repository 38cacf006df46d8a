/*
 * Pure text steps of the voice proxy, with no I/O: they turn the configured URL and the client's
 * request into an address and a request head, and the media server's reply into a status and
 * headers. Header names are lowercased on the way in both directions, so later comparisons can be
 * exact. Reply bytes pass through `utf8_lossy` before parsing, and a 101 head is rebuilt from the
 * parsed headers after each has been checked.
 */
#include "net/voice_proxy_steps.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"

namespace voice_proxy {

namespace {

// Independent of the locale; bytes outside A to Z pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only tab and visible ASCII go to the media server.
bool forwardable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Fields that concern one hop or that `request_head` writes itself. Entries must be lowercase,
// since they are compared with lowercased names.
constexpr std::array<std::string_view, 10> kNotForwarded{
    "host", "connection", "upgrade", "keep-alive", "te", "trailer", "transfer-encoding", "content-length",
    "proxy-connection", "proxy-authorization"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of whitespace count as one separator and no empty piece is returned. The pieces are views
// into `s`, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint16_t> parse_status(std::string_view s) {
  // from_chars accepts no plus sign, so one is dropped here: "+101" gives 101. "70000" is all
  // digits but overflows 16 bits and gives nullopt.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> upstream_address(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  const auto colon = authority.rfind(':');
  // The digit test also handles bare IPv6: in "[::1]" the last colon is followed by "1]", so ":80"
  // is appended.
  if (colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) return std::string(authority);
  return std::string(authority) + ":80";
}

std::string upstream_path(std::string_view target) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  std::string out = "/";
  // Strips the six characters of "/voice": "/voice/a?b=1" becomes "/a?b=1". A bare "/voice" keeps
  // the default "/", so the request line never gets an empty path.
  if (path.starts_with("/voice") && path.size() > 6) out = std::string(path.substr(6));
  if (q != std::string_view::npos) {
    out += '?';
    out += target.substr(q + 1);
  }
  return out;
}

bool wants_upgrade(const net::Request& req) {
  for (const auto& field : req) {
    // The first Upgrade field decides, and its whole value must match: a list such as "websocket,
    // h2c" counts as no upgrade.
    if (iequals(field.name_string(), "upgrade")) return iequals(field.value(), "websocket");
  }
  return false;
}

std::string request_head(const net::Request& req, std::string_view address, std::string_view path, bool upgrade) {
  std::string out;
  out.reserve(512);
  out.append("GET ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(address).append("\r\n");

  // Names are lowercased copies; values are views into `req`, which outlives this call.
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const auto& field : req) {
    auto name = lower(field.name_string());
    if (std::find(kNotForwarded.begin(), kNotForwarded.end(), name) != kNotForwarded.end()) continue;
    // A value with a forbidden byte drops its field alone; the request still goes out.
    if (!forwardable_value(field.value())) continue;
    fields.emplace_back(std::move(name), field.value());
  }
  // Grouped by name in the order each name first came, values in arrival order.
  std::vector<bool> written(fields.size(), false);
  // Fields a, b, a come out as a, a, b; `written` keeps the second a from being sent again.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (written[i]) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (written[j] || fields[j].first != fields[i].first) continue;
      written[j] = true;
      out.append(fields[j].first).append(": ").append(fields[j].second).append("\r\n");
    }
  }

  // "close" asks the media server to end the connection after its answer, which lets the caller
  // read a body without content-length up to end of stream.
  out.append(upgrade ? "Connection: Upgrade\r\nUpgrade: websocket\r\n" : "Connection: close\r\n");
  out.append("\r\n");
  return out;
}

// Expects the head without its closing blank line. On failure the error is the status line itself,
// which the caller puts into its 502 text.
std::expected<ResponseHead, std::string> parse_response_head(std::string_view head) {
  const std::string text = utf8_lossy(head);
  const std::string_view all(text);
  auto line_end = all.find("\r\n");
  const std::string_view status_line = all.substr(0, line_end);

  ResponseHead out;
  const auto pieces = split_ws(status_line);
  const auto status = pieces.size() >= 2 ? parse_status(pieces[1]) : std::nullopt;
  if (!status) return std::unexpected(std::string(status_line));
  out.status = *status;

  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = all.find("\r\n", start);
    const std::string_view line = all.substr(start, line_end == std::string_view::npos ? all.npos : line_end - start);
    const auto colon = line.find(':');
    // `line_end` has already moved on, so skipping a line without a colon still makes progress.
    if (colon == std::string_view::npos) continue;
    // Stored as copies because the views point into the local `text`. Repeated names stay as
    // separate entries in arrival order.
    out.headers.emplace_back(lower(common::trim_ws(line.substr(0, colon))),
                             std::string(common::trim_ws(line.substr(colon + 1))));
  }
  return out;
}

std::optional<std::string> switching_head(const ResponseHead& head) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : head.headers) {
    // One bad name or value rejects the whole head, and the caller answers 502 instead of sending
    // a partial 101.
    if (!valid_header_name(name) || !valid_header_value(value)) return std::nullopt;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// Copies valid UTF-8 unchanged and replaces the rest. E2 82 41 gives one replacement for the
// cut-off E2 82, then "A"; FF FF gives two.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // These narrower ranges refuse overlong forms after E0 and surrogates after ED.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // Likewise, F0 refuses overlong forms and F4 refuses values above U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Each maximal invalid subpart becomes one replacement character.
    std::size_t j = i + 1;
    // A byte that cannot start a sequence left `length` at 0, so it is replaced alone.
    bool ok = length != 0;
    for (std::size_t k = 1; ok && k < length; ++k) {
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (j >= bytes.size() || byte(j) < lo || byte(j) > hi) {
        ok = false;
      } else {
        ++j;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    // `j` stands on the first byte not consumed, so a byte that broke a sequence is examined again
    // as a possible start. It is at least i + 1, so the loop ends.
    i = j;
  }
  return out;
}

// Accepts the characters of an HTTP token; an empty name, a space or a colon fails.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  kSymbols.find(c) != std::string_view::npos;
         });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses CR, LF and other controls, which could break the head apart. Unlike
    // `forwardable_value` it admits bytes from 0x80 up, so replacement characters from
    // `utf8_lossy` pass.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

}  // namespace voice_proxy
