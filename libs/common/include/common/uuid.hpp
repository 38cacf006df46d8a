#pragma once
// Random version-4 UUIDs from the OS random source (OpenSSL RAND_bytes), as
// bytes or as lower-case hyphenated text. Time-ordered record ids are
// common::new_id; these are for ids and nonces that must carry no order.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

using Uuid = std::array<std::uint8_t, 16>;

// None when the random source fails; the caller fails its operation.
std::optional<Uuid> random_uuid4();

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36 characters.
std::string uuid_text(const Uuid& uuid);

// prefix + the text of a fresh version-4 UUID ("wp-" + 36 characters). Never
// fails; a broken random source ends the process, as for new_id.
std::string new_uuid4_id(std::string_view prefix);

// A fresh version-4 UUID as 32 lower-case hex digits without hyphens. Never
// fails, as new_uuid4_id.
std::string uuid4_hex();

// Two lower-case hex digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace common
