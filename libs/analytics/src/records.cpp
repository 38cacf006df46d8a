// JSON text of the analytics records and the readers of the store's list rows.

#include "analytics/records.hpp"

#include <utility>

#include "common/sqlite_row.hpp"

namespace analytics {

// Converts analytics policies, metrics and reports to and from JSON text through the wire helpers,
// and turns rows of SQLite statements into typed list entries. The row readers take columns by
// position and hand back the first SQLite error they meet. The snapshot reader also uses the
// report reader, because a snapshot's metrics live inside its stored JSON text.
std::string write_policy_json(const AnalyticsPolicy& policy) { return wire::write_text(policy); }
std::string write_metric_json(const AnalyticsMetric& metric) { return wire::write_text(metric); }
std::string write_report_json(const AnalyticsReport& report) { return wire::write_text(report); }

std::expected<AnalyticsPolicy, wire::Error> read_policy_json(std::string_view text) {
  return wire::read_text<AnalyticsPolicy>(text);
}
std::expected<AnalyticsMetric, wire::Error> read_metric_json(std::string_view text) {
  return wire::read_text<AnalyticsMetric>(text);
}
std::expected<AnalyticsReport, wire::Error> read_report_json(std::string_view text) {
  return wire::read_text<AnalyticsReport>(text);
}

// Expects the columns id, from_at, to_at, computed_at and report_json in that order, which is how
// list_trend selects them.
std::expected<AnalyticsSnapshotSummary, common::sqlite::Error> read_snapshot_row(
    const common::sqlite::Statement& row) {
  namespace sql = common::sqlite;
  auto id = sql::integer_at(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  AnalyticsSnapshotSummary out;
  // An id below 1 becomes 0, the same number an unsaved report carries.
  out.snapshot_id = *id < 1 ? 0 : static_cast<std::uint64_t>(*id);
  // The order of these pointers must match columns 1 to 3, since the loop writes column i + 1 into
  // texts[i].
  std::string* texts[] = {&out.from, &out.to, &out.computed_at};
  for (int i = 0; i < 3; ++i) {
    auto v = sql::text_at(row, i + 1);
    if (!v) return std::unexpected(std::move(v.error()));
    *texts[i] = std::move(*v);
  }
  auto report_json = sql::text_at(row, 4);
  if (!report_json) return std::unexpected(std::move(report_json.error()));
  // A stored text that does not read lists without metrics.
  if (auto report = read_report_json(*report_json)) out.metrics = std::move(report->metrics);
  return out;
}

std::expected<AnalyticsAdoptionRow, common::sqlite::Error> read_adoption_row(const common::sqlite::Statement& row) {
  namespace sql = common::sqlite;
  AnalyticsAdoptionRow out;
  auto day = sql::text_at(row, 0);
  if (!day) return std::unexpected(std::move(day.error()));
  auto family = sql::text_at(row, 1);
  if (!family) return std::unexpected(std::move(family.error()));
  auto calls = sql::integer_at(row, 2);
  if (!calls) return std::unexpected(std::move(calls.error()));
  auto errors = sql::integer_at(row, 3);
  if (!errors) return std::unexpected(std::move(errors.error()));
  out.day = std::move(*day);
  out.family = std::move(*family);
  // A negative count reads as 0, because a plain cast would turn -1 into 18446744073709551615.
  out.calls = *calls < 0 ? 0 : static_cast<std::uint64_t>(*calls);
  out.errors = *errors < 0 ? 0 : static_cast<std::uint64_t>(*errors);
  return out;
}

}  // namespace analytics
