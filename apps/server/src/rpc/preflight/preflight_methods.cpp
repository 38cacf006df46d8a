// The "preflight." method table and its methods.

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "auth/service.hpp"
#include "common/time.hpp"
#include "live/hub.hpp"
#include "operations/store.hpp"
#include "preflight/match.hpp"
#include "preflight/store.hpp"
#include "records/session.hpp"
#include "rpc/core/error.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "rpc/preflight/preflight_params.hpp"
#include "rpc/preflight/preflight_rpc.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"
#include "wire/entry.hpp"

namespace ops_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace preflight_methods {

using nlohmann::json;
using rpc::RpcResult;

// One call as its method sees it: the caller and the call time, taken once
// before the method runs.
struct PreflightCall {
  // The views point at the arguments of handle_preflight, so a call record must not be kept after
  // the method returns.
  std::string_view method;
  const server::AppState& state;
  std::string_view caller;
  // Owned, unlike the views above. A method passes this same time to each read and write it makes,
  // so an evaluation and the schedule it rests on agree on what is now.
  std::string now;
};

using PreflightMethod = RpcResult (*)(const PreflightCall& call, json&& params);

// Requires state.preflight to be set; the methods reach the store through here without testing it.
preflight::PreflightStore& store(const PreflightCall& call) { return *call.state.preflight; }

// Tells every connection to reload what it shows of the operation.
void announce(const PreflightCall& call, std::string_view operation_id) {
  // Called only after the store has accepted the change, so a client that reloads at once finds
  // the new state. Without a hub the change stands and is simply not announced.
  if (call.state.hub) call.state.hub->broadcast(preflight_changed_frame(operation_id));
}

// Open to callers without authority: the result is neither recorded nor announced. The caller is
// both the viewer of the schedule and the one named as asking.
RpcResult evaluate(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::EvalParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The presence of a scenario decides, not its content: one that changes nothing still counts as
  // "whatIf", while a missing or null one gives "manual".
  const std::string_view trigger = p->scenario ? "whatIf" : "manual";
  auto result =
      evaluate_preflight(call.state, call.caller, p->operation_id, trigger, call.caller, p->scenario, call.now);
  if (!result) return std::unexpected(std::move(result.error()));
  return wire::reply_with(*result);
}

// Evaluates and then records the run. Its parameters have no scenario field, so a scenario sent
// along is ignored and a hypothetical result cannot enter the recorded runs this way.
RpcResult snapshot(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OpParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto result =
      evaluate_preflight(call.state, call.caller, p->operation_id, "manual", call.caller, std::nullopt, call.now);
  if (!result) return std::unexpected(std::move(result.error()));
  // The evaluated result is moved away here. What follows must use the record the store hands
  // back, which is also what the caller receives.
  auto recorded = store(call).record_run(std::move(*result));
  if (!recorded) return std::unexpected(preflight_storage_failed_error(recorded.error()));
  announce(call, recorded->operation_id);
  return wire::reply_with(*recorded);
}

// Looks up one recorded run without evaluating anything. A version left out reads as 0, which
// passes the range check but matches no run, since numbering starts at 1.
RpcResult run(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::RunParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Versions are numbered from 1 within the signed range: a larger one was never stored.
  if (p->version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(RpcError::make(404, "not found"));
  // The cast is sound only after the check above: 9223372036854775807 is still looked up, while
  // 9223372036854775808 would turn negative and has already been answered with 404.
  auto found = store(call).run_result(p->operation_id, static_cast<std::int64_t>(p->version));
  if (!found) return std::unexpected(preflight_storage_failed_error(found.error()));
  // Two layers: the outer one tells a storage failure (500), the inner one a run that does not
  // exist (404).
  if (!*found) return std::unexpected(RpcError::make(404, "not found"));
  return wire::reply_with(**found);
}

// The operation is not looked up in the picture first, so this method has no 404 of its own for an
// unknown id.
RpcResult runs(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OpParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto listed = store(call).list_runs(p->operation_id);
  if (!listed) return std::unexpected(preflight_storage_failed_error(listed.error()));
  return wire::reply_with(*listed);
}

// Gathers the inputs one by one and hands them to match_candidates. Nothing is recorded or
// announced. Whether the operation exists is not checked here; an error the matcher returns is
// converted at the end.
RpcResult match(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight::MatchParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto picture = current_ops_picture(call.state);
  if (!picture) return std::unexpected(storage_failed_error());
  auto schedule = call.state.schedule->snapshot_linked(call.caller, call.now,
                                                       schedule::operations_in_play(**picture, {p->operation_id}));
  if (!schedule) return std::unexpected(RpcError::make(500, "schedule storage failed"));
  auto requirements = store(call).list_requirements(p->operation_id);
  if (!requirements) return std::unexpected(preflight_storage_failed_error(requirements.error()));
  auto members = list_member_directory(*call.state.auth);
  // The ids are copied out now because the directory itself is moved into the context further
  // down.
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(m.id);
  // Without profiles the match still runs: no preferences, no callsigns.
  auto profiles = call.state.ops->get_profiles(ids, call.caller);
  auto policy = store(call).policy();
  // Unlike missing profiles, a missing policy ends the call: the matcher is given it as a required
  // argument.
  if (!policy) return std::unexpected(preflight_storage_failed_error(policy.error()));

  // Filled by position, in the field order of MatchContext. The requirements, members and profiles
  // are moved in and must not be used afterwards; the picture and schedule stay in scope until the
  // match is done.
  const preflight::MatchContext context{call.now,
                                        **picture,
                                        *schedule,
                                        std::move(*requirements),
                                        std::move(members),
                                        profiles ? std::move(*profiles) : std::vector<operations::MemberProfile>{}};
  auto result = preflight::match_candidates(context, *p, *policy);
  if (!result) return std::unexpected(preflight_error_to_rpc(result.error()));
  return wire::reply_with(*result);
}

// The parameters are not read at all, so whatever is sent along cannot make the call fail.
RpcResult match_stats(const PreflightCall& call, json&&) {
  auto stats = store(call).match_stats();
  if (!stats) return std::unexpected(RpcError::make(500, "preflight storage failed"));
  return wire::reply_with(*stats);
}

// The reply carries the statistics that the store returns for this write, so the client needs no
// second call. A request without the field is recorded as not accepted.
RpcResult match_feedback(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::FeedbackParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto stats = store(call).record_match_feedback(p->accepted, call.now);
  if (!stats) return std::unexpected(preflight_storage_failed_error(stats.error()));
  return wire::reply_with(*stats);
}

// Reading the policy needs no authority, while policy_set does.
RpcResult policy_get(const PreflightCall& call, json&&) {
  auto policy = store(call).policy();
  if (!policy) return std::unexpected(preflight_storage_failed_error(policy.error()));
  return wire::reply_with(*policy);
}

// The request is read straight into the stored record type, so a field added to its schema becomes
// settable here. Judging the values is left to set_policy, whose refusals are converted below.
RpcResult policy_set(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight::MatchPolicy>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto stored = store(call).set_policy(std::move(*p), call.caller, call.now);
  if (!stored) return std::unexpected(preflight_error_to_rpc(stored.error()));
  // The weights concern every operation.
  announce(call, "");
  return wire::reply_with(*stored);
}

// Returns the operation's stored requirements, the same list that an evaluation and a match read.
RpcResult requirements(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OpParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto listed = store(call).list_requirements(p->operation_id);
  if (!listed) return std::unexpected(preflight_storage_failed_error(listed.error()));
  return wire::reply_with(*listed);
}

// Tests the ids the requirement refers to against the operations picture before writing. The order
// decides the answer when several are wrong: the operation (404), then the qualification (400),
// then the unit (400).
RpcResult requirement_set(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::RequirementParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto picture = current_ops_picture(call.state);
  if (!picture) return std::unexpected(storage_failed_error());
  const operations::OpsSnapshot& ops = **picture;
  if (!std::ranges::any_of(ops.operations, [&](const auto& op) { return op.id == p->operation_id; }))
    return std::unexpected(RpcError::make(404, "not found"));
  if (!std::ranges::any_of(ops.qualifications, [&](const auto& q) { return q.id == p->qualification_id; }))
    return std::unexpected(RpcError::make(400, "no such qualification"));
  // An empty unit id skips this test. Otherwise both the id and the owning operation must fit:
  // unit "u1" of operation "A" sent with operation "B" is answered 400 although the unit exists.
  if (!p->unit_id.empty() && !std::ranges::any_of(ops.units, [&](const auto& u) {
        return u.id == p->unit_id && u.operation_id == p->operation_id;
      }))
    return std::unexpected(RpcError::make(400, "unit must belong to the operation"));

  preflight::PreflightRequirement requirement;
  requirement.id = std::move(p->id);
  // Copied, not moved, because the announcement after the write still needs the id.
  requirement.operation_id = p->operation_id;
  requirement.unit_id = std::move(p->unit_id);
  requirement.scope = std::move(p->scope);
  requirement.station = std::move(p->station);
  requirement.qualification_id = std::move(p->qualification_id);
  // Goes on as sent, and as 0 when left out; no range is tested here. If the store refuses it,
  // preflight_error_to_rpc gives the answer.
  requirement.min_count = p->min_count;
  auto stored = store(call).upsert_requirement(std::move(requirement), call.caller, call.now);
  if (!stored) return std::unexpected(preflight_error_to_rpc(stored.error()));
  announce(call, p->operation_id);
  return wire::reply_with(*stored);
}

// Shares the parameter record of requirement_set but uses only the two ids. In the array form
// these are elements 0 (id) and 1 (operation).
RpcResult requirement_remove(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::RequirementParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto removed = store(call).remove_requirement(p->operation_id, p->id);
  if (!removed) return std::unexpected(preflight_error_to_rpc(removed.error()));
  announce(call, p->operation_id);
  return json{{"removed", true}};
}

// Passes true where compute_preflight passes false, so this listing and the evaluation do not ask
// the store for the same set. Keep the two apart when changing either.
RpcResult overrides(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OpParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto listed = store(call).list_overrides(p->operation_id, true);
  if (!listed) return std::unexpected(preflight_storage_failed_error(listed.error()));
  return wire::reply_with(*listed);
}

// Neither the operation nor the finding is checked against a fresh evaluation here; accepting or
// refusing the override is up to the store.
RpcResult override_set(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OverrideParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto stored = store(call).set_override(p->operation_id, p->finding_id, p->reason, call.caller, call.now);
  if (!stored) return std::unexpected(preflight_error_to_rpc(stored.error()));
  announce(call, p->operation_id);
  return wire::reply_with(*stored);
}

// Uses the record of override_set, so a reason may be sent but is not used. The caller and the
// time go to the store with the revocation.
RpcResult override_revoke(const PreflightCall& call, json&& params) {
  auto p = rpc::params_of<preflight_params::OverrideParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto revoked = store(call).revoke_override(p->operation_id, p->finding_id, call.caller, call.now);
  if (!revoked) return std::unexpected(preflight_error_to_rpc(revoked.error()));
  announce(call, p->operation_id);
  return json{{"revoked", true}};
}

struct MethodRow {
  std::string_view name;
  bool needs_authority = false;  // manageOperations, checked before params are read
  // Called without a null test, so each row of the table has to name a function.
  PreflightMethod run = nullptr;
};

// Sorted by name (byte order) for the lookup.
constexpr std::array<MethodRow, 15> kMethods{{
    {"preflight.evaluate", false, &evaluate},
    {"preflight.match", true, &match},
    {"preflight.match.feedback", true, &match_feedback},
    {"preflight.match.stats", true, &match_stats},
    {"preflight.override.revoke", true, &override_revoke},
    {"preflight.override.set", true, &override_set},
    {"preflight.overrides", false, &overrides},
    {"preflight.policy.get", false, &policy_get},
    {"preflight.policy.set", true, &policy_set},
    {"preflight.requirement.remove", true, &requirement_remove},
    {"preflight.requirement.set", true, &requirement_set},
    {"preflight.requirements", false, &requirements},
    {"preflight.run", false, &run},
    {"preflight.runs", false, &runs},
    {"preflight.snapshot", true, &snapshot},
}};

// A dot sorts before a letter, so "preflight.override.set" comes before "preflight.overrides", and
// a name comes before its own extensions. A row in the wrong place stops the build. So does an
// array size larger than the number of rows, because the empty names left at the end would break
// the order.
static_assert(std::ranges::is_sorted(kMethods, {}, &MethodRow::name), "the method table is looked up by bisection");

// The search returns the first row not below the name, which need not be equal, hence the second
// test. "preflight.matches" lands on "preflight.override.revoke" and gives null; a name above the
// last row gives the end.
const MethodRow* find_method(std::string_view method) {
  const auto it = std::ranges::lower_bound(kMethods, method, {}, &MethodRow::name);
  if (it == kMethods.end() || it->name != method) return nullptr;
  return &*it;
}

}  // namespace preflight_methods

// The name is looked up before the permission, so an unknown method answers 400 to everyone. The
// parameters stay unread until the permission test has passed.
rpc::ModuleAnswer handle_preflight(std::string_view method, nlohmann::json params, const server::AppState& state,
                                   std::string_view account_id) {
  using namespace preflight_methods;
  const MethodRow* row = find_method(method);
  if (row == nullptr) return std::unexpected(RpcError::make(400, "unsupported method: " + std::string(method)));
  // Only the permission counts here: commanding the operation is no exception.
  if (row->needs_authority && !state.auth->has_permission(account_id, auth::Permission::manageOperations))
    return std::unexpected(authority_required());
  // Built only once the call is allowed; the time taken here is the one the method uses
  // throughout.
  const PreflightCall call{method, state, account_id, common::now_rfc3339()};
  return row->run(call, std::move(params));
}

}  // namespace ops_rpc
