#pragma once
// The record a backups folder keeps of the data folder whose backups it
// holds, as the program writes it: the id, the folder's device and inode,
// the folder's path.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The record naming `folder` (resolved) with `id` (its line's end optional).
std::string owner_record_of(std::string_view id, const std::filesystem::path& folder);

}  // namespace support
