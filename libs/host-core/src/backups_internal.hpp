#pragma once
// What the host's backup, listing, restore and finishing share inside this
// library: the data folder's hold, and the small file helpers of the tree
// copies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/restore_mark.hpp"
#include "host_core/backups.hpp"
#include "platform/file_lock.hpp"

namespace host_core::detail {

std::string sys_text(int err);

// Where this host runs as root on a data folder of another user's
// (admin::anothers_folder_for_root): why it is refused, and how the host is
// run as that user instead.
std::optional<std::string> refused_as_root(const std::filesystem::path& data_dir);

// What a restore, its safety copy and its rollback never touch at the top of
// the data folder (admin::left_alone_at_top).
bool left_alone_at_top(const std::filesystem::path& name);

// A folder, not a link to one. A look the system refuses (any error but
// nothing there) is an error naming the path, never taken for nothing there.
std::expected<bool, std::string> is_real_dir(const std::filesystem::path& p);

// ops.flush, its failure told with the path.
std::expected<void, std::string> flush(const std::filesystem::path& path, FileOps& ops);

// A file as a restore found it, by what no rewrite of it passes: a rewrite
// in place may keep its size and put its modification time back, never its
// change time; a file put in its place is another inode.
struct FileSeen {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool linked = false;  // reached through a link: the file it names
  friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

// Each folder (as none) and file of a tree by its relative path, as the
// copies take it (admin::walk_data_tree), without what left_alone_at_top
// names at the top.
using TreeRecord = std::map<std::filesystem::path, std::optional<FileSeen>>;

// The tree's record to compare a later one with: taken only once the clock
// that file times are taken from has moved past every change time in it, so
// that any change made after it shows (a rewrite in the same tick as the
// change before it would keep that change time).
std::expected<TreeRecord, std::string> record_tree(const std::filesystem::path& root);
// The tree as it is now, to compare with a record; `refused` (when given)
// says whether what it could not look at was a look the system refused.
std::expected<TreeRecord, std::string> look_at_tree(const std::filesystem::path& root, bool* refused = nullptr);
// What differs from `then` in `now`, both of the tree at `root`: each path
// changed, gone (or what took its place) or new.
std::vector<std::string> tree_changes(const TreeRecord& then, const TreeRecord& now,
                                      const std::filesystem::path& root);

enum class Holding : std::uint8_t { backup, restore, finishing };

// The data folder's lock, naming this process and its holding in it, and
// what this process does under it: another thread (the keeper's scheduled
// backup beside a restore asked from the screen) is told that, not only a
// process id.
class FolderHold {
 public:
  FolderHold(platform::FileLock lock, std::filesystem::path data_dir, Holding what);
  FolderHold(FolderHold&& other) noexcept
      : lock_(std::move(other.lock_)), data_dir_(std::move(other.data_dir_)), key_(std::move(other.key_)) {
    other.key_.clear();
  }
  FolderHold& operator=(FolderHold&&) = delete;
  ~FolderHold();

  // The folder's restore mark, read under this hold: what its last holder
  // left, and no restore ends while it is acted on. The only reading of the
  // mark that the backup, the restore and the finishing act on.
  std::expected<std::optional<admin::RestoreMark>, std::string> restore_mark() const;

 private:
  platform::FileLock lock_;
  std::filesystem::path data_dir_;
  std::string key_;
};

struct HoldRefusal {
  bool held = false;  // else the lock could not be taken at all
  bool ours = false;  // held by a backup, restore or finishing of this process
  std::optional<std::int64_t> holder;
  std::string kind;  // what the holder does, as the lock file names it (empty: unnamed)
  std::string text;  // who holds it, or the system's text and the lock's path
};

std::expected<FolderHold, HoldRefusal> hold_data_folder(const std::filesystem::path& data_dir, Holding what,
                                                        FileOps& ops);

}  // namespace host_core::detail
