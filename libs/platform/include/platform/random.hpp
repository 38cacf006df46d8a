#pragma once
// Bytes of the system's random source, for names and tokens that must not
// repeat.

#include <cstddef>
#include <expected>
#include <string>

namespace platform {

// `out` filled with `n` random bytes: from getrandom, or from /dev/urandom
// where the call cannot be used (an older kernel, or a sandbox whose filter
// refuses it), never waiting on a call that keeps failing. The system's
// text where neither can be read.
std::expected<void, std::string> random_bytes(unsigned char* out, std::size_t n);

}  // namespace platform
