#pragma once
// The host program's entry: the start-up hook with its fatal paths, the
// handlers of window, tray and second-start events, the exit handler, and
// the run of the whole shell.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatcher.hpp"
#include "host/shell.hpp"
#include "host/state.hpp"
#include "platform/file_lock.hpp"

namespace host {

inline constexpr std::string_view quit_for_update_arg = "--quit-for-update";

bool has_quit_for_update(const std::vector<std::string>& args);

// Writes "[host-shell] <message>" and a line break to standard error.
void shell_line(std::string_view message);

// What start-up keeps for the life of the process.
struct StartupHold {
  platform::FileLock lock;  // "host.lock" under a state root
};

// The start-up hook after the folders are known: the state root's lock, the
// journal, the persisted latch, the start on launch, the keeper thread and the
// tray. An exit code when the process must end now.
std::optional<int> setup(App& app, StartupHold& hold, const std::function<void(App&)>& start_keeper);

// Brings the "main" window forward: un-minimise, show, focus.
void bring_forward(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);

enum class WindowEvent : std::uint8_t { close_requested, destroyed, other };
// True when the event (a close request) is to be cancelled.
bool on_window_event(App& app, std::string_view label, WindowEvent event);
void on_tray_menu(App& app, std::string_view id);

// Stops the server, then voice; their results are ignored.
void exit_handler(App& app);

// The keeper thread: one iteration every 2 seconds, forever.
void start_keeper_thread(App& app);

// SIGTERM and SIGINT ask the shell to exit with code 0.
void exit_on_signals(DesktopShell& shell);

struct RunHooks {
  // Changes the resolved folders before anything uses them (tests).
  std::function<void(Folders&)> adjust_folders;
  // Registers the command bodies.
  std::function<void(Dispatcher&)> register_commands;
  // Called once start-up succeeded, before the event loop runs.
  std::function<void(App&, Dispatcher&)> started;
};

// The whole program on the given shell; the process's exit code.
int run(DesktopShell& shell, const std::vector<std::string>& args, const RunHooks& hooks = {});

}  // namespace host
