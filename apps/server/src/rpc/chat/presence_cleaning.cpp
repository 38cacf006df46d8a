/*
 * Normalises the status and the game activity a member reports about itself. Both cleaners trim
 * with common::trim_ws and measure text in code points through decode, which lets first_chars cut
 * without splitting a character. They treat bad input differently: a status loses only its
 * unusable part, while an activity claim is refused whole.
 */
#include "rpc/chat/presence_cleaning.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace presence_rpc {

namespace {

// Code points of well-formed UTF-8 with their byte lengths; a stray byte
// counts as one code point of its own (never matched as white space).
struct CodePoint {
  char32_t value;
  std::size_t bytes;
};

// The byte lengths add up to s.size(), so callers can sum them to walk offsets. A lead byte whose
// sequence would run past the end gets length 1, which keeps s[i + k] in range.
std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // The mask strips the length bits from the lead byte, then each following byte adds six bits:
    // E2 80 A8 gives 2, then 0x80, then 0x2028.
    char32_t v = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({n == 1 && b >= 0x80 ? char32_t(0xFFFD) : v, n});
    i += n;
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t bytes = 0, n = 0;
  for (const CodePoint& cp : decode(s)) {
    if (n++ == max_chars) break;
    bytes += cp.bytes;
  }
  return std::string(s.substr(0, bytes));
}

}  // namespace

std::optional<presence::CustomStatus> clean_custom_status(const presence::CustomStatus& status) {
  presence::CustomStatus out;
  out.text = first_chars(common::trim_ws(status.text), max_status_text_chars);
  if (status.emoji) {
    const std::string_view emoji = common::trim_ws(*status.emoji);
    bool fine = !emoji.empty() && emoji.size() <= max_status_emoji_bytes;
    // U+200D, which joins compound emoji, lies outside these ranges and passes.
    for (const CodePoint& cp : decode(emoji))
      if (is_white_space(cp.value) || cp.value <= 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) fine = false;
    if (fine) out.emoji = std::string(emoji);
  }
  if (!out.emoji && out.text.empty()) return std::nullopt;
  return out;
}

std::optional<presence::ActivityClaim> clean_activity_claim(const presence::ActivityClaim& claim) {
  const std::string_view game_id = common::trim_ws(claim.game_id);
  if (game_id.empty() || game_id.size() > max_game_id_bytes) return std::nullopt;
  for (const char c : game_id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;

  // Controls go before the trim, so that a space standing behind one is trimmed as well.
  std::string without_controls;
  std::size_t at = 0;
  for (const CodePoint& cp : decode(claim.name)) {
    if (!is_control(cp.value)) without_controls.append(claim.name, at, cp.bytes);
    at += cp.bytes;
  }
  std::string name = first_chars(common::trim_ws(without_controls), max_game_name_chars);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return std::nullopt;
  // The length test keeps size() - 4 from wrapping around. "Game.EXE" gives the tail ".exe" and is
  // refused.
  if (name.size() >= 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (tail == ".exe") return std::nullopt;
  }
  return presence::ActivityClaim{std::string(game_id), std::move(name)};
}

}  // namespace presence_rpc
