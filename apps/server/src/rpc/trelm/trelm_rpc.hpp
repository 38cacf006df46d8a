#pragma once
// "trelm.snapshot": the calling member's home overview, built from the
// operations picture and the server's live state, with the readiness verdict
// of each of their current operations and of the next one evaluated on the
// spot (nothing recorded, nothing published). Synchronous: run on the
// blocking pool.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/registry.hpp"
#include "messaging/records.hpp"
#include "preflight/records.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "trelm/records.hpp"

namespace server {
struct AppState;
}  // namespace server

namespace ops_rpc {

// Declines every name outside "trelm."; answers every name inside it, one
// that is not "trelm.snapshot" with 400 "unsupported method: <name>". The
// params are ignored.
rpc::ModuleAnswer handle_trelm(std::string_view method, nlohmann::json params, const server::AppState& state,
                               std::string_view account_id);

using ChannelNames = std::map<std::string, std::string, std::less<>>;

// Each channel's name by its id.
ChannelNames channel_names_by_id(std::vector<messaging::ChannelInfo> channels);
// One entry per call, in the registry's order; a channel no longer listed
// gives an empty name.
std::vector<trelm::TrelmCall> call_summaries(std::vector<call::ChannelCall> calls, const ChannelNames& names);

using PreflightOf =
    std::function<std::expected<preflight::PreflightResult, rpc::RpcError>(std::string_view operation_id)>;

// Gives each card of `active`, then `next`, the verdict of its evaluation and
// its blocking findings not overridden; a card whose evaluation fails keeps
// what it holds.
void fill_preflight(trelm::TrelmSnapshot& overview, const PreflightOf& evaluate);

}  // namespace ops_rpc
