// The report computation.

#include "analytics/report.hpp"

#include <algorithm>
#include <cmath>

namespace analytics {

AnalyticsMetric make_metric(std::string_view key, std::optional<double> figure, std::string_view unit,
                            std::uint64_t n, std::uint64_t cohort, std::string_view reason) {
  AnalyticsMetric m;
  m.key = std::string(key);
  if (figure) m.value = std::round(*figure * 1000.0) / 1000.0;
  m.unit = std::string(unit);
  m.n = n;
  m.cohort = cohort;
  m.reason = std::string(reason);
  m.definition = common::TrelmLabel::make("anl.def." + m.key);
  return m;
}

std::optional<double> median(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const std::size_t mid = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[mid];
  return (samples[mid - 1] + samples[mid]) / 2.0;
}

AnalyticsReport compute_report(const ReportInput& input) {
  AnalyticsReport report;
  report.from = input.from;
  report.to = input.to;
  report.computed_at = input.computed_at;
  report.policy = input.policy;
  return report;
}

}  // namespace analytics
