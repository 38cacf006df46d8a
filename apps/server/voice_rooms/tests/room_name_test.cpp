/*
 * Checks how a room name is built from a channel id, a generation and a nonce, and how it is read
 * back. The full form is like "chn_1#g7#0123abcd4567ef89" and the short form ends after the
 * generation. Parsing either gives the same channel and generation, since the nonce is no part of
 * the parsed result.
 */
#include "voice_rooms/room_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace voice_rooms {
namespace {

TEST(RoomName, FullAndShortFormsParseBack) {
  const std::string full = room_name("chn_1", 7, "0123abcd4567ef89");
  EXPECT_EQ(full, "chn_1#g7#0123abcd4567ef89");
  EXPECT_EQ(parse_room_name(full), (ParsedRoomName{"chn_1", 7}));
  EXPECT_EQ(short_room_name("chn_1", 7), "chn_1#g7");
  EXPECT_EQ(parse_room_name(short_room_name("chn_1", 7)), (ParsedRoomName{"chn_1", 7}));
}

TEST(RoomName, NonceIsSixteenLowerHexDigitsOfAVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string n = room_nonce();
    ASSERT_EQ(n.size(), 16u) << n;
    for (const char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << n;
    // Without its hyphens a UUID has 12 hex digits before the version digit, so index 12 is the
    // place to look.
    EXPECT_EQ(n[12], '4') << "the version digit of the UUID";
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RoomName, ParseTable) {
  struct Case {
    const char* room;
    std::optional<ParsedRoomName> want;
  };
  // One leading plus is accepted, and the nonce after the second "#" may be empty. The largest
  // 64-bit value still parses, while one more gives nullopt instead of wrapping to 0.
  const Case cases[] = {
      {"c#g0", ParsedRoomName{"c", 0}},
      {"c#g+12", ParsedRoomName{"c", 12}},
      {"c#g2#aaaa", ParsedRoomName{"c", 2}},
      {"c#g2#", ParsedRoomName{"c", 2}},
      // the last "#g" splits, so a channel id may itself hold "#g"
      {"a#gb#g3#ff", ParsedRoomName{"a#gb", 3}},
      {"#g5", ParsedRoomName{"", 5}},
      {"c#g18446744073709551615", ParsedRoomName{"c", 18446744073709551615ull}},
      {"c#g18446744073709551616", std::nullopt},  // overflow
      {"c#g99999999999999999999#x", std::nullopt},
      {"c-room", std::nullopt},
      {"c#g", std::nullopt},
      {"c#g#abc", std::nullopt},
      {"c#g+", std::nullopt},
      {"c#g-1", std::nullopt},
      {"c#g+-1", std::nullopt},
      {"c#gx", std::nullopt},
      {"c#g1x", std::nullopt},
      {"c#g 1", std::nullopt},
      {"c#G1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_room_name(c.room), c.want) << c.room;
}

}  // namespace
}  // namespace voice_rooms
