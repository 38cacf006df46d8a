#pragma once
// Copies of the server's data folder: the offline backup of a stopped server,
// the listing and pruning of every "host-backup-<ms>" folder, the free-space
// guard, and putting a backup back with a verified rollback. Tree walks take
// each entry as admin::take_entry does: links followed, a store or log that
// is no file refused, naming it; clearing removes a link as a link. Folders
// made here are private to the user. At the top
// of the data folder, copies, walks, clearing and rollback leave the "backups"
// folder and the lock file (admin/data_folder.hpp) alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"

namespace host_core {

using BackupInfo = admin::BackupInfo;

// Every call that the offline backup, the restore and its finishing make to
// change files (copies, folders made, renames, removals, flushes, the mark's
// writing), so that tests can watch their order, make one fail or end the
// process at one. Reads (listings, sizes, the mark) go to the system.
class FileOps : public admin::TreeOps {
 public:
  virtual std::expected<void, std::string> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file or link (never a link's target).
  virtual std::expected<void, std::string> remove_file(const std::filesystem::path& path);
  // A private file holding `text`, replacing one there, flushed.
  virtual std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);
  // Test seam: called as the data folder's lock is about to be taken, so
  // that a test can run another call just before; changes nothing.
  virtual void before_locking(const std::filesystem::path& data_dir);
};
FileOps& real_file_ops();

inline constexpr std::string_view backup_prefix = admin::backup_folder_prefix;
inline constexpr std::string_view restore_aside_prefix = admin::safety_copy_prefix;
// How the offline backup's failures to copy begin.
inline constexpr std::string_view backup_failed_prefix = "Backup failed: ";

// Why the data folder's lock is held and by whom, in the host's words, or
// none when it is free: a backup, restore or finishing of this process, or
// another process (a server, or a backup or restore of another program).
std::optional<std::string> data_folder_busy(const std::filesystem::path& data_dir);
// What the host's Start says of a folder that is busy so.
std::string start_refused_as_busy(const std::filesystem::path& data_dir, std::string_view who);

// The offline backup of a stopped server: the data folder copied file by file
// (through `ops`, logs included) into a hidden work folder under "backups",
// locked for as long as the backup runs, and named "host-backup-<ms>" (the
// start's milliseconds, or the next free one) only once whole and on disk. It
// holds the data folder's lock throughout, so that no restore and no server
// changes the folder under it; while another holds the lock it is refused
// with nothing changed. A failed backup removes its work folder and leaves
// nothing to list; a killed one's goes with the next backup of any kind. What
// an unfinished restore left at the top of the data folder is not copied, and
// a folder a restore left partly restored is refused. Failures to copy start
// with "Backup failed: " and name what is on disk: the data folder's file the
// copy failed on (a file that vanishes or cannot be read is one), the folder
// the copy could not be made or named in; then whether anything was kept.
std::expected<BackupInfo, std::string> backup_now(const std::filesystem::path& data_dir, bool server_running,
                                                  FileOps& ops = real_file_ops());
// Newest first, each sized as its restore copies it in (dir_size: 0 for one
// the restore refuses); never fails.
std::vector<BackupInfo> list_backups(const std::filesystem::path& data_dir);
// The same ids, times and order with every size 0: no walk of the backups.
std::vector<BackupInfo> list_backups_unsized(const std::filesystem::path& data_dir);
// The ids removed, in listing order; a keep count of 0 keeps everything.
std::vector<std::string> prune_backups(const std::filesystem::path& data_dir, std::uint32_t keep,
                                       FileOps& ops = real_file_ops());
// Bytes free to the user on the volume that holds the path.
std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path);
// free_space where the backups of `data_dir` are written: the folder
// "backups" is, or the one a link there names (backups on another disk); the
// data folder's own while "backups" is not there yet. A backups folder that
// cannot be used gives the line every backup refuses with.
std::expected<std::uint64_t, std::string> backups_free_space(const std::filesystem::path& data_dir);

// What the Backups screen shows of the backups folder, from one look at it.
struct BackupsSummary {
  std::vector<BackupInfo> backups;          // as list_backups_unsized gives them
  std::optional<std::uint64_t> free_bytes;  // backups_free_space; none when it cannot be read
  std::optional<std::string> refused;       // the line every backup refuses with; none when the folder can be used
};
BackupsSummary backups_summary(const std::filesystem::path& data_dir);

std::expected<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                                           bool top_level, FileOps& ops = real_file_ops());
// admin::tree_size.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Relative path → file size, or none for a folder: the tree as its copies
// take it, a link as what it names.
using TreeManifest = std::map<std::filesystem::path, std::optional<std::uint64_t>>;

std::expected<TreeManifest, std::string> walk_tree(const std::filesystem::path& root);
std::vector<std::string> compare_manifests(const TreeManifest& first, const TreeManifest& second);
std::expected<void, std::string> verify_copy(const std::filesystem::path& copy, const std::filesystem::path& reference);
std::expected<void, std::vector<std::string>> clear_data_folder(const std::filesystem::path& folder, bool keep_going,
                                                                FileOps& ops = real_file_ops());
void copy_back(const std::filesystem::path& source, const std::filesystem::path& destination,
               std::vector<std::string>& problems, FileOps& ops = real_file_ops());
std::expected<void, std::vector<std::string>> roll_back_restore(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& aside,
                                                                FileOps& ops = real_file_ops());
std::string summarize_problems(const std::vector<std::string>& problems);

// Holds the data folder's lock while it runs (naming this process in it), so a
// server started outside the host refuses to start meanwhile; while another
// holds it (a server, a backup) the restore is refused and nothing is
// changed. The safety copy is built in a locked work folder and named
// ".restore-aside-<ms>" once checked and on disk; then the folder is marked
// (admin/restore_mark.hpp), durably, until the restore or its rollback is
// checked and on disk, so that a restore killed part way is never served.
// Asked again over such a folder, a restore goes on from that safety copy. A
// safety copy that is to go is renamed to a work folder's name before it is
// removed, so that a removal cut short leaves nothing that lasts. On success,
// what could not be cleaned up (empty when all was), for the host's log: a
// mark removed but not known to be removed on disk keeps its safety copy.
// Waiting for its backup, which a prune holds while it decides, it says so
// once through `waiting`, for the host's log.
std::expected<std::string, std::string> restore_backup(const std::filesystem::path& data_dir, std::string_view id,
                                                       bool server_running, FileOps& ops = real_file_ops(),
                                                       const std::function<void(const std::string&)>& waiting = {});

// Before the server starts on `data_dir`, under the data folder's lock: a
// restore cut short there is finished from its backup while the backup is as
// it was, or else the safety copy is put back. None when there was nothing to
// finish; otherwise what was done, for the host's log. An error means the
// folder is not whole, or is busy, and the server must not start. Waiting
// for the backup, it says so as the restore does.
std::expected<std::optional<std::string>, std::string> finish_unfinished_restore(
    const std::filesystem::path& data_dir, FileOps& ops = real_file_ops(),
    const std::function<void(const std::string&)>& waiting = {});

}  // namespace host_core
