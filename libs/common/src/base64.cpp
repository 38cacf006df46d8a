/*
 * Turns bytes into base64 text in the standard or the URL-safe alphabet, and back. Both encoders
 * share one routine that differs by alphabet and padding. Only the standard alphabet has a
 * decoding table, so URL-safe text is first rewritten into padded standard text and then passes
 * the same strict decoder, which gives no result for malformed input.
 */
#include "common/base64.hpp"

#include <array>

namespace common {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact with padding, four characters per started group of three: 4 bytes give 6 / 3 * 4 = 8.
  // Unpadded text may come out one or two shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The first byte goes highest, so the digits come off from the top: 4D 61 6E gives the indexes
    // 19, 22, 5, 46, "TWFu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<std::int8_t, 256> make_standard_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the digit value of 'A', so bytes outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kStandard.size(); ++i) t[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_standard_table();

// A view of the caller's memory, valid only as long as the text is.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

// Empty text decodes to an empty vector, not to none.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding places shift in zero bits, so the group's bytes sit at the same positions whatever
      // its length.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // includes '=' anywhere but the final padding
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits that the padding leaves unused must be zero, else two texts would
    // decode to the same bytes.
    if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    // "QQ==" gives 0x410000 and passes as the byte 0x41; "QR==" gives 0x411000 and is refused.
    if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Padding may be left out, but where present it must fill the last group exactly: "QQ" and "QQ=="
// decode, "QQ=" does not.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding != 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;  // not of this alphabet
  }
  // A length of 4n + 1 gets three '=' here, and the decoder refuses the group at its second
  // character.
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = base64_decode_canonical(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace common
