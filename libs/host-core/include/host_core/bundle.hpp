#pragma once
// The support bundle: one zip of what the host knows, with every secret of
// the configuration left out and long hexadecimal runs and the known secret
// values taken out of the free-text logs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_core/config.hpp"
#include "host_core/event_log.hpp"

namespace bundle {

struct SupportBundleInput {
  std::string host_version;
  std::optional<std::string> server_version;
  std::vector<host_core::HostEvent> events;
  std::vector<host_core::LogLine> server_logs;
  std::optional<host_core::HostConfig> config;
  std::optional<nlohmann::json> readiness;
  std::optional<nlohmann::json> owner_readiness;
  std::optional<nlohmann::json> reach_report;
  std::optional<nlohmann::json> voice_verdict;
  std::optional<nlohmann::json> admin_audit;
};

inline constexpr std::string_view redacted = "\xC2\xAB" "redacted" "\xC2\xBB";

struct BundleFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Writes "quorvane-support-<unix seconds>.zip" into the folder (created when
// missing). `created_unix` stands in for the clock in tests.
std::expected<BundleFile, std::string> write_support_bundle(const std::filesystem::path& folder,
                                                            const SupportBundleInput& input,
                                                            std::optional<std::uint64_t> created_unix = std::nullopt);
nlohmann::json sanitize_config(const host_core::HostConfig& config);
// Runs of 24 or more hexadecimal digits become the redaction mark.
std::string redact_hex_runs(std::string_view text);
// The same after every non-empty secret value has been replaced.
std::string redact_text(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace bundle
