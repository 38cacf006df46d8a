#pragma once
// The "packs." methods, routed by the packs and automation module's router
// (rpc/automation/packs_rpc.cpp; their entry points and what they share with
// it are in rpc/seams/packs_call.hpp), and their share of the module: who the
// caller is to the pack operations, the stores they are handed, and what an
// installation announces.

#include <expected>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "operations/ops_op.hpp"
#include "packs/context.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/packs_call.hpp"

namespace packs_rpc {

// The caller as the pack operations see them. With operations authority the
// caller is a leader without anything read; otherwise the operations picture
// (the kept one while the journal stands) says whether they lead a unit or
// command an operation, and a failed read is 500 "operations storage failed"
// (the store's error dropped).
std::expected<packs::MemberContext, rpc::RpcError> member_context(std::string_view account_id, bool authority,
                                                                  const server::AppState& state);

// The domain stores of the running server.
packs::PackStores pack_stores(const server::AppState& state);

// What an installation or uninstall changed, to every connection: one
// operations event frame per journal entry in the order given, then
// "knowledgeChanged", "trainingChanged", "automationChanged" and
// "packsChanged", each with id "".
void announce_pack_changes(const PacksCall& call, std::span<const operations::OpsEvent> events);

}  // namespace packs_rpc
