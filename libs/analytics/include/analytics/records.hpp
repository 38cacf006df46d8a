#pragma once
// The analytics records: the policy, one metric, a report, the two list rows
// the store builds from its tables (snapshot summaries and adoption counts),
// the trend of stored snapshots and the parameters of the "analytics."
// methods. Stored text keeps the declared key order; both the object and the
// array form are read, unknown keys are skipped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/label.hpp"
#include "common/sqlite.hpp"
#include "wire/error.hpp"
#include "wire/label.hpp"
#include "wire/schema.hpp"

namespace analytics {

inline constexpr std::int64_t kDefaultMinCohort = 5;
inline constexpr std::int64_t kDefaultRetentionDays = 365;

struct AnalyticsPolicy {
  std::int64_t min_cohort = kDefaultMinCohort;
  std::int64_t retention_days = kDefaultRetentionDays;
  bool telemetry_enabled = false;
  std::string updated_by;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const AnalyticsPolicy&, const AnalyticsPolicy&) = default;
};

struct AnalyticsMetric {
  std::string key;
  std::optional<double> value;  // none: withheld or nothing to compute from
  std::string unit;             // "count", "ratio", "hours" or "minutes"
  std::uint64_t n = 0;
  std::uint64_t cohort = 0;
  std::string reason;  // "", "noData" or "cohortTooSmall"
  common::TrelmLabel definition;
  friend bool operator==(const AnalyticsMetric&, const AnalyticsMetric&) = default;
};

struct AnalyticsReport {
  std::string from;
  std::string to;
  std::uint64_t operations = 0;
  std::uint64_t members_involved = 0;
  std::vector<AnalyticsMetric> metrics;
  AnalyticsPolicy policy;
  common::TrelmLabel source_note;
  std::string computed_at;
  std::uint64_t snapshot_id = 0;  // 0: not stored
  friend bool operator==(const AnalyticsReport&, const AnalyticsReport&) = default;
};

// One stored snapshot as the trend lists it.
struct AnalyticsSnapshotSummary {
  std::uint64_t snapshot_id = 0;
  std::string from;
  std::string to;
  std::string computed_at;
  std::vector<AnalyticsMetric> metrics;
  friend bool operator==(const AnalyticsSnapshotSummary&, const AnalyticsSnapshotSummary&) = default;
};

// The calls of one method family on one UTC day.
struct AnalyticsAdoptionRow {
  std::string day;  // "YYYY-MM-DD"
  std::string family;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const AnalyticsAdoptionRow&, const AnalyticsAdoptionRow&) = default;
};

// Stored snapshots from the oldest to the newest listed, with the note shown
// beside them ("anl.trend.none" when there are none, else "anl.trend.note").
struct AnalyticsTrend {
  std::vector<AnalyticsSnapshotSummary> points;
  common::TrelmLabel note;
  friend bool operator==(const AnalyticsTrend&, const AnalyticsTrend&) = default;
};

// Parameters of "analytics.report", "analytics.snapshot", "analytics.trend"
// and "analytics.adoption"; every field may be left out.
struct ReportParams {
  std::string from;
  std::string to;
  std::uint64_t limit = 0;
  std::uint64_t days = 0;
  std::uint64_t id = 0;
  friend bool operator==(const ReportParams&, const ReportParams&) = default;
};

// --- JSON text ---------------------------------------------------------------------------

// Compact, every key in declared order; a figure that is absent or not finite
// is null, a whole figure keeps ".0". Cannot fail.
std::string write_policy_json(const AnalyticsPolicy& policy);
std::string write_metric_json(const AnalyticsMetric& metric);
std::string write_report_json(const AnalyticsReport& report);

// One JSON value in the object or array form; the whole record or an error.
std::expected<AnalyticsPolicy, wire::Error> read_policy_json(std::string_view text);
std::expected<AnalyticsMetric, wire::Error> read_metric_json(std::string_view text);
std::expected<AnalyticsReport, wire::Error> read_report_json(std::string_view text);

// --- row readers ------------------------------------------------------------------------

