/*
 * Creates, narrows and checks files and folders by POSIX mode so that group and others have no
 * access, and offers small durable file operations beside that. Folder creation and the recursive
 * narrowing work by path, while PosixProtection changes a mode through an opened descriptor and
 * then examines the path again. System call failures come back as text in std::expected, so errno
 * has to be read before a close can overwrite it.
 */
#include "platform/file_protection.hpp"
#include "common/fs.hpp"
#include "sys_text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/core.h>

namespace platform {

// For /a/b/c with only /a present, the upward walk collects /a/b/c and /a/b, and the reverse loop
// creates /a/b first. Folders that already exist keep their mode, and an empty path succeeds
// without doing anything.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
      break;
    }
    // An error other than a missing entry, such as denied access, ends the walk before anything
    // has been created.
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    missing.push_back(p);
    // The root is its own parent, so the walk would never end here without this test.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST counts as done: another process may have been quicker, and a/b/ with a trailing slash
    // is collected as both a/b/ and a/b, so the second mkdir finds the first one's folder.
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // the umask may only narrow it; make it exact
    } else if (errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

// Creating, renaming or removing an entry needs write and search permission on the folder, not on
// the entry. The answer holds only for the moment of the call.
std::expected<void, std::string> can_replace_entries(const std::filesystem::path& dir) {
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The umask belongs to the whole process and is inherited by children; a file requested with 0666
// then comes out as 0600.
void make_new_files_private() { ::umask(077); }

namespace {

// True when the entry was wider; lstat so that a link is looked at, not its target.
std::expected<bool, std::string> narrow_one(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(common::shown(p) + ": " + std::strerror(errno));
  // chmod would follow a link and change its target, so links are left alone and not counted.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  // The mask keeps the owner and special bits and drops the file type: 0755 becomes 0700, 0644
  // becomes 0600.
  if (::chmod(p.c_str(),
              st.st_mode & 07700) != 0) return std::unexpected(common::shown(p) + ": " + std::strerror(errno));
  return true;
}

}  // namespace

// Returns how many entries had to change, so a second run over an unchanged tree gives 0. The
// first failure ends the run, and entries narrowed before it stay narrowed.
std::expected<std::size_t, std::string> narrow_to_owner(const std::filesystem::path& dir) {
  std::size_t narrowed = 0;
  // The iterator yields only what lies below dir, so dir itself is handled first.
  auto top = narrow_one(dir);
  if (!top) return std::unexpected(top.error());
  narrowed += *top;
  std::error_code ec;
  // The iterator does not descend into linked folders unless asked to.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto one = narrow_one(it->path());
    if (!one) return std::unexpected(one.error());
    narrowed += *one;
  }
  // A failed open or increment also ends the loop, so only ec tells an error from a finished walk.
  if (ec) return std::unexpected(common::shown(dir) + ": " + ec.message());
  return narrowed;
}

}  // namespace platform

