#pragma once
// A child process that holds the lock of a file (the system's flock) as a
// program of its own would: writing nothing in it, or a line of its own.

#include <poll.h>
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

// The id of a process that has ended and been reaped: what a line left by a
// killed holder names.
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace support
