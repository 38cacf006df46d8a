#pragma once
// Keeping the host's secrets to the current user: private folders and files,
// and whether a folder's entries can be replaced.

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// Creates the folder and its missing parents; the folders created here are
// readable by the current user only. An existing folder is left as it is.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Whether files in `dir` can be created, replaced and deleted by the current
// user; the error is the system's text.
std::expected<void, std::string> can_replace_entries(const std::filesystem::path& dir);

}  // namespace platform