namespace platform {

namespace {

using detail::sys_text;

std::string not_accepted(const std::filesystem::path& p, ProtectedKind kind) {
  return fmt::format("file protection: {} is a symbolic link or not a {}, so nothing was changed", common::shown(p),
                     kind == ProtectedKind::Folder ? "directory" : "regular file");
}

// Opens the entry itself, never what a link points to; O_NONBLOCK so that a
// planted fifo cannot hold the caller.
int open_entry(const std::filesystem::path& p, ProtectedKind kind) {
  // A folder's type is enforced by open itself; for a file there is no such flag, so the caller
  // has to check the type afterwards.
  const int dir_flag = kind == ProtectedKind::Folder ? O_DIRECTORY : 0;
  return ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | dir_flag);
}

class PosixProtection final : public FileProtection {
 public:
  // Type check and mode change use one descriptor, so both hit the same entry even if the path is
  // renamed meanwhile. The closing verify adds the owner check: a privileged process can change
  // another account's file and still gets an error here.
  std::expected<void, std::string> restrict(const std::filesystem::path& p, ProtectedKind kind) const override {
    const int fd = open_entry(p, kind);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) return std::unexpected(not_accepted(p, kind));
      return std::unexpected(fmt::format("file protection: cannot restrict {} ({})", common::shown(p), sys_text(err)));
    }
    struct stat st{};
    // Starts as success and collects the outcome, so that one close serves every branch below.
    std::expected<void, std::string> result;
    if (::fstat(fd, &st) != 0) {
      result = std::unexpected(fmt::format("file protection: cannot restrict {} ({})", common::shown(p),
                                           sys_text(errno)));
    } else if (kind == ProtectedKind::Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      result = std::unexpected(not_accepted(p, kind));
    } else if (::fchmod(fd, kind == ProtectedKind::Folder ? 0700 : 0600) != 0) {
      result = std::unexpected(fmt::format("file protection: cannot restrict {} ({})", common::shown(p),
                                           sys_text(errno)));
    }
    ::close(fd);
    if (!result) return result;
    auto checked = verify(p);
    if (!checked) {
      return std::unexpected(
          fmt::format("{} (after restricting {} as uid {})", checked.error(), common::shown(p), ::geteuid()));
    }
    return {};
  }

  // Only group and other bits count: 0400 passes, 0640 fails because 0640 & 077 is 040. The owner
  // must be the effective uid.
  std::expected<void, std::string> verify(const std::filesystem::path& p) const override {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("file protection: cannot examine {} ({})", common::shown(p), sys_text(errno)));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return std::unexpected(not_accepted(p, ProtectedKind::File));
    }
    if ((st.st_mode & 077) != 0) {
      return std::unexpected(
          fmt::format("file protection: {} is open to group or others (mode {:04o})", common::shown(p),
                      st.st_mode & 07777));
    }
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(fmt::format("file protection: {} belongs to uid {}, not to this service's account (uid {})",
                                         common::shown(p), st.st_uid, ::geteuid()));
    }
    return {};
  }

  // Judges the type alone, not mode or owner; a path that lstat cannot examine is accepted.
  std::expected<void, std::string> check_before_narrowing(const std::filesystem::path& p) const override {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return {};  // nothing there to examine
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_accepted(p, ProtectedKind::File));
    return {};
  }

  // Reports as text and has no error result. A wide mode is named before a wrong owner, and
  // account, when given, replaces the effective uid as the expected owner.
  std::string describe(const std::filesystem::path& p, std::optional<uid_t> account) const override {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "posix mode: could not be read";
    const char* label = (st.st_mode & 077) != 0                      ? "NOT RESTRICTED - group or others have access"
                        : st.st_uid != account.value_or(::geteuid()) ? "protected, BUT NOT THE EXPECTED ACCOUNT"
                                                                     : "protected, only this service's account";
    return fmt::format("posix mode ({}): {:04o} owner uid {}", label, st.st_mode & 07777, st.st_uid);
  }
};

}  // namespace

// Built on first use and shared by all callers, which works because the object holds no state.
const FileProtection& file_protection() {
  static const PosixProtection protection;
  return protection;
}

}  // namespace platform

namespace platform {

// O_EXCL makes any existing entry, even a dangling link, an error, and the mode is private from
// the moment the file appears.
std::expected<void, std::string> create_empty_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_text(errno));
  ::close(fd);
  return {};
}

// Without O_CREAT a missing file is an error. The old content is gone once open succeeds, so a
// later failure can leave the file empty or partly written.
std::expected<void, std::string> overwrite_existing(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_text(errno));
  std::size_t done = 0;
  // write may take less than asked: if 4 of 10 bytes go out, the next turn sends 6 from offset 4.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(sys_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// A missing entry counts as removed, so the call can be repeated; a link is removed itself, not
// its target.
std::expected<void, std::string> remove_entry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys_text(errno));
  return {};
}

// Syncing a file does not cover its name in the folder, so creations, renames and removals need
// this call to be durable.
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sys_text(err));
  return {};
}

}  // namespace platform
