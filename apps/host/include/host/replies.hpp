#pragma once
// The host's replies as JSON text: records straight from their schema in
// declared order, or built as a value tree with every object's keys sorted.
// The few records only the host's commands answer with are declared here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host_core/certs.hpp"
#include "host_core/config.hpp"
#include "host_core/event_log.hpp"
#include "host_core/server_process.hpp"
#include "wire/schema.hpp"

namespace host {

// A command's answer: its JSON text, or the failure text the page shows.
using Reply = std::expected<std::string, std::string>;

inline constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

struct VoiceStatus {
  host_core::ServerStatus coturn = host_core::StatusStopped{};
  host_core::ServerStatus livekit = host_core::StatusStopped{};
};

// Whether the saved voice setup's media-server program is there and runnable.
struct VoicePrograms {
  bool livekit = false;
};

struct VoiceLogs {
  std::vector<host_core::LogLine> coturn;
  std::vector<host_core::LogLine> livekit;
};

struct BackupsOverview {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> last_backup_ms;
  host_core::BackupSettings settings;
  // Why the backups folder cannot be used (so nothing is listed), in the
  // line a backup refuses with; left out when it can.
  std::optional<std::string> backups_refused;
};

// Paths converted with every invalid sequence replaced.
struct DataPaths {
  std::string backups_dir;
  std::string config_path;
  std::string data_dir;
};
DataPaths data_paths(const std::filesystem::path& backups_dir, const std::filesystem::path& config_path,
                     const std::filesystem::path& data_dir);

struct SecureSharingDefaults {
  std::optional<std::string> suggested_name;
  std::vector<std::string> lan_ips;
  std::string folder;
  std::optional<certs::SetInfo> existing;
  std::vector<std::string> leftovers;
};

namespace detail {
Reply finish_reply(std::string text);
Reply finish_value(const nlohmann::json& value);
Reply writer_failure();
}  // namespace detail

// Declared order, compact. A text that is not UTF-8 (a path) fails the reply.
template <class T>
Reply declared_reply(const T& record) {
  try {
    return detail::finish_reply(wire::write_text(record));
  } catch (...) {
    return detail::writer_failure();
  }
}

// Sorted order: the record as a value tree.
template <class T>
Reply sorted_reply(const T& record) {
  try {
    return detail::finish_value(wire::write_value(record));
  } catch (...) {
    return detail::writer_failure();
  }
}

// A JSON value as received (its object keys come out sorted), null included.
Reply value_reply(const nlohmann::json& value);
Reply null_reply();

}  // namespace host

namespace wire {

template <>
struct Schema<host::VoiceStatus> {
  using R = host::VoiceStatus;
  static constexpr std::string_view name = "VoiceStatus";
  static constexpr auto fields = std::tuple{field("coturn", &R::coturn), field("livekit", &R::livekit)};
};

template <>
struct Schema<host::VoicePrograms> {
  using R = host::VoicePrograms;
  static constexpr std::string_view name = "VoicePrograms";
  static constexpr auto fields = std::tuple{field("livekit", &R::livekit)};
};

template <>
struct Schema<host::VoiceLogs> {
  using R = host::VoiceLogs;
  static constexpr std::string_view name = "VoiceLogs";
  static constexpr auto fields = std::tuple{field("coturn", &R::coturn), field("livekit", &R::livekit)};
};

template <>
struct Schema<host::BackupsOverview> {
  using R = host::BackupsOverview;
  static constexpr std::string_view name = "BackupsOverview";
  static constexpr auto fields =
      std::tuple{field("backupsRefused", &R::backups_refused, optional, omit_absent), field("count", &R::count),
                 field("freeBytes", &R::free_bytes, optional),
                 field("lastBackupMs", &R::last_backup_ms, optional), field("settings", &R::settings)};
};

template <>
struct Schema<host::DataPaths> {
  using R = host::DataPaths;
  static constexpr std::string_view name = "DataPaths";
  static constexpr auto fields = std::tuple{field("backupsDir", &R::backups_dir),
                                            field("configPath", &R::config_path), field("dataDir", &R::data_dir)};
};

template <>
struct Schema<host::SecureSharingDefaults> {
  using R = host::SecureSharingDefaults;
  static constexpr std::string_view name = "SecureSharingDefaults";
  static constexpr auto fields =
      std::tuple{field("suggestedName", &R::suggested_name, optional), field("lanIps", &R::lan_ips),
                 field("folder", &R::folder), field("existing", &R::existing, optional),
                 field("leftovers", &R::leftovers)};
};

}  // namespace wire
