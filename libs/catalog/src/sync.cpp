// The clock, encoding and retry-policy functions of the sync runs, and the
// records' JSON forms.

#include "catalog/sync.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "wire/label.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace catalog {

nlohmann::json write_label_value(const common::TrelmLabel& label) { return wire::write_value(label); }

nlohmann::json write_sync_run_value(const SyncRun& run) {
  // Starts as an explicit array because a default json value is null; a run without warnings then
  // writes [] and not null.
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : run.warnings) warnings.push_back(write_label_value(w));
  return {{"id", run.id},
          {"providerId", run.providerId},
          {"patch", run.patch},
          {"state", run.state},
          {"startedAt", run.startedAt},
          {"finishedAt", run.finishedAt},
          {"requests", run.requests},
          {"records", run.records},
          {"snapshotId", run.snapshotId},
          {"error", run.error},
          {"startedBy", run.startedBy},
          {"dryRun", run.dryRun},
          {"warnings", std::move(warnings)}};
}

// Its counterpart is read_labels_json; the two write and read the warnings_json column of a sync
// run.
std::string write_labels_json(const std::vector<common::TrelmLabel>& labels) { return wire::write_text(labels); }

// All or nothing: one bad element discards the whole list, so [{"key":"a"},{"key":1}] gives no
// labels. A missing "args" is accepted and leaves the label without arguments, but one that is not
// an object of strings is not.
std::vector<common::TrelmLabel> read_labels_json(std::string_view text) {
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<common::TrelmLabel> out;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return {};
    const auto key = element.find("key");
    if (key == element.end() || !key->is_string()) return {};
    common::TrelmLabel label{key->get<std::string>(), {}};
    if (const auto args = element.find("args"); args != element.end()) {
      if (!args->is_object()) return {};
      for (const auto& [name, value] : args->items()) {
        if (!value.is_string()) return {};
        label.args.emplace(name, value.get<std::string>());
      }
    }
    out.push_back(std::move(label));
  }
  return out;
}

nlohmann::json write_auto_refresh_value(const AutoRefresh& setting) { return wire::write_value(setting); }

// A run that finished at 1,000,000 ms with a period of 24 hours (86,400,000 ms) is due from
// 87,400,000 ms on, that moment included. An empty finish time counts as due.
bool refresh_due(std::string_view finished_at, std::uint64_t every_hours, std::int64_t now_ms) {
  if (finished_at.empty()) return true;
  const auto parsed = common::parse_time_ms(finished_at);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // Checked before the cast to 64 bits, which could not hold a value outside this range.
  if (parsed < lo || parsed > hi) return false;
  const auto last = static_cast<std::int64_t>(parsed);
  // Checked: a period or a time at the edge of the range is never due.
  if (every_hours > static_cast<std::uint64_t>(hi) / 3'600'000) return false;
  // The check above allows at most 2,562,047,788,015 hours, so the product fits in a signed 64-bit
  // value.
  const auto period = static_cast<std::int64_t>(every_hours * 3'600'000);
  std::int64_t due_at = 0;
  // The sum can still overflow when both parts fit. The builtin reports that, where a plain signed
  // addition would be undefined behaviour.
  if (__builtin_add_overflow(last, period, &due_at)) return false;
  return due_at <= now_ms;
}

}  // namespace catalog

namespace catalog::sync {

// A clock set before 1970 gives 0; casting the negative count would give a huge unsigned value.
std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string now_rfc3339() { return common::now_rfc3339(); }

std::string percent_encode(std::string_view text) { return common::percent_encode(text); }

// Returns 0 to 999. Without a UUID the jitter is 0, so a failure here does not stop the caller.
std::uint64_t jitter_ms() {
  const auto uuid = common::random_uuid4();
  if (!uuid) return 0;
  // The 128-bit big-endian value modulo 1000, folded byte by byte.
  std::uint64_t rem = 0;
  // Reducing at each step gives the same remainder as the whole number would: bytes 1, 2, 3 go 1,
  // 258, then 66051 % 1000 = 51. The value before reduction never exceeds 255,999.
  for (const auto b : *uuid) rem = (rem * 256 + b) % 1000;
  return rem;
}

// Covers request timeout, too many requests and the server errors. Other statuses, including the
// remaining 4xx, are not retried.
bool is_retryable_status(std::uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

void sleep_ms(std::uint64_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace catalog::sync
