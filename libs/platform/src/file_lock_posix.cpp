#include "platform/file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/random.hpp"
#include "platform/scratch_folder.hpp"
#include "sys_text.hpp"

namespace platform {

using detail::sys_text;

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
  static int fd(const FileLock& lock) { return lock.fd_; }
  static void named(FileLock& lock) { lock.named_ = true; }
};

namespace {

// The descriptor of the lock whose file a stop signal empties (-1: none),
// whether such a signal is ending the process, and whether its line is
// being written.
std::atomic<int> stop_fd{-1};
std::atomic<bool> stopping{false};
std::atomic<bool> naming{false};
std::atomic<LockTakeHook> take_hook{nullptr};

void take_step(std::string_view step) {
  if (const LockTakeHook hook = take_hook.load()) hook(step);
}

}  // namespace

void FileLock::release() {
  if (fd_ < 0) return;
  int registered = fd_;
  if (!stop_fd.compare_exchange_strong(registered, -1) && stopping) {
    // A stop signal's handler is emptying the file: the process ends, and
    // lets go of the lock only then, so no one else's line is emptied.
    fd_ = -1;
    return;
  }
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
// refused, closes.
std::expected<FileLock, LockError> lock_open(int fd, bool wait, bool shared) {
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt, {}});
  int rc;
  do {
    rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        LockError{err == EWOULDBLOCK ? LockError::Kind::held : LockError::Kind::open, sys_text(err), std::nullopt, {}});
  }
  return FileLockAccess::make(fd);
}

