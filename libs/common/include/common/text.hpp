#pragma once
// Small text helpers: UTF-8 checks, white space, counting and case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The text's characters (Unicode scalar values); none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s);

// True for the Unicode White_Space characters.
bool is_white_space(char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The text as it stands in a one-line message (a path, a name): bytes that
// are not UTF-8 as U+FFFD, a line break or another control character as its
// backslash escape (a line break as \n, ESC as \x1b), so the message stays
// one line. So is each character a terminal takes for a line break or that
// turns the text around (U+0085, U+2028, U+2029, the direction overrides and
// isolates), byte by byte (U+2028 as \xe2\x80\xa8); other text is kept as it is.
std::string one_line(std::string_view s);

// Removes Unicode White_Space characters from both ends.
std::string_view trim_ws(std::string_view s);

// Characters (Unicode scalar values) of well-formed UTF-8, as length limits
// count them: the bytes that do not continue a sequence.
std::size_t char_count(std::string_view s);

// Full Unicode lower-case mapping without locale rules (the root locale);
// bytes that are not well-formed UTF-8 are kept as they are.
std::string unicode_lower(std::string_view s);

// The text as a quoted literal for diagnostics: in double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view s);

// Every byte but the unreserved ones of RFC 3986 (letters, digits, "-._~")
// and those in `keep_also` as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view keep_also = {});

// A command for a POSIX shell on one line, to be printed in a message and
// pasted as it is, whatever bytes its values hold. Each value is one word in
// single quotes; one that a line would not show as it is (a line break or
// another control byte, bytes that are not UTF-8, what a terminal takes for
// a line break) is made by printf from octal escapes into a variable set
// before the command, the line staying printable text.
class ShellCommand {
 public:
  // A word of the caller's own, as it is ("sudo", "--reuid=4242").
  ShellCommand& word(std::string_view text);
  // `text` as one word.
  ShellCommand& value(std::string_view text);
  // "<name>=<value>" as one word, as env takes a setting.
  ShellCommand& setting(std::string_view name, std::string_view value);
  // `name` with the value the shell it runs in has for it, in the command's
  // environment only: an assignment before the command, so that the value is
  // none of any process's arguments (a secret, which `ps` shows no one).
  // Where that shell has it unset or empty, the command is not run, and the
  // shell says "<name>: is not set in this shell".
  ShellCommand& setting_from_shell(std::string_view name);
  std::string line() const;

 private:
  // The text of one word (or of its part after "<name>="), quoted.
  std::string quoted(std::string_view text);
  std::string made_;  // the variables set before the command
  std::string carried_;  // the assignments the command's environment takes from the shell
  std::string words_;
  int variables_ = 0;
};

// The environment variable's bytes, as the system holds them (a file name
// need not be UTF-8); none when it is not set.
std::optional<std::string> env_var(const char* name);

}  // namespace common
