/*
 * Carries one host process from start to exit. run resolves the folders, claims the profile,
 * builds the App and calls setup, then stays in the shell's event loop until an exit code is
 * requested. The tray's quit item, a second start with the update argument and a caught signal
 * each ask for that code through request_exit rather than ending the process themselves. Server
 * and voice are stopped by exit_handler once the loop has returned.
 */
#include "host/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "host/guarded.hpp"

namespace host {

namespace fs = std::filesystem;

namespace {

// Test builds only: a sanitised server on a busy machine can take longer to
// answer /health than a start waits, so the tests that assert a healthy start
// give it more polls.
void apply_test_seams([[maybe_unused]] App& app) {
#ifdef QV_HOST_TRACE
  if (const char* tries = std::getenv("QUORVANE_HOST_TEST_HEALTH_TRIES"); tries != nullptr && *tries != '\0')
    app.state().server.lock()->set_health_tries(static_cast<int>(std::strtol(tries, nullptr, 10)));
#endif
}

const std::string exiting = " \xE2\x80\x94 exiting";
}  // namespace

bool has_quit_for_update(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == quit_for_update_arg) return true;
  return false;
}

void shell_line(std::string_view message) {
  std::string line = "[host-shell] ";
  line += message;
  line += '\n';
  // The line goes out in one fwrite, so lines from the keeper, signal and main threads do not mix
  // within each other.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Returns an exit code when the start must end and nullopt when it may go on. Only an isolated
// state root that cannot be created or locked ends it.
std::optional<int> setup(App& app, StartupHold& hold, const std::function<void(App&)>& start_keeper) {
  auto& st = app.state();
  const auto& root = app.folders().state_root;
  if (root) {
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec) {
      shell_line("could not create the isolated state root " + common::shown(*root) + ": " + ec.message() + exiting);
      return 2;
    }
    const auto lock_path = *root / lock_file_name;
    auto lock = platform::lock_file(lock_path);
    if (!lock) {
      if (lock.error().kind == platform::LockError::Kind::open)
        shell_line("could not open " + common::shown(lock_path) + ": " + lock.error().text + exiting);
      else
        shell_line("another Quorvane Host already runs on the isolated state root " + common::shown(*root) + exiting);
      return 2;
    }
    // The claim moves to the caller's hold because it has to outlast this block; run keeps that
    // hold until the process ends.
    hold.lock = std::move(*lock);
  }

  // Loading can fail or find no configuration. Both skip the journal, the latch and the start on
  // launch, yet the keeper and the tray still come up.
  if (auto loaded = load_config(app); loaded && *loaded) {
    const fs::path data_dir = (*loaded)->data_dir;
    {
      auto server = st.server.lock();
      st.event_log.set_journal(data_dir / journal_file_name);
    }
    if (root)
      st.event_log.record("stateRootOverridden",
                          "This Host runs on an isolated state root: " + common::shown(*root) + " (QUORVANE_HOST_STATE_DIR).");
    if (auto reason = read_latch(data_dir)) {
      // The saved latch goes into the guard before start_on_launch, which reads the guard's state;
      // in the other order voice would start despite the latch.
      st.guard.lock()->reset_latched(st.clocks().steady(), *reason);
      auto server = st.server.lock();
      st.event_log.record("voiceEnforcementLatchRestored", "Voice stays fail-closed after restart: " + *reason);
    }
    start_on_launch(app);
  }

  // The keeper starts after the launch has finished, so its first tick does not run alongside it.
  if (start_keeper) start_keeper(app);
  (void)app.shell().set_tray({"Quorvane Host", {{"show", "Show Quorvane Host"}, {"quit", "Quit (stops the server)"}}},
                             [&app](const std::string& id) { on_tray_menu(app, id); });
  return std::nullopt;
}

void bring_forward(App& app) {
  auto& shell = app.shell();
  if (!shell.has_window("main")) return;
  (void)shell.unminimize_window("main");
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

void on_second_instance(App& app, const std::vector<std::string>& args, const fs::path&) {
  if (has_quit_for_update(args)) {
    shell_line("quit requested by an installer/updater \xE2\x80\x94 stopping server + voice, exiting");
    // Only asks for the exit: run leaves the event loop and exit_handler then stops the children.
    app.shell().request_exit(0);
    return;
  }
  bring_forward(app);
}

// Returns true just for a close request, which becomes hiding, so the host runs on in the tray.
bool on_window_event(App& app, std::string_view label, WindowEvent event) {
  switch (event) {
    case WindowEvent::close_requested:
      shell_line("close requested on '" + std::string(label) + "' \xE2\x80\x94 hiding to tray");
      (void)app.shell().hide_window(label);
      return true;
    case WindowEvent::destroyed: shell_line("window '" + std::string(label) + "' destroyed"); return false;
    case WindowEvent::other: return false;
  }
  return false;
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "show")
    bring_forward(app);
  else if (id == "quit")
    app.shell().request_exit(0);
}