// The file as the system's lock list names it: major and minor device
// numbers in two or more hex digits, and the inode in decimal.
std::string fmt_file_id(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

std::expected<std::string, std::string> random_token() {
  unsigned char raw[kTokenDigits / 2] = {};
  if (auto read = random_bytes(raw, sizeof raw); !read) return std::unexpected(std::move(read.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : raw) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::atomic<LockListHook> list_hook{nullptr};
std::atomic<const char*> list_path{nullptr};
std::atomic<int> try_error{0};

// The holder's id in a line of the lock list (or of a process's record of
// its locks) that names the lock of `file` as held: "<n>: FLOCK  ADVISORY
// WRITE <pid> <major>:<minor>:<inode> <start> <end>" (READ for a shared
// one). Only flock's kind is this lock: a record lock ("POSIX", "OFDLCK")
// or a lease on the same file is another lock and holds nothing of it. A
// waiter's line has "->" after the number and holds nothing.
std::optional<std::int64_t> holder_in_line(std::string_view line, std::string_view file) {
  std::string_view words[6];
  std::size_t count = 0;
  while (count < std::size(words)) {
    const std::size_t start = line.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    words[count] = line.substr(0, line.find_first_of(" \t\n"));
    line.remove_prefix(words[count++].size());
  }
  if (count < std::size(words) || !words[0].ends_with(':') || words[1] != "FLOCK" ||
      (words[3] != "READ" && words[3] != "WRITE") || words[5] != file)
    return std::nullopt;
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
  if (ec != std::errc{} || end != words[4].data() + words[4].size()) return std::nullopt;
  return pid;
}

// What the system's list of held locks (Linux's /proc/locks) says of the
// lock of `file`: its holder's id when an entry was read, and whether the
// list was read whole in one go. Reading it takes nothing, so no one taking
// the lock meanwhile is refused.
struct Listed {
  std::optional<std::int64_t> holder;
  bool whole = false;
};

std::optional<Listed> read_lock_list(std::string_view file) {
  const char* path = list_path.load();
  const int list = ::open(path != nullptr ? path : "/proc/locks", O_RDONLY | O_CLOEXEC);
  if (list < 0) return std::nullopt;
  // One read gives a page at most, read under the list's own lock; between
  // two reads others' locks come and go, and an entry removed before the
  // point reached moves the rest back, so one can be passed over. A read
  // stops short of a page only at the end of the list or before a lock
  // whose waiters do not fit in what is left (it takes dozens for half a
  // page): a first read of less than half a page, and nothing after it, is
  // the whole list at one instant.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Listed listed;
  std::string pending;
  char buf[16384];
  int reads = 0;
  std::size_t first = 0;
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(list, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A list that cannot be read is no list: what it held so far says
    // nothing of what it did not.
    if (n < 0 && !listed.holder) {
      ::close(list);
      return std::nullopt;
    }
    ended = n == 0;
    if (n <= 0) break;
    if (++reads == 1) first = static_cast<std::size_t>(n);
    if (const LockListHook hook = list_hook.load()) hook(std::string_view(buf, static_cast<std::size_t>(n)));
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t end; !listed.holder && (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
      listed.holder = holder_in_line(std::string_view(pending).substr(from, end - from), file);
    if (listed.holder) break;
    pending.erase(0, from);
  }
  ::close(list);
  if (!listed.holder && !pending.empty()) listed.holder = holder_in_line(pending, file);
  listed.whole = ended && (reads == 0 || (reads == 1 && first < page / 2));
  return listed;
}

// What process `pid`'s own record of the locks held through each of its
// open files ("lock:" lines of /proc/<pid>/fdinfo/<fd>) says of the lock of
// the file `st` describes, which no others' locks coming and going can pass
// over: its holder's id when one of them holds it; `looked` when each of
// its open files could be told apart and every one of that file read, so
// that none holding it means the process holds nothing of it.
struct LookedInto {
  std::optional<std::int64_t> holder;
  bool looked = false;
};

LookedInto look_into(std::int64_t pid, const struct stat& st, std::string_view file) {
  const std::string base = "/proc/" + std::to_string(pid);
  const int fds = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return {};
  DIR* dir = ::fdopendir(fds);
  if (dir == nullptr) {
    ::close(fds);
    return {};
  }
  LookedInto seen{std::nullopt, true};
  while (!seen.holder) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    struct stat open {};
    if (::fstatat(fds, entry->d_name, &open, 0) != 0) {
      // One closed since the listing is no longer open; any other may be
      // this file, unseen: a process without the right to look into
      // another's open files (root in a container, say) lists them all the
      // same.
      if (errno != ENOENT) seen.looked = false;
      continue;
    }
    if (open.st_dev != st.st_dev || open.st_ino != st.st_ino) continue;
    std::FILE* info = std::fopen((base + "/fdinfo/" + entry->d_name).c_str(), "re");
    if (info == nullptr) {
      seen.looked = false;
      continue;
    }
    char line[512];
    while (!seen.holder && std::fgets(line, sizeof line, info) != nullptr) {
      const std::string_view text(line);
      if (text.starts_with("lock:")) seen.holder = holder_in_line(text.substr(5), file);
    }
    std::fclose(info);
  }
  ::closedir(dir);
  return seen;
}

// The holder's id, when process `pid` holds the lock of the file `st`
// describes through one of its open files (look_into).
std::optional<std::int64_t> held_through(std::int64_t pid, const struct stat& st, std::string_view file) {
  return look_into(pid, st, file).holder;
}

// The holder's id, when any process this one may look into holds the lock
// of the file `st` describes (held_through for each).
std::optional<std::int64_t> held_by_any(const struct stat& st, std::string_view file) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::int64_t> holder;
  while (!holder) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    std::int64_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc{} && end == name.data() + name.size() && pid > 0) holder = held_through(pid, st, file);
  }
  ::closedir(proc);
  return holder;
}

