#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(common::is_valid_utf8(""));
  EXPECT_TRUE(common::is_valid_utf8("plain"));
  EXPECT_TRUE(common::is_valid_utf8("\xc3\xa9\xf0\x9f\x90\x86"));
  EXPECT_FALSE(common::is_valid_utf8("\xc3"));              // truncated
  EXPECT_FALSE(common::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(common::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(common::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(common::is_valid_utf8("\xff"));
}

TEST(Text, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(common::trim_ws("  off\t\n"), "off");
  EXPECT_EQ(common::trim_ws("\xc2\xa0x y\xe3\x80\x80"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(common::trim_ws(" \r\n "), "");
  EXPECT_EQ(common::trim_ws("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
