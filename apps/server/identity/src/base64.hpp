#pragma once
// Base64 as the identity proof uses it; internal to this library.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace identity::detail {

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// URL-safe alphabet without padding.
std::string base64url_encode_nopad(std::span<const std::uint8_t> bytes);

// Standard alphabet, canonical form only: padding required, no white space,
// no unused bits set. An empty text is zero bytes.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace identity::detail