// A row of (id, from_at, to_at, computed_at, report_json). A stored report
// that does not read lists with no metrics; an id below 1 lists as 0; a
// column of the wrong type fails the row.
std::expected<AnalyticsSnapshotSummary, common::sqlite::Error> read_snapshot_row(
    const common::sqlite::Statement& row);
// A row of (day, family, calls, errors); a negative count lists as 0.
std::expected<AnalyticsAdoptionRow, common::sqlite::Error> read_adoption_row(const common::sqlite::Statement& row);

}  // namespace analytics

template <>
struct wire::Schema<analytics::AnalyticsPolicy> {
  using R = analytics::AnalyticsPolicy;
  static constexpr std::string_view name = "AnalyticsPolicy";
  static constexpr auto fields =
      std::tuple{wire::field("minCohort", &R::min_cohort, wire::defaulted_to(analytics::kDefaultMinCohort)),
                 wire::field("retentionDays", &R::retention_days,
                             wire::defaulted_to(analytics::kDefaultRetentionDays)),
                 wire::field("telemetryEnabled", &R::telemetry_enabled, wire::defaulted),
                 wire::field("updatedBy", &R::updated_by, wire::defaulted),
                 wire::field("updatedAt", &R::updated_at, wire::defaulted),
                 wire::field("revision", &R::revision, wire::defaulted)};
};

template <>
struct wire::Schema<analytics::AnalyticsMetric> {
  using R = analytics::AnalyticsMetric;
  static constexpr std::string_view name = "AnalyticsMetric";
  static constexpr auto fields =
      std::tuple{wire::field("key", &R::key),
                 wire::field("value", &R::value, wire::optional_array_required),
                 wire::field("unit", &R::unit),
                 wire::field("n", &R::n),
                 wire::field("cohort", &R::cohort),
                 wire::field("reason", &R::reason),
                 wire::field("definition", &R::definition)};
};

template <>
struct wire::Schema<analytics::AnalyticsReport> {
  using R = analytics::AnalyticsReport;
  static constexpr std::string_view name = "AnalyticsReport";
  static constexpr auto fields = std::tuple{wire::field("from", &R::from),
                                            wire::field("to", &R::to),
                                            wire::field("operations", &R::operations),
                                            wire::field("membersInvolved", &R::members_involved),
                                            wire::field("metrics", &R::metrics),
                                            wire::field("policy", &R::policy),
                                            wire::field("sourceNote", &R::source_note),
                                            wire::field("computedAt", &R::computed_at),
                                            wire::field("snapshotId", &R::snapshot_id)};
};

template <>
struct wire::Schema<analytics::AnalyticsSnapshotSummary> {
  using R = analytics::AnalyticsSnapshotSummary;
  static constexpr std::string_view name = "AnalyticsSnapshotSummary";
  static constexpr auto fields =
      std::tuple{wire::field("snapshotId", &R::snapshot_id), wire::field("from", &R::from),
                 wire::field("to", &R::to), wire::field("computedAt", &R::computed_at),
                 wire::field("metrics", &R::metrics)};
};

template <>
struct wire::Schema<analytics::AnalyticsAdoptionRow> {
  using R = analytics::AnalyticsAdoptionRow;
  static constexpr std::string_view name = "AnalyticsAdoptionRow";
  static constexpr auto fields = std::tuple{wire::field("day", &R::day), wire::field("family", &R::family),
                                            wire::field("calls", &R::calls), wire::field("errors", &R::errors)};
};

template <>
struct wire::Schema<analytics::AnalyticsTrend> {
  using R = analytics::AnalyticsTrend;
  static constexpr std::string_view name = "AnalyticsTrend";
  static constexpr auto fields = std::tuple{wire::field("points", &R::points), wire::field("note", &R::note)};
};

template <>
struct wire::Schema<analytics::ReportParams> {
  using R = analytics::ReportParams;
  static constexpr std::string_view name = "ReportParams";
  static constexpr auto fields =
      std::tuple{wire::field("from", &R::from, wire::defaulted), wire::field("to", &R::to, wire::defaulted),
                 wire::field("limit", &R::limit, wire::defaulted), wire::field("days", &R::days, wire::defaulted),
                 wire::field("id", &R::id, wire::defaulted)};
};
