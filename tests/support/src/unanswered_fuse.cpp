#include "support/unanswered_fuse.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/process.hpp"

namespace support {

namespace {

RunResult sh(const std::string& line) {
  ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + line};
  return run(std::move(o));
}

// In the holder: mounts of its own, and the FUSE mount made there on a
// connection it never reads. The step that failed (errno set), or none.
const char* mount_unanswered(const char* at, const char* device) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
  // Left open and never read: the kernel waits on it for every answer.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse";
  char options[128];
  std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fd);
  if (::mount(device, at, "fuseblk", MS_NOSUID | MS_NODEV, options) != 0) return "mount -t fuseblk";
  return nullptr;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

UnansweredFuse::UnansweredFuse(const std::filesystem::path& at, const std::filesystem::path& image) {
  std::error_code ec;
  std::filesystem::create_directories(at, ec);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
    return;
  }
  const auto attached = sh("truncate -s 1M '" + image.string() + "' && losetup -f --show '" + image.string() + "'");
  if (attached.code != 0) {
    why_ = "no loop device could be attached: " + attached.err;
    return;
  }
  device_ = attached.out;
  while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string target = at.string();
  const pid_t parent = ::getpid();
  holder_ = ::fork();
  if (holder_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  if (holder_ == 0) {
    // Gone with the test, should it end first: the connection is aborted
    // as the holder's end of it closes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(ready[0]);
    const char* failed = mount_unanswered(target.c_str(), device_.c_str());
    char said[256];
    const int n = failed ? std::snprintf(said, sizeof said, "%s: %s", failed, std::strerror(errno))
                         : std::snprintf(said, sizeof said, "mounted");
    (void)!::write(ready[1], said, static_cast<std::size_t>(n));
    ::close(ready[1]);
    if (failed) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  const std::string said = read_to_end(ready[0]);
  ::close(ready[0]);
  if (said != "mounted") {
    why_ = "no FUSE mount could be made: " + (said.empty() ? std::string("the holder ended") : said);
    ::kill(holder_, SIGKILL);
    reap(holder_);
    holder_ = -1;
  }
}

UnansweredFuse::~UnansweredFuse() {
  if (holder_ > 0) {
    // Its end of the connection, its last, closes as it ends: the connection
    // is aborted (a call still waiting fails at once), and its mounts go
    // with the namespace once no process is left in it.
    ::kill(holder_, SIGKILL);
    reap(holder_);
  }
  // Let go once the mount no longer holds it, where it still does.
  if (!device_.empty()) (void)sh("losetup -d '" + device_ + "'");
}

std::optional<std::string> UnansweredFuse::in_its_mounts(const std::function<std::string()>& body,
                                                         std::chrono::milliseconds limit) const {
  if (holder_ < 0) return "no mounts to run in: " + why_;
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    // A group of its own, so that what it starts is killed with it.
    ::setpgid(0, 0);
    ::close(fds[0]);
    std::string text;
    // Entering the mounts puts this process at their root, which is the
    // whole system's even where the test runs in a chroot: the holder's own
    // root is taken back before the folder it ran in.
    const int root = ::open(("/proc/" + std::to_string(holder_) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (root < 0 || fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) {
      text = std::string("its mounts: ") + std::strerror(errno);
    } else if (::fchdir(root) != 0 || ::chroot(".") != 0) {
      text = std::string("its root: ") + std::strerror(errno);
    } else {
      if (!here.empty() && ::chdir(here.c_str()) != 0) text = std::string("chdir: ") + std::strerror(errno);
      if (text.empty()) text = body();
    }
    write_all(fds[1], text);
    ::_exit(0);
  }
  ::setpgid(child, child);
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string said;
  const auto drain = [&] { said += read_to_end(fds[0]); };
  int status = 0;
  const bool ended = eventually(
      [&] {
        drain();
        return ::waitpid(child, &status, WNOHANG) == child;
      },
      limit);
  if (ended) {
    drain();
  } else {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    reap(child);
  }
  ::close(fds[0]);
  if (!ended) return std::nullopt;
  return said;
}

}  // namespace support
