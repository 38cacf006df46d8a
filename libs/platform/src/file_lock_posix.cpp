#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "sys_text.hpp"

namespace platform {

using detail::sys_text;

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
  static int fd(const FileLock& lock) { return lock.fd_; }
  static void named(FileLock& lock) { lock.named_ = true; }
};

void FileLock::release() {
  if (fd_ < 0) return;
  if (named_) (void)::ftruncate(fd_, 0);
  ::close(fd_);
  fd_ = -1;
}

FileLock::~FileLock() { release(); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    named_ = other.named_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// The process id at the start of the lock file, if it names one.
std::optional<std::int64_t> holder_named_in(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end == text.data() || pid <= 0) return std::nullopt;
  if (end != text.data() + text.size() && *end != '\n') return std::nullopt;
  return pid;
}

// The lock on the open `fd` (-1: the open failed), which it then holds or,
// refused, closes; with `read_holder` a refusal names the process that the
// file names.
std::expected<FileLock, LockError> lock_open(int fd, bool wait, bool read_holder) {
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    LockError refused{err == EWOULDBLOCK ? LockError::Kind::held : LockError::Kind::open, sys_text(err),
                      std::nullopt};
    if (read_holder && refused.kind == LockError::Kind::held) refused.holder = holder_named_in(fd);
    ::close(fd);
    return std::unexpected(std::move(refused));
  }
  return FileLockAccess::make(fd);
}

std::expected<FileLock, LockError> take_lock(const std::filesystem::path& path, bool read_holder) {
  return lock_open(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), false, read_holder);
}

}  // namespace

std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait) {
  return lock_open(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), wait, false);
}

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path) { return take_lock(path, false); }

std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path) {
  auto lock = take_lock(path, true);
  if (!lock) return lock;
  const int fd = FileLockAccess::fd(*lock);
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt});
  const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(LockError{LockError::Kind::open, sys_text(n < 0 ? errno : EIO), std::nullopt});
  FileLockAccess::named(*lock);
  return lock;
}

}  // namespace platform
