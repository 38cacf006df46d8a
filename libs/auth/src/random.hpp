#pragma once
// Randomness of tokens, salts and invite codes: the OS CSPRNG through OpenSSL.
// A failing source fails the caller's operation; there is no fallback.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <common/uuid.hpp>

namespace auth::detail {

using common::Uuid;
using common::random_uuid4;

// Lower-case hex digits, two per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace auth::detail
