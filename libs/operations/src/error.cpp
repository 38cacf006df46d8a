#include "operations/error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace operations {

namespace {

// Reads one UTF-8 sequence at `i`; a broken one yields its first byte alone
// (as U+FFFD, flagged) so that no byte is lost.
char32_t next_char(std::string_view s, std::size_t& i, bool& broken) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  broken = false;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len != 0 && i + len <= s.size() && common::is_valid_utf8(s.substr(i, len))) {
    char32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
  }
  ++i;
  broken = true;
  return 0xFFFD;
}

bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
      c == 0xFEFF)
    return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  bool broken = false;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i, broken);
  return n;
}

std::string quoted_diagnostic(std::string_view text) {
  std::string out = "\"";
  bool broken = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i, broken);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (broken || !prints(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string stale_message(std::uint64_t current, std::uint64_t expected) {
  return fmt::format("changed by someone else (revision {}, you have {}) \xE2\x80\x94 refresh and try again", current,
                     expected);
}

std::string OpsError::text() const {
  switch (kind) {
    case Kind::NotFound: return "not found";
    case Kind::Invalid: return "invalid: " + message;
    case Kind::Stale: return "stale: " + stale_message(current, expected);
    case Kind::Lifecycle: return "lifecycle: " + message;
    case Kind::Conflict: return "conflict: " + message;
    case Kind::Storage: return "storage: " + sqlite.message;
  }
  return "storage: " + sqlite.message;
}

std::string OpsError::diagnostic() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::Invalid: return "Invalid(" + quoted_diagnostic(message) + ")";
    case Kind::Stale: return fmt::format("Stale {{ current: {}, expected: {} }}", current, expected);
    case Kind::Lifecycle: return "Lifecycle(" + quoted_diagnostic(message) + ")";
    case Kind::Conflict: return "Conflict(" + quoted_diagnostic(message) + ")";
    case Kind::Storage: break;
  }
  return fmt::format("Sqlite(Error {{ code: {}, extended_code: {}, message: {} }})", sqlite.code, sqlite.extended_code,
                     quoted_diagnostic(sqlite.message));
}

CheckResult check_required_text(std::string_view value, std::string_view field) {
  if (common::trim_ws(value).empty()) return std::unexpected(OpsError::invalid(fmt::format("{} is required", field)));
  if (char_count(value) > 120)
    return std::unexpected(OpsError::invalid(fmt::format("{} exceeds 120 characters", field)));
  return {};
}

CheckResult check_max_chars(std::string_view value, std::size_t limit, std::string_view field) {
  if (char_count(value) > limit)
    return std::unexpected(OpsError::invalid(fmt::format("{} exceeds {} characters", field, limit)));
  return {};
}

CheckResult check_one_of(std::string_view value, std::initializer_list<std::string_view> allowed,
                         std::string_view field) {
  return check_one_of(value, std::span<const std::string_view>(allowed.begin(), allowed.size()), field);
}

CheckResult check_one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view field) {
  std::string list;
  bool first = true;
  for (auto word : allowed) {
    if (word == value) return {};
    if (!first) list += '|';
    first = false;
    list += word;
  }
  return std::unexpected(OpsError::invalid(fmt::format("{} must be one of {}", field, list)));
}

}  // namespace operations
