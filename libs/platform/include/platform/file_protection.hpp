#pragma once
// Keeping the host's secrets to the current user: private folders and files,
// and whether a folder's entries can be replaced.

#include <cstddef>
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

// Files and folders this process creates from now on are the current user's
// alone, whatever mode their creator asks for.
void make_new_files_private();

// Narrows `dir` and everything below it to the current user (group and other
// bits cleared); links are neither followed nor changed. Returns how many
// entries were wider; the error is the system's text for the first entry that
// could not be narrowed.
std::expected<std::size_t, std::string> narrow_to_owner(const std::filesystem::path& dir);

}  // namespace platform
