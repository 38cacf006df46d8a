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
inline std::string lossy_utf8(std::string_view in) { return common::lossy_utf8(in); }

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace host_core::detail
