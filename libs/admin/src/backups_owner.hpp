#pragma once
// Which data folder a backups folder holds the backups of, told by an id that
// moves with the data folder (data_folder.hpp), never by its path or name.

#include <expected>
#include <filesystem>
#include <string>

namespace admin {

// Whether `backups`, the folder that "<data_dir>/backups" is (`linked`: a
// link there leads to it), holds the backups of `data_dir`: one with no
// owner yet does (backups from before owners were kept). With `claim` (a job
// that writes into it, under the data folder's lock) the data folder is given
// an id if it has none and a folder with no owner is claimed for it, of two
// claims at once exactly one; without, nothing is made. The refusal is one
// line naming the backups folder and the data folder whose backups it holds.
std::expected<void, std::string> own_backups_folder(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& backups, bool linked, bool claim);

}  // namespace admin
