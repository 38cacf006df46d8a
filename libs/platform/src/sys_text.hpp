#pragma once
// The system's text for an errno value, shared by the POSIX sources.

#include <cstring>
#include <string>

namespace platform::detail {

inline std::string sys_text(int err) { return std::strerror(err); }

}  // namespace platform::detail
