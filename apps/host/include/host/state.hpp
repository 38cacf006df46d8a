#pragma once
// The host's one shared state, the application handle the commands and the
// keeper reach it through, the keeper's own state, and the pieces of the
// keeper iteration: voice enforcement, crash recovery, the scheduled
// maintenance with its daily restart, and the start on launch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/guarded.hpp"
#include "host_core/config.hpp"
#include "host_core/event_log.hpp"
#include "host_core/maintenance.hpp"
#include "host_core/reach.hpp"
#include "host_core/server_process.hpp"
#include "host_core/voice_check.hpp"
#include "host_core/voice_guard.hpp"
#include "host_core/voice_servers.hpp"

namespace host {

class DesktopShell;

inline constexpr std::string_view app_identifier = "app.quorvane.host";
inline constexpr std::string_view config_file_name = "host.config.json";
inline constexpr std::string_view journal_file_name = "host-journal.jsonl";
inline constexpr std::string_view latch_file_name = "enforcement-latch.json";
inline constexpr std::string_view lock_file_name = "host.lock";
inline constexpr std::string_view save_config_first = "Save the server config first.";
inline constexpr std::string_view no_admin_channel = "No admin channel configured.";

// The host's folders, resolved once per process.
struct Folders {
  std::optional<std::filesystem::path> state_root;
  std::filesystem::path config_dir;
  std::filesystem::path data_root;
  // The resource folder, or the reason it could not be found.
  std::expected<std::filesystem::path, std::string> resource_dir = std::unexpected(std::string("not resolved"));
  // The running host program, when known.
  std::optional<std::filesystem::path> program;
  // Authorities trusted for component downloads instead of the system's (tests).
  std::optional<std::filesystem::path> download_ca;

  std::filesystem::path config_file() const { return config_dir / config_file_name; }
};

// QUORVANE_HOST_STATE_DIR, trimmed; none when unset or blank. Bytes that are
// not UTF-8 are the error, naming the variable: the host keeps its folders'
// paths in its configuration, which is text, so it could not find them again.
std::expected<std::optional<std::filesystem::path>, std::string> state_root_from(const char* value);

// From the environment and the platform; a folder that cannot be found is the
// error ("resolve app config dir", "resolve app data dir").
std::expected<Folders, std::string> resolve_folders();

// The clocks of the keeper and of the latch file; tests pass their own.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  // Local seconds (Unix seconds plus the zone's offset) of a UTC reading.
  std::function<std::int64_t(std::time_t)> local;
};

using Notifier = std::function<void(std::string_view title, std::string_view body)>;

// Shared by the commands, the keeper and its jobs. Locks, where two are held:
// server before running configuration, voice guard before voice, voice before
// server.
class HostState : public maintenance::KeeperContext {
 public:
  explicit HostState(Notifier notifier = {}, Clocks clocks = {});

  Guarded<host_core::ServerProcess> server{"server lock"};
  host_core::EventLog event_log{host_core::host_event_capacity};  // a second handle on the server's log
  Guarded<host_voice::VoiceServices> voice{"voice lock"};
  Guarded<std::optional<host_core::HostConfig>> running{"running-configuration lock"};
  Guarded<std::optional<reach::ReachReport>> last_reach{"reach lock"};
  Guarded<std::optional<host_voice::VoiceVerdict>> last_verdict{"voice-verdict lock"};
  Guarded<host_voice::VoiceGuard> guard{"voice-guard lock"};
  std::atomic<std::uint32_t> in_progress{0};  // backups, restores and maintenance runs
  Guarded<bool> voice_wanted{"voice-wanted lock", false};
  std::atomic<bool> start_on_launch_done{false};

  const Clocks& clocks() const { return clocks_; }
  std::uint64_t wall_ms() const { return host_core::now_ms(clocks_.wall()); }

  // Records the events in order under the server lock.
  void record_events(const std::vector<std::pair<std::string, std::string>>& events_to_record);

