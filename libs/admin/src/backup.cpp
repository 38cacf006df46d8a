#include "admin/backup.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "admin/whole_backup.hpp"
#include "backups_owner.hpp"
#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_layer.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/random.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folder_prefix = backup_folder_prefix;

std::string sys_text(int err) { return std::strerror(err); }

// A native name as text for messages: bytes that are not UTF-8 become
// U+FFFD, and a line break in a name cannot split the message's line.
std::string display(const fs::path& path) { return common::shown(path); }

bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

bool path_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder of `inside` that holds `target` (or is it).
const fs::path* folder_holding(const fs::path& target, std::span<const fs::path> inside) {
  for (const fs::path& folder : inside) {
    const auto [f, t] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    if (f == folder.end()) return &folder;
  }
  return nullptr;
}

enum class CopyOutcome { copied, vanished };

// Byte copy that never follows a link at either end and never widens the
// source's permission bits. A source that disappeared since the listing (a
// temporary file renamed away by a live writer) is reported as vanished.
// Every failure names the source: the copy's own path is in a folder that a
// failed copy removes.
std::expected<CopyOutcome, std::string> copy_plain_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return CopyOutcome::vanished;
    return std::unexpected(fmt::format("{}: {}", display(from), sys_text(errno)));
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(fmt::format("{}: {}", display(from), sys_text(err)));
  }
  if (!S_ISREG(st.st_mode)) {  // swapped for a pipe or device since the listing
    ::close(in);
    return CopyOutcome::vanished;
  }
  const mode_t mode = st.st_mode & 0777;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(fmt::format("{} could not be copied: {}", display(from), sys_text(err)));
  }
  // Reading the source is told as the source's failure; writing the copy (a
  // full disk) as the source that could not be copied.
  int err = ::fchmod(out, mode) == 0 ? 0 : errno;
  bool reading = false;
  std::vector<char> buf(64 * 1024);
  while (err == 0) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      reading = true;
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0 && reading) return std::unexpected(fmt::format("{}: {}", display(from), sys_text(err)));
  if (err != 0) return std::unexpected(fmt::format("{} could not be copied: {}", display(from), sys_text(err)));
  return CopyOutcome::copied;
}

// The copy a VACUUM INTO writes is opened through a file system layer of
// its own, over the default one, that keeps the system's reason for the
// first of its calls on the copy that failed: the library says only that it
// could not open or read a database, or that its image is malformed, and
// its words name the store it copies, which is sound.
constexpr const char* kCopyVfs = "qv-backup-copy";

// The copy under way on this thread: the first failed call's error.
thread_local int* copy_err = nullptr;

// Kept as the call failed, before anything else can change errno.
int noted(int rc) {
  const int primary = rc & 0xff;
  if (copy_err != nullptr && *copy_err == 0 && rc != SQLITE_IOERR_SHORT_READ &&
      (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL || primary == SQLITE_PERM))
    *copy_err = errno != 0 ? errno : EIO;
  return rc;
}

sqlite3_vfs* copy_vfs_self = nullptr;
sqlite3_vfs* copy_vfs_first_below = nullptr;
// The default layer of the moment; should this one have become the default
// (those put over it gone), the one that was the default when it was made.
sqlite3_vfs* default_vfs() {
  sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
  return found == copy_vfs_self || found == nullptr ? copy_vfs_first_below : found;
}

const common::sqlite_layer::Layer kCopyLayer = {
    .below = default_vfs,
    .open = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      return common::sqlite_layer::open_file(default_vfs(), kCopyLayer.calls, name, file, flags, out_flags);
    },
    .calls = {.seen = noted},
};

// Registered once, never the default.
void register_copy_vfs() {
  static const bool registered = [] {
    copy_vfs_first_below = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = common::sqlite_layer::layer(kCopyVfs, kCopyLayer);
    copy_vfs_self = &vfs;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  (void)registered;
}

// `text` without its mentions of `path` (": <path>"), which the storage
// library adds when it could not open that file.
std::string without_path(std::string text, const fs::path& path) {
  const std::string mention = ": " + path.native();
  for (auto at = text.find(mention); at != std::string::npos; at = text.find(mention, at)) text.erase(at, mention.size());
  return text;
}

// `path` as the file of a URI that opens it through the copy's layer: every
// byte but the plain ones of a path written as "%XX".
std::string copy_uri(const fs::path& path) {
  std::string uri = "file:";
  for (const char ch : path.native()) {
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isalnum(byte) != 0 || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~')
      uri += ch;
    else
      uri += fmt::format("%{:02X}", byte);
  }
  return uri + "?vfs=" + kCopyVfs;
}

}  // namespace

CopyCalls::CopyCalls(const fs::path& destination) : uri_(copy_uri(destination)), before_(copy_err) {
  register_copy_vfs();
  copy_err = &err_;
}

CopyCalls::~CopyCalls() { copy_err = before_; }

