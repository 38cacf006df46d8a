#pragma once
// What a whole backup is, for every job that makes, lists, counts, prunes or
// restores one: a folder whose manifest (backup_manifest_file, its last file
// before it was named) lists every file it holds, each still there with its
// size and, asked for a restore, its digest; or, made before backups had
// one, a folder with the identity key and every store that the server makes
// at each start, each store a sound database and a copy of that store.
// Anything else under a backup's name (a folder made by hand, a copy cut
// short, a store damaged since) is no backup: it is not counted, kept or
// restored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace admin {

// Each store in the finished copy `copy` of the data folder `data_dir` with
// its log folded in, then checked as a restore checks what it puts back:
// what a backup holds of a store is then the store alone, known sound. What
// is wrong is said of the data folder's file.
std::expected<void, std::string> settle_stores(const std::filesystem::path& copy,
                                               const std::filesystem::path& data_dir);

// Why the finished copy `copy` of the data folder `data_dir`, made to be
// published as a backup, would be none that its listing, pruning and restore
// take (judge_backup): each file a whole backup holds, and each of
// `required` (names at its top the server keeps), is in it, and its
// identity key is one the server's start takes, read from the copy. What is
// wrong is said of the data folder's file; a look or a read of the copy that
// the system refused, as itself. None where it is whole so far.
std::optional<std::string> copy_not_whole(const std::filesystem::path& copy, const std::filesystem::path& data_dir,
                                          std::span<const std::string_view> required = {});

// Writes the manifest of the finished copy `folder`, made for the backup
// named `made_for` (its folder's name once published): every file below
// it, with its size and digest. The error names the file it failed on.
std::expected<void, std::string> write_manifest(const std::filesystem::path& folder, std::string_view made_for);

class TreeOps;

// Why publish_backup failed: at the manifest, the flush or the naming.
struct PublishFailed {
  enum class At : std::uint8_t { listed, flushed, named } at = At::named;
  std::string text;
};

// Publishes the finished copy `work` in `parent` as publish_folder does,
// each name tried only once `work` is listed as the backup of that name
// (write_manifest) and flushed to disk: a power cut never leaves a listed
// backup torn, and its list names it.
std::expected<std::uint64_t, PublishFailed> publish_backup(const std::filesystem::path& work,
                                                           const std::filesystem::path& parent, std::uint64_t first,
                                                           const std::function<std::string(std::uint64_t)>& name,
                                                           TreeOps& ops);

enum class WholeCheck : std::uint8_t {
  listed,    // sizes and first bytes against the manifest; of a backup made
             // before lists, each store's header and migration record
  kept,      // every file read whole, as `restored`; a verdict kept while
             // the file is unchanged (its identity and times) is taken
  restored,  // every file read whole now
};

// Why `folder` is no whole backup, in words that follow "is not a whole
// backup: "; none when it is one. A whole backup holds the identity key
// (one the server's start takes) and each store the server makes at every
// start; one whose manifest names another backup (copied along by a build
// that knew none) is judged as a backup made before backups had one, and one
// whose manifest names none (the first form) must match it.
std::optional<std::string> not_whole_backup(const std::filesystem::path& folder, WholeCheck depth);

// not_whole_backup's verdict, and whether `folder` keeps a list of its own
// (one that names it), whose digests hold each of its files: only such a
// backup stands for what it held when it was made. One made before lists,
// with a list of the first form or with another backup's list is judged by
// what its stores and key are, which other bytes may pass.
struct BackupVerdict {
  std::optional<std::string> not_whole;
  // not_whole says what a look or a read the system refused (the path and
  // its text): what the backup holds is not known.
  bool refused = false;
  bool own_list = false;
};
BackupVerdict judge_backup(const std::filesystem::path& folder, WholeCheck depth);

// Test seam: called with the file as a read of a backup's file whole, to
// hold it against its list, begins.
void set_whole_read_hook(std::function<void(const std::filesystem::path& file)> hook);

// Why the files of `folder` are not what its manifest lists, each read
// whole; none where they are, or where it has none or another backup's (its
// stores are then each checked as they are restored).
BackupVerdict judge_as_listed(const std::filesystem::path& folder);

// Whether the stores of the data folder `data_dir`, just restored from
// `backup`, each open as that store: of a backup that lists what it holds,
// each file it lists is there byte for byte (its stores were checked as it
// was made); of one that does not, each store of its top holds the bytes of
// the backup's (checked whole before the copy) or, with a log, checks as a
// backup's are. The error names the file.
std::expected<void, std::string> restored_stores_open(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& backup);

}  // namespace admin
