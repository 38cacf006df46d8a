#pragma once
// Things that are no file, made where a test expects one: what a program or
// a hand can leave in a data folder or a backup.

#include <filesystem>
#include <optional>
#include <string>

namespace support {

enum class NoFile { folder, named_pipe, socket, device };

// `what` made at `at`, where nothing is. A folder holds a file, so that no
// removal of an empty folder takes it; a socket is bound and closed, so that
// nothing listens on it; a device is the null device's. Why it could not be
// made, when it could not: a device is made only by root.
std::optional<std::string> make_no_file(NoFile what, const std::filesystem::path& at);

}  // namespace support
