#pragma once
// Ordering of dotted version texts ("1.2" = "1.2.0" < "1.10").

#include <compare>
#include <string_view>

namespace common {

// Compares part by part from the left, a missing part counting as 0. Each
// "."-separated part is trimmed of white space and read as an unsigned 64-bit
// number with an optional leading "+"; an empty part, one that is not such a
// number or one too large for 64 bits counts as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace common
