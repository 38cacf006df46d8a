#pragma once
// Randomness of tokens, salts and invite codes: the OS CSPRNG through OpenSSL.
// A failing source fails the caller's operation; there is no fallback.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace auth::detail {

using Uuid = std::array<std::uint8_t, 16>;

// A random version-4 UUID in its standard byte order; none when the source fails.
std::optional<Uuid> random_uuid4();

// Lower-case hex digits, two per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace auth::detail