std::expected<void, std::string> vacuum_into(const fs::path& source, const fs::path& destination) {
  // A call on the copy that failed is said as the copy's, with the system's
  // reason; anything else, as the store's it copies, in the library's words.
  const auto at_copy = [&](int err) {
    return std::unexpected(
        fmt::format("{} could not be copied: {}: {}", display(source), display(destination), sys_text(err)));
  };
  const CopyCalls calls(destination);
  const auto at_source = [&](const std::string& text) {
    return std::unexpected(
        fmt::format("{}: {}", display(source), without_path(without_path(text, calls.uri()), destination)));
  };
  // Create the (empty) copy first with at most the source's permission bits;
  // the storage library keeps the mode of a file it opens.
  struct stat st {};
  const mode_t mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return at_copy(errno);
  const bool chmod_ok = ::fchmod(fd, mode) == 0;
  const int chmod_err = errno;
  ::close(fd);
  if (!chmod_ok) return at_copy(chmod_err);

  namespace sq = common::sqlite;
  // No create flag: a database that vanished must not be recreated, empty,
  // in the live data directory.
  auto conn = sq::Connection::open(
      source, {.flags = sq::open_flags::readwrite | sq::open_flags::uri | sq::open_flags::nomutex,
               .busy_timeout_ms = 10'000});
  if (!conn) return at_source(conn.error().message);
  const sq::LongRead long_read(*conn);
  auto stmt = conn->prepare("VACUUM INTO ?1");
  if (!stmt) return at_source(stmt.error().message);
  if (auto bound = stmt->bind_text(1, calls.uri()); !bound) return at_source(bound.error().message);
  auto ran = stmt->run();
  if (!ran && calls.failed() != 0) return at_copy(calls.failed());
  if (!ran) return at_source(ran.error().message);
  conn->close();
  return {};
}

std::expected<void, std::string> copy_file_no_follow(const fs::path& from, const fs::path& to) {
  auto copied = copy_plain_file(from, to);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

std::expected<void, std::string> TreeOps::copy_file(const fs::path& from, const fs::path& to) {
  auto copied = copy_plain_file(from, to);
  if (!copied) return std::unexpected(copied.error());
  if (*copied == CopyOutcome::vanished)
    return std::unexpected(fmt::format("{}: it vanished or is no longer a file", display(from)));
  return {};
}

std::expected<bool, std::string> TreeOps::make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(sys_text(errno));
}

namespace {

// ops.make_folder, where a real folder (not a link to one) already there is
// fine. The error is the system's text, and whether something other than a
// folder holds the name; or, where the look at what holds it was refused,
// that look's own line ("<path>: <why>"), never taken for something else.
struct FolderRefused {
  bool taken = false;
  std::string text;
  bool unlooked = false;
};

std::expected<void, FolderRefused> private_folder(TreeOps& ops, const fs::path& path) {
  const auto made = ops.make_folder(path);
  if (!made) return std::unexpected(FolderRefused{false, made.error()});
  if (!*made) {
    const auto mode = common::mode_at(path);
    if (!mode) return std::unexpected(FolderRefused{false, mode.error(), true});
    if (!*mode || !S_ISDIR(**mode)) return std::unexpected(FolderRefused{true, sys_text(ENOTDIR)});
  }
  return {};
}

}  // namespace

std::expected<void, std::string> make_private_folder(TreeOps& ops, const fs::path& path) {
  const auto made = private_folder(ops, path);
  if (!made && made.error().unlooked) return std::unexpected(made.error().text);
  if (!made && made.error().taken) return std::unexpected(fmt::format("{}: {}", display(path), made.error().text));
  if (!made) return std::unexpected(fmt::format("{} could not be made: {}", display(path), made.error().text));
  return {};
}

std::optional<std::string> link_leading_nowhere(const fs::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0) return std::nullopt;
  const int err = errno;
  std::error_code ec;
  const std::string link = fmt::format("a link to {}", display(fs::read_symlink(path, ec)));
  if (err == ENOENT || err == ENOTDIR) return link + ", which is not there";
  if (err == ELOOP) return link + ", which leads round in a loop of links";
  return fmt::format("{}, which cannot be reached ({})", link, sys_text(err));
}


std::expected<fs::path, std::string> data_folder_reached(const fs::path& data_dir) {
  // "data/" is the link "data" followed: looked at as the link itself.
  fs::path link = data_dir;
  while (!link.has_filename() && link.has_relative_path()) link = link.parent_path();
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return data_dir;
  const auto refused = [&](const std::string& what, std::string_view fix) {
    return std::unexpected(
        fmt::format("{} is {}: the data folder must be a folder, or a link to one; {}", display(link), what, fix));
  };
  if (auto nowhere = link_leading_nowhere(link))
    return refused(*nowhere, nowhere->ends_with("which is not there")
                                 ? "make the folder it names, or point the link at the data folder"
                                 : "point the link at the data folder");
  std::error_code ec;
  fs::path named = fs::canonical(link, ec);
  if (ec) return data_dir;  // changed since the look: the job says what is there
  if (struct stat target {}; ::stat(named.c_str(), &target) == 0 && !S_ISDIR(target.st_mode))
    return refused(fmt::format("a link to {}, which is {}, not a folder", display(fs::read_symlink(link, ec)),
                               common::what_is_at(named).value_or("no folder")),
                   "point the link at the data folder");
  return named;
}

fs::path data_folder_named(const fs::path& data_dir) {
  auto reached = data_folder_reached(data_dir);
  return reached ? std::move(*reached) : data_dir;
}

namespace {

// Whether `folder` holds what only a data folder holds: its id, its lock
// file, or a core store (so does each of its backups, copied from it). A
// look the system refuses is no file missing: an error naming what it
// looked at.
std::expected<bool, std::string> holds_a_data_folder(const fs::path& folder) {
  const auto there = [&](std::string_view name) { return common::is_there(folder / name); };
  for (const std::string_view name : {data_folder_id_file, data_lock_file})
    if (const auto found = there(name); !found || *found) return found;
  for (const std::string_view store : core_stores)
    if (const auto found = there(store); !found || *found) return found;
  return false;
}

// Whether `folder` (resolved) is the plain "backups" folder of a data
// folder: that folder's backups, whatever its record says.
std::expected<bool, std::string> is_plain_backups_of_a_data_folder(const fs::path& folder) {
  if (folder.filename() != "backups" || !folder.has_relative_path()) return false;
  return holds_a_data_folder(folder.parent_path());
}

// Why `named` (a folder, resolved) is another data folder's, in the words
// after "<data>/backups is a link to <target>, ": it is one, lies in one, is
// its plain "backups" folder or lies there, or is one of its backups. None
// where it is no data folder's; an error where a look that tells it was
// refused.
std::expected<std::optional<std::string>, std::string> data_folder_around(const fs::path& named) {
  for (fs::path at = named;; at = at.parent_path()) {
    const bool itself = at == named;
    const auto plain = is_plain_backups_of_a_data_folder(at);
    if (!plain) return std::unexpected(plain.error());
    if (*plain)
      return fmt::format("which {} the backups folder of another data folder ({})", itself ? "is" : "is in",
                         display(at.parent_path()));
    const auto holds = holds_a_data_folder(at);
    if (!holds) return std::unexpected(holds.error());
    if (*holds) {
      // A backup holds the stores of the folder it is of.
      const fs::path above = at.parent_path();
      const std::string name = at.filename().string();
      const auto above_plain = is_plain_backups_of_a_data_folder(above);
      if (!above_plain) return std::unexpected(above_plain.error());
      if (*above_plain)
        return fmt::format("which {} a backup of another data folder ({})", itself ? "is" : "is in",
                           display(above.parent_path()));
      const bool backup_named = name.starts_with(backup_folder_prefix) || name.starts_with(safety_copy_prefix);
      const auto recorded = backup_named ? std::expected<bool, std::string>(true)
                                         : common::is_there(above / backups_owner_file);
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded)
        return fmt::format("which {} a backup of another data folder, in {}", itself ? "is" : "is in",
                           display(above));
      if (itself) return std::string("which is another data folder");
      return fmt::format("which is in another data folder ({})", display(at));
    }
    if (!at.has_relative_path()) return std::nullopt;
  }
}

}  // namespace

