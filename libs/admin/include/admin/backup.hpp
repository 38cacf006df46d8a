#pragma once
// Online backup of a running server's data directory into
// <data_dir>/backups/host-backup-<ms>: databases through "VACUUM INTO" (a
// consistent copy while the stores keep writing), other files byte for byte.
// Blocking work: callers run it on the blocking pool. Also the steps that
// every backup of a data folder shares: the tree copy, the work folder and
// its publication under the final name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_lock.hpp"
#include "wire/schema.hpp"

namespace admin {

// The reply of a backup and its audit detail.
struct BackupInfo {
  std::uint64_t at_ms = 0;  // the milliseconds in the folder name
  std::uint64_t bytes = 0;  // total size of the files in the new folder
  std::string id;           // the folder name, "host-backup-<ms>"
  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// The file system calls of a tree copy, of a work folder's making and
// sweeping, of its flush and of its publication, so that a caller's tests can watch their
// order, make one fail or end the process at one. The base class makes the
// system calls.
class TreeOps {
 public:
  virtual ~TreeOps() = default;
  // Copies one regular file, replacing the destination; follows no link at
  // either end. A failure names the source (copy_file_no_follow); so does a
  // source that vanished or changed kind since the listing.
  virtual std::expected<void, std::string> copy_file(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);
  // Makes a private (0700) folder; false when the name is taken already. The
  // error is the system's text alone.
  virtual std::expected<bool, std::string> make_folder(const std::filesystem::path& path);
  // Renames, never replacing; false when the name is taken already. The
  // error is the system's text alone. Where the system has no such rename,
  // the name is first taken by a name claim (is_name_claim) that the rename
  // then replaces.
  virtual std::expected<bool, std::string> rename_noreplace(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);
  // Removes a folder with everything in it, links removed as links; the
  // error is the system's text alone.
  virtual std::expected<void, std::string> remove_tree(const std::filesystem::path& path);
  // Everything written on the volume that holds `path` made durable.
  virtual std::expected<void, std::string> flush(const std::filesystem::path& path);
  // Test seam: called as retire_folder is about to lock `folder`, before
  // anything is decided of it; changes nothing.
  virtual void before_retiring(const std::filesystem::path& folder);
};
TreeOps& system_tree_ops();

// Whether `path` is the claim on a name that rename_noreplace makes before
// its rename where the system has no no-replace rename: a folder with no
// permission bits but the sticky one, which no backup and no copy under way
// has, so it is never listed, kept or restored from, whatever its name; a
// kill between the two steps leaves one, which the next make_work_folder in
// that folder removes. A folder with no bits at all, as claims were made
// before, is one only while it holds nothing: one that this job may not read
// (a backup left at mode 000) is not known to be one, and is an error naming
// it ("<path>: <why>"), as is a look at it that the system refuses.
std::expected<bool, std::string> name_claim_at(const std::filesystem::path& path);
// The same, where what cannot be told is no claim: for what passes over claims.
bool is_name_claim(const std::filesystem::path& path);

// The folder a job on the data folder `data_dir` works in: `data_dir`, or,
// where `data_dir` is itself a link (a folder moved to a bigger disk and
// linked back), the folder it names, resolved once before anything is
// taken, so that no step that follows no link (a lock, a flush) meets the
// link. As given when it is no link or cannot be followed: the job then
// says what is there.
std::filesystem::path data_folder_named(const std::filesystem::path& data_dir);

// data_folder_named for a job that is to refuse a data folder that is a
// link leading to no folder (a link to nothing, a loop of links, a link to a
// file), with the one line every job says: "<data> is a link to <target>,
// which is not there: the data folder must be a folder, or a link to one;
// make the folder it names, or point the link at the data folder". A folder
// not there at all, and no link, is given as it is.
std::expected<std::filesystem::path, std::string> data_folder_reached(const std::filesystem::path& data_dir);

// The folder that holds the backups of `data_dir` (the folder
// data_folder_named gives): "<data_dir>/backups", or the folder a link
// there names (backups kept on another disk), resolved once, so that every
// lock, work folder and rename of a backup is made in that folder. With
// `make`, one not there yet is made, private; without, its path is given as
// it is and those who read it find nothing. Anything else there, a link
// that leads to no folder, and one into the data folder itself (each copy
// of the folder would hold the copy under way) are refused with one line:
// "<data>/backups is a link to <target>, which is not there: backups must
// be a folder, or a link to one; …", what to do after it. So is a folder
// that holds another data folder's backups (two data folders whose links
// lead to one folder), or those of a folder with this one's id that is not
// this one (a copy), told as own_backups_folder tells: with `make` (a job
// that writes into it, under the data folder's lock) a folder of no owner
// yet is claimed, and the data folder given its id; without, nothing is
// made, and one of no owner is read as this one's. A link to another data
// folder, into one (a folder at or above its target holds a data folder's
// id, lock or stores), to its plain "backups" folder or into that, or to
// one of its backups, is refused too: that folder's backups would copy it
// as data, its restore clear it away, or its backups are its own.
std::expected<std::filesystem::path, std::string> backups_folder(const std::filesystem::path& data_dir, bool make,
                                                                 TreeOps& ops);

// backups_folder's refusal, and whether it is that the folder, reached and
// read, holds another data folder's backups (or those of a folder with this
// one's id); `copy_of`, the folder with this one's id whose backups they
// are, at its recorded path (this folder is a copy of it).
struct BackupsFolderRefusal {
  std::string line;
  bool anothers = false;
  std::optional<std::filesystem::path> copy_of;
};
std::expected<std::filesystem::path, BackupsFolderRefusal> backups_folder_checked(
    const std::filesystem::path& data_dir, bool make, TreeOps& ops);

// Where `dir`, a folder to restore from, lies in the folder that
// "<data_dir>/backups" is (named through it, through the folder a link
// there leads to, or any other path to it), why that folder's backups are
// not the data folder's: backups_folder's refusal, read only. None where it
// lies elsewhere (another server's backup, copied), or they are.
std::optional<std::string> refused_as_backup_of(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& dir);

// Copies the data tree into a hidden folder under "backups", checks each
// store's copy there as its restore checks it (settle_stores), lists it in its
// manifest (whole_backup.hpp), flushes it and renames it to
// "host-backup-<ms>" once complete; a name already taken moves on to the next
// millisecond. Backups of one process run one at a time. Only what vanished
// as the copy passed and is no store and none of the server's own files is
// left out; `required`, names at the folder's top that the server keeps,
// must each be in the copy, as must what a whole backup holds, its identity
// key one the server starts with (copy_not_whole). A failed backup removes its hidden folder and
// leaves no "host-backup-" folder behind. Every file call but the databases'
// copies goes through `ops`.
std::expected<BackupInfo, std::string> online_backup(const std::filesystem::path& data_dir,
                                                     TreeOps& ops = system_tree_ops(),
                                                     std::span<const std::string_view> required = {});

// Copies `source` into `destination` (created with mode 0700 when missing).
// Entries are taken as take_entry takes them (links followed, a store that
// is no file refused); ".db" files go through vacuum_into; "-journal",
// "-wal" and "-shm" files of databases are left out; at the top level what
// left_alone_at_top names (data_folder.hpp) and what an unfinished restore
// left there (is_restore_leftover) are left out. Copies
// keep at most the source file's permission bits. The folders and the other
// files are made through `ops`.
std::expected<void, std::string> copy_data_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, bool top_level,
                                                TreeOps& ops = system_tree_ops());

// ops.make_folder, where a real folder (not a link to one) already there is
// fine; the error names the path ("<path> could not be made: <why>", or what
// holds the name is not a folder).
std::expected<void, std::string> make_private_folder(TreeOps& ops, const std::filesystem::path& path);

// A tree copy through `ops`: folders are created with mode 0700, entries
// are taken as take_entry takes them (links followed), and with `top_level`
// what left_alone_at_top names (data_folder.hpp) is left out. Stops at the first failure; an entry that
// cannot be read, or vanishes, is one, named by its path. One that cannot be
// written (a full disk) is "<source> could not be copied: <why>": the copy's
// own path may be gone with the failed copy.
std::expected<void, std::string> copy_tree_with(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, bool top_level,
                                                TreeOps& ops);

// copy_tree_with of a whole data folder for a backup: at its top, what an
// unfinished restore left there (is_restore_leftover) is left out too: it is
// no data of the folder, and a restore of the backup would put it back.
std::expected<void, std::string> copy_backup_tree_with(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& destination, TreeOps& ops);

// Byte copy of one regular file that follows no link at either end and keeps
// at most the source's permission bits; a source that vanished since the
// listing is passed over. The error names the source and gives the system's
// text: "<from>: <why>" when reading it failed, "<from> could not be copied:
// <why>" when writing the copy did.
std::expected<void, std::string> copy_file_no_follow(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// A copy the storage library writes to `destination`, opened by `uri()`
// through a file system layer that keeps the system's reason for the first
// call on it that failed (`failed()`, 0 for none): the library says only
// that it could not write a database, naming the store it copies, which is
// sound. Kept for the calls made on this thread while it lives.
class CopyCalls {
 public:
  explicit CopyCalls(const std::filesystem::path& destination);
  ~CopyCalls();
  CopyCalls(const CopyCalls&) = delete;
  CopyCalls& operator=(const CopyCalls&) = delete;
  const std::string& uri() const { return uri_; }
  int failed() const { return err_; }

 private:
  std::string uri_;
  int err_ = 0;
  int* before_ = nullptr;
};

// A consistent copy of the database at `source` written to `destination`
// (which must not exist or be empty), waiting up to 10 s for writers.
std::expected<void, std::string> vacuum_into(const std::filesystem::path& source,
                                             const std::filesystem::path& destination);

// Total size of the files under `folder` as a restore copies it in: the
// copies' walk (walk_data_tree, strict), what left_alone_at_top names at its
// top left out. A tree that the copy refuses or cannot list
// counts 0, as the copy takes nothing of it.
std::uint64_t tree_size(const std::filesystem::path& folder);

// Whether `name` is a store's place (".db") or a log's beside one ("-wal",
// "-shm", "-journal" after ".db").
bool is_store_place(std::string_view name);

// What a copy of a data tree takes of one entry of a listing. A store or a
// log takes what the data folder's rule lets be one (common::no_store_file):
// a file, or a link to one, copied as the file it names; a store that is a
// link brings its logs from beside the file it names, where the storage
// library keeps them, and those beside the link are no logs of it. Anything
// else in a store's or a log's place refuses the copy, naming it. Any other
// link is taken as what it names; one that leads into a folder being copied,
// or to a folder that holds one (a loop, or the tree copied twice), refuses
// it. Pipes, sockets, devices and links to nothing (a loop of links is one)
// hold no data and are left out.
struct TakenEntry {
  enum class As : std::uint8_t { left_out, file, folder };
  As as = As::left_out;
  std::filesystem::path from;  // what is read: the entry, or the file or folder its link names
  // A store that is a link: each log beside the file it names, by its suffix.
  std::vector<std::pair<std::string_view, std::filesystem::path>> logs;
};
// `type` is the entry's own type (links not followed); `inside` the folders
// being copied, resolved, that a link must not lead into. With `server_file`
// (the place of one of the server's own files, is_server_file) anything but
// a file or a link to one refuses the copy, as in a store's place: a copy
// without it would be a server of another identity, or of another look.
// `refused` (when given) is set where the entry is refused because a look at
// it was.
std::expected<TakenEntry, std::string> take_entry(const std::filesystem::path& path, std::filesystem::file_type type,
                                                  std::span<const std::filesystem::path> inside,
                                                  bool server_file = false, bool* refused = nullptr);

// What a walk of a data tree leaves out at its top.
enum class TreeTop : std::uint8_t {
  all_copied,        // a folder below the top
  data_folder,       // what left_alone_at_top names: the backups, the lock, the mark, the id
  data_folder_data,  // those and what an unfinished restore left: a backup's copy
};

// One entry of a walk: its path below the root, and what holds its bytes.
struct WalkedEntry {
  std::filesystem::path rel;
  std::filesystem::path from;  // the entry, or what its link names, resolved
  bool folder = false;
  bool linked = false;  // reached through a link
};
using WalkVisit = std::function<std::expected<void, std::string>(const WalkedEntry&)>;

// What ends a walk, beside a visit's failure.
enum class WalkMode : std::uint8_t {
  strict,  // anything that cannot be read or vanishes, and what take_entry refuses
  live,    // the same, but a live writer's own files (no store, log or server file) may vanish under the walk
};

// Every entry of `root` as take_entry takes it, folders before what they
// hold, in listing order; what ends it is told with the path, and `refused`
// (when given) says whether that is a look or a listing the system refused.
std::expected<void, std::string> walk_data_tree(const std::filesystem::path& root, TreeTop top, WalkMode mode,
                                                const WalkVisit& visit, bool* refused = nullptr);

// The stems of the work folders of the command line's backup and of the
// server's online and the host's offline backups (both published as
// "host-backup-<ms>").
inline constexpr std::string_view cli_work_stem = ".cli-backup-";
inline constexpr std::string_view host_work_stem = ".host-backup-";
// The host's restore builds its safety copy under this stem and names it
// ".restore-aside-<ms>" only once it is checked.
inline constexpr std::string_view restore_work_stem = ".restore-copy-";

// A folder of a copy under way, locked for as long as this is held: a later
// backup's sweep passes it by. The lock stays with the folder when it is
// published under another name.
struct WorkFolder {
  std::filesystem::path path;
  platform::FileLock lock;
};

// A new private (0700) folder "<parent>/<stem>XXXXXX" for a copy under way;
// a stem starting with "." keeps it out of the listings of backups. The work
// folders that backups no longer running left in `parent` (of this stem and
// the three above, their lock free) are removed first. The sweep, the new
// folder and its lock are done under a lock on `parent` itself, so a sweep
// never meets a work folder before its lock is taken. The sweep removes the
// name claims (is_name_claim) left in `parent` too. The error is "a folder
// for the copy could not be made in <parent>: <why>".
std::expected<WorkFolder, std::string> make_work_folder(const std::filesystem::path& parent, std::string_view stem,
                                                        TreeOps& ops = system_tree_ops());

// Why retire_folder did not take a folder.
struct RetireRefusal {
  bool in_use = false;  // a reader holds it (hold_for_reading), or another retires it
  std::string text;     // the system's text alone (for in_use, the lock's; for kept, the decision's)
  bool kept = false;    // the decision taken under its lock kept it
};

// Whether a folder is still to go, decided from what is read once its lock
// is held: a reading taken before may be of a reader that has ended since.
// The error says why it stays.
using StillToGo = std::function<std::expected<void, std::string>()>;

// A folder that is to go, locked without waiting (refused while a reader or
// another retirer holds it), asked `still_to_go` (when given) under that
// lock, and renamed, with its lock, to a free name "<parent>/<stem>XXXXXX"
// of a work folder's form: the next sweep takes whatever a removal cut short
// leaves there, and no sweep takes it while this is held. Nothing changes on
// a refusal.
std::expected<WorkFolder, RetireRefusal> retire_folder(const std::filesystem::path& folder,
                                                       const std::filesystem::path& parent, std::string_view stem,
                                                       TreeOps& ops = system_tree_ops(),
                                                       const StillToGo& still_to_go = {});

// A backup folder held for reading, beside other readers, while a restore
// copies from it: retire_folder refuses it meanwhile, so no pruning removes
// it under the restore. The error names the folder and why. One that a
// retirer holds is refused ("is being removed"), or, with `wait`, waited
// for: a retirer holds it only while it decides, and one that then takes it
// leaves no folder of that name (an error). A reader that waits is told
// why, once, as it starts to wait (`waiting`: "<folder> is held by ...").
using Waiting = std::function<void(const std::string& why)>;
std::expected<platform::FileLock, std::string> hold_for_reading(const std::filesystem::path& folder,
                                                                bool wait = false, const Waiting& waiting = {});

// Everything written on the volume that holds `path` made durable (one
// syncfs for the many files of a tree copy); the error is the system's text.
std::expected<void, std::string> flush_volume(const std::filesystem::path& path);

// Renames the finished folder `work` to `parent`/name(n) for the first n from
// `first` on whose name is free, and returns that n. A name already held, by
// this process or another, is never replaced. On failure `work` stays where
// it is, for the caller to remove; the error is "the finished copy could not
// be given its name in <parent>: <why>".
std::expected<std::uint64_t, std::string> publish_folder(const std::filesystem::path& work,
                                                         const std::filesystem::path& parent, std::uint64_t first,
                                                         const std::function<std::string(std::uint64_t)>& name,
                                                         TreeOps& ops = system_tree_ops());

}  // namespace admin

template <>
struct wire::Schema<admin::BackupInfo> {
  using B = admin::BackupInfo;
  static constexpr std::string_view name = "BackupInfo";
  static constexpr auto fields = std::tuple{wire::field("id", &B::id), wire::field("atMs", &B::at_ms),
                                            wire::field("bytes", &B::bytes)};
};
