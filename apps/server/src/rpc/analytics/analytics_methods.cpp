// The "analytics." methods and the gathering of a report's input.

#include "rpc/analytics/analytics_methods.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/report.hpp"
#include "analytics/store.hpp"
#include "app_state.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "wire/entry.hpp"

namespace training_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace analytics_methods {

constexpr std::int64_t kDefaultWindowMs = 90LL * 86'400'000;  // 90 days
constexpr std::uint64_t kDefaultTrendLimit = 24;
constexpr std::uint64_t kDefaultAdoptionDays = 30;

std::unexpected<rpc::RpcError> operations_or_server_authority_required() {
  return std::unexpected(rpc::RpcError::make(403, "operations or server authority required"));
}

std::unexpected<rpc::RpcError> server_authority_required() {
  return std::unexpected(rpc::RpcError::make(403, "server authority required"));
}

bool may_read(const TrainingCall& call) {
  return call.operations_permission || has_server_authority(call.state, call.caller);
}

template <class R>
std::expected<R, rpc::RpcError> read_analytics_params(std::string_view method, nlohmann::json&& params) {
  auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::as_empty_object);
  if (!read) return std::unexpected(rpc::RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

// to: the params' or now; from: the params' or 90 days before to.
std::pair<std::string, std::string> report_window(const analytics::ReportParams& p, std::string_view now) {
  std::string to = p.to.empty() ? std::string(now) : p.to;
  std::string from = p.from.empty() ? common::ms_to_rfc3339(common::parse_time_ms(to) - kDefaultWindowMs) : p.from;
  return {std::move(from), std::move(to)};
}

std::expected<analytics::AnalyticsReport, rpc::RpcError> report_for(const TrainingCall& call,
                                                                    nlohmann::json&& params) {
  auto p = read_analytics_params<analytics::ReportParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const auto [from, to] = report_window(*p, call.now);
  return compute_analytics_report(call.state, from, to, call.now);
}

// The newest run triggered by "start"; runs are listed newest first. A run
// list that cannot be read counts as none.
std::optional<preflight::PreflightRunSummary> start_run_of(const server::AppState& state,
                                                           std::string_view operation_id) {
  if (!state.preflight) return std::nullopt;
  auto runs = state.preflight->list_runs(operation_id);
  if (!runs) return std::nullopt;
  for (preflight::PreflightRunSummary& run : *runs)
    if (run.trigger == "start") return std::move(run);
  return std::nullopt;
}

}  // namespace analytics_methods

rpc::RpcError analytics_storage_failed() { return rpc::RpcError::make(500, "analytics storage failed"); }

std::expected<analytics::AnalyticsReport, rpc::RpcError> compute_analytics_report(const server::AppState& state,
                                                                                   std::string_view from,
                                                                                   std::string_view to,
                                                                                   std::string_view now) {
  if (!state.ops) return std::unexpected(ops_rpc::storage_failed_error());
  // One row past the limit tells a full period from an oversized one.
  auto window = state.ops->events_between(from, to, kAnalyticsEventLimit);
  if (!window) return std::unexpected(ops_rpc::storage_failed_error());
  if (window->truncated)
    return std::unexpected(rpc::RpcError::make(422, "analytics window exceeds 50000 events; narrow the period"));

  analytics::ReportInput input;
  input.from = std::string(from);
  input.to = std::string(to);
  input.computed_at = std::string(now);
  input.events = window->events;
  // One readiness read and one logistics read per operation, however many of
  // its entries the period holds.
  std::set<std::string, std::less<>> seen;
  for (const operations::OpsEvent& event : window->events) {
    const auto* lifecycle = std::get_if<operations::ops_op::Lifecycle>(&event.op);
    if (lifecycle == nullptr) continue;
    const std::string& id = lifecycle->entry.operation_id;
    if (!seen.insert(id).second) continue;
    if (auto run = analytics_methods::start_run_of(state, id)) input.start_runs.emplace(id, std::move(*run));
    if (auto coverage = state.ops->operation_logistics(id); coverage && !coverage->rows.empty())
      input.logistics.emplace(id, coverage->ratio);
  }

  if (!state.analytics) return std::unexpected(analytics_storage_failed());
  auto policy = analytics::load_policy(*state.analytics);
  if (!policy) return std::unexpected(analytics_storage_failed());
  input.policy = std::move(*policy);
  return analytics::compute_report(input);
}

rpc::RpcResult analytics_report(const TrainingCall& call, nlohmann::json&& params) {
  if (!analytics_methods::may_read(call)) return analytics_methods::operations_or_server_authority_required();
  auto report = analytics_methods::report_for(call, std::move(params));
  if (!report) return std::unexpected(report.error());
  return wire::reply_with(*report);
}

rpc::RpcResult analytics_snapshot(const TrainingCall& call, nlohmann::json&& params) {
  if (!has_server_authority(call.state, call.caller)) return analytics_methods::server_authority_required();
  auto report = analytics_methods::report_for(call, std::move(params));
  if (!report) return std::unexpected(report.error());
  if (!call.state.analytics) return std::unexpected(analytics_storage_failed());
  auto stored = analytics::save_snapshot(*call.state.analytics, *report, call.caller);
  if (!stored) return std::unexpected(analytics_storage_failed());
  return wire::reply_with(*stored);
}

rpc::RpcResult analytics_trend(const TrainingCall& call, nlohmann::json&& params) {
  if (!analytics_methods::may_read(call)) return analytics_methods::operations_or_server_authority_required();
  auto p = analytics_methods::read_analytics_params<analytics::ReportParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!call.state.analytics) return std::unexpected(analytics_storage_failed());
  auto trend = analytics::list_trend(*call.state.analytics,
                                     p->limit == 0 ? analytics_methods::kDefaultTrendLimit : p->limit);
  if (!trend) return std::unexpected(analytics_storage_failed());
  return wire::reply_with(*trend);
}