std::expected<fs::path, BackupsFolderRefusal> backups_folder_checked(const fs::path& data_dir, bool make,
                                                                     TreeOps& ops) {
  const fs::path path = data_dir / "backups";
  const auto failed = [](std::string line) { return std::unexpected(BackupsFolderRefusal{std::move(line), false, {}}); };
  const auto refused = [&](const std::string& what, std::string_view to_do) {
    return failed(fmt::format("{} is {}: backups must be a folder, or a link to one; {}", display(path), what, to_do));
  };
  constexpr std::string_view make_it = "make the folder it names, or put a folder in the link's place";
  // Only a folder that holds no other data folder's backups is this one's.
  const auto owned = [&](const fs::path& folder, bool linked) -> std::expected<fs::path, BackupsFolderRefusal> {
    if (auto own = own_backups_folder(data_dir, folder, linked, make); !own)
      return std::unexpected(
          BackupsFolderRefusal{std::move(own.error().line), own.error().anothers, std::move(own.error().copy_of)});
    return folder;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed(fmt::format("{}: {}", display(path), sys_text(errno)));
    if (!make) return path;
    // Made, or found made by another meanwhile, and then looked at again.
    if (auto made = private_folder(ops, path); made) return owned(path, false);
    else if (!made.error().taken && !made.error().unlooked)
      return failed(fmt::format("{} could not be made: {}", display(path), made.error().text));
    if (::lstat(path.c_str(), &st) != 0) return failed(fmt::format("{}: {}", display(path), sys_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) return owned(path, false);
  if (!S_ISLNK(st.st_mode))
    return refused(common::what_is_at(path).value_or("no folder"), "move it away, and a folder is made in its place");
  if (auto nowhere = link_leading_nowhere(path)) return refused(*nowhere, make_it);
  std::error_code ec;
  const std::string link = fmt::format("a link to {}", display(fs::read_symlink(path, ec)));
  struct stat target {};
  // Reached a moment ago: a look refused now is said as itself, never as a
  // kind of file.
  if (::stat(path.c_str(), &target) != 0) return failed(fmt::format("{}: {}", display(path), sys_text(errno)));
  if (!S_ISDIR(target.st_mode)) {
    const fs::path named = fs::canonical(path, ec);
    return refused(fmt::format("{}, which is {}, not a folder", link,
                               common::what_is_at(ec ? path : named).value_or("no folder")),
                   S_ISREG(target.st_mode) ? "move the file it names away, or point the link to a folder"
                                           : "move what it names away, or point the link to a folder");
  }
  fs::path named = fs::canonical(path, ec);
  if (ec) return refused(fmt::format("{}, which cannot be reached ({})", link, ec.message()), make_it);
  // A backup copies the data folder: one kept inside it would be copied into itself.
  if (const fs::path whole = fs::canonical(data_dir, ec); !ec && folder_holding(named, std::span(&whole, 1)))
    return refused(link + ", which is in the data folder itself", "point the link to a folder outside the data folder");
  // Nor into another's: its backups would be copied as its data, and its
  // restore would clear them away.
  const auto other = data_folder_around(named);
  // One this job's user may not look into (left at mode 000, or to root
  // by a root job): the folder, and how to give it back where it is another's.
  if (!other)
    if (auto theirs = backups_not_looked_into(named)) return failed(std::move(*theirs));
  if (!other)
    return failed(fmt::format("{} is {}, which cannot be told from another data folder's: {}", display(path), link,
                              other.error()));
  if (*other)
    return refused(fmt::format("{}, {}", link, **other),
                   "point the link to a folder of its own, outside every data folder");
  return owned(named, true);
}

std::expected<fs::path, std::string> backups_folder(const fs::path& data_dir, bool make, TreeOps& ops) {
  auto folder = backups_folder_checked(data_dir, make, ops);
  if (!folder) return std::unexpected(std::move(folder.error().line));
  return std::move(*folder);
}

std::optional<std::string> refused_as_backup_of(const fs::path& data_dir, const fs::path& dir) {
  struct stat own {};
  if (::stat((data_dir / "backups").c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path at = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // Level by level, by device and inode: any path to the folder is the folder.
  for (;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino) break;
    if (!at.has_relative_path()) return std::nullopt;
  }
  auto folder = backups_folder(data_dir, /*make=*/false, system_tree_ops());
  if (folder) return std::nullopt;
  return std::move(folder.error());
}

std::expected<bool, std::string> TreeOps::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  // EPERM: a sandbox's filter that does not know the call; a rename that may
  // not be made fails the same way below.
  if (err != EINVAL && err != ENOSYS && err != EPERM) return std::unexpected(sys_text(err));
  // A file system without no-replace renames: an empty folder made under the
  // name claims it (mkdir is exclusive, across processes too), and a rename
  // may replace an empty folder. Made with no permission bits but the sticky
  // one, it is a name claim until then (is_name_claim), never listed, told
  // without being read (its maker may not read it); both steps are taken
  // under the lock on the folder that make_work_folder's sweep holds, so a
  // claim the sweep meets is one that a kill left between them, and it goes.
  const auto guard = platform::lock_folder(to.parent_path(), true);
  if (!guard) return std::unexpected(guard.error().text);
  if (::mkdir(to.c_str(), S_ISVTX) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(sys_text(errno));
  }
  common::read_hook("name claimed");
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  const int rename_err = errno;
  ::rmdir(to.c_str());
  return std::unexpected(sys_text(rename_err));
}

namespace {

// A folder with the bits of a name claim, of either form: a claim, or one
// with no bits at all that may be one.
bool claim_shaped(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const mode_t bits = st.st_mode & 07777;
  return bits == 0 || bits == S_ISVTX;
}

// Whether the folder at `path` holds nothing; the error names it.
std::expected<bool, std::string> holds_nothing(const fs::path& path) {
  const auto failed = [&](int err) { return std::unexpected(fmt::format("{}: {}", display(path), sys_text(err))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  bool empty = true;
  errno = 0;
  for (const dirent* entry; empty && (entry = ::readdir(dir)) != nullptr; errno = 0)
    empty = std::string_view(entry->d_name) == "." || std::string_view(entry->d_name) == "..";
  const int err = errno;
  ::closedir(dir);
  if (empty && err != 0) return failed(err);
  return empty;
}

}  // namespace

std::expected<bool, std::string> name_claim_at(const fs::path& path) {
  const auto mode = common::mode_at(path);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode || !S_ISDIR(**mode)) return false;
  const mode_t bits = **mode & 07777;
  if (bits == S_ISVTX) return true;
  if (bits != 0) return false;
  const auto empty = holds_nothing(path);
  // Gone, or something else put in its place, since the look: no claim.
  if (!empty && !common::is_there(path).value_or(true)) return false;
  return empty;
}

bool is_name_claim(const fs::path& path) { return name_claim_at(path).value_or(false); }

std::expected<void, std::string> TreeOps::remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> TreeOps::flush(const fs::path& path) { return flush_volume(path); }

void TreeOps::before_retiring(const fs::path&) {}

TreeOps& system_tree_ops() {
  static TreeOps ops;
  return ops;
}

bool is_store_place(std::string_view name) {
  return name.ends_with(".db") || name.ends_with(".db-wal") || name.ends_with(".db-shm") ||
         name.ends_with(".db-journal");
}

namespace {

// The store whose log `name` is, or nothing for a store's own name.
std::optional<std::string> store_of_log(const std::string& name) {
  for (const std::string_view suffix : common::store_log_suffixes)
    if (name.ends_with(suffix) && std::string_view(name).substr(0, name.size() - suffix.size()).ends_with(".db"))
      return name.substr(0, name.size() - suffix.size());
  return std::nullopt;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the link at `path` leads, resolved; one that cannot be followed
// (changed since it was looked at) is told as what is there.
std::expected<fs::path, std::string> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (!ec) return target;
  std::error_code link_ec;
  return std::unexpected(fmt::format("{} is a link to {}, which cannot be followed: {}", display(path),
                                     display(fs::read_symlink(path, link_ec)), ec.message()));
}

}  // namespace

std::expected<TakenEntry, std::string> take_entry(const fs::path& path, fs::file_type type,
                                                  std::span<const fs::path> inside, bool server_file, bool* refused) {
  using As = TakenEntry::As;
  const std::string name = path.filename().native();
  const auto refusing = [&](common::NoFile odd) {
    if (refused) *refused = odd.code != 0;
    return std::unexpected(std::move(odd.text));
  };
  if (server_file)
    if (auto odd = common::no_file_at(path, "a file")) return refusing(std::move(*odd));
  if (is_store_place(name)) {
    const auto store = store_of_log(name);
    // A store with its logs, so that none is read before a log is refused.
    if (auto odd = store ? common::no_file_at(path, "a store file") : common::store_not_whole_at(path))
      return refusing(std::move(*odd));
    // The library keeps a linked store's logs beside the file it names.
    if (store && is_link(path.parent_path() / *store)) return TakenEntry{};
    if (type != fs::file_type::symlink) return TakenEntry{As::file, path, {}};
    auto target = resolved(path);
    if (!target) return std::unexpected(target.error());
    TakenEntry taken{As::file, *target, {}};
    if (store) return taken;
    for (const std::string_view suffix : common::store_log_suffixes) {
      fs::path log = *target;
      log += suffix;
      const auto there = common::is_there(log);
      if (!there) return std::unexpected(there.error());
      if (!*there) continue;
      auto log_target = resolved(log);
      if (!log_target) return std::unexpected(log_target.error());
      taken.logs.emplace_back(suffix, std::move(*log_target));
    }
    return taken;
  }
  if (type == fs::file_type::directory) return TakenEntry{As::folder, path, {}};
  if (type == fs::file_type::regular) return TakenEntry{As::file, path, {}};
  if (type != fs::file_type::symlink) return TakenEntry{};
  std::error_code ec;
  const auto link_to = [&] { return fmt::format("{} is a link to {}", display(path), display(fs::read_symlink(path, ec))); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A link round in a loop leads to nothing, as one to a name not there.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return TakenEntry{};
    return std::unexpected(fmt::format("{}, which cannot be reached: {}", link_to(), sys_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return TakenEntry{};
  auto target = resolved(path);
  if (!target) return std::unexpected(target.error());
  if (S_ISREG(st.st_mode)) return TakenEntry{As::file, std::move(*target), {}};
  if (const fs::path* folder = folder_holding(*target, inside))
    return std::unexpected(fmt::format("{}, which leads into {}, a folder being copied", link_to(), display(*folder)));
  // A folder that holds one being copied leads round into it too.
  for (const fs::path& folder : inside)
    if (folder_holding(folder, std::span(&*target, 1)))
      return std::unexpected(fmt::format("{}, which holds {}, a folder being copied", link_to(), display(folder)));
  return TakenEntry{As::folder, std::move(*target), {}};
}

namespace {

bool left_out_at_top(TreeTop top, const fs::path& name) {
  if (top == TreeTop::all_copied) return false;
  if (left_alone_at_top(name.native())) return true;
  return top == TreeTop::data_folder_data && is_restore_leftover(name.native());
}

class TreeWalker {
 public:
  TreeWalker(WalkMode mode, const WalkVisit& visit) : mode_(mode), visit_(visit) {}

  std::expected<void, std::string> walk(const fs::path& folder, const fs::path& rel, TreeTop top) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A live writer's folder below the top may go while it is walked.
    if (ec && !rel.empty() && vanished_in_live(ec, rel)) return {};
    if (ec) return refused(ec, folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      const fs::path name = path.filename();
      if (left_out_at_top(top, name)) continue;
      std::error_code status_ec;
      const auto status = it->symlink_status(status_ec);
      if (status_ec) {
        if (vanished_in_live(status_ec, rel / name)) continue;
        return refused(status_ec, path);
      }
      const auto taken = take_entry(path, status.type(), inside_,
                                    data_root_ && is_server_file((rel / name).generic_string()), &refused_);
      if (!taken) return std::unexpected(taken.error());
      const bool linked = fs::is_symlink(status);
      if (taken->as == TakenEntry::As::file) {
        if (auto r = visit_({rel / name, taken->from, false, linked}); !r) return r;
        for (const auto& [suffix, log] : taken->logs) {
          fs::path log_name = name;
          log_name += suffix;
          if (auto r = visit_({rel / log_name, log, false, true}); !r) return r;
        }
      } else if (taken->as == TakenEntry::As::folder) {
        if (auto r = visit_({rel / name, taken->from, true, linked}); !r) return r;
        if (linked) inside_.push_back(taken->from);
        auto r = walk(taken->from, rel / name, TreeTop::all_copied);
        if (linked) inside_.pop_back();
        if (!r) return r;
      }
    }
    if (ec) return refused(ec, folder);
    return {};
  }

  std::expected<void, std::string> walk_root(const fs::path& root, TreeTop top) {
    std::error_code ec;
    fs::path whole = fs::canonical(root, ec);
    if (ec) return refused(ec, root);
    inside_.push_back(std::move(whole));
    data_root_ = top != TreeTop::all_copied;
    // Backups kept elsewhere through a link hold the copy under way: a link
    // into them leads round as one into the data folder does.
    if (top != TreeTop::all_copied && is_link(root / "backups"))
      if (fs::path backups = fs::canonical(root / "backups", ec); !ec) inside_.push_back(std::move(backups));
    return walk(root, {}, top);
  }

  // Whether what ended the walk is a look or a listing the system refused,
  // not anything it found.
  bool was_refused() const { return refused_; }

 private:
  std::unexpected<std::string> refused(const std::error_code& ec, const fs::path& path) {
    refused_ = ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    return std::unexpected(fmt::format("{}: {}", display(path), ec.message()));
  }

  // Whether what the walk met gone at `rel` is a live writer's own file,
  // vanished since the listing: no store and none of the server's files,
  // whose loss would leave the copy not whole. A store's log is no loss either: the library reads it through the store,
  // and removes it as the last connection closes (a backup's own copy, too).
  bool vanished_in_live(const std::error_code& ec, const fs::path& rel) const {
    if (mode_ != WalkMode::live) return false;
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return false;
    const std::string name = rel.filename().native();
    if (store_of_log(name)) return true;
    return !is_store_place(name) && !(data_root_ && is_server_file(rel.generic_string()));
  }

  WalkMode mode_;
  bool refused_ = false;
  const WalkVisit& visit_;
  std::vector<fs::path> inside_;  // the root and each folder reached through a link, resolved
  bool data_root_ = false;        // the root is a data folder, with the server's own files in it
};

// The one walk of every tree copy.
std::expected<void, std::string> copy_tree_walk(const fs::path& source, const fs::path& destination, TreeTop top,
                                                WalkMode mode, TreeOps& ops) {
  // A folder of the copy that cannot be made is told as its source that
  // could not be copied: the copy's path is in a folder a failed copy removes.
  // A look at one that the system refused is said as itself.
  const auto uncopied = [](const fs::path& from, FolderRefused refused) {
    if (refused.unlooked) return std::unexpected(std::move(refused.text));
    return std::unexpected(fmt::format("{} could not be copied: {}", display(from), refused.text));
  };
  if (!path_taken(destination)) {
    std::error_code ec;
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{} could not be copied: {}", display(source), ec.message()));
  }
  if (auto made = private_folder(ops, destination); !made) return uncopied(source, std::move(made.error()));
  return walk_data_tree(source, top, mode, [&](const WalkedEntry& entry) -> std::expected<void, std::string> {
    const fs::path to = destination / entry.rel;
    if (!entry.folder) return ops.copy_file(entry.from, to);
    if (auto made = private_folder(ops, to); !made) return uncopied(entry.from, std::move(made.error()));
    return {};
  });
}

// Whether `path` is gone, or is no longer a file or a link: what a live
// writer's temporary files do between the listing and their copy.
bool vanished(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}


// The copy of a live folder: databases through SQLite, their logs left out,
// a file that vanished since the listing passed over; every other file call
// is made through `ops`.
class LiveTreeOps : public TreeOps {
 public:
  LiveTreeOps(TreeOps& ops, fs::path root, bool data_root) : ops_(ops), root_(std::move(root)), data_root_(data_root) {}

  std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) override {
    // Told by the copy's name: a store that is a link is read where it leads.
    const std::string raw = to.filename().native();
    if (ends_with(raw, ".db")) {
      // The library would only say that it cannot open the store.
      if (auto linked = common::linked_store_log(from, "back up again")) return std::unexpected(std::move(*linked));
      return vacuum_into(from, to);
    }
    if (ends_with(raw, ".db-journal") || ends_with(raw, ".db-wal") || ends_with(raw, ".db-shm")) return {};
    if (auto copied = ops_.copy_file(from, to); !copied && (!vanished(from) || server_file(to))) return copied;
    return {};
  }
  std::expected<bool, std::string> make_folder(const fs::path& path) override { return ops_.make_folder(path); }
  std::expected<bool, std::string> rename_noreplace(const fs::path& from, const fs::path& to) override {
    return ops_.rename_noreplace(from, to);
  }
  std::expected<void, std::string> remove_tree(const fs::path& path) override { return ops_.remove_tree(path); }
  std::expected<void, std::string> flush(const fs::path& path) override { return ops_.flush(path); }

 private:
  // Whether the copy at `to` is of one of the server's own files, which a
  // backup without it would lose.
  bool server_file(const fs::path& to) const {
    return data_root_ && is_server_file(to.lexically_relative(root_).generic_string());
  }

  TreeOps& ops_;
  fs::path root_;
  bool data_root_;
};

}  // namespace

std::expected<void, std::string> walk_data_tree(const fs::path& root, TreeTop top, WalkMode mode,
                                                const WalkVisit& visit, bool* refused) {
  TreeWalker walker(mode, visit);
  auto walked = walker.walk_root(root, top);
  if (refused) *refused = !walked && walker.was_refused();
  return walked;
}

std::expected<void, std::string> copy_tree_with(const fs::path& source, const fs::path& destination,
                                                bool top_level, TreeOps& ops) {
  return copy_tree_walk(source, destination, top_level ? TreeTop::data_folder : TreeTop::all_copied, WalkMode::strict,
                        ops);
}

std::expected<void, std::string> copy_backup_tree_with(const fs::path& data_dir, const fs::path& destination,
                                                       TreeOps& ops) {
  return copy_tree_walk(data_dir, destination, TreeTop::data_folder_data, WalkMode::strict, ops);
}

std::expected<void, std::string> copy_data_tree(const fs::path& source, const fs::path& destination,
                                                bool top_level, TreeOps& ops) {
  LiveTreeOps live(ops, destination, top_level);
  return copy_tree_walk(source, destination, top_level ? TreeTop::data_folder_data : TreeTop::all_copied,
                        WalkMode::live, live);
}

std::uint64_t tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  const auto walked = walk_data_tree(folder, TreeTop::data_folder, WalkMode::strict,
                                     [&](const WalkedEntry& entry) -> std::expected<void, std::string> {
                                       struct stat st {};
                                       if (!entry.folder && ::stat(entry.from.c_str(), &st) == 0)
                                         total += static_cast<std::uint64_t>(st.st_size);
                                       return {};
                                     });
  return walked ? total : 0;
}

namespace {

// The random part of a work folder's name.
constexpr std::size_t kWorkSuffix = 6;

// Removes the work folders in `parent` of the given stems whose lock is free:
// their backups are no longer running. The caller holds the lock on `parent`.
void sweep_work_folders(const fs::path& parent, std::span<const std::string_view> stems, TreeOps& ops) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A name claim whose rename never came (the lock on `parent` keeps out
    // those still to come), of either form, told or not: removed only while
    // empty.
    if (claim_shaped(it->path())) {
      ::rmdir(it->path().c_str());
      continue;
    }
    const std::string name = it->path().filename().native();
    const bool work = std::any_of(stems.begin(), stems.end(), [&](std::string_view stem) {
      return !stem.empty() && name.size() == stem.size() + kWorkSuffix && name.starts_with(stem);
    });
    std::error_code status_ec;
    if (work && fs::is_directory(it->symlink_status(status_ec)) && !status_ec) found.push_back(it->path());
  }
  for (const auto& folder : found) {
    const auto lock = platform::lock_folder(folder, false);
    if (!lock) continue;  // still being written, or gone since the listing
    (void)ops.remove_tree(folder);  // what is left goes with the next sweep
  }
}

// "<parent>/<stem>" and six letters or digits from the system's random source.
std::expected<fs::path, std::string> random_work_name(const fs::path& parent, std::string_view stem) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kWorkSuffix] = {};
  if (auto read = platform::random_bytes(raw, sizeof raw); !read) return std::unexpected(std::move(read.error()));
  std::string name(stem);
  for (const unsigned char byte : raw) name += kLetters[byte % kLetters.size()];
  return parent / name;
}

}  // namespace

