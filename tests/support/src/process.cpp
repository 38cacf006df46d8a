#include "support/process.hpp"
#include "support/refused_calls.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace support {

namespace {

// The children a Process started and has not reaped: every other child of
// this process is one it forked for a moment or an orphan it was given.
// Never freed: a Process of static storage may end after this file's statics.
struct Started {
  std::mutex lock;
  std::set<pid_t> pids;
};
Started& started() {
  static auto* s = new Started;
  return *s;
}

void note_started(pid_t pid) {
  std::lock_guard guard(started().lock);
  started().pids.insert(pid);
}

void note_reaped(pid_t pid) {
  std::lock_guard guard(started().lock);
  started().pids.erase(pid);
}

bool was_started(pid_t pid) {
  std::lock_guard guard(started().lock);
  return started().pids.contains(pid);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first process of a pid namespace, made by a forked child of this
// process with async-signal-safe calls only; its outside pid, to pass the
// stop signals on to.
std::atomic<pid_t> passed_to{-1};

extern "C" void pass_on(int sig) {
  if (const pid_t to = passed_to.load(); to > 0) ::kill(to, sig);
}

bool write_text(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<std::size_t>(size)) == size;
  ::close(fd);
  return written;
}

struct Namespace {
  char uid_map[64] = {};
  char gid_map[64] = {};

  static Namespace of_this_process() {
    Namespace ns;
    std::snprintf(ns.uid_map, sizeof ns.uid_map, "%u %u 1\n", ::getuid(), ::getuid());
    std::snprintf(ns.gid_map, sizeof ns.gid_map, "%u %u 1\n", ::getgid(), ::getgid());
    return ns;
  }

  // In the forked child: the namespace is made, and its first process is
  // forked and returns true, while this one passes SIGTERM and SIGINT on
  // to it and ends as it ends. False: no namespace could be made.
  bool enter_as_pid_1() const {
    // With a user namespace of the same ids where the account may not make
    // a pid namespace alone.
    if (::unshare(CLONE_NEWPID) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
      if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", uid_map) ||
          !write_text("/proc/self/gid_map", gid_map))
        return false;
    }
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t first = ::fork();
    if (first < 0) ::_exit(125);
    if (first == 0) {
      // Ends with the one that passes the signals on, should it be killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      return true;
    }
    passed_to = first;
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0)
      if (errno != EINTR) ::_exit(125);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
};

}  // namespace

std::optional<std::string> pid_namespace_refused(const std::filesystem::path& program) {
  ProcessOptions o;
  o.binary = program;
  o.args = {"help"};
  o.pid_namespace = true;
  const RunResult r = run(std::move(o));
  if (r.code == 0) return std::nullopt;
  if (r.code == 125) return "no pid namespace can be made here (nor a user namespace to make one in)";
  return "the program run as the first process of a pid namespace ended with " + std::to_string(r.code) + ": " + r.err;
}

bool signal_waits(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
  return false;
}

