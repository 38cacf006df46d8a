#pragma once
// The host's handle on its one server child: start with the host's
// environment and a health wait, stop, restart, status polls and the
// crash-recovery pass, each outcome returned as a sentence and recorded as a
// host event. Not synchronised: the owner calls one operation at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_core/config.hpp"
#include "host_core/event_log.hpp"
#include "wire/schema.hpp"

namespace platform {
class Child;
}

namespace host_core {

inline constexpr std::size_t server_log_capacity = 2000;

struct StatusRunning {
  std::uint32_t pid = 0;
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const StatusRunning&, const StatusRunning&) = default;
};
struct StatusStopped {
  friend bool operator==(const StatusStopped&, const StatusStopped&) = default;
};
struct StatusExited {
  std::string detail;
  friend bool operator==(const StatusExited&, const StatusExited&) = default;
};
using ServerStatus = std::variant<StatusRunning, StatusStopped, StatusExited>;

using StartReport = std::vector<std::string>;

struct RestartPolicy {
  std::chrono::seconds window{300};
  std::size_t max_restarts = 3;
};

struct SupervisionNothing {
  friend bool operator==(const SupervisionNothing&, const SupervisionNothing&) = default;
};
struct SupervisionRecovered {
  std::string detail;
  friend bool operator==(const SupervisionRecovered&, const SupervisionRecovered&) = default;
};
struct SupervisionCrashLoop {
  std::size_t restarts = 0;
  std::uint64_t window_secs = 0;
  friend bool operator==(const SupervisionCrashLoop&, const SupervisionCrashLoop&) = default;
};
struct SupervisionFailed {
  std::string error;
  friend bool operator==(const SupervisionFailed&, const SupervisionFailed&) = default;
};
using SupervisionOutcome = std::variant<SupervisionNothing, SupervisionRecovered, SupervisionCrashLoop, SupervisionFailed>;

inline constexpr std::string_view health_passed_line = "Health check passed.";
inline constexpr std::string_view health_passed_tls_line =
    "Health check passed over TLS (certificate validated for the public name).";

// Waits the process does (settle, retries, pauses); tests pass their own.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Checks that a spawned child is tied to the host's lifetime.
using TieCheck = std::function<std::expected<void, std::string>(const platform::Child&)>;

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();  // does not end the child: it dies with the host
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::expected<StartReport, std::string> start(const HostConfig& config, const std::filesystem::path& program);
  std::expected<void, std::string> stop();
  ServerStatus status();
  std::expected<StartReport, std::string> restart(const HostConfig& config, const std::filesystem::path& program);
  SupervisionOutcome supervise(const HostConfig& config, const std::filesystem::path& program, RestartPolicy policy);
  void forget_exit() { exit_detail_.reset(); }
  // True while repeated crashes have paused automatic restarts.
  bool restart_paused() const { return restart_paused_; }

  const LogBuffer& logs() const { return logs_; }
  const EventLog& events() const { return events_; }

  // Test seams: the waits, the monotonic clock, the tie check, and a status
  // poll that fails.
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  void set_tie_check(TieCheck check) { tie_ = std::move(check); }
  void set_clock(SteadyClock clock) { clock_ = std::move(clock); }
  void set_poll_fault(std::optional<std::string> error) { poll_fault_ = std::move(error); }
  // How many /health polls a start makes before it reports the server as not
  // healthy yet; test runs of the sanitised server on a busy machine need more.
  void set_health_tries(int tries) { health_tries_ = tries < 1 ? 1 : tries; }

 private:
  struct Readers;
  std::unique_ptr<platform::Child> child_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
  std::optional<std::string> exit_detail_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  LogBuffer logs_{server_log_capacity};
  EventLog events_{host_event_capacity};
  bool restart_paused_ = false;
  Sleeper sleep_;
  SteadyClock clock_;
  TieCheck tie_;
  std::optional<std::string> poll_fault_;
  int health_tries_;
};

// Reads one output stream of a child into the buffer, line by line, on a
// detached thread; the reader owns and closes `fd`. `done` is called when the
// stream has ended.
void spawn_log_reader(LogBuffer logs, std::string level, int fd, std::function<void()> done);

// The server program two folders above the host program, when something is there.
std::optional<std::filesystem::path> find_server_exe(const std::filesystem::path& host_exe);

}  // namespace host_core

namespace wire {

template <>
struct Schema<host_core::StatusRunning> {
  using R = host_core::StatusRunning;
  static constexpr std::string_view name = "Running";
  static constexpr auto fields = std::tuple{field("pid", &R::pid), field("uptimeSecs", &R::uptime_secs)};
};
template <>
struct Schema<host_core::StatusStopped> {
  static constexpr std::string_view name = "Stopped";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<host_core::StatusExited> {
  using R = host_core::StatusExited;
  static constexpr std::string_view name = "Exited";
  static constexpr auto fields = std::tuple{field("detail", &R::detail)};
};
template <>
struct Schema<host_core::ServerStatus> {
  static constexpr std::string_view name = "ServerStatus";
  static constexpr std::string_view tag_key = "state";
  static constexpr std::array<std::string_view, 3> tags{"running", "stopped", "exited"};
};

}  // namespace wire
