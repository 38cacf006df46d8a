#pragma once
// Starts the real server binary (or any program) as a child process with a
// controlled environment, its output captured to files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// Paths of programs built beside the tests (QV_SERVER_BIN, QV_TIE_HARNESS),
// defined in generated units.
const char* qv_server_bin();
const char* qv_tie_harness();

namespace support {

struct ProcessOptions {
  std::filesystem::path binary;
  std::vector<std::string> args;
  // Added to the parent's environment, from which every QUORVANE_* variable is
  // removed first; a value of std::nullopt leaves the variable unset.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: the parent's
  std::string stdin_text;
  // Both limits on open descriptors of the child, set with setrlimit before
  // it starts (so it cannot raise them); none: the parent's.
  std::optional<unsigned long> open_files_limit;
  // The child runs on this many of the parent's CPUs only (the first of its
  // set), as on a machine of that size; none: on the parent's.
  std::optional<unsigned> cpus;
  // Signals the child starts with ignored, as a script's background job
  // starts with SIGINT ignored; SIGTERM and SIGINT are otherwise at their
  // defaults, whatever this process started with.
  std::vector<int> ignored_signals;
  // The child is the first process (pid 1) of a pid namespace of its own,
  // as in a container without an init: pid() is then a process outside it
  // that passes SIGTERM and SIGINT on to it and ends as it ends (a signal's
  // end as 128 and its number). Made with a user namespace where this
  // process may not make one alone; see pid_namespace_refused.
  bool pid_namespace = false;
  // No one allocation of the child's may take more than this many bytes: one
  // that would ends it (the sanitizers' allocator reports it), as a machine
  // without that memory would. A whole read of a file bigger than this cannot
  // fit. None: no bound.
  std::optional<std::uint64_t> memory_budget;
  // The child runs with these system calls answered EPERM, as under a
  // sandbox's filter that does not know them (support/refused_calls.hpp).
  std::vector<std::string> refused_calls;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // ends the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output or error contains `needle`, or the process
  // exits, or the time runs out. The default is generous: a server's first
  // start migrates every store, and on a disk still writing back a fresh build
  // that has taken longer than 20 s.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The exit code, or nullopt when it did not end in time (or ended by a signal: -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void terminate();

  std::string out() const;
  std::string err() const;

 private:
  TempDir io_{"qv-proc"};
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end.
RunResult run(ProcessOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// What `fd` gives up to its end (a non-blocking one: up to what waits in it
// now), reads cut short by a signal made again.
std::string read_to_end(int fd);

// `text` written to `fd`, up to the first write that fails (the reader gone).
void write_all(int fd, std::string_view text);

// `body` in a forked child of this process, for what must not touch the
// test's own process (a resource limit, a signal); the text it returned.
std::string in_child(const std::function<std::string()>& body);

// `body` in a forked child that sees /etc/passwd with `lines` added, as do
// the programs it starts: a copy of the file bind-mounted over it in a
// mount namespace of the child's own, the system's file left as it is. The
// text it returned, or why no such child could be had (it needs root).
std::expected<std::string, std::string> with_accounts(const std::vector<std::string>& lines,
                                                      const std::function<std::string()>& body);

// `body` as an ordinary user, for what root may do whatever the modes say:
// as root, in a child that becomes uid and gid 65534, `tree` given to it
// first; otherwise here, as this user. The text it returned, or why no
// ordinary user could run it. A program `body` starts must be one that user
// reaches: see runnable_by_ordinary_user.
std::expected<std::string, std::string> as_ordinary_user(const std::filesystem::path& tree,
                                                         const std::function<std::string()>& body);

// `program` where uid 65534 can run it, wherever the build lies (a clone in
// a home of mode 0700): as root, its copy in a folder of this process's own
// under the system's temporary directory, open to all to enter, made at the
// first call for it and removed as this process ends; otherwise `program`.
// Throws when no copy can be made.
std::filesystem::path runnable_by_ordinary_user(const std::filesystem::path& program);

// The program run to its end so (as_ordinary_user), from where that user
// reaches it (runnable_by_ordinary_user): what it gave.
std::expected<RunResult, std::string> run_as_ordinary_user(const std::filesystem::path& tree, ProcessOptions options);

// `body` in a child whose files may grow to `bytes` at most: a write past it
// fails as one on a full disk would (SIGXFSZ ignored).
std::string with_file_size_limit(std::uint64_t bytes, const std::function<std::string()>& body);
// The same of this process from now on, in a child the test started; why
// it could not be, when it could not.
std::optional<std::string> limit_file_size(std::uint64_t bytes);

// `body` in a child whose address space may grow by `bytes` at most past
// what it holds when forked: an allocation past that ends the child (the
// sanitizers' allocator reports it), as a machine without that memory would;
// the text is then empty.
std::string with_memory_budget(std::uint64_t bytes, const std::function<std::string()>& body);

// Why a pid namespace cannot be made here (no user namespaces for this
// account, a container that refuses them); none when it can. `program` is
// run there with "help" and must exit 0.
std::optional<std::string> pid_namespace_refused(const std::filesystem::path& program);

// Whether signal `sig` waits to be taken by process `pid`, as its status in
// /proc says: one that the process ignores is dropped when sent, and never
// waits.
bool signal_waits(pid_t pid, int sig);

// A TCP port on 127.0.0.1 that was free a moment ago, with the two after it;
// no other test program is handed any of the three while this one runs.
unsigned short free_port();

// A TCP socket bound to 127.0.0.1 at `port` (0: any free one, written back)
// and listening when `backlog` is above 0; -1 on failure. The caller closes it.
int loopback_listener(unsigned short& port, int backlog = 4);

// A TCP socket bound to the loopback address `from` and connecting to
// 127.0.0.1 at `port`: connected on return, or with the connection under
// way when `wait` is false (a non-blocking socket); -1 on failure. The
// caller closes it.
int loopback_connect(const std::string& from, unsigned short port, bool wait = true);

// Polls `pred` until it holds or the limit passes; the last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Whether the forked child `child` ended within the limit, its wait status
// in `status`; one that did not is killed and reaped, so none is left.
bool child_ended(pid_t child, int& status, std::chrono::milliseconds limit = std::chrono::seconds(60));

// From here on, this process is given the orphans of the programs it starts
// (the web view's processes, which a host leaves to end on their own after
// it), so that a test can wait for them before it removes the folder they
// write in.
void adopt_orphans();

// The processes whose parent is `parent`, as /proc has them now.
std::vector<pid_t> children_of(pid_t parent);

// The children of this process that no Process started: the orphans it was
// given, still running or not yet reaped.
std::vector<pid_t> adopted();

// Whether every orphan this process was given ended within the limit, each
// reaped as it ends; the ones left then are killed and reaped, so none is.
bool adopted_ended(std::chrono::milliseconds limit = std::chrono::seconds(60));

// A new 127.0.x.y address on every call, so callers of rate-limited
// endpoints each get windows of their own.
std::string fresh_loopback_address();

}  // namespace support
