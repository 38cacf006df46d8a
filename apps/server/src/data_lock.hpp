#pragma once
// One process writes a data folder at a time: the server for its whole life
// and the one-shot commands that read or change the folder hold an exclusive
// lock on "quorvane-server.lock" in it, which names the holder's process id
// and what it does.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "admin/data_folder.hpp"
#include "platform/file_lock.hpp"

namespace server {

using admin::data_lock_file;

// Creates the folder (private) when missing and takes its lock without
// waiting, naming this process in it as `holder` (data_folder.hpp); a stop
// by SIGTERM or SIGINT empties that line. The error is the one FATAL line to
// print, naming what holds the folder; `refused` names what the process
// would not do ("start", "restore", ...).
std::expected<platform::FileLock, std::string> lock_data_folder(const std::filesystem::path& data,
                                                                std::string_view refused, std::string_view holder);

// "<what holds it> (pid P)": the holder the system names, in the word its
// lock file's line gives when the line `named` it; a line of its id alone
// (`kind` empty) is what a server of an older build writes.
std::string holder_of(std::string_view kind, std::optional<std::int64_t> pid, bool named);

}  // namespace server
