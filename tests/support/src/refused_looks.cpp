#include "support/refused_looks.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/refused_calls.hpp"

namespace support {

namespace {

std::string failed_call(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Every call of the kind of the calling thread, and of the threads and
// children it starts from then on, sent to the listener returned.
std::expected<int, std::string> send_calls_to_listener(RefusedCall call) {
  std::vector<long> numbers{SYS_newfstatat};
  if (call == RefusedCall::open) numbers = {SYS_openat, SYS_open};
  if (call == RefusedCall::read) numbers = {SYS_read, SYS_pread64};
  std::vector<sock_filter> checks;
  for (const long number : numbers) {
    checks.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    checks.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  return put_on_filter(checks.data(), checks.size(), SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

// Whether the descriptor a read was given is open, in the process that made
// the call, on `target`; told without allocating, and checked still to be
// that call once told.
bool reads_target(int listener, const seccomp_notif& req, const std::string& target) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%u/fd/%llu", req.pid, static_cast<unsigned long long>(req.data.args[0]));
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) return false;
  return n == static_cast<ssize_t>(target.size()) && std::memcmp(path, target.data(), target.size()) == 0;
}

// The answers to the looks sent to a listener: the n-th of the path refused.
class Answers {
 public:
  explicit Answers(const LookRefusal& refusal) : nth_(refusal.nth), err_(refusal.err), call_(refusal.call) {
    retarget(refusal.path.native());
  }

  int looks() const { return looks_.load(); }

  // Looks of `path` from here on. Each path named before is kept: the
  // answerer may still be comparing a call with it.
  void retarget(const std::string& path) {
    named_.push_back(std::make_unique<const std::string>(path));
    target_.store(named_.back().get());
    looks_ = 0;
  }

  // One call taken from the listener and answered; false when none can be
  // taken from it. `matches(req, target)` tells whether the call names the
  // path.
  template <class Matches>
  bool answer_one(int listener, const Matches& matches) {
    seccomp_notif req;
    std::memset(&req, 0, sizeof req);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return errno == EINTR || errno == ENOENT;
    seccomp_notif_resp resp;
    std::memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const int dir = static_cast<int>(req.data.args[0]);
    const std::string& target = *target_.load();
    const bool named = call_ == RefusedCall::read
                           ? target.starts_with('/') && reads_target(listener, req, target)
                           : (dir == AT_FDCWD || target.starts_with('/')) && matches(req, target);
    if (!target.empty() && named && ++looks_ == nth_) {
      resp.flags = 0;
      resp.error = -err_;
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    return true;
  }

 private:
  std::vector<std::unique_ptr<const std::string>> named_;
  std::atomic<const std::string*> target_{nullptr};
  int nth_;
  int err_;
  RefusedCall call_;
  std::atomic<int> looks_{0};
};

// Whether the name the call was given, in this process's memory, is
// `target`; compared without allocating, as the caller may be stopped in
// the allocator.
bool names_here(const seccomp_notif& req, const std::string& target) {
  const char* name = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(req.data.args[1]));
  if (name == nullptr) return false;
  for (std::size_t i = 0; i <= target.size(); ++i)
    if (name[i] != target.c_str()[i]) return false;
  return true;
}

// The same of a name in the process that made the call, read through its
// memory file; checked still to be that call once read.
bool names_there(int listener, const seccomp_notif& req, const std::string& target) {
  const std::string mem = "/proc/" + std::to_string(req.pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string name(target.size() + 1, '\1');
  const ssize_t n = ::pread(fd, name.data(), name.size(), static_cast<off_t>(req.data.args[1]));
  ::close(fd);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) return false;
  return n == static_cast<ssize_t>(name.size()) && name.compare(0, target.size(), target) == 0 &&
         name.back() == '\0';
}

// Whether the call came from a thread of this process, not from a program
// it started; told without allocating.
bool from_here(const seccomp_notif& req) {
  char task[64];
  std::snprintf(task, sizeof task, "/proc/self/task/%u", req.pid);
  return ::access(task, F_OK) == 0;
}

// A message of one byte with room for one descriptor, as the listener is
// handed from the child to the launcher.
struct OneDescriptor {
  char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};

  OneDescriptor() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  OneDescriptor(const OneDescriptor&) = delete;
  OneDescriptor& operator=(const OneDescriptor&) = delete;
};

bool send_descriptor(int sock, int fd) {
  OneDescriptor one;
  cmsghdr* cm = CMSG_FIRSTHDR(&one.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  return ::sendmsg(sock, &one.msg, 0) == 1;
}

// The descriptor sent, or -1 where none came.
int received_descriptor(int sock) {
  OneDescriptor one;
  ssize_t got = -1;
  while ((got = ::recvmsg(sock, &one.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  int fd = -1;
  if (got == 1)
    if (cmsghdr* cm = CMSG_FIRSTHDR(&one.msg); cm != nullptr && cm->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
  return fd;
}

std::atomic<pid_t> launched_child{0};
void pass_stop_on(int sig) {
  if (const pid_t child = launched_child.load(); child > 0) ::kill(child, sig);
}

}  // namespace

std::string_view call_name(RefusedCall call) {
  switch (call) {
    case RefusedCall::open:
      return "open";
    case RefusedCall::read:
      return "read";
    case RefusedCall::look:
      break;
  }
  return "look";
}

std::optional<RefusedCall> call_named(std::string_view name) {
  for (const RefusedCall call : {RefusedCall::look, RefusedCall::open, RefusedCall::read})
    if (call_name(call) == name) return call;
  return std::nullopt;
}

namespace {
// Those of the job running in this process (a child), if one is.
std::atomic<Answers*> answers_here{nullptr};
}  // namespace

void refuse_looks_from_now_at(const std::filesystem::path& path) {
  if (Answers* answers = answers_here.load()) answers->retarget(path.native());
}

Looked with_look_refused(const LookRefusal& refusal, const std::function<std::string()>& job) {
  const std::string said = in_child([&]() -> std::string {
    Answers answers(refusal);
    answers_here = &answers;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return "-\n" + failed_call("pipe", errno);
    std::atomic<int> listener{-1};
    // Started before the filter is put on, so that its own calls go through.
    std::thread answerer([&] {
      listener.wait(-1);
      if (listener.load() < 0) return;
      for (;;) {
        pollfd fds[] = {{listener.load(), POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const auto names = [&](const seccomp_notif& req, const std::string& target) {
          return from_here(req) ? names_here(req, target) : names_there(listener.load(), req, target);
        };
        // Closed once no call can be taken from it: those waiting then fail
        // instead of waiting for ever.
        if ((fds[0].revents & POLLIN) == 0 || !answers.answer_one(listener.load(), names)) {
          ::close(listener.load());
          return;
        }
      }
    });
    const auto filter = send_calls_to_listener(refusal.call);
    listener.store(filter ? *filter : -2);
    listener.notify_all();
    std::string text = filter ? job() : std::string();
    (void)::write(stop[1], "x", 1);
    answerer.join();
    answers_here = nullptr;
    if (!filter) return "-\n" + filter.error();
    return std::to_string(answers.looks()) + "\n" + text;
  });
  Looked out;
  const auto end = said.find('\n');
  const std::string head = said.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : said.substr(end + 1);
  if (head == "-" || head.empty() || head.find_first_not_of("0123456789") != std::string::npos) {
    out.unavailable = head == "-" ? rest : "the child said: " + said;
    return out;
  }
  out.looks = std::stoi(head);
  out.said = rest;
  return out;
}

ProcessOptions with_look_refused(ProcessOptions options, const LookRefusal& refusal,
                                 const std::filesystem::path& counted_in) {
  std::vector<std::string> args{"--" + std::string(call_name(refusal.call)), std::to_string(refusal.nth), std::to_string(refusal.err),
                                refusal.path.string(), counted_in.string(), options.binary.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  options.binary = calls_refused_launcher();
  return options;
}

int run_with_look_refused(const LookRefusal& refusal, const std::filesystem::path& counted_in, char** argv) {
  int sock[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) {
    std::fprintf(stderr, "%s\n", failed_call("socketpair", errno).c_str());
    return 125;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s\n", failed_call("fork", errno).c_str());
    return 125;
  }
  if (child == 0) {
    ::close(sock[0]);
    const auto filter = send_calls_to_listener(refusal.call);
    if (!filter) {
      std::fprintf(stderr, "%s\n", filter.error().c_str());
      ::_exit(125);
    }
    // The listener handed to the launcher, which answers every look from
    // here on, the program's own among them.
    if (!send_descriptor(sock[1], *filter)) ::_exit(125);
    ::close(*filter);
    ::close(sock[1]);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(sock[1]);
  launched_child = child;
  struct sigaction sa {};
  sa.sa_handler = pass_stop_on;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const int listener = received_descriptor(sock[0]);
  ::close(sock[0]);
  Answers answers(refusal);
  const auto names = [&](const seccomp_notif& req, const std::string& target) {
    return names_there(listener, req, target);
  };
  int status = 0;
  bool ended = false;
  while (listener >= 0) {
    pollfd fds[] = {{listener, POLLIN, 0}};
    // Woken now and then to see whether the program has ended, where the
    // system tells no listener that its filter is no longer used.
    const int ready = ::poll(fds, 1, 200);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      if (!answers.answer_one(listener, names)) break;
      continue;
    }
    if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
  }
  if (listener >= 0) ::close(listener);
  while (!ended && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!counted_in.empty()) std::ofstream(counted_in) << answers.looks() << "\n";
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace support
