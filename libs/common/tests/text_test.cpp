#include "common/text.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

TEST(Text, Utf8Validity) {
  const std::string ascii16 = "abcdefghijklmnop";
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xf0\x9f\x90\x86", true},
      {"\x7f", true},
      {"\xc2\x80", true},  // the lowest two-byte sequence ends in 0x80
      {"\xc3", false},  // truncated
      {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      // A continuation byte where a sequence must start: alone, first, after a
      // little ASCII and after runs of 8 and 16 ASCII bytes.
      {"\x80", false},
      {"\xbf", false},
      {"\x80" "abc", false},
      {"\xbf" "abc", false},
      {"abc\x80", false},
      {"abc\xbf", false},
      {ascii16.substr(0, 8) + "\x80", false},
      {ascii16 + "\x80", false},
      {ascii16 + "\x80" + ascii16, false},
      {ascii16 + "\xbf" + ascii16, false},
      {"\xc3\xa9\x80", false},  // one past a whole sequence
      {"\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    std::string bytes;
    for (const unsigned char c : text) bytes += fmt::format(" {:02x}", c);
    EXPECT_EQ(common::is_valid_utf8(text), valid) << bytes;
  }
}

// A name in a one-line message: a line break, a carriage return or another
// control character cannot end the line or move the cursor, nor can what a
// terminal takes for a line break or what turns the text around, and bytes
// that are not UTF-8 are shown as U+FFFD; everything else is kept as it is.
TEST(Text, OneLineEscapesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data", "/data"},
      {"/da\nta", "/da\\nta"},
      {"/data\r", "/data\\r"},
      {"a\tb", "a\\tb"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x7f", "\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\n", "bad\xEF\xBF\xBD\\n"},
      {"back\\slash", "back\\slash"},
      // What a terminal takes for a line break, or what turns the text around.
      {"a\xc2\x85" "b", "a\\xc2\\x85b"},
      {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
      {"a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      // Their neighbours are text: U+0084, U+0086, U+2027, U+202F, U+2065, U+206A.
      {"\xc2\x84\xc2\x86\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xc2\x84\xc2\x86\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Valid text byte for byte: é, 中, an emoji, and a lone U+2028 lead cut short.
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"x\xe2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe2\x80\xa8\n\x1b", "\\xe2\\x80\\xa8\\n\\x1b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::one_line(in), out) << common::debug_quoted(in);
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

// Only the unreserved bytes and those asked for stay; every other byte,
// those of a multi-byte character each, goes as "%XX".
TEST(Text, PercentEncodingKeepsTheUnreservedBytes) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Az09-._~", "", "Az09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"/data/a b?.db", "/", "/data/a%20b%3F.db"},
      {"\xC3\xA4", "", "%C3%A4"},
      {std::string_view("\0\xFF", 2), "", "%00%FF"},
      {"", "/", ""},
  };
  for (const auto& [text, keep, want] : cases) EXPECT_EQ(common::percent_encode(text, keep), want) << text;
}

// A command printed for a person to paste gives each value back byte for
// byte, as a word and as a setting, in the shells a root shell is, and the
// line stays one that a message shows as it is.
TEST(Text, AShellCommandGivesEachValueBackOnOneLine) {
  const std::string_view values[] = {
      "plain", "", "two words", "it's", "\"double\"", "$HOME `id` $(id) *", "back\\slash", "100% %s",
      "-n", "--", "a\nb", "\n\n", "ends in a break\n", "tab\there", "\x1b[2J", "\x7f", "caf\xc3\xa9",
      "not utf-8 \xff\xfe", "line\xe2\x80\xa8separator", "\n1\n007", "_", "mark_\n", "\xe2\x80\xae"};
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    for (const std::string_view v : values) {
      SCOPED_TRACE(fmt::format("{} {}", shell, common::debug_quoted(v)));
      common::ShellCommand as_word;
      as_word.word("printf").value("%s|").value(v);
      common::ShellCommand as_setting;
      as_setting.word("env").setting("QV_SHELL_VALUE", v).value(shell).value("-c").value(
          "printf '%s|' \"$QV_SHELL_VALUE\"");
      for (const common::ShellCommand& command : {as_word, as_setting}) {
        const std::string line = command.line();
        EXPECT_EQ(common::one_line(line), line);
        const auto ran = support::run({.binary = shell, .args = {"-c", line}});
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, std::string(v) + "|") << line;
      }
    }
  }
}

// A setting taken from the shell the command runs in has the value that
// shell has, in the command's environment and none of its arguments, where
// the command's words say it; a shell that has it unset or empty runs
// nothing, and says which.
TEST(Text, AShellCommandTakesASettingFromTheShell) {
  common::ShellCommand command;
  command.value("/bin/sh")
      .value("-c")
      .value("printf '%s|' \"$QV_SHELL_SECRET\" \"$@\"")
      .value("sh")
      .setting_from_shell("QV_SHELL_SECRET")
      .value("its one argument");
  const std::pair<const char*, std::optional<std::string>> shells_have[] = {
      {"set", "hush it's\n"}, {"set to what a shell expands", "$HOME `id` ${x:?no}"}, {"unset", std::nullopt},
      {"empty", ""}};
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    for (const auto& [what, value] : shells_have) {
      SCOPED_TRACE(fmt::format("{} with it {}", shell, what));
      const auto ran =
          support::run({.binary = shell, .args = {"-c", command.line()}, .env = {{"QV_SHELL_SECRET", value}}});
      if (value && !value->empty()) {
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, *value + "|its one argument|") << command.line();
      } else {
        EXPECT_NE(ran.code, 0);
        EXPECT_EQ(ran.out, "") << command.line();
        EXPECT_NE(ran.err.find("QV_SHELL_SECRET: is not set in this shell"), std::string::npos) << ran.err;
      }
    }
  }
}

// A value is its bytes, whatever they are: a file name need not be UTF-8.
TEST(Text, EnvironmentValueIsItsBytes) {
  constexpr const char* kName = "QV_TEXT_TEST_ENV_VALUE";
  const std::string_view values[] = {"caf\xe9", "\xff\xfe", "", "plain", "\xc3\xa9"};
  for (const std::string_view value : values) {
    ::setenv(kName, std::string(value).c_str(), 1);
    EXPECT_EQ(common::env_var(kName), std::optional<std::string>(value)) << common::debug_quoted(value);
  }
  ::unsetenv(kName);
  EXPECT_EQ(common::env_var(kName), std::nullopt);
}

}  // namespace