// Every failure is told as the folder that could not be made in `parent`:
// none is left.
std::expected<WorkFolder, std::string> make_work_folder(const fs::path& parent, std::string_view stem, TreeOps& ops) {
  const auto refused = [&](const std::string& why) {
    return std::unexpected(fmt::format("a folder for the copy could not be made in {}: {}", display(parent), why));
  };
  const auto guard = platform::lock_folder(parent, true);
  if (!guard) return refused(guard.error().text);
  const std::string_view stems[] = {stem, cli_work_stem, host_work_stem, restore_work_stem};
  sweep_work_folders(parent, stems, ops);
  for (;;) {
    auto named = random_work_name(parent, stem);
    if (!named) return refused(named.error());
    fs::path folder = std::move(*named);
    const auto made = ops.make_folder(folder);
    if (!made) return refused(made.error());
    if (!*made) continue;
    auto lock = platform::lock_folder(folder, false);
    if (!lock) {
      ::rmdir(folder.c_str());
      return refused(fmt::format("{}: {}", display(folder), lock.error().text));
    }
    return WorkFolder{std::move(folder), std::move(*lock)};
  }
}

std::expected<WorkFolder, RetireRefusal> retire_folder(const fs::path& folder, const fs::path& parent,
                                                       std::string_view stem, TreeOps& ops,
                                                       const StillToGo& still_to_go) {
  ops.before_retiring(folder);
  auto lock = platform::lock_folder(folder, false);
  if (!lock)
    return std::unexpected(RetireRefusal{lock.error().kind == platform::LockError::Kind::held, lock.error().text});
  if (still_to_go)
    if (auto to_go = still_to_go(); !to_go) return std::unexpected(RetireRefusal{false, to_go.error(), true});
  for (;;) {
    auto named = random_work_name(parent, stem);
    if (!named) return std::unexpected(RetireRefusal{false, std::move(named.error())});
    fs::path target = std::move(*named);
    const auto renamed = ops.rename_noreplace(folder, target);
    if (!renamed) return std::unexpected(RetireRefusal{false, renamed.error()});
    if (*renamed) return WorkFolder{std::move(target), std::move(*lock)};
  }
}

