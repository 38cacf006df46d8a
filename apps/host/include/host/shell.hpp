#pragma once
// What the host needs of its desktop: an event loop it can post to and leave
// with an exit code, the main window's operations, a tray menu, desktop
// notifications, start at sign-in, an opener for files and folders, and the
// single-instance facility. The headless shell has no window and keeps what
// it was asked to show or open, for tests.

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;
};

using Done = std::expected<void, std::string>;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Runs queued tasks until an exit is requested; the requested code.
  virtual int run_event_loop() = 0;
  // Runs `task` on the event loop's thread.
  virtual void post(std::function<void()> task) = 0;
  virtual void request_exit(int code) = 0;

  // The window of that label, when there is one.
  virtual bool has_window(std::string_view label) = 0;
  virtual Done show_window(std::string_view label) = 0;
  virtual Done hide_window(std::string_view label) = 0;
  virtual Done unminimize_window(std::string_view label) = 0;
  virtual Done focus_window(std::string_view label) = 0;

  // Chosen items reach `on_item` with their identifier.
  virtual Done set_tray(const TrayMenu& menu, std::function<void(const std::string&)> on_item) = 0;
  virtual Done notify(std::string_view title, std::string_view body) = 0;

  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual Done set_autostart(bool enabled) = 0;

  virtual Done open_path(const std::filesystem::path& path) = 0;
  virtual Done reveal_path(const std::filesystem::path& path) = 0;

  // One instance per `key`: true for the first start, whose later starts
  // hand their arguments and working folder to `on_second`; false when this
  // start handed `args` to a running instance and is to end at once.
  virtual std::expected<bool, std::string> enable_single_instance(
      std::string_view key, const std::vector<std::string>& args,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second) = 0;
};

// Start at sign-in for this program, through the platform's autostart entry.
std::expected<bool, std::string> host_autostart_enabled();
Done set_host_autostart(bool enabled);

// A shell without a window: the event loop is a task queue; start at sign-in
// is the platform's; notifications and opener calls are kept (and printed as "[host-shell] test: …" lines when
// QUORVANE_HOST_TRACE=1).
class HeadlessShell : public DesktopShell {
 public:
  HeadlessShell();

  int run_event_loop() override;
  void post(std::function<void()> task) override;
  void request_exit(int code) override;

  bool has_window(std::string_view) override { return false; }
  Done show_window(std::string_view label) override;
  Done hide_window(std::string_view label) override;
  Done unminimize_window(std::string_view label) override;
  Done focus_window(std::string_view label) override;

  Done set_tray(const TrayMenu& menu, std::function<void(const std::string&)> on_item) override;
  Done notify(std::string_view title, std::string_view body) override;

  std::expected<bool, std::string> autostart_enabled() override;
  Done set_autostart(bool enabled) override;

  Done open_path(const std::filesystem::path& path) override;
  Done reveal_path(const std::filesystem::path& path) override;

  std::expected<bool, std::string> enable_single_instance(
      std::string_view key, const std::vector<std::string>& args,
      std::function<void(std::vector<std::string>, std::filesystem::path)> on_second) override;

  struct Notification {
    std::string title;
    std::string body;
    friend bool operator==(const Notification&, const Notification&) = default;
  };
  std::vector<Notification> notifications() const;
  // "open <path>" and "reveal <path>", in order.
  std::vector<std::string> opened() const;
  std::optional<TrayMenu> tray() const;
  // Chooses a tray item as a user would.
  void choose_tray_item(const std::string& id);

 private:
  void trace(std::string_view line) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_;
  std::optional<TrayMenu> tray_;
  std::function<void(const std::string&)> on_tray_;
  bool trace_ = false;
};

}  // namespace host
