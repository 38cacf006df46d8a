#pragma once
// What the readiness family offers the others: an operation's readiness
// evaluated over inputs the caller already holds, and the member directory
// it is evaluated against. Defined in rpc/preflight/preflight_eval.cpp.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "preflight/records.hpp"
#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}
namespace auth {
class AuthService;
}
namespace operations {
struct OpsSnapshot;
}
namespace schedule {
struct ScheduleSnapshot;
}

namespace ops_rpc {

// The evaluation over inputs already loaded: the operation's requirements,
// active overrides and logistics view, the hub's counts and the voice flag
// are read here. 404 "not found" when the snapshot holds no such operation.
std::expected<preflight::PreflightResult, rpc::RpcError> compute_preflight(
    const server::AppState& state, const operations::OpsSnapshot& snapshot,
    const schedule::ScheduleSnapshot& schedule, std::vector<preflight::MemberSummary> directory,
    std::string_view operation_id, std::string_view trigger, std::string_view by,
    const std::optional<preflight::PreflightScenario>& scenario, std::string_view now);

// Every account, disabled ones included, in the account listing's order.
std::vector<preflight::MemberSummary> list_member_directory(auth::AuthService& auth);

}  // namespace ops_rpc
