#pragma once
// What the system's list of locks (Linux's /proc/locks) shows of a file, for
// tests that must see an operation wait for a lock before they let it go.

#include <filesystem>
#include <optional>

namespace support {

// Whether a process waits for a lock on the file or folder at `path`; none
// when there is no list to look in. A path that is not there has no waiter.
std::optional<bool> lock_waited_for(const std::filesystem::path& path);

}  // namespace support
