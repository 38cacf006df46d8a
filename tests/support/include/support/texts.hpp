#pragma once
// Characters of the system's messages, spelled once for the tests.

#include <string>

namespace support {

// The em dash between the parts of a message.
inline const std::string em = "\xE2\x80\x94";

}  // namespace support