std::expected<platform::FileLock, std::string> hold_for_reading(const fs::path& folder, bool wait,
                                                                const Waiting& waiting) {
  auto lock = platform::lock_folder(folder, false, /*shared=*/true);
  // A prune stopped part way would hold it for as long as it is stopped:
  // never without a word.
  if (!lock && wait && lock.error().kind == platform::LockError::Kind::held) {
    if (waiting)
      waiting(fmt::format("{} is held by a removal of backups (old ones, or a safety copy), which lets it go once "
                          "it has decided whether to remove it",
                          display(folder)));
    lock = platform::lock_folder(folder, true, /*shared=*/true);
  }
  if (lock) return std::move(*lock);
  if (lock.error().kind == platform::LockError::Kind::held)
    return std::unexpected(fmt::format("{} is being removed", display(folder)));
  return std::unexpected(fmt::format("{}: {}", display(folder), lock.error().text));
}

std::expected<void, std::string> flush_volume(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_text(errno));
  const int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(sys_text(err));
  return {};
}

std::expected<std::uint64_t, std::string> publish_folder(const fs::path& work, const fs::path& parent, std::uint64_t first,
                                                         const std::function<std::string(std::uint64_t)>& name,
                                                         TreeOps& ops) {
  for (std::uint64_t n = first;; ++n) {
    const auto renamed = ops.rename_noreplace(work, parent / name(n));
    // Told by the folder it was to be named in: the name itself was never made.
    if (!renamed)
      return std::unexpected(
          fmt::format("the finished copy could not be given its name in {}: {}", display(parent), renamed.error()));
    if (*renamed) return n;
  }
}