  // maintenance::KeeperContext
  const host_core::EventLog& events() override { return event_log; }
  void notify(std::string_view title, std::string_view body) override;
  std::atomic<std::uint32_t>& backups_in_progress() override { return in_progress; }
  void with_server(const std::function<void(host_core::ServerProcess&)>& fn) override;
  void run_scheduled_restart(const host_core::HostConfig& config, const std::filesystem::path& program) override;
  maintenance::LocalTime local_time() override;
  std::uint64_t now_ms() override { return wall_ms(); }

 private:
  Notifier notifier_;
  Clocks clocks_;
};

// The application handle: the shell, the folders and the shared state.
class App {
 public:
  App(DesktopShell& shell, Folders folders, std::shared_ptr<HostState> state)
      : shell_(shell), folders_(std::move(folders)), state_(std::move(state)) {}

  DesktopShell& shell() { return shell_; }
  const Folders& folders() const { return folders_; }
  HostState& state() { return *state_; }
  const std::shared_ptr<HostState>& state_handle() { return state_; }

 private:
  DesktopShell& shell_;
  Folders folders_;
  std::shared_ptr<HostState> state_;
};

// Shows a desktop notification; failures are ignored by every caller.
void notify(App& app, std::string_view title, std::string_view body);

// --- configuration and the server program ------------------------------------

// Refuses a data folder outside the state root or holding "..".
std::optional<std::string> check_isolated_data_dir(const std::optional<std::filesystem::path>& state_root,
                                                   const host_core::HostConfig& config);
// "host.config.json" afresh, checked against the state root.
host_core::LoadResult load_config(const App& app);
// serverExe, then "server-bin" in the resources, the program's folder, the
// folder above it: the first that exists.
std::optional<std::filesystem::path> locate_server_program(const App& app,
                                                           const std::optional<host_core::HostConfig>& config);

// --- the fail-closed latch file ------------------------------------------------

std::filesystem::path latch_path(const std::filesystem::path& data_dir);
// {"latchedAtMs","reason"}, written whole (never torn), mode 0600; failures ignored.
void write_latch(const std::filesystem::path& data_dir, std::string_view reason, std::uint64_t now_ms);
void clear_latch(const std::filesystem::path& data_dir);
// The reason of a persisted latch: none without a readable JSON file.
std::optional<std::string> read_latch(const std::filesystem::path& data_dir);

// --- the keeper --------------------------------------------------------------

struct KeeperState {
  struct Check {
    std::int64_t local = 0;
    std::int64_t utc = 0;
  };
  std::optional<Check> previous;
  std::optional<std::int64_t> last_restart_day;
  bool deferral_noted = false;
  std::shared_ptr<maintenance::JobSlot> recovery_slot = std::make_shared<maintenance::JobSlot>();
  std::shared_ptr<maintenance::JobSlot> scheduled_slot = std::make_shared<maintenance::JobSlot>();
  std::shared_ptr<std::atomic<bool>> low_disk = std::make_shared<std::atomic<bool>>(false);
  bool enforcement_note = false;
  std::uint64_t faults = 0;
  // Starts the job threads; a std::thread when empty.
  maintenance::ThreadStarter start_thread;
};

// One keeper iteration with its fault barrier.
void keeper_tick(App& app, KeeperState& keeper);
// The iteration itself; faults propagate.
void keeper_iteration(App& app, KeeperState& keeper);
// The scheduled restart decision and the job start (step 5).
void scheduled_step(App& app, KeeperState& keeper, const host_core::HostConfig& config,
                    const std::filesystem::path& program);
// One voice enforcement step.
void voice_guard_tick(App& app, KeeperState& keeper, const host_core::HostConfig& config, std::uint16_t admin_port,
                      const host_voice::VoiceSetup& setup);

// --- start on launch, restarts ---------------------------------------------------

void start_on_launch(App& app);

struct TrackedRestart {
  std::expected<host_core::StartReport, std::string> result;
  bool running = false;
};
// With the server lock held by the caller (`server` is the locked process).
TrackedRestart restart_tracked(HostState& state, host_core::ServerProcess& server, const host_core::HostConfig& config,
                               const std::filesystem::path& program);
std::optional<std::string> certificate_note(const host_core::HostConfig& config, std::string_view action);

}  // namespace host
