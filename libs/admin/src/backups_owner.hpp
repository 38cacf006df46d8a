#pragma once
// Which data folder a backups folder holds the backups of, told by an id that
// moves with the data folder (data_folder.hpp), never by its path or name.

#include <expected>
#include <filesystem>
#include <string>

namespace admin {

// Why a data folder's backups folder is not its own: the one line, and
// whether it is that the folder holds another data folder's backups (it is
// reached and read), not that what tells whose they are cannot be read.
struct OwnerRefusal {
  std::string line;
  bool anothers = false;
};

// Whether `backups`, the folder that "<data_dir>/backups" is (`linked`: a
// link there leads to it), holds the backups of `data_dir`: one with no
// owner yet does (backups from before owners were kept). With `claim` (a job
// that writes into it, under the data folder's lock) the data folder is given
// an id if it has none and a folder with no owner is claimed for it, of two
// claims at once exactly one, and what a claim cut short left is removed;
// without, nothing is made. A folder whose owner has this one's id but is
// another folder, still at the owner's path, whose backups lead there too,
// is refused as well: one of the two is a copy of the other, and only the
// owner's path tells which holds the backups. A refused claim makes nothing. The refusal is one line
// naming the backups folder and the data folder whose backups it holds.
std::expected<void, OwnerRefusal> own_backups_folder(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& backups, bool linked, bool claim);

}  // namespace admin
