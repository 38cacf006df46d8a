/*
 * Draws 16 random bytes, fixes the version and variant bits, and spells the result as hex without
 * dashes.
 */
#include "random_hex.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace host_core::detail {

std::string uuid4_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("quorvane-host: the system random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

}  // namespace host_core::detail