rpc::RpcResult analytics_adoption(const TrainingCall& call, nlohmann::json&& params) {
  if (!has_server_authority(call.state, call.caller)) return analytics_methods::server_authority_required();
  auto p = analytics_methods::read_analytics_params<analytics::ReportParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!call.state.analytics) return std::unexpected(analytics_storage_failed());
  // The rows are read whether or not the counts in memory could be written.
  (void)analytics::flush_adoption(*call.state.analytics);
  auto rows = analytics::list_adoption(*call.state.analytics,
                                       p->days == 0 ? analytics_methods::kDefaultAdoptionDays : p->days);
  if (!rows) return std::unexpected(analytics_storage_failed());
  return wire::reply_with(*rows);
}

rpc::RpcResult analytics_purge(const TrainingCall& call, nlohmann::json&&) {
  if (!has_server_authority(call.state, call.caller)) return analytics_methods::server_authority_required();
  if (!call.state.analytics) return std::unexpected(analytics_storage_failed());
  auto removed = analytics::clear_all(*call.state.analytics);
  if (!removed) return std::unexpected(analytics_storage_failed());
  return nlohmann::json{{"removed", *removed}};
}

rpc::RpcResult analytics_policy_get(const TrainingCall& call, nlohmann::json&&) {
  if (!analytics_methods::may_read(call)) return analytics_methods::operations_or_server_authority_required();
  if (!call.state.analytics) return std::unexpected(analytics_storage_failed());
  auto policy = analytics::load_policy(*call.state.analytics);
  if (!policy) return std::unexpected(analytics_storage_failed());
  return wire::reply_with(*policy);
}

rpc::RpcResult analytics_policy_set(const TrainingCall& call, nlohmann::json&& params) {
  if (!has_server_authority(call.state, call.caller)) return analytics_methods::server_authority_required();
  auto p = analytics_methods::read_analytics_params<analytics::AnalyticsPolicy>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!call.state.analytics) return std::unexpected(training_storage_failed());
  // Who set it, when, and the revision are the store's; the sent ones are not looked at.
  auto stored = analytics::set_policy(*call.state.analytics, *p, call.caller, call.now);
  if (!stored) return std::unexpected(training_store_error(stored.error()));
  return wire::reply_with(*stored);
}

}  // namespace training_rpc
