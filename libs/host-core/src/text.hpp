#pragma once
// Small text helpers of the host core (private to the library).

#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace host_core::detail {

// Only A-Z change; every other byte stays as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
inline std::string lossy_utf8(std::string_view in) {
  if (common::is_valid_utf8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n != 0 && i + n <= in.size() && common::is_valid_utf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace host_core::detail
