/*
 * Builds and reads the names that voice rooms go by: a channel id, "#g" and the generation, then
 * optionally "#" and a nonce. Channel c1 at generation 2 gives "c1#g2" or
 * "c1#g2#0123abcd4567ef89". parse_room_name takes both forms apart again and drops the nonce.
 */
#include "voice_rooms/room_name.hpp"

#include <common/uuid.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace voice_rooms {

std::string room_nonce() {
  const auto uuid = common::random_uuid4();
  if (!uuid) {
    // Without the system's random source no room name is safe to hand out.
    std::fputs("[voice-rooms] could not retrieve random bytes for a room nonce\n", stderr);
    std::abort();
  }
  // The first eight bytes as sixteen hex digits.
  std::string out = common::uuid_text(*uuid);
  std::erase(out, '-');
  out.resize(16);
  return out;
}

std::string short_room_name(std::string_view channel_id, std::uint64_t generation) {
  std::string out(channel_id);
  out += "#g";
  out += std::to_string(generation);
  return out;
}

std::string room_name(std::string_view channel_id, std::uint64_t generation, std::string_view nonce) {
  std::string out = short_room_name(channel_id, generation);
  out += '#';
  out += nonce;
  return out;
}

std::optional<ParsedRoomName> parse_room_name(std::string_view room) {
  // The last "#g" counts, so a channel id may contain one itself; the hex digits from room_nonce
  // never include a g.
  const auto at = room.rfind("#g");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view number = room.substr(at + 2);
  if (const auto end = number.find('#'); end != std::string_view::npos) number = number.substr(0, end);
  // One leading plus is accepted, so "c#g+3" gives generation 3.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t generation = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the result cannot wrap: after 1844674407370955161 a final 5
    // still fits and a 6 is refused.
    if (generation > (max - digit) / 10) return std::nullopt;
    generation = generation * 10 + digit;
  }
  return ParsedRoomName{std::string(room.substr(0, at)), generation};
}

}  // namespace voice_rooms
