/*
 * Starts child processes by fork and exec, each leading its own process group and killed by the
 * kernel when the thread that forked it ends. Spawner::spawn queues the work for one long-lived
 * thread, where do_spawn prepares arguments and pipes, forks, and learns through a close-on-exec
 * report pipe whether exec succeeded. The resulting Child owns a pidfd and the read ends of the
 * output pipes; try_wait and wait store the exit status, and later calls answer from it.
 * child_job::assign checks the group and parent of a child already started.
 */
#include "platform/process.hpp"
#include "sys_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/core.h>

extern char** environ;

namespace platform {

namespace {

using detail::sys_text;

// The status is an exit code after CLD_EXITED; otherwise it is the number of the signal that ended
// the child, with or without a core dump.
ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};
}

// The -1 left behind makes a repeated close do nothing; without it, a second close could hit an
// unrelated descriptor that took over the number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child's side after fork: only async-signal-safe calls. Failures go to
// the report pipe as the step's errno.
[[noreturn]] void child_main(pid_t parent, int report_fd, int out_w, int err_w, const char* program, char* const* argv,
                             char* const* envp, const char* cwd) {
  // Leaves by _exit, not exit, so that exit handlers and unflushed buffers copied from the parent
  // are not run a second time here.
  auto fail = [&](int err) {
    (void)!write_all(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  // The two zeros mean this process and its own id: the child leads a new group, which Child::kill
  // signals as a whole.
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have gone between fork and prctl.
  if (::getppid() != parent) fail(ESRCH);
  int dead = 0;
  if (::prctl(PR_GET_PDEATHSIG, &dead) != 0 || dead != SIGKILL) fail(EPERM);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail(errno);
  // The copies made by dup2 lack close-on-exec, so they survive exec while the pipe ends they came
  // from are closed by it.
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  // Signal dispositions the host changed must not reach the child.
  struct sigaction dfl {};
  // exec resets caught signals by itself but keeps ignored ones ignored, so SIGPIPE is set back
  // explicitly.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The mask of blocked signals also passes through fork and exec, hence an empty one.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  // Reached only when execve failed, as it does not return on success.
  fail(errno);
  ::_exit(127);
}

std::expected<Child, SpawnError> do_spawn(const SpawnSpec& spec) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> env;
  // Names about to be set are dropped from the inherited entries too, so the child does not see an
  // old and a new value. A name in both lists ends up set.
  auto removed = [&](std::string_view name) {
    for (const auto& r : spec.env_remove)
      if (r == name) return true;
    for (const auto& [n, v] : spec.env_set)
      if (n == name) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without '=' leaves eq at npos, and the whole entry is then taken as its name.
    if (!removed(entry.substr(0, eq))) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < spec.env_set.size(); ++i) {
    // For a name given twice the last value wins: A=1, B=2, A=3 yields B=2 and A=3.
    bool later = false;
    for (std::size_t j = i + 1; j < spec.env_set.size(); ++j)
      if (spec.env_set[j].first == spec.env_set[i].first) later = true;
    if (!later) env.push_back(spec.env_set[i].first + "=" + spec.env_set[i].second);
  }
  // These pointers lead into the strings of env, which must not change from here until the fork is
  // done.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = spec.program.native();
  std::vector<std::string> args{program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = spec.cwd ? spec.cwd->native() : std::string();

  // -1 marks an end not yet opened, so close_pipes works whichever pipe2 call fails.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pipes();
    return std::unexpected(SpawnError{e, sys_text(e)});
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_pipes();
    return std::unexpected(SpawnError{e, sys_text(e)});
  }
  if (pid == 0)
    child_main(parent, report[1], out[1], err[1], program.c_str(), argv.data(), envp.data(),
               spec.cwd ? cwd.c_str() : nullptr);

  // The parent's write ends must go first: with report[1] still open here, the read below would
  // never see end of file.
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int child_err = 0;
  ssize_t got = 0;
  // A successful exec closes the child's end and read returns 0; a failed step sends its errno and
  // read returns a positive count.
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got > 0) {
    int status = 0;
    // The child has left with 127; waiting for it keeps it from staying a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(SpawnError{child_err, sys_text(child_err)});
  }
  // Through the system call: the C library header of this release lacks C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd a Child could not be waited for, so the program already running is killed and
  // collected, and the spawn fails as a whole.
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(SpawnError{e, sys_text(e)});
  }
  return Child(pid, pidfd, out[0], err[0]);
}

}  // namespace

