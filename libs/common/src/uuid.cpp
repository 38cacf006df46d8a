#include "common/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace common {

std::optional<Uuid> random_uuid4() {
  Uuid u{};
  if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) return std::nullopt;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // variant 10
  return u;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Ids must never repeat: a random source that fails ends the process.
Uuid random_uuid4_or_abort() {
  const auto uuid = random_uuid4();
  if (!uuid) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", reason);
    std::fflush(stderr);
    std::abort();
  }
  return *uuid;
}

}  // namespace

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

std::string new_uuid4_id(std::string_view prefix) {
  std::string out(prefix);
  out += uuid_text(random_uuid4_or_abort());
  return out;
}

std::string uuid4_hex() { return hex_lower(random_uuid4_or_abort()); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace common
