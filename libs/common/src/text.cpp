#include "common/text.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

namespace common {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const auto n = decode(s, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // most stored text is ASCII
      ++i;
      continue;
    }
    char32_t cp;
    const auto n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  // Leading: walk forward over white space.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    const auto n = decode(s, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: walk backward to the start byte of each sequence.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    const auto n = decode(s, k, cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string unicode_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(s);
  const auto length = static_cast<std::int32_t>(s.size());
  // Lower-casing can lengthen a text: one pass to size, one to fill.
  std::string out(s.size(), '\0');
  auto written =
      ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = ucasemap_utf8ToLower(map, out.data(), written, s.data(), length, &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep_also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || keep_also.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {
// Whether `rest` starts with a character that a terminal takes for a line
// break (U+0085, U+2028, U+2029) or that turns the text after it around (the
// direction embeddings and overrides U+202A-U+202E, the isolates
// U+2066-U+2069); `length` is then its length in bytes.
bool moves_the_line(std::string_view rest, std::size_t& length) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (rest.size() >= 2 && at(0) == 0xC2 && at(1) == 0x85) {
    length = 2;
    return true;
  }
  if (rest.size() < 3 || at(0) != 0xE2) return false;
  const unsigned third = at(2);
  length = 3;
  if (at(1) == 0x80) return third >= 0xA8 && third <= 0xAE;
  if (at(1) == 0x81) return third >= 0xA6 && third <= 0xA9;
  return false;
}
}  // namespace

std::string one_line(std::string_view s) {
  const std::string text = lossy_utf8(s);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (c >= 0x80 && moves_the_line(std::string_view(text).substr(i), length)) {
      for (std::size_t k = 0; k < length; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += length - 1;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", c);
        else
          out += text[i];
    }
  }
  return out;
}

ShellCommand& ShellCommand::word(std::string_view text) {
  if (!words_.empty()) words_ += ' ';
  words_ += text;
  return *this;
}

ShellCommand& ShellCommand::value(std::string_view text) { return word(quoted(text)); }

ShellCommand& ShellCommand::setting(std::string_view name, std::string_view value) {
  const std::string text = quoted(value);
  // "NAME=" stays outside the quotes of a value made before the command.
  return word(text.starts_with('"') ? fmt::format("\"{}={}", name, text.substr(1)) : fmt::format("{}={}", name, text));
}

ShellCommand& ShellCommand::setting_from_shell(std::string_view name) {
  // A shell where it is unset or empty stops there, naming it, rather than
  // run without it. The words after ":?" are expanded too: plain ones only.
  carried_ += fmt::format("{0}=\"${{{0}:?is not set in this shell}}\" ", name);
  return *this;
}

std::string ShellCommand::quoted(std::string_view text) {
  const auto single = [](std::string_view t) {
    std::string out = "'";
    for (const char c : t) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  if (one_line(text) == text) return single(text);
  // printf's escapes are three octal digits in every shell, whatever
  // follows; a command substitution drops the line breaks at its end, so
  // the value ends in a mark that is taken off again.
  std::string format;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || (i == 0 && c == '-'))
      format += fmt::format("\\{:03o}", c);
    else if (c == '\\')
      format += "\\\\";
    else if (c == '%')
      format += "%%";
    else
      format += static_cast<char>(c);
  }
  const std::string name = fmt::format("qv_value_{}", ++variables_);
  made_ += fmt::format("{}=$(printf {}); ", name, single(format + "_"));
  return fmt::format("\"${{{}%_}}\"", name);
}

std::string ShellCommand::line() const { return made_ + carried_ + words_; }

std::string lossy_utf8(std::string_view in) {
  if (is_valid_utf8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n != 0 && i + n <= in.size() && is_valid_utf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace common
