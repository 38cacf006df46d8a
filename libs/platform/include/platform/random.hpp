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

// Where getrandom cannot be used, every generator of the TLS library in
// this process (its draws for handshakes, keys and random_uuid4 included)
// seeded from random_bytes rather than from its own seeding, which waits on
// getrandom alone; where it can, the library's own is left as it is. To be
// called once at the start, before anything draws; later calls give the
// first one's result. Where no random byte can be had, the draws fail and
// their callers fail their operations.
std::expected<void, std::string> seed_tls_library_from_system();

}  // namespace platform
