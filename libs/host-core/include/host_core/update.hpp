#pragma once
// Replacing the server program with a new build: refuse what cannot be one,
// stop, back up, set the old program aside, copy the new one in, start it and
// put the old one back when the new one does not come up healthy.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_core/backups.hpp"
#include "host_core/config.hpp"
#include "host_core/server_process.hpp"
#include "wire/schema.hpp"

namespace host_core {

struct UpdateReport {
  std::string outcome;  // "updated", "rolledBack" or "failed"
  std::vector<std::string> steps;
  std::optional<std::string> backup_id;
};

// Builds under 1 MiB are refused.
inline constexpr std::uintmax_t min_server_program_bytes = 1'048'576;

std::expected<void, std::string> check_server_program(const std::filesystem::path& path);

struct UpdateOptions {
  FileOps* ops = nullptr;  // the real file operations when none
  Sleeper sleep;           // real sleeps when empty
};

// Up to 10 attempts, waiting n × 120 ms after the n-th failure.
std::expected<void, std::string> retry_io(const std::function<std::expected<void, std::string>()>& op,
                                          const Sleeper& sleep);
// Up to 6 starts, waiting n × 250 ms after the n-th failure.
std::expected<StartReport, std::string> start_with_retry(ServerProcess& server, const HostConfig& config,
                                                         const std::filesystem::path& program, const Sleeper& sleep);
// The current program's name with its extension replaced by "old-<secs>".
std::filesystem::path aside_path(const std::filesystem::path& program, std::uint64_t unix_secs);

UpdateReport update_server(ServerProcess& server, const HostConfig& config, const std::filesystem::path& current,
                           const std::filesystem::path& new_program, const UpdateOptions& options = {});

}  // namespace host_core

template <>
struct wire::Schema<host_core::UpdateReport> {
  using R = host_core::UpdateReport;
  static constexpr std::string_view name = "UpdateReport";
  static constexpr auto fields = std::tuple{field("outcome", &R::outcome), field("steps", &R::steps),
                                            field("backupId", &R::backup_id, optional)};
};
