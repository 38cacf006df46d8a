#pragma once
// Characters of the system's messages, spelled once for the tests.

#include <string>
#include <string_view>

namespace support {

// The em dash between the parts of a message.
inline const std::string em = "\xE2\x80\x94";

// A name holding a line break, a carriage return, ESC and U+2028, and how
// a line of the system's shows it.
inline constexpr std::string_view odd_name = "-a\nb\rc\x1b[2Jd\xe2\x80\xa8" "e";
inline constexpr std::string_view odd_name_shown = "-a\\nb\\rc\\x1b[2Jd\\xe2\\x80\\xa8" "e";

// Whether `text` holds nothing that ends a line or moves the cursor.
inline bool on_one_line(std::string_view text) {
  return text.find_first_of("\n\r\x1b") == std::string_view::npos &&
         text.find("\xe2\x80\xa8") == std::string_view::npos;
}

}  // namespace support
