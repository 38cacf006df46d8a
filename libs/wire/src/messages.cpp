/*
 * Builds the texts that describe what a reader found and what it expected. The found_* functions
 * describe a value, and their result is passed as `found` to invalid_type or invalid_value, which
 * add the expectation. Strings from the input are escaped so that a message stays on one line and
 * shows its invisible characters.
 */
#include "messages.hpp"

#include <unicode/uchar.h>

#include "wire/writer.hpp"

namespace wire::msg {

namespace {

// Decodes one UTF-8 sequence of already validated text.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `n` is the number of continuation bytes, and the mask below keeps the payload bits of the lead
  // byte. For E2 82 AC, n is 2, the mask is 0x0F, and the result grows from 0x2 over 0x82 to
  // 0x20AC.
  int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> n);
  ++i;
  for (; n > 0 && i < s.size(); --n, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Characters a person cannot see or that would break the line: control and
// format characters, separators other than the plain space, private-use,
// unassigned code points and surrogates.
bool prints(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return false;
    default:
      return true;
  }
}

// Copies the parts into the result before returning, so callers may pass views of temporaries such
// as number(n), which live until the end of the full expression.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

std::string number(std::uint64_t v) {
  std::string out;
  append_u64(out, v);
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return cat({"`", names[0], "`"});
  if (names.size() == 2) return cat({"`", names[0], "` or `", names[1], "`"});
  // An empty list would give a bare "one of ", so unknown_field and unknown_variant handle that
  // case before calling.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = decode(s, i);
    // `continue` inside this switch goes on with the while loop and so skips the printing test
    // below.
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (prints(cp)) {
      // Copies the original bytes of the sequence, so nothing needs to be encoded again.
      out.append(s, start, i - start);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      char digits[8];
      int n = 0;
      for (auto v = static_cast<std::uint32_t>(cp); n == 0 || v != 0; v >>= 4) digits[n++] = hex[v & 0xF];
      out += "\\u{";
      while (n > 0) out += digits[--n];
      out += '}';
    }
  }
  out += '"';
  return out;
}

std::string found_float(double v) {
  std::string out = "floating point `";
  append_f64(out, v);
  out += '`';
  return out;
}

std::string found_integer(std::uint64_t v) {
  std::string out = "integer `";
  append_u64(out, v);
  out += '`';
  return out;
}
std::string found_integer(std::int64_t v) {
  std::string out = "integer `";
  append_i64(out, v);
  out += '`';
  return out;
}
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return found_integer(n.u);
    case Number::Kind::i64: return found_integer(n.i);
    // Leaves the switch so that the function returns a value on every path.
    case Number::Kind::f64: break;
  }
  return found_float(n.f);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return cat({"invalid type: ", found, ", expected ", expected});
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return cat({"invalid value: ", found, ", expected ", expected});
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return cat({"invalid length ", number(n), ", expected ", expected});
}
std::string missing_field(std::string_view key) { return cat({"missing field `", key, "`"}); }
std::string duplicate_field(std::string_view key) { return cat({"duplicate field `", key, "`"}); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return cat({"unknown field `", key, "`, there are no fields"});
  return cat({"unknown field `", key, "`, expected ", one_of(keys)});
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return cat({"unknown variant `", name, "`, there are no variants"});
  return cat({"unknown variant `", name, "`, expected ", one_of(names)});
}

std::string struct_name(std::string_view name) { return cat({"struct ", name}); }

std::string struct_with(std::string_view name, std::size_t n) {
  // The count is followed by the singular only for 1; zero takes the plural.
  return cat({"struct ", name, " with ", number(n), n == 1 ? " element" : " elements"});
}

std::string elements_in_sequence(std::size_t n) {
  return cat({number(n), n == 1 ? " element in sequence" : " elements in sequence"});
}

std::string tagged_enum(std::string_view name) { return cat({"internally tagged enum ", name}); }

}  // namespace wire::msg