// Who holds the lock of the open `fd`: none when it is free; nullopt inside
// when there is no list of the system's locks to read.
std::expected<std::optional<LockHolder>, std::string> holder_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_text(errno));
  const std::string file = fmt_file_id(st);
  const auto named = holder_named_in(fd);
  const auto listed = read_lock_list(file);
  std::optional<std::int64_t> pid;
  if (!listed) {
    // No list of the system's locks to read: the lock is tried, and let go
    // at once, as the only other way to see whether it is held. Who holds
    // it is then what the processes' own records say, as for a list read
    // in parts; the file's line alone names no one.
    int rc = -1;
    if (const int err = try_error.load(); err != 0)
      errno = err;
    else
      do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
    if (rc == 0) (void)::flock(fd, LOCK_UN);
    if (rc != 0 && errno != EWOULDBLOCK) return std::unexpected(sys_text(errno));
    if (rc == 0) return std::nullopt;
    if (named) pid = held_through(named->pid, st, file);
    if (!pid) pid = held_by_any(st, file);
    if (!pid) return LockHolder{};
  } else {
    pid = listed->holder;
    // Not seen in a list read in parts, it may have been passed over: the
    // process the line names is asked first (every holder of this system
    // names itself), then, for a holder that wrote no line, every process
    // this one may look into. A process of another account is seen in the
    // list alone.
    if (!pid && !listed->whole && named) pid = held_through(named->pid, st, file);
    if (!pid && !listed->whole) pid = held_by_any(st, file);
  }
  if (!pid) return std::nullopt;
  if (named && *pid > 0 && named->pid == *pid) {
    LockHolder holder = *named;
    holder.named = true;
    return holder;
  }
  return LockHolder{std::max<std::int64_t>(*pid, 0), {}, {}, false};
}

// How long a holding that is being let go is waited for: a look holds a
// file for a moment only, and a refusal of one whose holder is gone yet
// shares it (a child that was given it) is not put off for long.
constexpr auto kLetGoBound = std::chrono::seconds(2);

// Whether the lock of the open `fd`, refused while the list names process
// `pid` its holder, is being let go: that process's own record says that it
// holds nothing of the file.
bool being_let_go(int fd, std::int64_t pid) {
  struct stat st {};
  if (pid <= 0 || ::fstat(fd, &st) != 0) return false;
  const LookedInto seen = look_into(pid, st, fmt_file_id(st));
  return seen.looked && !seen.holder;
}

// lock_file, and with `read_holder` a refusal names the holder.
std::expected<FileLock, LockError> take_lock(const std::filesystem::path& path, bool read_holder) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt, {}});
  // A holder may let go between the refusal and the look at it, or be
  // letting go: then the lock is tried again, for a while. A process
  // looking into others' open files (as a look at a lock does, into this
  // process's too) holds the one it reads for that instant, and a lock let
  // go by closing that file goes only once the look is done. The list then
  // names a process that, as its own record says, holds nothing of the
  // file: this one, say, that has just let go. A holder no look can see (of
  // another account, passed over in a list read in parts) is refused only
  // once the time is up.
  const auto until = std::chrono::steady_clock::now() + kLetGoBound;
  for (int turn = 0;; ++turn) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return FileLockAccess::make(fd);
    const int err = errno;
    LockError refused{err == EWOULDBLOCK ? LockError::Kind::held : LockError::Kind::open, sys_text(err), std::nullopt,
                      {}};
    if (refused.kind == LockError::Kind::held) {
      const auto holder = holder_of(fd);
      if (holder && (!*holder || being_let_go(fd, (*holder)->pid)) &&
          std::chrono::steady_clock::now() < until) {
        if (turn < 8)
          std::this_thread::yield();
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (read_holder && holder && *holder) {
        if ((*holder)->pid > 0) refused.holder = (*holder)->pid;
        refused.holder_kind = (*holder)->kind;
        refused.holder_named = (*holder)->named;
      }
    }
    ::close(fd);
    return std::unexpected(std::move(refused));
  }
}

// Empties the stop lock's file, removes the scratch folders and ends the
// process by the signal, as it would have ended without this handler.
extern "C" void empty_and_stop(int sig) {
  stopping = true;
  // A line being written on another thread is emptied once it is written
  // (the writer's own thread holds the signals back meanwhile).
  while (naming.load()) {
  }
  if (const int fd = stop_fd.exchange(-1); fd >= 0) (void)::ftruncate(fd, 0);
  remove_scratch_folders_now();
  ::raise(sig);
  // Still here: the first process of a pid namespace, to which the system
  // does not deliver a signal of the default action. It ends all the same,
  // with the status a shell gives an end by that signal.
  ::_exit(128 + sig);
}

