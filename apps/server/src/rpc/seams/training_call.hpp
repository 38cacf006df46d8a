#pragma once
// What the training and analytics module's router (rpc/training/) shares
// with the "analytics." methods it answers (rpc/analytics/): the call it
// takes once, the server authority test, the training store's error answers,
// and the analytics entry points its method table names.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct OpsError;
}

namespace training_rpc {

// Taken once per call, before the method is looked up.
struct TrainingCall {
  std::string_view method;
  const server::AppState& state;
  std::string_view caller;
  std::string now;                    // every time the call writes, and computedAt
  bool operations_permission = false;  // manageOperations (or administrator)
};

// administrator, or failing that manageServer.
bool has_server_authority(const server::AppState& state, std::string_view caller);

// A training store error as members see it: a storage failure is logged as
// "[training] storage error: …" and answered 500 "training storage failed";
// the other kinds as every store error of the server.
rpc::RpcError training_store_error(const operations::OpsError& error);
// 500 "training storage failed", nothing logged.
rpc::RpcError training_storage_failed();

// The "analytics." methods (rpc/analytics/analytics_methods.cpp).
rpc::RpcResult analytics_report(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_snapshot(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_trend(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_adoption(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_purge(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_policy_get(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult analytics_policy_set(const TrainingCall& call, nlohmann::json&& params);

}  // namespace training_rpc
