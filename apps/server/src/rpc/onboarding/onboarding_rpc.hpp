#pragma once
// The "onboarding." methods: the organisation's and the caller's checklists,
// marks set by hand, and the archetypes' preview and application. Synchronous
// (store reads and writes, sending through the hub); callers run it on the
// blocking pool. Keeps nothing between calls.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/records.hpp"
#include "onboarding/records.hpp"
#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct OpsError;
}

namespace ops_rpc {

// Declines every name that does not begin "onboarding."; answers all that do,
// an unknown one with 400 "unsupported method: <name>".
rpc::ModuleAnswer handle_onboarding(std::string_view method, nlohmann::json params, const server::AppState& state,
                                    std::string_view account_id);

// The caller's onboarding state from the server's facts, as the reply value.
std::expected<nlohmann::json, rpc::RpcError> build_onboarding_state(const server::AppState& state,
                                                                    std::string_view account_id);

// {"type":"onboardingChanged"}: clients ask for the state again.
records::Envelope onboarding_changed_frame();

// A storage failure is logged as "[onboarding] storage error: ..." and
// answered 500 "onboarding storage failed"; every other kind as the
// operations methods answer it.
rpc::RpcError onboarding_error_to_rpc(const operations::OpsError& error);

// The number of accounts that are not disabled.
std::uint64_t active_member_count(std::vector<auth::Account> accounts);

std::expected<onboarding::StepParams, rpc::RpcError> parse_onboarding_step_params(std::string_view method,
                                                                                  nlohmann::json&& params);
std::expected<onboarding::ArchetypeParams, rpc::RpcError> parse_archetype_params(std::string_view method,
                                                                                 nlohmann::json&& params);

}  // namespace ops_rpc
