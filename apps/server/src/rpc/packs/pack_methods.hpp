#pragma once
// The "packs." methods' share of the module: who the caller is to the pack
// operations, the stores they are handed, and the methods served so far.

#include <expected>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "operations/ops_op.hpp"
#include "packs/context.hpp"
#include "rpc/automation/packs_rpc.hpp"
#include "rpc/core/error.hpp"

namespace packs_rpc {

// The caller as the pack operations see them. With operations authority the
// caller is a leader without anything read; otherwise the operations
// snapshot says whether they lead a unit or command an operation, and a
// failed read is 500 "operations storage failed" (the store's error dropped).
std::expected<packs::MemberContext, rpc::RpcError> member_context(std::string_view account_id, bool authority,
                                                                  const operations::OpsStore& ops);

// The domain stores of the running server.
packs::PackStores pack_stores(const server::AppState& state);

rpc::RpcResult packs_export(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_preview(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_installs(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_uninstall(const PacksCall& call, nlohmann::json&& params);

// After an install or uninstall: each journal entry as an ops event frame, in
// order, then "knowledgeChanged", "trainingChanged", "automationChanged" and
// "packsChanged" with an empty id, to every connection.
void announce_pack_changes(const PacksCall& call, std::span<const operations::OpsEvent> events);

}  // namespace packs_rpc
