// The "training." and "analytics." router, its method table and what the methods share.

#include "rpc/training/training_rpc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "training/validity.hpp"
#include "wire/entry.hpp"

namespace training_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace training_routing {

// The dot is part of the prefix, so a bare "training" or a name like "trainingState" is declined
// by route rather than answered as an unknown method.
constexpr std::string_view kPrefix = "training.";
constexpr std::string_view kAnalyticsPrefix = "analytics.";

using TrainingMethod = rpc::RpcResult (*)(const TrainingCall& call, nlohmann::json&& params);

// One line of the method table. handle_training_rpc calls run without testing it, so a row must
// always name its function; the null default is only a placeholder.
struct MethodRow {
  std::string_view name;
  bool needs_permission = false;  // operations permission, checked before the params are read
  TrainingMethod run = nullptr;
};

// Sorted by name (byte order) for the lookup.
// The analytics methods test their own authority (operations or server)
// before their params are read.
constexpr std::array<MethodRow, 18> kMethods{{
    {"analytics.adoption", false, &analytics_adoption},
    {"analytics.policy.get", false, &analytics_policy_get},
    {"analytics.policy.set", false, &analytics_policy_set},
    {"analytics.purge", false, &analytics_purge},
    {"analytics.report", false, &analytics_report},
    {"analytics.snapshot", false, &analytics_snapshot},
    {"analytics.trend", false, &analytics_trend},
    {"training.enroll", false, &enroll},
    {"training.matrix", false, &matrix},
    {"training.reminders", false, &reminders},
    {"training.state", false, &state_overview},
    {"training.step.endorse", false, &step_endorse},
    {"training.step.mark", false, &step_mark},
    {"training.succession.remove", true, &succession_remove},
    {"training.succession.set", true, &succession_set},
    {"training.track.set", true, &track_set},
    {"training.track.setStatus", true, &track_set_status},
    {"training.withdraw", false, &withdraw},
}};

// A row added out of order stops the build instead of becoming unreachable at run time. A name
// sorts before its own extensions, so "training.track.set" stands before
// "training.track.setStatus". Equal neighbours still count as sorted, so a repeated name would
// compile and the lookup would find only the first.
static_assert(std::ranges::is_sorted(kMethods, {}, &MethodRow::name), "the method table is looked up by bisection");

// The bisection yields the first row not below the name, which need not be a match: "training.foo"
// lands on "training.matrix", and a name past the last row lands on end(). Hence both tests before
// the row is used. The pointer refers to the constant table and stays valid.
const MethodRow* find_method(std::string_view name) {
  const auto it = std::ranges::lower_bound(kMethods, name, {}, &MethodRow::name);
  if (it == kMethods.end() || it->name != name) return nullptr;
  return &*it;
}

// R appears only in the result, so callers must name it explicitly. The method name is passed on
// for the reader's error message.
template <class R>
std::expected<R, rpc::RpcError> read_training_params(std::string_view method, nlohmann::json&& params) {
  auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::as_empty_object);
  if (!read) return std::unexpected(rpc::RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

}  // namespace training_routing

// No value means the name belongs to another module. A name with the right prefix but no row is
// still answered here, as an error.
rpc::ModuleAnswer route(std::string_view method, nlohmann::json params, const server::AppState& state,
                        std::string_view caller) {
  if (!method.starts_with(training_routing::kPrefix) && !method.starts_with(training_routing::kAnalyticsPrefix))
    return std::nullopt;
  return handle_training_rpc(method, std::move(params), state, caller);
}

rpc::RpcResult handle_training_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                   std::string_view caller) {
  // Time and permission are taken once, so the checks and writes of one call agree on both. This
  // runs before the lookup and needs state.auth to be set.
  const TrainingCall call{method, state, caller, common::now_rfc3339(),
                          state.auth->has_permission(caller, auth::Permission::manageOperations)};
  const training_routing::MethodRow* row = training_routing::find_method(method);
  if (row == nullptr) return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
  // Before the params are looked at: a member without the right learns nothing.
  if (row->needs_permission && !call.operations_permission) return std::unexpected(ops_rpc::authority_required());
  return row->run(call, std::move(params));
}

bool has_operations_authority(bool operations_permission, std::string_view caller,
                              const operations::OpsSnapshot& snapshot) {
  if (operations_permission) return true;
  // Without this an empty caller would match any unit or operation whose leader or commander id is
  // empty.
  if (caller.empty()) return false;
  return std::ranges::any_of(snapshot.units, [&](const operations::Unit& u) { return u.leader_id == caller; }) ||
         std::ranges::any_of(snapshot.operations,
                             [&](const operations::Operation& op) { return op.commander_id == caller; });
}

// Either permission is enough; manageOperations is not asked about here.
bool has_server_authority(const server::AppState& state, std::string_view caller) {
  return state.auth->has_permission(caller, auth::Permission::administrator) ||
         state.auth->has_permission(caller, auth::Permission::manageServer);
}

bool has_evaluator_authority(bool operations_permission, std::string_view caller,
                             std::string_view evaluator_qualification_id, const operations::OpsSnapshot& snapshot,
                             std::string_view now) {
  if (operations_permission) return true;
  // A track that names no evaluator qualification can be endorsed only with operations permission,
  // so the snapshot is not searched for an empty id.
  if (evaluator_qualification_id.empty()) return false;
  return training::holds_qualification(snapshot, caller, evaluator_qualification_id, now);
}

records::Envelope training_changed_event(std::string_view id) {
  return hub::event_frame("trainingChanged", {{"id", std::string(id)}});
}

// Callers reach this only after their store write has succeeded, so a refused change is not
// announced. The hub must be set.
void announce_training_change(const TrainingCall& call, std::string_view id) {
  call.state.hub->broadcast(training_changed_event(id));
}

// Refusals such as a failed rule keep their own answer through ops_rpc. For a storage error the
// SQLite text goes to the log only, and the client gets the fixed 500.
rpc::RpcError training_store_error(const operations::OpsError& error) {
  if (error.kind != operations::OpsError::Kind::Storage) return ops_rpc::store_error_to_rpc(error);
  std::cerr << "[training] storage error: " + error.sqlite.message + "\n" << std::flush;
  return training_storage_failed();
}

rpc::RpcError training_storage_failed() { return rpc::RpcError::make(500, "training storage failed"); }

// The caller must keep the returned pointer for as long as it uses a reference into the snapshot,
// since the pointer is what holds it alive.
std::expected<std::shared_ptr<const operations::OpsSnapshot>, rpc::RpcError> operations_picture(
    const server::AppState& state) {
  auto picture = ops_rpc::current_ops_picture(state);
  if (!picture) return std::unexpected(ops_rpc::storage_failed_error());
  return std::move(*picture);
}

// Shared by enrol, withdraw, mark and endorse, each of which uses only the fields it needs.
std::expected<training::StepParams, rpc::RpcError> parse_step_params(std::string_view method,
                                                                     nlohmann::json&& params) {
  return training_routing::read_training_params<training::StepParams>(method, std::move(params));
}

std::expected<training::TrackParams, rpc::RpcError> parse_track_params(std::string_view method,
                                                                       nlohmann::json&& params) {
  return training_routing::read_training_params<training::TrackParams>(method, std::move(params));
}

// Serves both set and remove; remove uses only the id.
std::expected<training::SuccessionParams, rpc::RpcError> parse_succession_params(std::string_view method,
                                                                                 nlohmann::json&& params) {
  return training_routing::read_training_params<training::SuccessionParams>(method, std::move(params));
}

}  // namespace training_rpc
