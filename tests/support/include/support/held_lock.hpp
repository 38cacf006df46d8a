#pragma once
// A child process that holds the lock of a file (the system's flock) as a
// program of its own would: writing nothing in it, or a line of its own.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace support {

class LockHeldByChild {
 public:
  // Holds the lock of `path` until let go or killed; with `line`, writes it
  // in the file once it holds the lock, "{pid}" standing for its own id.
  explicit LockHeldByChild(const std::filesystem::path& path, std::optional<std::string> line = std::nullopt)
      : LockHeldByChild([&] {
          const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
          if (!line) return true;
          std::string text = *line;
          const std::string mark = "{pid}";
          for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), std::to_string(::getpid()));
          return ::ftruncate(fd, 0) == 0 &&
                 ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
        }) {}

  // Runs `take` in the child, which holds whatever it took, if it says it
  // did, until let go or killed (it ends without unwinding).
  explicit LockHeldByChild(const std::function<bool()>& take) {
    int held[2], go[2];
    if (::pipe(held) != 0) return;
    if (::pipe(go) != 0) {
      ::close(held[0]);
      ::close(held[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(held[0]);
      ::close(go[1]);
      if (!take()) ::_exit(3);
      (void)!::write(held[1], "h", 1);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(go[0]);
    go_ = go[1];
    if (pid_ > 0) {
      pollfd ready{held[0], POLLIN, 0};
      char byte = 0;
      holding_ = ::poll(&ready, 1, 60'000) == 1 && ::read(held[0], &byte, 1) == 1;
    }
    ::close(held[0]);
  }
  ~LockHeldByChild() { let_go(); }
  LockHeldByChild(const LockHeldByChild&) = delete;
  LockHeldByChild& operator=(const LockHeldByChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it got the lock (within a minute).
  bool holding() const { return holding_; }
  // Ends, letting the lock go and leaving the file as it is.
  void let_go() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    holding_ = false;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    let_go();
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool holding_ = false;
};

// The first of the processors this process may run on.
inline int first_allowed_cpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  return cpu;
}

// This process (or thread) runs on processor `cpu` alone from here.
inline bool pin_to_cpu(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// A record lock on the whole of a file, of each kind the system has: none
// of them is the file's flock.
enum class RecordLock : unsigned char { posix_write, posix_read, lockf, ofd_write, ofd_read };

inline const char* record_lock_name(RecordLock kind) {
  switch (kind) {
    case RecordLock::posix_write: return "a POSIX record lock (fcntl, write)";
    case RecordLock::posix_read: return "a POSIX record lock (fcntl, read)";
    case RecordLock::lockf: return "lockf's";
    case RecordLock::ofd_write: return "an open file description's lock (write)";
    case RecordLock::ofd_read: return "an open file description's lock (read)";
  }
  return "";
}

// What a LockHeldByChild runs to hold a record lock of `kind` on `path`,
// taken on processor `cpu`: the system lists a processor's locks newest
// first, so one taken after another lock there is listed before it.
inline std::function<bool()> take_record_lock(const std::filesystem::path& path, RecordLock kind, int cpu) {
  return [=] {
    if (!pin_to_cpu(cpu)) return false;
    const bool read = kind == RecordLock::posix_read || kind == RecordLock::ofd_read;
    const int fd = ::open(path.c_str(), (read ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (kind == RecordLock::lockf) return ::lockf(fd, F_TLOCK, 0) == 0;
    struct flock range {};
    range.l_type = read ? F_RDLCK : F_WRLCK;
    range.l_whence = SEEK_SET;
    const bool ofd = kind == RecordLock::ofd_write || kind == RecordLock::ofd_read;
    return ::fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &range) == 0;
  };
}

// The id of a process that has ended and been reaped: what a line left by a
// killed holder names.
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace support
