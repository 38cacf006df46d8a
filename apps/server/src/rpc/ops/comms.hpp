#pragma once
// An operation's comms: the chat category and rooms bound to its comms
// groups, provisioned while it runs, sealed, kept or deleted once it ends,
// repaired by the periodic reconcile; and the voice re-checks of its rooms.
// Work the server starts itself passes an empty actor id.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/core/error.hpp"
#include "rpc/seams/operation_voice.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct CommsGroup;
struct Operation;
class OpsStore;
}  // namespace operations

namespace ops_rpc {

// "published", "staging", "live", "completing".
bool is_compiled_status(std::string_view status);
// "completed", "cancelled", "aborted", "archived".
bool is_ended_status(std::string_view status);

// The chat channel name for a group name.
std::string channel_slug(std::string_view name);

// Makes the chat store and the operation's comms groups agree with its plan;
// the groups as derived. Never stops at the first failing room.
std::expected<std::vector<operations::CommsGroup>, rpc::RpcError> provision_comms(const server::AppState& state,
                                                                                  std::string_view operation_id,
                                                                                  std::string_view actor,
                                                                                  std::string_view at);

// Freezes the room's members (with every participant when it is open to all)
// as a kept room.
std::expected<void, rpc::RpcError> keep_room(operations::OpsStore& store, std::string_view operation_id,
                                             const operations::CommsGroup& group, std::string_view at);

// Seals an ended operation's rooms, then deletes them (when its teardown is
// due, or to purge) or retains them sealed.
std::expected<void, rpc::RpcError> teardown_comms(const server::AppState& state, std::string_view operation_id,
                                                  std::string_view actor, std::string_view at, bool purge);
// The same for a caller that already holds the operation's lock.
std::expected<void, rpc::RpcError> teardown_comms_locked(const server::AppState& state,
                                                         std::string_view operation_id, std::string_view actor,
                                                         std::string_view at, bool purge);

// Voice rooms to give up (evicted when the ledger holds one) and kept rooms
// to re-judge; `subject` names the work in the log line.
void recheck_room_access(const server::AppState& state, std::string_view subject,
                         const std::vector<std::string>& migrate, const std::vector<std::string>& kept,
                         std::string_view at, std::string_view reason);

// After a committed status change: provision, tear down, or nothing.
std::expected<void, rpc::RpcError> follow_status_comms(const server::AppState& state,
                                                       const operations::Operation& op, std::string_view actor,
                                                       std::string_view at);
// After a committed change that may alter the plan; never fails its caller.
void refresh_comms(const server::AppState& state, std::string_view operation_id, std::string_view actor,
                   std::string_view at);
// Every operation with comms to provision or clear; the number handled
// without error.
std::size_t reconcile_comms(const server::AppState& state, std::string_view at);

// Publishes what the due operations' scheduled start committed and follows
// their comms; the number of operations changed.
std::size_t run_scheduled_start_sweep(const server::AppState& state, std::string_view now);

}  // namespace ops_rpc
