#pragma once
// The desktop shell on Linux: a GTK application with one window holding the
// page in a web view, a status-notifier tray, desktop notifications, the
// desktop's opener and D-Bus single instance. GTK stays behind this header.

#include <memory>

#include "host/dispatcher.hpp"
#include "host/shell.hpp"
#include "host/shell_context.hpp"
#include "host/state.hpp"

namespace host::gtk {

class GtkShell : public DesktopShell {
 public:
  explicit GtkShell(const ShellContext& context);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  int run_event_loop() override;
  void post(std::function<void()> task) override;
  void request_exit(int code) override;

  bool has_window(std::string_view label) override;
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

  // Creates the context's main window showing the page; the page's commands
  // go to `dispatcher`, the window's events to the host's handlers.
  void create_main_window(App& app, Dispatcher& dispatcher);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::gtk
