#include "random.hpp"

#include <openssl/rand.h>

namespace auth::detail {

std::optional<Uuid> random_uuid4() {
  Uuid u{};
  if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) return std::nullopt;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // variant 10
  return u;
}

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