Process::Process(ProcessOptions options) {
  const auto in_path = io_ / "stdin";
  {
    std::ofstream in(in_path, std::ios::binary);
    in << options.stdin_text;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = kv.substr(0, eq);
    if (key.starts_with("QUORVANE_")) continue;
    env[key] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // The sanitizers' allocator takes the bound; an address space limit would
  // refuse their shadow memory at the child's start.
  if (options.memory_budget) {
    auto& asan = env["ASAN_OPTIONS"];
    asan += std::string(asan.empty() ? "" : ":") +
            "max_allocation_size_mb=" + std::to_string(std::max<std::uint64_t>(1, *options.memory_budget >> 20));
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{options.binary.string()};
  if (!options.refused_calls.empty())
    argv_strings.insert(argv_strings.begin(),
                        {calls_refused_launcher().string(), calls_list(options.refused_calls)});
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (options.open_files_limit || options.cpus || !options.ignored_signals.empty() || options.pid_namespace) {
    // posix_spawn can set neither limits nor CPUs: fork, and only
    // async-signal-safe calls in the child.
    const std::string in_s = in_path.string(), out_s = (io_ / "stdout").string(), err_s = (io_ / "stderr").string();
    const std::string cwd_s = options.cwd.string();
    rlimit lim{};
    const bool limit_files = options.open_files_limit.has_value();
    if (limit_files) lim = {*options.open_files_limit, *options.open_files_limit};
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (options.cpus) {
      cpu_set_t own;
      CPU_ZERO(&own);
      if (::sched_getaffinity(0, sizeof own, &own) != 0) throw std::runtime_error("sched_getaffinity failed");
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(*options.cpus); ++cpu)
        if (CPU_ISSET(cpu, &own)) {
          CPU_SET(cpu, &cpus);
          ++taken;
        }
    }
    const Namespace ns = Namespace::of_this_process();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ > 0) note_started(pid_);
    if (pid_ == 0 && options.pid_namespace && !ns.enter_as_pid_1()) ::_exit(125);
    if (pid_ == 0) {
      const int in = ::open(in_s.c_str(), O_RDONLY);
      const int out = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      if (!cwd_s.empty() && ::chdir(cwd_s.c_str()) != 0) ::_exit(126);
      if (limit_files && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      if (CPU_COUNT(&cpus) > 0 && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
      for (const int sig : {SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
      for (const int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (io_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // The stops at their defaults, whatever this process was started with (a
  // script's background job starts with SIGINT ignored).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  note_started(pid_);
}

Process::~Process() { terminate(); }

void Process::terminate() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      note_reaped(pid_);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out().find(needle) != std::string::npos || err().find(needle) != std::string::npos) return true;
    if (status_ || wait_exit(std::chrono::milliseconds(0))) {
      return out().find(needle) != std::string::npos || err().find(needle) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::out() const { return slurp(io_ / "stdout"); }
std::string Process::err() const { return slurp(io_ / "stderr"); }

RunResult run(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process p(std::move(options));
  RunResult r;
  auto code = p.wait_exit(timeout);
  if (!code) p.terminate();
  r.code = code.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string fresh_loopback_address() {
  static std::atomic<int> next{10};
  const int n = next++;
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

int loopback_listener(unsigned short& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int loopback_connect(const std::string& from, unsigned short port, bool wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool named = ::inet_pton(AF_INET, from.c_str(), &src.sin_addr) == 1;
  if (!named || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && (wait || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The lowest port the system hands out for outgoing connections.
unsigned short first_ephemeral_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low) || low > 65535) return 32768;
  return static_cast<unsigned short>(low);
}

// Test programs run side by side and each picks ports on its own: a port
// is handed out only while this process holds its lock file, so no other
// test program is given it until this one has ended. The lock's descriptor,
// -1 when another process holds it, -2 when there is no lock to take.
//
// The folder is shared by the programs of every account (the tests run under
// sudo and those of the user beside them): anyone may add a file to it, and a
// lock needs a file only opened for reading, so one another account made
// serves too.
int reserve_port(unsigned short port) {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    auto d = fs::temp_directory_path() / "quorvane-test-ports";
    std::error_code ec;
    fs::create_directories(d, ec);
    // Only its owner can widen it; for the others it stays as it is.
    fs::permissions(d, fs::perms::all | fs::perms::sticky_bit, ec);
    return d;
  }();
  const auto file = dir / std::to_string(port);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Made only when missing: a sticky folder refuses O_CREAT on another account's file.
    fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
    } else if (errno == EEXIST) {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
  }
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

unsigned short free_port() {
  // Below the range of outgoing connections' own ports: a port taken from
  // that range can be claimed by any test's client before the server binds it.
  constexpr unsigned short kLow = 20000;
  const unsigned short high = first_ephemeral_port();
  if (high > kLow + 1000) {
    static std::mutex lock;
    static std::mt19937 pick(std::random_device{}());
    std::lock_guard guard(lock);
    // A relay listens on the two ports after its own as well (its
    // alternative and TLS listeners): those are reserved with the port, so
    // no other program's relay or server is handed one of them.
    constexpr unsigned short kSpan = 3;
    std::uniform_int_distribution<unsigned> in_range(kLow, high - kSpan);
    for (int i = 0; i < 1000; ++i) {
      const auto first = static_cast<unsigned short>(in_range(pick));
      std::vector<int> held;
      bool taken = false;
      for (unsigned short k = 0; k < kSpan && !taken; ++k) {
        auto port = static_cast<unsigned short>(first + k);
        const int reserved = reserve_port(port);  // -2: no reservation to hold, the bind decides
        if (reserved >= 0) held.push_back(reserved);
        const int fd = reserved == -1 ? -1 : loopback_listener(port, 0);
        taken = fd < 0;
        if (fd >= 0) ::close(fd);
      }
      if (!taken) return first;  // the locks stay held until this process ends
      for (const int fd : held) ::close(fd);
    }
  }
  unsigned short port = 0;
  const int fd = loopback_listener(port, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string read_to_end(int fd) {
  std::string said;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  return said;
}

void write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The copies runnable_by_ordinary_user made, in a folder of the process
// that made it.
struct ProgramCopies {
  std::mutex lock;
  std::map<std::filesystem::path, std::filesystem::path> made;
  std::optional<TempDir> folder;
  pid_t maker = 0;
};

ProgramCopies& program_copies() {
  static ProgramCopies copies;
  return copies;
}

// A child ends with _exit, which runs no destructor: the folder of copies
// it made itself goes with it here. Its own thread alone runs in it.
void remove_copies_made_in_this_child() {
  ProgramCopies& copies = program_copies();
  if (copies.folder && copies.maker == ::getpid()) copies.folder.reset();
}

}  // namespace

std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork: " + std::string(std::strerror(errno));
  }
  if (child == 0) {
    ::close(fds[0]);
    write_all(fds[1], body());
    remove_copies_made_in_this_child();
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string said = read_to_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return said;
}

std::string with_memory_budget(std::uint64_t bytes, const std::function<std::string()>& body) {
  return in_child([&] {
    // What is mapped now, shadow memory and reserved ranges included.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages) || pages == 0) return std::string("could not read /proc/self/statm");
    const auto total = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit limit{static_cast<rlim_t>(total), static_cast<rlim_t>(total)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit: " + std::string(std::strerror(errno));
    return body();
  });
}

bool child_ended(pid_t child, int& status, std::chrono::milliseconds limit) {
  if (eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit)) return true;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The fourth field of stat, after the name in parentheses, is the parent's id.
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close_paren = stat.rfind(')');
    long of = -1;
    if (close_paren == std::string::npos || std::sscanf(stat.c_str() + close_paren + 1, " %*c %ld", &of) != 1 ||
        of != parent)
      continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::vector<pid_t> adopted() {
  std::vector<pid_t> found = children_of(::getpid());
  std::erase_if(found, was_started);
  return found;
}

bool adopted_ended(std::chrono::milliseconds limit) {
  // The children of one reaped are this process's before it can be reaped,
  // so a look after the reaping sees them.
  const bool ended = eventually(
      [] {
        for (const pid_t pid : adopted()) (void)::waitpid(pid, nullptr, WNOHANG);
        return adopted().empty();
      },
      limit);
  if (ended) return true;
  for (auto left = adopted(); !left.empty(); left = adopted())
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  return false;
}

std::expected<std::string, std::string> with_accounts(const std::vector<std::string>& lines,
                                                      const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::unexpected("only root may mount a file of its own over /etc/passwd");
  const TempDir dir("qv-accounts");
  const auto copy = dir / "passwd";
  {
    std::ifstream system("/etc/passwd", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << system.rdbuf();
    for (const std::string& line : lines) out << line << '\n';
    if (!system || !out) return std::unexpected("could not copy /etc/passwd to " + copy.string());
  }
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // "+" and the text, or "-" and why not.
  const std::string said = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "-unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
    // Nothing mounted here reaches the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "-making / private: " + std::string(std::strerror(errno));
    if (::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      return "-mounting a copy over /etc/passwd: " + std::string(std::strerror(errno));
    return "+" + body();
  });
  if (said.starts_with("+")) return said.substr(1);
  if (said.starts_with("-")) return std::unexpected(said.substr(1));
  return std::unexpected("the child with its own accounts said nothing");
}

std::expected<std::string, std::string> as_ordinary_user(const std::filesystem::path& tree,
                                                         const std::function<std::string()>& body) {
  constexpr uid_t nobody = 65534;
  const std::string as = "uid " + std::to_string(nobody);
  const auto ran = [&]() -> std::expected<std::string, std::string> {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::unexpected("it could not be run as " + as + ": " + e.what());
    }
  };
  if (::geteuid() != 0) return ran();
  const auto give = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    if (::lchown(p.c_str(), nobody, nobody) == 0) return std::nullopt;
    return "chown " + p.string() + ": " + std::strerror(errno);
  };
  if (auto failed = give(tree)) return std::unexpected(*failed);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    if (auto failed = give(it->path())) return std::unexpected(*failed);
  if (ec) return std::unexpected(tree.string() + ": " + ec.message());
  // "+" and the text, or "-" and why not.
  const std::string said = in_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      return "-could not become " + as + ": " + std::strerror(errno);
    // A clone in a home of mode 0700, say.
    if (::access(tree.c_str(), R_OK | W_OK | X_OK) != 0)
      return "-" + as + " cannot reach " + tree.string() + ": " + std::strerror(errno);
    const auto text = ran();
    return text ? "+" + *text : "-" + text.error();
  });
  if (said.starts_with("+")) return said.substr(1);
  if (said.starts_with("-")) return std::unexpected(said.substr(1));
  return std::unexpected("the child as " + as + " said nothing");
}

std::filesystem::path runnable_by_ordinary_user(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) return program;
  ProgramCopies& copies = program_copies();
  std::lock_guard guard(copies.lock);
  auto& made = copies.made;
  if (const auto it = made.find(program); it != made.end()) return it->second;
  // Root's own, so the user it is run as cannot change it; one folder a
  // program, each keeping its name.
  if (!copies.folder) {
    copies.folder.emplace("qv-programs");
    copies.maker = ::getpid();
  }
  const TempDir& programs = *copies.folder;
  // Named by this process too: a child's copies in its parent's folder never
  // take a name the parent gives later.
  const fs::path folder = programs.path() / (std::to_string(::getpid()) + "-" + std::to_string(made.size()));
  const fs::path copy = folder / program.filename();
  std::error_code ec;
  fs::create_directory(folder, ec);
  const auto open_to_enter = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  if (!ec) fs::permissions(programs.path(), open_to_enter, ec);
  if (!ec) fs::permissions(folder, open_to_enter, ec);
  if (ec) throw std::runtime_error("a folder for " + program.string() + " that any user reaches: " + ec.message());
  // A link costs nothing where the build is on the same disk; a copy otherwise.
  if (fs::create_hard_link(program, copy, ec); ec) {
    ec.clear();
    fs::copy_file(program, copy, ec);
    if (ec) throw std::runtime_error("a copy of " + program.string() + " that any user reaches: " + ec.message());
  }
  return made[program] = copy;
}

std::expected<RunResult, std::string> run_as_ordinary_user(const std::filesystem::path& tree, ProcessOptions options) {
  options.binary = runnable_by_ordinary_user(options.binary);
  RunResult r;
  const auto said = as_ordinary_user(tree, [&] {
    r = run(std::move(options));
    return std::to_string(r.code) + " " + std::to_string(r.out.size()) + "\n" + r.out + r.err;
  });
  if (!said) return std::unexpected(said.error());
  // Run here (not root), `r` is already what it gave; read back otherwise.
  std::size_t out = 0;
  const auto line = said->find('\n');
  if (line == std::string::npos || std::sscanf(said->c_str(), "%d %zu", &r.code, &out) != 2 ||
      line + 1 + out > said->size())
    return RunResult{-1, "", "the child said: " + *said};
  r.out = said->substr(line + 1, out);
  r.err = said->substr(line + 1 + out);
  return r;
}

std::optional<std::string> limit_file_size(std::uint64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit: " + std::string(std::strerror(errno));
  return std::nullopt;
}

std::string with_file_size_limit(std::uint64_t bytes, const std::function<std::string()>& body) {
  return in_child([&] {
    if (auto refused = limit_file_size(bytes)) return std::move(*refused);
    return body();
  });
}

}  // namespace support
