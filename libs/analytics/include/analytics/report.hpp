#pragma once
// The report of a period: eleven metrics computed from the operations
// journal entries of the period, the start readiness runs and the logistics
// fill of the operations that changed status in it. A pure function; the
// caller gathers the input. A figure about fewer members than the policy's
// minimum cohort is withheld.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/records.hpp"
#include "operations/ops_op.hpp"
#include "preflight/records.hpp"

namespace analytics {

struct ReportInput {
  std::string from;
  std::string to;
  std::string computed_at;
  // The journal entries of the period, in journal order; borrowed, so the
  // caller keeps them alive for the call.
  std::span<const operations::OpsEvent> events;
  // Operation id → its latest readiness run triggered by "start".
  std::map<std::string, preflight::PreflightRunSummary, std::less<>> start_runs;
  // Operation id → its logistics fill, 0 to 1 (only operations with lines).
  std::map<std::string, double, std::less<>> logistics;
  AnalyticsPolicy policy;
};

// The metric keys in report order.
inline constexpr std::string_view kMetricKeys[] = {
    "operationsCompleted",      "operationsAbortedOrCancelled", "rsvpToAttendance", "noShowRate",
    "fillHours",                "readinessGoRate",              "readinessBlockersAtStart",
    "logisticsFulfillment",     "requestTurnaroundMinutes",     "orderAckRate",     "completionQuality"};

// The figure rounded to three places (halves away from zero) and the
// definition label "anl.def.<key>".
AnalyticsMetric make_metric(std::string_view key, std::optional<double> figure, std::string_view unit,
                            std::uint64_t n, std::uint64_t cohort, std::string_view reason);

// None for no samples; the middle sample, or the mean of the two middle ones.
std::optional<double> median(std::vector<double> samples);

AnalyticsReport compute_report(const ReportInput& input);

}  // namespace analytics