// Each stop has its own try block, so a throw while stopping the server does not keep voice from
// being stopped.
void exit_handler(App& app) {
  auto& st = app.state();
  // The children must not outlive the host, whatever an earlier fault left.
  bool poisoned = false;
  try {
    (void)st.server.lock_clearing(poisoned)->stop();
  } catch (...) {
  }
  try {
    (void)st.voice.lock_clearing(poisoned)->stop();
  } catch (...) {
  }
}

// The thread is detached and uses the App by reference, so the App must never be deleted.
// KeeperState belongs to this thread alone and needs no lock.
void start_keeper_thread(App& app) {
  std::thread([&app] {
    KeeperState keeper;
    maintenance::run_keeper_loop([&] { keeper_tick(app, keeper); });
  }).detach();
}

namespace {

int signal_pipe[2] = {-1, -1};

// Limited to write, which is async-signal-safe; taking a lock here could deadlock with the
// interrupted code. The thread from exit_on_signals does the rest.
extern "C" void on_exit_signal(int) {
  // write may change errno under code that was interrupted before it read its own error.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void exit_on_signals(DesktopShell& shell) {
  if (signal_pipe[0] >= 0) return;
  // Close-on-exec keeps the pipe out of child programs. If no pipe can be made, the signals keep
  // the actions they had.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([&shell] {
    char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    shell.request_exit(0);
  }).detach();
  // A handler, not a blocked mask: children start with the default actions.
  struct sigaction sa{};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

namespace {

// The profile's instance key: the application and its configuration folder.
std::string instance_key(const Folders& folders) {
  // FNV-1a over the path's bytes, wrapping at 64 bits. Separate processes must compute the same
  // key for the same folder, which std::hash does not promise.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : folders.config_dir.native()) h = (h ^ c) * 1099511628211ull;
  return std::string(app_identifier) + "." + fmt::format("{:016x}", h);
}

}  // namespace

int run(DesktopShell& shell, const std::vector<std::string>& args, const RunHooks& hooks) {
  auto folders = resolve_folders();
  if (folders && hooks.adjust_folders) hooks.adjust_folders(*folders);
  App* app = nullptr;
  const auto make_app = [&] {
    // Kept for the life of the process: the keeper and job threads use them.
    auto state = std::make_shared<HostState>(
        [&shell](std::string_view title, std::string_view body) { (void)shell.notify(title, body); });
    // Moves the folders out, so make_app may run only once and later code reads app->folders().
    app = new App(shell, std::move(*folders), std::move(state));
  };
  // An isolated state root skips the single-instance claim and relies on the lock file in setup.
  if (folders && !folders->state_root) {
    make_app();
    // A later start of this profile forwards its arguments here and ends.
    const auto primary = shell.enable_single_instance(
        instance_key(app->folders()), args, [app](std::vector<std::string> second_args, fs::path cwd) {
          // Posting moves the work to the event loop; a second start that arrives before the loop
          // runs waits in the queue.
          app->shell().post([app, second_args = std::move(second_args), cwd = std::move(cwd)] {
            on_second_instance(*app, second_args, cwd);
          });
        });
    // Only a definite "not primary" ends here. A failed claim falls through and the host starts
    // anyway.
    if (primary && !*primary) return 0;
  }
  // Asked after the claim, since a running primary would have received the argument and run would
  // have returned above.
  if (has_quit_for_update(args)) {
    shell_line("--quit-for-update: no running Host to quit" + exiting);
    return 0;
  }
  if (app == nullptr) {
    if (!folders) {
      shell_line(folders.error());
      return 101;
    }
    make_app();
  }
  auto* dispatcher = new Dispatcher(*app);
  if (hooks.register_commands) hooks.register_commands(*dispatcher);
  exit_on_signals(shell);

  // Must precede setup, which may already start the server and wait for its health.
  apply_test_seams(*app);
  auto* hold = new StartupHold;
  if (auto code = setup(*app, *hold, start_keeper_thread)) return *code;
  if (hooks.started) hooks.started(*app, *dispatcher);
  const int code = shell.run_event_loop();
  exit_handler(*app);
  return code;
}

}  // namespace host
