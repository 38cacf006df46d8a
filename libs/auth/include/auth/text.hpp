#pragma once
// Text rules of accounts and roles.

#include <string>
#include <string_view>

namespace auth {

// Removes Unicode White_Space from both ends.
std::string trim_white_space(std::string_view text);

// The form a username is stored and looked up in: trimmed of Unicode
// White_Space, then lower-cased with the full (language-neutral) Unicode case
// mapping. Empty when nothing is left.
std::string normalise_username(std::string_view username);

}  // namespace auth
