#pragma once
// What a desktop program needs of its system: the per-user folders named after
// the application, where the program itself lies and its resources, the local
// clock and the computer's name (the lock file: file_lock.hpp).

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// "$XDG_CONFIG_HOME/<app>" ("~/.config/<app>" when unset or not absolute).
std::expected<std::filesystem::path, std::string> user_config_dir(std::string_view app_id);
// "$XDG_DATA_HOME/<app>" ("~/.local/share/<app>" when unset or not absolute).
std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view app_id);

// The running program's own file.
std::expected<std::filesystem::path, std::string> program_path();
// "<program folder>/../share/<name>" when that folder exists, else the
// program's folder.
std::expected<std::filesystem::path, std::string> resource_dir(std::string_view name);

// Seconds since 1970-01-01 00:00 of the local date and time, counted as if
// it were UTC (Unix seconds plus the zone's offset at that moment).
std::int64_t local_seconds(std::time_t utc);

// The computer's network name, none when the system gives none.
std::optional<std::string> computer_name();

}  // namespace platform

namespace platform {

// One running instance per user and application: the first start listens on
// a private local socket; a later start hands its arguments and working
// folder to it and is told to end.
class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

  struct Forwarded {};
  // The listener of the first start, or Forwarded when another instance took
  // the arguments. `name` keys the instance (the application and the user).
  static std::expected<std::variant<SingleInstance, Forwarded>, std::string> claim(
      std::string_view name, const std::vector<std::string>& args, const std::filesystem::path& cwd);

  SingleInstance(SingleInstance&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Each later start reaches `on_second` on a thread of its own; the listener
  // stays open for the life of the process.
  void listen(OnSecond on_second) &&;

 private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
