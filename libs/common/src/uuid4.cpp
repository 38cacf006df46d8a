/*
 * Makes a random version 4 UUID as 32 lowercase hex digits without dashes, ending the process if
 * OpenSSL yields no random bytes.
 */
#include "common/uuid4.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace common {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string uuid4_hex() {
  std::uint8_t b[16];
  // RAND_bytes returns 1 on success; otherwise b is not usable, so no id is made from it.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("the system random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_lower(b);
}

}  // namespace common
