#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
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

constexpr std::size_t kTokenDigits = 16;

bool is_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > 32) return false;
  for (const char c : kind)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

bool is_token(std::string_view token) {
  if (token.size() != kTokenDigits) return false;
  for (const char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The holding the file names: "<pid>" alone (as older holders wrote it) or
// "<pid> <kind> <token>", then a line break or the end.
std::optional<LockHolder> holder_named_in(int fd) {
  char buf[96];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (const auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  else if (static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  LockHolder holder;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), holder.pid);
  if (ec != std::errc{} || end == text.data() || holder.pid <= 0) return std::nullopt;
  std::string_view rest = text.substr(static_cast<std::size_t>(end - text.data()));
  if (rest.empty()) return holder;
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view kind = rest.substr(0, space);
  const std::string_view token = rest.substr(space + 1);
  if (!is_kind(kind) || !is_token(token)) return std::nullopt;
  holder.kind = std::string(kind);
  holder.token = std::string(token);
  return holder;
}

// The lock on the open `fd` (-1: the open failed), which it then holds or,
// refused, closes; with `read_holder` a refusal names the holder that the
// file names.
std::expected<FileLock, LockError> lock_open(int fd, bool wait, bool shared, bool read_holder) {
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt, {}});
  int rc;
  do {
    rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    LockError refused{err == EWOULDBLOCK ? LockError::Kind::held : LockError::Kind::open,
                      sys_text(err), std::nullopt, {}};
    if (read_holder && refused.kind == LockError::Kind::held)
      if (const auto holder = holder_named_in(fd)) {
        refused.holder = holder->pid;
        refused.holder_kind = holder->kind;
      }
    ::close(fd);
    return std::unexpected(std::move(refused));
  }
  return FileLockAccess::make(fd);
}

std::expected<FileLock, LockError> take_lock(const std::filesystem::path& path, bool read_holder) {
  return lock_open(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), false, false, read_holder);
}

// The file as the system's lock list names it: major and minor device
// numbers in two or more hex digits, and the inode in decimal.
std::string fmt_file_id(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

std::string random_token() {
  unsigned char raw[kTokenDigits / 2] = {};
  for (std::size_t got = 0; got < sizeof raw;) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : raw) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Whether the system's list of held locks (Linux's /proc/locks) has one on
// the file `st` describes; none when there is no such list. Reading it takes
// nothing, so no one taking the lock meanwhile is refused.
std::optional<bool> lock_listed(const struct stat& st) {
  std::FILE* list = std::fopen("/proc/locks", "re");
  if (list == nullptr) return std::nullopt;
  const std::string file = fmt_file_id(st);
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, list) != nullptr) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
    // a waiter's line has "->" after the number and holds nothing.
    std::string_view text(line);
    if (text.find("->") != std::string_view::npos) continue;
    for (std::size_t at = text.find(file); at != std::string_view::npos; at = text.find(file, at + 1)) {
      const bool starts = at > 0 && text[at - 1] == ' ';
      const std::size_t end = at + file.size();
      if (starts && end < text.size() && text[end] == ' ') found = true;
    }
  }
  std::fclose(list);
  return found;
}

}  // namespace

std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait, bool shared) {
  auto lock = lock_open(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), wait, shared, false);
  if (!lock) return lock;
  // Still the folder of that name: one renamed or removed while the lock was
  // waited for (or won) is not the folder asked for.
  struct stat held {}, named {};
  if (::fstat(FileLockAccess::fd(*lock), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return std::unexpected(LockError{LockError::Kind::open, sys_text(ENOENT), std::nullopt, {}});
  return lock;
}

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path) { return take_lock(path, false); }

std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path, std::string_view kind) {
  auto lock = take_lock(path, true);
  if (!lock) return lock;
  const int fd = FileLockAccess::fd(*lock);
  std::string text = std::to_string(::getpid());
  if (is_kind(kind)) text += " " + std::string(kind) + " " + random_token();
  text += "\n";
  if (::ftruncate(fd, 0) != 0)
    return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt, {}});
  const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(LockError{LockError::Kind::open, sys_text(n < 0 ? errno : EIO), std::nullopt, {}});
  FileLockAccess::named(*lock);
  return lock;
}

std::expected<std::optional<LockHolder>, std::string> lock_holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(sys_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_text(err));
  }
  // The list is read a page at a time while others' locks come and go, so
  // an entry can be passed over: one not seen is looked for again, and a
  // holder that names itself and still runs is held all the same.
  auto held = lock_listed(st);
  if (held && !*held) held = lock_listed(st);
  if (held && !*held) {
    const auto named = holder_named_in(fd);
    held = named && (::kill(static_cast<pid_t>(named->pid), 0) == 0 || errno == EPERM);
  }
  if (!held) {
    // No list of the system's locks to read: the lock is tried, and let go
    // at once, as the only other way to see it.
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    held = rc != 0 && errno == EWOULDBLOCK;
    if (rc == 0) (void)::flock(fd, LOCK_UN);
  }
  std::optional<LockHolder> holder;
  if (*held) holder = holder_named_in(fd).value_or(LockHolder{});
  ::close(fd);
  return holder;
}

}  // namespace platform
