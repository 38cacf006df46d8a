#pragma once
// Loading an operation's debrief history for one "debrief." request, and the
// "debrief.timeline" method. One operations snapshot serves the whole request:
// the history's units and lifecycle rows and the caller's leader test.

#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "debrief/history.hpp"
#include "debrief/summary.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/knowledge_debrief_call.hpp"

namespace operations {
class OpsStore;
struct OpsSnapshot;
}  // namespace operations

namespace preflight {
class PreflightStore;
}

namespace schedule_rpc {

// The history and the snapshot it was built from. The journal changes were
// folded into the history and the tally as they were read, and not kept.
struct LoadedHistory {
  debrief::DebriefHistory history;
  debrief::EntryBlocks blocks;  // held in blocks: the entries (history.entries empty)
  debrief::JournalTally tally{""};
  std::shared_ptr<const operations::OpsSnapshot> picture;
};

// The operation's history as of the request's time: 404 "not found" for an
// unknown operation, 500 "operations storage failed" when the operation, the
// journal or the snapshot cannot be read. Readiness runs that cannot be read
// give no readiness entries.
// The entries are in history.entries, or held in blocks in
// LoadedHistory::blocks for a reader that gives them back as it goes.
enum class EntriesHeld { joined, in_blocks };
std::expected<LoadedHistory, rpc::RpcError> load_debrief_history(const FamilyCall& call,
                                                                std::string_view operation_id,
                                                                EntriesHeld held = EntriesHeld::joined);

// The same over explicit stores: `picture` is the snapshot to use (the
// operation's part read from `ops` when null); `readiness` may be null (no
// runs).
std::expected<LoadedHistory, rpc::RpcError> load_debrief_history(
    const operations::OpsStore& ops, const preflight::PreflightStore* readiness, std::string_view operation_id,
    std::string_view now, std::shared_ptr<const operations::OpsSnapshot> picture,
    EntriesHeld held = EntriesHeld::joined);

// What the request reads of the operations snapshot: the operation's row,
// its units and its lifecycle tail, read by its key (a debrief reads nothing
// else of it, so it never pays for every other operation's rows); 500
// "operations storage failed".
std::expected<std::shared_ptr<const operations::OpsSnapshot>, rpc::RpcError> ops_picture(
    const FamilyCall& call, std::string_view operation_id);

// The caller leads the operation by `picture`: holds manageOperations,
// commands it or leads one of its units.
bool leads_operation(const FamilyCall& call, std::string_view operation_id, const operations::OpsSnapshot& picture);

}  // namespace schedule_rpc

namespace debrief_rpc {

// "debrief.timeline".
rpc::RpcResult timeline(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call);

}  // namespace debrief_rpc
