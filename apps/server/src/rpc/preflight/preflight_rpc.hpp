#pragma once
// The "preflight." methods (readiness evaluations and their recorded runs,
// requirements, overrides, matching and its policy), the evaluation glue that
// gathers one evaluation's inputs from the operations, schedule and account
// stores, and the start runs of operations that went live. Synchronous:
// callers run it on the blocking pool. Keeps nothing between calls.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "preflight/records.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "rpc/seams/readiness.hpp"

namespace server {
struct AppState;
}  // namespace server

namespace records {
struct Envelope;
}  // namespace records

namespace auth {
class AuthService;
}  // namespace auth

namespace operations {
struct OpsError;
struct OpsSnapshot;
}  // namespace operations

namespace schedule {
struct ScheduleSnapshot;
}  // namespace schedule

namespace ops_rpc {

// Answers every name that begins "preflight." (the dispatcher offers it no
// other); an unknown one with 400 "unsupported method: <name>". Never declines.
rpc::ModuleAnswer handle_preflight(std::string_view method, nlohmann::json params, const server::AppState& state,
                                   std::string_view account_id);

// One operation's readiness as `viewer` sees the schedule, nothing stored.
std::expected<preflight::PreflightResult, rpc::RpcError> evaluate_preflight(
    const server::AppState& state, std::string_view viewer, std::string_view operation_id, std::string_view trigger,
    std::string_view by, const std::optional<preflight::PreflightScenario>& scenario, std::string_view now);

// {"operationId": id, "type": "preflightChanged"}, without stream or seq; the
// empty id after a change that concerns every operation.
records::Envelope preflight_changed_frame(std::string_view operation_id);

// The store's error as the member sees it; a storage failure is logged as
// "[preflight] storage error: ..." and answered 500 "preflight storage failed".
rpc::RpcError preflight_error_to_rpc(const operations::OpsError& error);
// 500 "preflight storage failed" whatever the error; nothing logged.
rpc::RpcError preflight_storage_failed_error(const operations::OpsError& error);

struct StartRunSeams {
  // Where the operations picture comes from; null: the state's kept picture.
  std::function<std::expected<OpsPicture, operations::OpsError>()> ops_picture;
};

// The maintenance tick's step: one recorded run with trigger "start" for each
// operation that went live since the last look and has none yet, announced
// to every connection; a "noGo" one also fires "preflightNoGo". Never fails:
// each failure is logged and the other operations go on.
void run_preflight_start_runs(const server::AppState& state, std::string_view now, const StartRunSeams& seams = {});

}  // namespace ops_rpc