std::expected<BackupInfo, std::string> online_backup(const fs::path& data_dir, TreeOps& ops,
                                                     std::span<const std::string_view> required) {
  // One backup at a time; the names are kept apart by publish_folder.
  static std::mutex backup_mu;
  std::lock_guard lock(backup_mu);

  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0)
    return std::unexpected(errno == ENOENT ? std::string("data dir does not exist")
                                           : fmt::format("{}: {}", display(data_dir), sys_text(errno)));

  const auto folder = backups_folder(data_dir, /*make=*/true, ops);
  if (!folder) return std::unexpected(folder.error());
  const fs::path& backups = *folder;

  const std::uint64_t started_ms = common::now_unix_ms();
  // Built under a hidden name, so an unfinished backup never looks like one.
  auto staging = make_work_folder(backups, host_work_stem, ops);
  if (!staging) return std::unexpected(staging.error());
  auto discard = [&] { (void)ops.remove_tree(staging->path); };
  if (auto copied = copy_data_tree(data_dir, staging->path, true, ops); !copied) {
    discard();
    return std::unexpected(copied.error());
  }
  // What the server keeps is in the copy (one gone from the folder before
  // the walk passed, or as it passed, leaves no backup), and the copy is
  // whole by the rule its listing takes it by: a key the server refuses
  // makes none.
  if (auto not_whole = copy_not_whole(staging->path, data_dir, required)) {
    discard();
    return std::unexpected(std::move(*not_whole));
  }
  // Each store's copy checked as its restore will check it: a backup lists
  // what it holds, and a restore takes what it lists as checked.
  if (auto settled = settle_stores(staging->path, data_dir); !settled) {
    discard();
    return std::unexpected(settled.error());
  }
  const auto ms = publish_backup(staging->path, backups, started_ms,
                                 [](std::uint64_t n) { return fmt::format("{}{}", folder_prefix, n); }, ops);
  if (!ms) {
    discard();
    if (ms.error().at == PublishFailed::At::flushed)
      return std::unexpected(
          fmt::format("the copy of {} could not be flushed to disk: {}", display(data_dir), ms.error().text));
    return std::unexpected(ms.error().text);
  }

  BackupInfo info;
  info.at_ms = *ms;
  info.id = fmt::format("{}{}", folder_prefix, *ms);
  info.bytes = tree_size(backups / info.id);
  return info;
}

}  // namespace admin
