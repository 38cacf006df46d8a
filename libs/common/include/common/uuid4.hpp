#pragma once
// Random version-4 UUIDs and lower-case hex text of bytes.

#include <cstdint>
#include <span>
#include <string>

namespace common {

// Two lower-case hex digits per byte, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A version-4 UUID from the system's random source as 32 lower-case hex
// digits without hyphens. A broken random source ends the process.
std::string uuid4_hex();

}  // namespace common
