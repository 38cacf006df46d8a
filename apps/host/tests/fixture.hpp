/*
 * Builds a host state and an app around clocks that read the fixture's own fields, so a test moves
 * time by assigning a field and then running a tick. Notifications sent through the state land in
 * the headless shell, and events are read back with kinds and messages. The destructor stops the
 * child processes before the temporary folder goes.
 */
#pragma once
// One host in this process: a headless shell, folders in a temporary state
// root and clocks the test moves by hand.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/shell.hpp"
#include "host/state.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

const char* qv_fake_sfu();

namespace host::testing {

// The callbacks capture this, so the object must stay where it was built; its unique_ptr and
// declared destructor rule out copying and moving. Members are destroyed in reverse order, so dir
// and shell outlive the state and app that use them.
struct HostFixture {
  support::TempDir dir{"qv-host"};
  HeadlessShell shell;
  std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::int64_t local_offset = 0;
  std::shared_ptr<HostState> state;
  std::unique_ptr<App> app;
  KeeperState keeper;

  HostFixture() {
    Clocks clocks;
    clocks.steady = [this] { return steady_now; };
    clocks.wall = [this] { return wall_now; };
    clocks.local = [this](std::time_t t) { return static_cast<std::int64_t>(t) + local_offset; };
    state = std::make_shared<HostState>([this](std::string_view t, std::string_view b) { (void)shell.notify(t, b); },
                                        clocks);
    Folders f;
    f.state_root = dir.path();
    f.config_dir = dir / "config";
    f.data_root = dir / "data";
    f.resource_dir = std::unexpected(std::string("no resources in tests"));
    app = std::make_unique<App>(shell, std::move(f), state);
    // Jobs run inline, so their events are there when the tick returns.
    keeper.start_thread = [](std::function<void()> job) { job(); };
  }
  // Clearing the poison lets a test that broke a lock on purpose still stop its children.
  ~HostFixture() {
    bool poisoned = false;
    (void)state->server.lock_clearing(poisoned)->stop();
    (void)state->voice.lock_clearing(poisoned)->stop();
  }

  std::filesystem::path data_dir() const { return dir / "data" / "server-data"; }

  host_core::HostConfig config() const {
    auto c = host_core::HostConfig::fresh("Test Server", data_dir().string());
    c.registration = host_core::RegistrationOpen{};
    c.port = support::free_port();
    c.server_exe = qv_server_bin();
    c.backups.schedule = "off";
    return c;
  }
  void save(const host_core::HostConfig& c) const { (void)c.save_to(app->folders().config_file()); }

  // The wall clock at a local time of day on 2023-11-15 (UTC, no offset).
  void at_local(int h, int m, int s) {
    // The base is midnight, so 04:05:03 adds 14,703 s. The date is fixed: an earlier time of day
    // moves the clock back, not on to the next day.
    wall_now = std::chrono::system_clock::from_time_t(1'700'006'400 + h * 3600 + m * 60 + s);
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : state->event_log.snapshot()) out.push_back(e.kind);
    return out;
  }
  std::vector<std::string> messages(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : state->event_log.snapshot())
      if (e.kind == kind) out.push_back(e.message);
    return out;
  }
};

}  // namespace host::testing