// Closes descriptors only: a child still running is neither killed nor waited for.
Child::~Child() { close_all(); }

// The source is left with -1 everywhere, so its destructor closes nothing. exchange also empties
// reaped_, which a plain move would leave holding a value.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
  }
  return *this;
}

void Child::close_all() {
  close_fd(pidfd_);
  close_fd(out_);
  close_fd(err_);
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (reaped_) return reaped_;
  if (pidfd_ < 0) return std::unexpected(std::string("no child"));
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return std::unexpected(sys_text(errno));
  }
  // With WNOHANG, waitid also succeeds when the child is still running and then leaves si_pid at
  // 0.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  reaped_ = from_siginfo(info);
  return reaped_;
}

std::expected<void, std::string> Child::kill() {
  // Once the child is reaped its id may belong to another process, so nothing is signalled.
  if (reaped_) return {};
  if (pidfd_ < 0) return std::unexpected(std::string("no child"));
  // The group first: while the leader is unreaped its id cannot be reused.
  ::killpg(pid_, SIGKILL);
  // ESRCH counts as success, since the child is already gone. Nothing is reaped here: a wait must
  // still collect the status.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return std::unexpected(sys_text(errno));
  return {};
}

// Blocks until the child ends; a child stuck writing to a full pipe that nobody reads keeps it
// waiting.
std::expected<ExitStatus, std::string> Child::wait() {
  if (reaped_) return *reaped_;
  if (pidfd_ < 0) return std::unexpected(std::string("no child"));
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) break;
    if (errno != EINTR) return std::unexpected(sys_text(errno));
  }
  reaped_ = from_siginfo(info);
  return *reaped_;
}

struct Spawner::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;

  void run() {
    for (;;) {
      // Jobs run one at a time in the order queued, and outside the lock, so other threads can
      // queue more meanwhile.
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

Spawner::Spawner() : impl_(new Impl) {
  // The children die with this thread, so it must live as long as the host:
  // it is never joined and its state is never freed.
  std::thread([impl = impl_] { impl->run(); }).detach();
}

Spawner& Spawner::shared() {
  // Initialised once even when threads race for it, and never deleted, so it outlasts the static
  // destructors at exit.
  static Spawner* spawner = new Spawner();
  return *spawner;
}

std::expected<Child, SpawnError> Spawner::spawn(const SpawnSpec& spec) {
  // The job refers to these locals and to spec by reference, which holds because this call does
  // not return before the result is set.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::optional<std::expected<Child, SpawnError>> result;
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.emplace_back([&] {
      auto r = do_spawn(spec);
      // The notify happens under done_mu: the caller cannot wake, return and destroy done_cv until
      // this lock is released.
      std::lock_guard l(done_mu);
      result.emplace(std::move(r));
      done_cv.notify_one();
    });
  }
  impl_->cv.notify_one();
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

namespace child_job {

// Changes nothing about the child: it confirms that its group id equals its own id and that this
// process is its parent.
std::expected<void, std::string> assign(const Child& child) {
  const pid_t pid = child.pid();
  if (pid <= 0) return std::unexpected(std::string("no child process"));
  const pid_t pgid = ::getpgid(pid);
  if (pgid < 0) return std::unexpected(fmt::format("the child's process group cannot be read: {}", sys_text(errno)));
  if (pgid != pid) return std::unexpected(std::string("the child is not in a process group of its own"));
  // The fourth field of /proc/<pid>/stat is the parent's id.
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("the child's parent cannot be read: {}", sys_text(errno)));
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::unexpected(std::string("the child's parent cannot be read"));
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The second field is the program's name in parentheses and may itself contain ')' or blanks, so
  // reading starts after the last one. From "42 (a) b) S 7" that leaves " S 7": the state S is
  // skipped and 7 is the parent.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos) return std::unexpected(std::string("the child's parent cannot be read"));
  long ppid = -1;
  if (std::sscanf(std::string(stat.substr(close_paren + 1)).c_str(), " %*c %ld", &ppid) != 1 ||
      ppid != ::getpid())
    return std::unexpected(std::string("the child is not a child of the host"));
  return {};
}

}  // namespace child_job

}  // namespace platform
