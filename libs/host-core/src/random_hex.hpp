#pragma once
// Random version-4 UUIDs as 32 lower-case hex digits, from the system's
// cryptographic random source.

#include <string>

namespace host_core::detail {

// Ends the process when the random source fails: there is no fallback.
std::string uuid4_hex();

}  // namespace host_core::detail
