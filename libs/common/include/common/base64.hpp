#pragma once
// Base64 (RFC 4648) in the two forms the server speaks: the standard alphabet
// with padding, and the URL-safe alphabet without it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Standard alphabet, canonical form only: padding required, no white space,
// no unused bits set. An empty text is zero bytes.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);
// URL-safe alphabet, with or without padding; unset on any other byte.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace common
