/*
 * Stands in for a desktop where there is none: window calls return errors, while tray,
 * notifications and opened paths are just kept in memory for the accessors to copy out. One mutex
 * guards that state and the task queue. Tasks posted from other threads run one at a time, in
 * order, on the thread inside run_event_loop. Autostart and the single-instance claim do go to the
 * platform.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/shell.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop.hpp"
#include "host/state.hpp"

namespace host {

namespace {
constexpr std::string_view autostart_id = app_identifier;
}  // namespace

HeadlessShell::HeadlessShell() {
#ifdef QV_HOST_TRACE
  const char* t = std::getenv("QUORVANE_HOST_TRACE");
  // Tracing needs the exact value "1"; "true" or "01" leaves it off.
  trace_ = t != nullptr && std::strcmp(t, "1") == 0;
#endif
}

void HeadlessShell::trace(std::string_view line) const {
  if (!trace_) return;
  std::fprintf(stderr, "[host-shell] test: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

int HeadlessShell::run_event_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is checked before waiting, so a task or exit code set before the loop started
    // is not missed.
    cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_.has_value(); });
    // The exit code counts only once the queue is empty. With two tasks waiting, request_exit(0)
    // lets both run before 0 is returned.
    if (tasks_.empty()) return *exit_code_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs unlocked because it may call post or request_exit, which take the same mutex.
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's fault stays with the task.
    }
    lock.lock();
  }
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins: request_exit(0) followed by request_exit(2) ends with 0.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

namespace {
Done no_window(std::string_view label) { return std::unexpected("no window '" + std::string(label) + "' in a headless shell"); }
}  // namespace

Done HeadlessShell::show_window(std::string_view label) { return no_window(label); }
Done HeadlessShell::hide_window(std::string_view label) { return no_window(label); }
Done HeadlessShell::unminimize_window(std::string_view label) { return no_window(label); }
Done HeadlessShell::focus_window(std::string_view label) { return no_window(label); }

Done HeadlessShell::set_tray(const TrayMenu& menu, std::function<void(const std::string&)> on_item) {
  std::lock_guard lock(mu_);
  tray_ = menu;
  on_tray_ = std::move(on_item);
  return {};
}

void HeadlessShell::choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_tray_;
  }
  // The handler is copied under the lock but run from the event loop, so it may call back into the
  // shell. With no tray set, nothing happens.
  if (handler) post([handler, id] { handler(id); });
}

Done HeadlessShell::notify(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(mu_);
    notifications_.push_back({std::string(title), std::string(body)});
  }
  trace("notify: " + std::string(title) + " / " + std::string(body));
  return {};
}

std::expected<bool, std::string> host_autostart_enabled() { return platform::autostart_enabled(autostart_id); }

Done set_host_autostart(bool enabled) {
  auto program = platform::program_path();
  if (!program) return std::unexpected(std::move(program.error()));
  auto done = platform::set_autostart(autostart_id, "Quorvane Host", *program, enabled);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<bool, std::string> HeadlessShell::autostart_enabled() { return host_autostart_enabled(); }

Done HeadlessShell::set_autostart(bool enabled) {
  if (auto done = set_host_autostart(enabled); !done) return done;
  trace(enabled ? "autostart: on" : "autostart: off");
  return {};
}

Done HeadlessShell::open_path(const std::filesystem::path& path) {
  const auto line = "open " + path.string();
  {
    std::lock_guard lock(mu_);
    // Shares one list with reveal_path; the leading word tells the two apart.
    opened_.push_back(line);
  }
  trace(line);
  return {};
}

Done HeadlessShell::reveal_path(const std::filesystem::path& path) {
  const auto line = "reveal " + path.string();
  {
    std::lock_guard lock(mu_);
    opened_.push_back(line);
  }
  trace(line);
  return {};
}

std::expected<bool, std::string> HeadlessShell::enable_single_instance(
    std::string_view key, const std::vector<std::string>& args,
    std::function<void(std::vector<std::string>, std::filesystem::path)> on_second) {
  std::error_code ec;
  // A working directory that cannot be read does not stop the claim; the path is then empty.
  auto cwd = std::filesystem::current_path(ec);
  auto claimed = platform::SingleInstance::claim(key, args, cwd);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // The second alternative means another instance holds the key. The first is this process's own
  // claim, which starts listening for later starts.
  if (claimed->index() == 1) return false;
  std::move(std::get<0>(*claimed)).listen(std::move(on_second));
  return true;
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::optional<TrayMenu> HeadlessShell::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

}  // namespace host
