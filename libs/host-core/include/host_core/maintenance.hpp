#pragma once
// The keeper's jobs: crash recovery and scheduled maintenance (the scheduled
// restart and automatic backups), each started on a thread of its own through
// a single-flight slot. A job's failure or exception becomes a host event and
// never reaches the keeper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host_core/config.hpp"
#include "host_core/event_log.hpp"

namespace host_core {
class ServerProcess;
}

namespace maintenance {

struct JobSlot {
  struct Current {
    std::string name;
    std::chrono::steady_clock::time_point started;
  };
  std::atomic<bool> running{false};
  std::mutex mu;
  std::optional<Current> current;
};

struct Started {
  friend bool operator==(const Started&, const Started&) = default;
};
struct Busy {
  std::string name;
  std::uint64_t age_ms = 0;
  friend bool operator==(const Busy&, const Busy&) = default;
};
using SpawnOutcome = std::variant<Started, Busy>;

// Starts a detached thread; the default makes a std::thread.
using ThreadStarter = std::function<void(std::function<void()>)>;

// Claims the slot and runs `job` on a new thread; "busy" with the holder's
// name and age when the slot is taken. An exception from the job is handed
// to `on_panic` with its message after the slot is freed. A thread that
// cannot be started frees the slot again and is the error.
std::expected<SpawnOutcome, std::string> spawn_single_flight(const std::shared_ptr<JobSlot>& slot, std::string name,
                                                             std::function<void()> job,
                                                             std::function<void(const std::string&)> on_panic,
                                                             const ThreadStarter& start_thread = {});

struct LocalTime {
  std::uint8_t hour = 0;     // 0-23
  std::uint8_t weekday = 0;  // 0 = Monday … 6 = Sunday
};
LocalTime local_time_now();

// Whether an automatic backup is due; `newest_at_ms` is none without backups.
bool backup_due(const host_core::BackupSettings& settings, std::optional<std::uint64_t> newest_at_ms,
                std::uint64_t now_ms, LocalTime local);

// What the jobs need of the shell's state.
class KeeperContext {
 public:
  virtual ~KeeperContext() = default;
  virtual const host_core::EventLog& events() = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Raised while a job may copy the data folder of a stopped server.
  virtual std::atomic<std::uint32_t>& backups_in_progress() = 0;
  // Runs `fn` with the server process under its lock.
  virtual void with_server(const std::function<void(host_core::ServerProcess&)>& fn) = 0;
  virtual void run_scheduled_restart(const host_core::HostConfig& config, const std::filesystem::path& program) = 0;
  virtual LocalTime local_time() { return local_time_now(); }
  virtual std::uint64_t now_ms() { return host_core::now_ms(); }
};

void run_crash_recovery(KeeperContext& ctx, const host_core::HostConfig& config, const std::filesystem::path& program);

struct ScheduledJob {
  bool run_restart = false;
  bool check_backups = false;
  host_core::HostConfig config;
  std::filesystem::path program;
  std::shared_ptr<std::atomic<bool>> low_disk;
};
void run_scheduled_job(KeeperContext& ctx, const ScheduledJob& job);

// The two jobs through their slots, with their names and panic events.
std::expected<SpawnOutcome, std::string> spawn_crash_recovery(const std::shared_ptr<JobSlot>& slot,
                                                              std::shared_ptr<KeeperContext> ctx,
                                                              host_core::HostConfig config,
                                                              std::filesystem::path program,
                                                              const ThreadStarter& start_thread = {});
std::expected<SpawnOutcome, std::string> spawn_scheduled_job(const std::shared_ptr<JobSlot>& slot,
                                                             std::shared_ptr<KeeperContext> ctx, ScheduledJob job,
                                                             const ThreadStarter& start_thread = {});

// The keeper thread's body: every 2 seconds, one tick; never returns.
[[noreturn]] void run_keeper_loop(const std::function<void()>& tick);

}  // namespace maintenance
