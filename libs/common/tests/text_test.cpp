#include "common/text.hpp"

#include <string_view>
#include <utility>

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

TEST(Text, CharactersAreScalarValues) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0}, {"abc", 3}, {"\xc3\xa9t\xc3\xa9", 3}, {"\xe2\x80\x94", 1}, {"\xf0\x9f\x90\x86x", 2}};
  for (const auto& [text, want] : cases) EXPECT_EQ(common::char_count(text), want) << text;
}

TEST(Text, LowerCaseIsFullAndLocaleFree) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"STANTON.Hurston", "stanton.hurston"},
      {"\xC3\x84RO", "\xC3\xA4ro"},
      {"", ""},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"\xCE\xA3\xCE\xA3 ", "\xCF\x83\xCF\x82 "},  // final sigma at a word's end
      {"\xC4\xB0", "i\xCC\x87"},                     // dotted capital I, no Turkish rule
      {"AB\x80Z", "ab\x80z"},                          // a stray byte stays
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(common::unicode_lower(text), want) << text;
}

}  // namespace
