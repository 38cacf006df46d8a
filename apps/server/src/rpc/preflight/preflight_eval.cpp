// The evaluation glue of the readiness methods and the start runs: what one
// evaluation reads besides the operations picture, the change frame and the
// error conversions.

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "auth/service.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/scenario.hpp"
#include "preflight/store.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "records/session.hpp"
#include "schedule/events.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"

namespace ops_rpc {

// Disabled accounts stay in the directory with their flag set, so it is left to the evaluation or
// the matcher what a disabled member counts for. The strings are moved out of the account list,
// which is not used again after the loop.
std::vector<preflight::MemberSummary> list_member_directory(auth::AuthService& auth) {
  std::vector<preflight::MemberSummary> directory;
  for (auto& account : auth.list_accounts())
    directory.push_back(preflight::MemberSummary{std::move(account.id), std::move(account.username), account.disabled});
  return directory;
}

// Takes the picture, the schedule and the directory from its caller instead of reading them, so
// the start runs can use one picture and one directory for several operations. The directory comes
// by value because it is moved into the input below. Nothing is recorded here; a caller that wants
// a stored run passes the result to record_run.
std::expected<preflight::PreflightResult, rpc::RpcError> compute_preflight(
    const server::AppState& state, const operations::OpsSnapshot& snapshot,
    const schedule::ScheduleSnapshot& schedule, std::vector<preflight::MemberSummary> directory,
    std::string_view operation_id, std::string_view trigger, std::string_view by,
    const std::optional<preflight::PreflightScenario>& scenario, std::string_view now) {
  // Checked before the preflight store is read, so an id missing from the picture ends as 404 and
  // not as a readiness result.
  const bool known = std::ranges::any_of(snapshot.operations, [&](const auto& op) { return op.id == operation_id; });
  if (!known) return std::unexpected(RpcError::make(404, "not found"));
  // A what-if is evaluated on a copy; what is stored stays as it is.
  std::optional<operations::OpsSnapshot> changed;
  // Only the picture changes with the scenario: the requirements, overrides and schedule are the
  // real ones even in a what-if.
  if (scenario) changed = preflight::apply_scenario(snapshot, operation_id, *scenario, now);
  // A reference spares copying the whole picture when there is no scenario. The changed copy is
  // declared at function level so that it outlives this reference.
  const operations::OpsSnapshot& seen = changed ? *changed : snapshot;

  auto requirements = state.preflight->list_requirements(operation_id);
  if (!requirements) return std::unexpected(preflight_storage_failed_error(requirements.error()));
  auto overrides = state.preflight->list_overrides(operation_id, false);
  if (!overrides) return std::unexpected(preflight_storage_failed_error(overrides.error()));

  // Without its logistics view the operation is still evaluated.
  std::optional<operations::LogisticsCoverage> logistics;
  if (auto read = state.ops->operation_logistics(operation_id)) logistics = std::move(*read);
  // Without a hub both counts are 0 and the evaluation goes on. They are two separate reads, so a
  // member who connects between them may show in one count only.
  const std::uint64_t online = state.hub ? state.hub->online_user_ids().size() : 0;
  const std::uint64_t connections = state.hub ? state.hub->connection_count() : 0;
  // The values are given by position and must follow the field order of ReadinessInput. The two
  // counts have the same type, so swapping them would still compile.
  const preflight::ReadinessInput input{std::string(now),
                                        seen,
                                        schedule,
                                        std::move(*requirements),
                                        std::move(*overrides),
                                        std::move(directory),
                                        std::move(logistics),
                                        online,
                                        connections,
                                        state.voice != nullptr};

  auto result = preflight::evaluate(input, operation_id, trigger, by, scenario);
  if (!result) return std::unexpected(preflight_error_to_rpc(result.error()));
  return std::move(*result);
}

// The picture has to come first, because the operations whose occurrences are read are picked from
// it. The viewer decides how the schedule is seen, while the trigger and the acting name are only
// passed on to the evaluation.
std::expected<preflight::PreflightResult, rpc::RpcError> evaluate_preflight(
    const server::AppState& state, std::string_view viewer, std::string_view operation_id, std::string_view trigger,
    std::string_view by, const std::optional<preflight::PreflightScenario>& scenario, std::string_view now) {
  auto picture = current_ops_picture(state);
  if (!picture) return std::unexpected(storage_failed_error());
  // Of the occurrences, those of the operation and of the ones it may clash with.
  auto schedule = state.schedule->snapshot_linked(
      viewer, now, schedule::operations_in_play(**picture, {std::string(operation_id)}));
  if (!schedule) return std::unexpected(RpcError::make(500, "schedule storage failed"));
  return compute_preflight(state, **picture, *schedule, list_member_directory(*state.auth), operation_id, trigger,
                           by, scenario, now);
}

records::Envelope preflight_changed_frame(std::string_view operation_id) {
  return hub::event_frame("preflightChanged", nlohmann::json{{"operationId", std::string(operation_id)}});
}

// Errors of other kinds keep the answer that store_error_to_rpc gives them. For a storage error
// the SQLite message goes to the log only, and the caller gets a fixed text.
rpc::RpcError preflight_error_to_rpc(const operations::OpsError& error) {
  if (error.kind != operations::OpsError::Kind::Storage) return store_error_to_rpc(error);
  std::cerr << "[preflight] storage error: " + error.sqlite.message + "\n" << std::flush;
  return RpcError::make(500, "preflight storage failed");
}

// Used after plain reads, recorded runs and match feedback. Writes the store may refuse for their
// content go through preflight_error_to_rpc instead, which keeps a refusal apart from a storage
// failure.
rpc::RpcError preflight_storage_failed_error(const operations::OpsError&) {
  return RpcError::make(500, "preflight storage failed");
}

}  // namespace ops_rpc
