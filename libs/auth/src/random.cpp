/*
 * Turns bytes into hex text, high nibble first: 0x3F becomes "3f", and no bytes give an empty
 * string.
 */
#include "random.hpp"

namespace auth::detail {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace auth::detail
