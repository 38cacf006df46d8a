#pragma once
// The names common::write_new stages a new file under before it takes its
// own: "." + the file's name + "-" + 12 hex digits.

#include <cstddef>
#include <string_view>

namespace common {

inline constexpr std::size_t staged_suffix_digits = 12;

// Whether `name` is a staged file of write_new's for a file named `target_name`.
constexpr bool is_staged_new(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + 2 + staged_suffix_digits || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  for (const char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace common
