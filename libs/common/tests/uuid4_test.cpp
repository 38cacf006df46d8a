/*
 * Checks the form of uuid4_hex over 200 draws without a repeat, and the byte order and padding of
 * hex_lower.
 */
#include "common/uuid4.hpp"

#include <gtest/gtest.h>

#include <set>

namespace common {
namespace {

TEST(Uuid4, VersionAndVariantDigitsAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto u = uuid4_hex();
    ASSERT_EQ(u.size(), 32u);
    for (char c : u) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    // Digit 12 is the version. Digit 16 starts with the variant bits 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[12], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[16]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(HexLower, TwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace common
