#pragma once
// The handlers of the dispatcher's method table, one per "ops." method.

#include <nlohmann/json_fwd.hpp>

#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

// Operations as a whole.
RpcResult ops_snapshot(const OpsCall& call, nlohmann::json&& params);
RpcResult ops_history(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_create(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_update(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_delete(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_set_status(const OpsCall& call, nlohmann::json&& params);
RpcResult operation_lifecycle(const OpsCall& call, nlohmann::json&& params);

// Comms and room templates.
RpcResult comms_recompile(const OpsCall& call, nlohmann::json&& params);
RpcResult comms_set_members(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_create(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_update(const OpsCall& call, nlohmann::json&& params);
RpcResult room_template_remove(const OpsCall& call, nlohmann::json&& params);

}  // namespace ops_rpc
