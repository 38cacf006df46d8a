/*
 * Compares dotted version texts number by number, left to right, stopping at the first difference.
 * A text that runs out of parts counts as 0 from there on, so "1.2" equals "1.2.0" and "1.10" is
 * above "1.9".
 */
#include "common/version.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace common {

namespace version_parts {

// A part that is empty, not all digits or too large for 64 bits counts as 0, so "2-beta" reads as
// 0, not 2.
std::uint64_t part_value(std::string_view part) {
  part = trim_ws(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

// The next part of `rest` (up to the next "."), taken off it; none left
// reads as the empty part.
std::string_view take_part(std::string_view& rest, bool& more) {
  const auto dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  if (dot == std::string_view::npos) {
    rest = {};
    more = false;
  } else {
    rest.remove_prefix(dot + 1);
  }
  return part;
}

}  // namespace version_parts

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  bool more_a = true;
  bool more_b = true;
  while (more_a || more_b) {
    const std::uint64_t pa = more_a ? version_parts::part_value(version_parts::take_part(a, more_a)) : 0;
    const std::uint64_t pb = more_b ? version_parts::part_value(version_parts::take_part(b, more_b)) : 0;
    if (pa != pb) return pa <=> pb;
  }
  return std::strong_ordering::equal;
}

}  // namespace common
