#pragma once
// Child processes that never outlive the host: one spawner thread does every
// fork and exec, each child gets its own process group and is killed by the
// system when that thread (and so the host) goes away. Children are polled,
// killed and reaped through process file descriptors.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or signal number when signaled
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The platform's texts for what the host tells the owner about its children.
// "exit code: 3", "signal 9 (SIGKILL)".
std::string describe_exit(ExitStatus status);
// The server program's file name in the places the host looks for it.
std::string_view server_program_file();
// How the owner finds the process that holds the media server's port.
std::string_view port_holder_hint();
// The end of the note on a relay that did not stay up, after its working
// folder: where the platform has more to say about the program's folder.
std::string relay_diagnosis_tail(const std::filesystem::path& program);

struct SpawnSpec {
  std::filesystem::path program{};
  std::vector<std::string> args{};
  // Removed from the inherited environment (names compare with case).
  std::vector<std::string> env_remove{};
  // Set in order; a later pair replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::optional<std::filesystem::path> cwd{};
};

struct SpawnError {
  int code = 0;  // errno of the failed step (ETXTBSY while a writer holds the file)
  std::string text;
};

// A spawned child: its process id, a process file descriptor and the parent
// ends of its stdout and stderr pipes. The object does not end the child.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int pidfd, int out_fd, int err_fd) : pid_(pid), pidfd_(pidfd), out_(out_fd), err_(err_fd) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Hands over a pipe end (-1 when already taken); the caller closes it.
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // None while it runs; its status once ended (the child is reaped then).
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL to the child and to its process group.
  std::expected<void, std::string> kill();
  // Waits without a time-out.
  std::expected<ExitStatus, std::string> wait();

 private:
  void close_all();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<ExitStatus> reaped_;
};

class Spawner {
 public:
  // The host's one spawner; its thread lives as long as the process.
  static Spawner& shared();

  // stdin from /dev/null, stdout and stderr into pipes. Exec failures come
  // back with their errno and the system's text.
  std::expected<Child, SpawnError> spawn(const SpawnSpec& spec);

 private:
  Spawner();
  struct Impl;
  Impl* impl_;
};

namespace child_job {

// Checks that the child is tied to the host's lifetime: still our child, in
// its own process group, set to die with the spawner thread.
std::expected<void, std::string> assign(const Child& child);

}  // namespace child_job

}  // namespace platform
