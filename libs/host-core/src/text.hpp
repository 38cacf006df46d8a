#pragma once
// Small text helpers of the host core (private to the library).

#include <string>
#include <string_view>

namespace host_core::detail {

// Only A-Z change; every other byte stays as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace host_core::detail
