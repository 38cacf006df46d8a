#pragma once
// The "analytics." methods, answered by the training and analytics module's
// router (rpc/training/training_rpc.cpp; the entry points it names and what
// it shares with them are in rpc/seams/training_call.hpp): the report of a
// period computed from the operations journal, its stored snapshots and
// their trend, the usage counts per method family, the policy and the purge.
// Synchronous store reads and writes; callers run them on the blocking pool.

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "analytics/records.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/training_call.hpp"

namespace training_rpc {

// The most journal entries one report reads; a larger period is refused, never cut.
inline constexpr std::uint64_t kAnalyticsEventLimit = 50'000;

// The report of the period [from, to] computed at now: the journal entries of
// the period, the start readiness run and logistics fill of every operation
// with a lifecycle entry among them, and the stored policy. 500 "operations
// storage failed" when the journal cannot be read, 422 when the period holds
// more than kAnalyticsEventLimit entries, 500 "analytics storage failed" when
// the policy cannot be read.
std::expected<analytics::AnalyticsReport, rpc::RpcError> compute_analytics_report(const server::AppState& state,
                                                                                   std::string_view from,
                                                                                   std::string_view to,
                                                                                   std::string_view now);

// 500 "analytics storage failed", nothing logged.
rpc::RpcError analytics_storage_failed();

}  // namespace training_rpc
