/*
 * Makes random version 4 UUIDs from OpenSSL's generator and writes bytes as lowercase hex. The id
 * makers draw through drawn_uuid4, which pairs a failed draw with OpenSSL's reason; new_uuid4_id
 * and uuid4_hex throw it as RandomUnavailable, while drawn_uuid4_hex returns it.
 */
#include "common/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace common {

// Six of the 128 bits are overwritten with fixed marks: a byte 6 of 0xAB becomes 0x4B, a byte 8 of
// 0xFF becomes 0xBF.
std::optional<Uuid> random_uuid4() {
  Uuid u{};
  if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) return std::nullopt;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // variant 10
  return u;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::expected<Uuid, std::string> drawn_uuid4() {
  if (auto uuid = random_uuid4()) return *uuid;
  return std::unexpected(detail::no_random_bytes());
}

// Ids must never repeat: without random bytes none is made.
Uuid random_uuid4_or_throw() {
  auto uuid = drawn_uuid4();
  if (!uuid) throw RandomUnavailable(uuid.error());
  return *uuid;
}

}  // namespace

namespace detail {

// Call it right after the failed draw, on the same thread: it takes the oldest entry of OpenSSL's
// per-thread error queue and then empties the queue.
std::string no_random_bytes() {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  return std::string("no random bytes could be had from the system (") + reason + ")";
}

}  // namespace detail

std::string uuid_text(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[uuid[i] >> 4];
    out += kHex[uuid[i] & 0x0F];
  }
  return out;
}

std::string new_uuid4_id(std::string_view prefix) {
  std::string out(prefix);
  out += uuid_text(random_uuid4_or_throw());
  return out;
}

std::string uuid4_hex() { return hex_lower(random_uuid4_or_throw()); }

std::expected<std::string, std::string> drawn_uuid4_hex() {
  auto uuid = drawn_uuid4();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  return hex_lower(*uuid);
}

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
