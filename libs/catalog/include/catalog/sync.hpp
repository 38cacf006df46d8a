#pragma once
// Sync runs as the catalogue keeps them, each provider's automatic-refresh
// setting, and the small clock, encoding and retry-policy functions that the
// provider sync code uses while it talks to the providers' services.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/label.hpp"
#include "wire/schema.hpp"

namespace catalog {

// One row of cat_sync_runs, without its log.
struct SyncRun {
  std::string id;
  std::string providerId;
  std::string patch;
  std::string state;  // "running", "succeeded", "cancelled" or "failed"
  std::string startedAt;
  std::string finishedAt;
  std::int64_t requests = 0;
  std::int64_t records = 0;
  std::string snapshotId;
  std::string error;
  std::string startedBy;  // an account id, or "scheduler"
  bool dryRun = false;
  std::vector<common::TrelmLabel> warnings;
};

// A provider's automatic refresh, stored under "autoRefresh" of its config_json.
struct AutoRefresh {
  bool enabled = false;
  std::uint64_t everyHours = 168;
  std::vector<std::string> kinds;
  bool autoPromote = false;
  friend bool operator==(const AutoRefresh&, const AutoRefresh&) = default;
};

struct DueProvider {
  std::string providerId;
  AutoRefresh setting;
};

// The reply value of a run (keys sorted, warnings as {"args","key"} objects).
nlohmann::json write_sync_run_value(const SyncRun& run);
// A label as the value {"args": {...}, "key": ...}.
nlohmann::json write_label_value(const common::TrelmLabel& label);
// The stored forms: a compact array of {"key","args"} objects, and back
// (anything that is not such an array reads as an empty list).
std::string write_labels_json(const std::vector<common::TrelmLabel>& labels);
std::vector<common::TrelmLabel> read_labels_json(std::string_view text);

// The setting as a sorted JSON value; read from a buffered value (a repeated
// key or a wrong type is an error).
nlohmann::json write_auto_refresh_value(const AutoRefresh& setting);

// Whether a provider whose newest successful real run finished at `finished_at`
// is due at `now_ms`: an empty finish time is due; an unreadable one counts as
// 1970; a sum beyond the 64-bit range is not due.
bool refresh_due(std::string_view finished_at, std::uint64_t every_hours, std::int64_t now_ms);

}  // namespace catalog

// Named inside the catalogue: a top-level "sync" would meet the POSIX function.
namespace catalog::sync {

// Wall-clock Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms();
// common::now_rfc3339.
std::string now_rfc3339();
// RFC 3986 unreserved bytes kept, every other byte "%XX" (upper case).
std::string percent_encode(std::string_view text);
// 0 to 999 from the system's random source.
std::uint64_t jitter_ms();
// 408, 429 and 500 to 599.
bool is_retryable_status(std::uint16_t status);
// Blocks the calling thread.
void sleep_ms(std::uint64_t ms);

}  // namespace catalog::sync

template <>
struct wire::Schema<catalog::AutoRefresh> {
  using R = catalog::AutoRefresh;
  static constexpr std::string_view name = "AutoRefresh";
  static constexpr auto fields = std::tuple{
      wire::field("enabled", &R::enabled, wire::defaulted),
      wire::field("everyHours", &R::everyHours, wire::defaulted_to(std::uint64_t{168})),
      wire::field("kinds", &R::kinds, wire::defaulted), wire::field("autoPromote", &R::autoPromote, wire::defaulted)};
};
