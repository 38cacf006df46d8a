#pragma once
// The training and analytics module: its router answers the "training."
// methods here and the "analytics." methods of rpc/analytics/ (what the two
// share is in rpc/seams/training_call.hpp). The
// "training." methods: tracks, enrolments and step progress with the award of
// a completed track, the member's overview and reminders, the
// readiness matrix and the succession plans. One router, the values every
// call takes once, and what the methods share (authority tests, the
// "trainingChanged" frame, the error answers). Synchronous (store reads and
// writes, sending through the hub); callers run it on the blocking pool.
// Keeps nothing between calls.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/training_call.hpp"
#include "training/records.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct OpsError;
struct OpsSnapshot;
}  // namespace operations

namespace training_rpc {

// Declines every name that does not begin "training." or "analytics." (exact
// bytes); answers the others through handle_training_rpc.
rpc::ModuleAnswer route(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view caller);

// One method of the family by its exact name; an unknown one is 400
// "unsupported method: <name>". A method that needs operations permission
// checks it before its params are read.
rpc::RpcResult handle_training_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                   std::string_view caller);

// --- authority -----------------------------------------------------------------------

// Operations permission, or the caller leads a unit or commands an operation
// of the snapshot (its operations that are not archived).
bool has_operations_authority(bool operations_permission, std::string_view caller,
                              const operations::OpsSnapshot& snapshot);
// Operations permission; otherwise the caller holds the track's evaluator
// qualification at now (none named: nobody does).
bool has_evaluator_authority(bool operations_permission, std::string_view caller,
                             std::string_view evaluator_qualification_id, const operations::OpsSnapshot& snapshot,
                             std::string_view now);

// --- what the methods share ------------------------------------------------------------

// {"id": id, "type": "trainingChanged"} in an event envelope without id,
// stream or seq: the track's id for track, enrolment and step changes, empty
// for succession plans.
records::Envelope training_changed_event(std::string_view id);
// Sends it to every connection.
void announce_training_change(const TrainingCall& call, std::string_view id);

// The operations picture the call decides on: the quick actions' kept one
// while the journal stands, else a fresh read. A failed read is 500
// "operations storage failed".
std::expected<std::shared_ptr<const operations::OpsSnapshot>, rpc::RpcError> operations_picture(
    const server::AppState& state);

// The parameter records; null params count as {}; a failed read is 400
// "invalid <method> params".
std::expected<training::StepParams, rpc::RpcError> parse_step_params(std::string_view method,
                                                                     nlohmann::json&& params);
std::expected<training::TrackParams, rpc::RpcError> parse_track_params(std::string_view method,
                                                                       nlohmann::json&& params);
std::expected<training::SuccessionParams, rpc::RpcError> parse_succession_params(std::string_view method,
                                                                                 nlohmann::json&& params);

// --- the methods -----------------------------------------------------------------------

rpc::RpcResult track_set(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult track_set_status(const TrainingCall& call, nlohmann::json&& params);

rpc::RpcResult enroll(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult withdraw(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult step_mark(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult step_endorse(const TrainingCall& call, nlohmann::json&& params);

rpc::RpcResult state_overview(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult matrix(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult reminders(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult succession_set(const TrainingCall& call, nlohmann::json&& params);
rpc::RpcResult succession_remove(const TrainingCall& call, nlohmann::json&& params);

}  // namespace training_rpc
