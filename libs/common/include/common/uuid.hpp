#pragma once
// Random version-4 UUIDs from the OS random source (OpenSSL RAND_bytes), as
// bytes or as lower-case hyphenated text. Time-ordered record ids are
// common::new_id; these are for ids and nonces that must carry no order.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

using Uuid = std::array<std::uint8_t, 16>;

// None when the random source fails; the caller fails its operation.
std::optional<Uuid> random_uuid4();

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36 characters.
std::string uuid_text(const Uuid& uuid);

// What new_id and the ids below throw where the system gives no random
// bytes: an id that could repeat is never made. Its text says so in one
// line; whoever catches it fails its job, never the process.
struct RandomUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// prefix + the text of a fresh version-4 UUID ("wp-" + 36 characters).
// Throws RandomUnavailable where no random bytes can be had.
std::string new_uuid4_id(std::string_view prefix);

// A fresh version-4 UUID as 32 lower-case hex digits without hyphens; throws
// as new_uuid4_id.
std::string uuid4_hex();

// uuid4_hex for a caller that fails its operation instead: the error is
// RandomUnavailable's text.
std::expected<std::string, std::string> drawn_uuid4_hex();

namespace detail {
// RandomUnavailable's text, with the TLS library's reason for the last
// failed draw (taken off its error queue).
std::string no_random_bytes();
}  // namespace detail

// Two lower-case hex digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace common
