#pragma once
// The "ops.logistics." methods of the dispatcher's table: stock items,
// locations and counts, the ledger and history, requirements and readiness,
// requests with their decisions, reservations and transfers.

#include <nlohmann/json_fwd.hpp>

#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

RpcResult logistics_item_upsert(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_location_upsert(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_adjust(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_ledger(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_history(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_readiness(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_requirement_upsert(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_requirement_remove(const OpsCall& call, nlohmann::json&& params);

RpcResult logistics_request_create(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_request_decide(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_request_set_status(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_reserve(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_reservation_set_status(const OpsCall& call, nlohmann::json&& params);
RpcResult logistics_transfer_create(const OpsCall& call, nlohmann::json&& params);
// "ops.logistics.transfer.update" and "ops.logistics.transfer.setStatus".
RpcResult logistics_transfer_write(const OpsCall& call, nlohmann::json&& params);

}  // namespace ops_rpc
