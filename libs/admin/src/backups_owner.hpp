#pragma once
// Which data folder a backups folder holds the backups of, told by an id that
// moves with the data folder (data_folder.hpp) and by the folder itself,
// never by which folder runs a job there first.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace admin {

// Why a data folder's backups folder is not its own: the one line, and
// whether it is that the folder holds another data folder's backups (it is
// reached and read), not that what tells whose they are cannot be read.
// `copy_of`: the folder those backups are of, where it is at its recorded
// path with this folder's id (so this one is a copy of it).
struct OwnerRefusal {
  std::string line;
  bool anothers = false;
  std::optional<std::filesystem::path> copy_of;
};

// Where this job's user may not look into `backups`, the folder itself
// refusing it, in words that name the owner's record it hides: where
// another user owns it (a backups folder a root job left at 0700), whose it
// is and how to give it back; where it is this user's own (left at mode
// 000), the folder and the system's reason. None else.
std::optional<std::string> backups_not_looked_into(const std::filesystem::path& backups);

// What the link at `path` is when it leads nowhere: "a link to <target>,
// which is not there" (or "which leads round in a loop of links", "which
// cannot be reached (<why>)"); none where it leads to something.
std::optional<std::string> link_leading_nowhere(const std::filesystem::path& path);

// Whether `backups`, the folder that "<data_dir>/backups" is (`linked`: a
// link there leads to it), holds the backups of `data_dir`. A plain
// "backups" folder (no link) is always its data folder's. A linked one with
// no owner yet is this folder's too (backups from before owners were kept).
// Otherwise its owner is the folder of the recorded id at the recorded path,
// whose backups lead there; failing that, the recorded folder itself (by
// its disk, inode and birth: one renamed or moved on its disk). Any other folder with
// the id (a copy, however made) is refused, whichever runs first; where what
// would tell cannot be read, the folder is refused saying so.
// With `claim` (a job that writes into it, under the data folder's lock) the
// data folder is given an id if it has none, a folder with no owner is
// claimed for it (of two claims at once exactly one), the owner's record is
// brought up to where and which folder it is, and what a claim cut short
// left is removed; without, nothing is made. A refused claim makes nothing.
std::expected<void, OwnerRefusal> own_backups_folder(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& backups, bool linked, bool claim);

}  // namespace admin
