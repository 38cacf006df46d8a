/*
 * Holds the Base64 helpers to fixed tables: one table drives both encoders and the URL-safe
 * decoder, and the canonical decoder must take exact text and refuse near misses.
 */
#include "common/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Base64, BothAlphabetsEncodeAndDecode) {
  const struct {
    // The bytes fb ff split into 62, 63 and 60, so that row covers both characters in which the
    // alphabets differ.
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0\xfe", 4), "AAAA/g==", "AAAA_g"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(common::base64url_encode(c.bytes), c.url);
    EXPECT_EQ(common::base64url_decode(c.url), c.bytes) << c.url;
  }
  // In turn: the standard alphabet, data after padding, a lone character (6 bits, too few for a
  // byte), a foreign character, a space.
  for (const char* bad : {"+/8", "Zg=a", "Z", "Zm9v!", "Zm 9v"}) EXPECT_FALSE(common::base64url_decode(bad)) << bad;
}

TEST(Base64, CanonicalDecodingRefusesEveryOtherForm) {
  EXPECT_EQ(common::base64_decode_canonical("Zm9vYg=="), (std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}));
  // Empty text is a success with no bytes, not a refusal.
  EXPECT_EQ(common::base64_decode_canonical(""), std::vector<std::uint8_t>{});
  // Missing padding, unused bits set, white space, the URL-safe alphabet.
  for (const char* bad : {"Zm9vYg", "Zh==", "Zm9v\n", "-_8="}) EXPECT_FALSE(common::base64_decode_canonical(bad)) << bad;
}

}  // namespace
