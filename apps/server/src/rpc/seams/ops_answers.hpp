#pragma once
// What the operations family offers every family that reads or writes the
// operations store: the answers to its errors and the announcement of its
// committed changes. Defined in rpc/ops/ops_shared.cpp.

#include <vector>

#include "rpc/core/error.hpp"

namespace server {
class Hub;
}

namespace operations {
struct OpsError;
struct OpsEvent;
}  // namespace operations

namespace ops_rpc {

using rpc::RpcError;

// 500 "operations storage failed", nothing logged.
RpcError storage_failed_error();
// Maps a store write's error; logs storage failures.
RpcError store_error_to_rpc(const operations::OpsError& error);
// 403 "operations authority required".
RpcError authority_required();
// One "actionsChanged" with the last seq of a write's committed changes
// (their "opsEvent" frames went out from the commit); nothing for no events.
void nudge_actions(server::Hub& hub, const std::vector<operations::OpsEvent>& events);

}  // namespace ops_rpc
