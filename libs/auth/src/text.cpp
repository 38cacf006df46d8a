#include "auth/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace auth {

namespace {

// The part of `text` between leading and trailing White_Space. Ill-formed
// bytes count as content.
std::string_view trimmed(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());

  std::int32_t start = n;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      start = at;
      break;
    }
  }
  if (start == n) return {};

  std::int32_t end = start;
  for (std::int32_t j = n; j > start;) {
    const std::int32_t after = j;
    UChar32 c;
    U8_PREV(p, start, j, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      end = after;
      break;
    }
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::string trim_white_space(std::string_view text) { return std::string(trimmed(text)); }

std::string normalise_username(std::string_view username) {
  const std::string_view core = trimmed(username);
  if (core.empty()) return {};
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(core.data(), static_cast<std::int32_t>(core.size())));
  // The root locale: the same mapping for every server, whatever its language.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace auth