// The handler ends the process on SIGTERM and SIGINT, emptying the stop
// lock's file first, but for a signal this process ignores (as it started:
// the handler is in place only from here to its end), which stays ignored.
void stop_by_handler() {
  struct sigaction action {};
  action.sa_handler = empty_and_stop;
  // Back to the default at once, so that the signal raised again ends the
  // process.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
    (void)::sigaction(sig, &action, nullptr);
  }
}

// The handler empties `fd`'s file on SIGTERM and SIGINT (stop_by_handler).
void empty_on_stop(int fd) {
  stop_fd = fd;
  stop_by_handler();
}

}  // namespace

void end_on_stop_signals() { stop_by_handler(); }

std::expected<FileLock, LockError> lock_folder(const std::filesystem::path& path, bool wait, bool shared) {
  auto lock = lock_open(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), wait, shared);
  if (!lock) return lock;
  // Still the folder of that name: one renamed or removed while the lock was
  // waited for (or won) is not the folder asked for. A look the system
  // refuses is told as itself.
  struct stat held {}, named {};
  if (::fstat(FileLockAccess::fd(*lock), &held) != 0 || ::lstat(path.c_str(), &named) != 0)
    return std::unexpected(LockError{LockError::Kind::open, sys_text(errno), std::nullopt, {}});
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return std::unexpected(LockError{LockError::Kind::open, sys_text(ENOENT), std::nullopt, {}});
  return lock;
}

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path) { return take_lock(path, false); }

std::expected<FileLock, LockError> lock_file_naming_holder(const std::filesystem::path& path, std::string_view kind,
                                                           OnStop on_stop) {
  auto lock = take_lock(path, true);
  if (!lock) return lock;
  take_step("locked");
  const int fd = FileLockAccess::fd(*lock);
  std::string text = std::to_string(::getpid());
  if (is_kind(kind)) {
    auto token = random_token();
    if (!token) return std::unexpected(LockError{LockError::Kind::open, std::move(token.error()), std::nullopt, {}});
    text += " " + std::string(kind) + " " + *token;
  }
  text += "\n";
  // With the line emptied on a stop, the stop signals are held back from
  // before the handler is in place until the line is written: no stop
  // falls between the two.
  const bool empty_line = on_stop == OnStop::empty_line;
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (empty_line) {
    (void)::pthread_sigmask(SIG_BLOCK, &stops, &before);
    naming = true;
    empty_on_stop(fd);
    take_step("handled");
  }
  // Named from here, so that a line cut short is emptied with the lock.
  FileLockAccess::named(*lock);
  int err = ::ftruncate(fd, 0) == 0 ? 0 : errno;
  take_step("emptied");
  if (err == 0) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) err = n < 0 ? errno : EIO;
  }
  take_step("written");
  if (err != 0) *lock = FileLock();
  if (empty_line) {
    naming = false;
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (err != 0) return std::unexpected(LockError{LockError::Kind::open, sys_text(err), std::nullopt, {}});
  take_step("taken");
  return lock;
}

std::expected<std::optional<LockHolder>, std::string> lock_holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(sys_text(errno));
  }
  auto holder = holder_of(fd);
  ::close(fd);
  return holder;
}

void empty_name_now() {
  if (const int fd = stop_fd.exchange(-1); fd >= 0) (void)::ftruncate(fd, 0);
}

void set_lock_list_hook(LockListHook hook) { list_hook = hook; }

void set_lock_list_path(const char* path) { list_path = path; }

void set_lock_take_hook(LockTakeHook hook) { take_hook = hook; }

void set_lock_try_error(int err) { try_error = err; }

}  // namespace platform
