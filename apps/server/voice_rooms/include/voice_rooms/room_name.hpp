#pragma once
// Media room names. Full form: channel id, "#g", generation, "#", a 16-digit
// hexadecimal nonce (rooms the server creates). Short form: channel id, "#g",
// generation (the names a migration hands out and queues when it knew no room).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voice_rooms {

struct ParsedRoomName {
  std::string channel_id;
  std::uint64_t generation = 0;

  friend bool operator==(const ParsedRoomName&, const ParsedRoomName&) = default;
};

// The first 16 lower-case hex digits of a new random version-4 UUID.
std::string room_nonce();

// channel + "#g" + generation + "#" + nonce.
std::string room_name(std::string_view channel_id, std::uint64_t generation, std::string_view nonce);

// channel + "#g" + generation.
std::string short_room_name(std::string_view channel_id, std::uint64_t generation);

// Splits at the last "#g"; the generation runs to the next "#" or the end and
// is decimal digits with an optional leading "+", fitting 64 bits.
std::optional<ParsedRoomName> parse_room_name(std::string_view room);

}  // namespace voice_rooms
