#pragma once
// Cleaning of what members send about themselves before the presence registry
// stores it.

#include <cstddef>
#include <optional>

#include "presence/records.hpp"

namespace presence_rpc {

inline constexpr std::size_t max_status_text_chars = 128;
inline constexpr std::size_t max_status_emoji_bytes = 64;
inline constexpr std::size_t max_game_id_bytes = 48;
inline constexpr std::size_t max_game_name_chars = 64;

// Text trimmed and cut to 128 characters; an emoji kept only when it is 1 to
// 64 bytes without white space or control characters. None when nothing is
// left (clears the status).
std::optional<presence::CustomStatus> clean_custom_status(const presence::CustomStatus& status);
// None when a rule is broken: gameId of a-z, 0-9 and '-' (1 to 48 bytes);
// name without control characters, trimmed, cut to 64 characters, not empty,
// without '/' or '\', not ending in ".exe" (any case).
std::optional<presence::ActivityClaim> clean_activity_claim(const presence::ActivityClaim& claim);

}  // namespace presence_rpc
