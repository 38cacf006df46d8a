#pragma once
// The host's bounded histories: the event log (with its journal file) and the
// output buffers of the child programs. Copies of a handle share one ring.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/schema.hpp"

namespace host_core {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Unix milliseconds of a wall-clock reading; 0 before 1970.
std::uint64_t now_ms(std::chrono::system_clock::time_point t);
std::uint64_t now_ms();

struct HostEvent {
  std::string kind;
  std::string message;
  std::uint64_t at_ms = 0;
  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

struct LogLine {
  std::string level;  // "info" from standard output, "error" from standard error
  std::string line;
  std::uint64_t at_ms = 0;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// The journal moves to "<name>.1" once it has grown past this size.
inline constexpr std::uintmax_t journal_rotate_bytes = 1'048'576;
inline constexpr std::size_t host_event_capacity = 500;

class EventLog {
 public:
  // `clock` stamps the events (the system clock when empty).
  explicit EventLog(std::size_t capacity, WallClock clock = {});

  // Appends an event and writes it to the journal; journal failures are ignored.
  void record(std::string_view kind, std::string message) const;
  void record_text(std::string_view kind, std::string_view message) const;
  std::vector<HostEvent> snapshot() const;
  void set_journal(std::optional<std::filesystem::path> path) const;
  std::optional<std::filesystem::path> journal_path() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class LogBuffer {
 public:
  explicit LogBuffer(std::size_t capacity, WallClock clock = {});

  void push(std::string_view level, std::string line) const;
  std::vector<LogLine> snapshot() const;
  void clear() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace host_core

template <>
struct wire::Schema<host_core::HostEvent> {
  using R = host_core::HostEvent;
  static constexpr std::string_view name = "HostEvent";
  static constexpr auto fields = std::tuple{field("atMs", &R::at_ms), field("kind", &R::kind),
                                            field("message", &R::message)};
};

template <>
struct wire::Schema<host_core::LogLine> {
  using R = host_core::LogLine;
  static constexpr std::string_view name = "LogLine";
  static constexpr auto fields = std::tuple{field("atMs", &R::at_ms), field("level", &R::level),
                                            field("line", &R::line)};
};
