#pragma once
// The "packs." methods, routed by the packs and automation module's router
// (rpc/automation/packs_rpc.cpp), and their share of the module: who the
// caller is to the pack operations, the stores they are handed, and the
// methods served so far.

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

// What an installation or uninstall changed, to every connection: one
// operations event frame per journal entry in the order given, then
// "knowledgeChanged", "trainingChanged", "automationChanged" and
// "packsChanged", each with id "".
void announce_pack_changes(const PacksCall& call, std::span<const operations::OpsEvent> events);

rpc::RpcResult packs_export(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_preview(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_install(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_installs(const PacksCall& call, nlohmann::json&& params);
rpc::RpcResult packs_uninstall(const PacksCall& call, nlohmann::json&& params);

}  // namespace packs_rpc
