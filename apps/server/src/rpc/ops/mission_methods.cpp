// The mission board: posting, changing, joining, leading, progressing and
// paging through finished missions. Mission leadership (its leader, its
// creator, or a mission or operations manager) is not operation leadership,
// which attaching a mission to an operation needs.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "operations/authority.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

// Replaces a limit of 0, so a client that names no limit gets a page and not a request for zero
// missions.
constexpr std::int64_t kDefaultMissionPage = 50;

// Attaching a mission to an operation takes leading that operation.
std::optional<RpcError> attach_refusal(const OpsCall& call, std::string_view operation_id) {
  // The result is a refusal, so an empty optional means the caller may attach. Operation and units
  // are loaded together because leadership is judged from both, and a failed load returns its own
  // error, not the 403.
  auto scope = load_operation_scope(*call.state.ops, operation_id);
  if (!scope) return scope.error();
  if (operations::leads_operation(actor_of(call), scope->operation, scope->units)) return std::nullopt;
  return RpcError::make(403, "operation leadership required to attach a mission");
}

// The values are matched by position, so their order must follow the store struct. Two neighbours
// of the same type could be swapped without a compile error. The mission id is not carried over;
// mission_update passes it separately.
operations::MissionUpdateParams to_store(ops_params::MissionUpdateParams&& p) {
  return {std::move(p.operationId), std::move(p.title),
          std::move(p.kind),        std::move(p.description),
          std::move(p.system),      std::move(p.location),
          std::move(p.risk),        std::move(p.reward),
          std::move(p.leaderId),    p.teamSlots,
          std::move(p.startsAt),    std::move(p.expiresAt),
          std::move(p.image),       std::move(p.commsChannelId)};
}

// The member a join or leave is for: another member takes mission leadership.
std::expected<std::string, RpcError> mission_member(const OpsCall& call, const ops_params::MissionMemberParams& p) {
  std::string target = account_or_caller(call, p.accountId);
  if (target != call.account_id) {
    // Loaded only for the check. When the caller acts for themselves the mission is not looked up
    // here, so an unknown id first meets the store in join_mission or leave_mission.
    auto mission = require_mission_leadership(call, p.id);
    if (!mission) return std::unexpected(mission.error());
  }
  return target;
}

}  // namespace

RpcResult mission_create(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A mission manager skips this check, and the operation is then not loaded here. The right to
  // manage operations does not skip it by itself: such a caller still goes through attach_refusal.
  if (!p->operation_id.empty() && !call.manage_missions)
    if (auto refused = attach_refusal(call, p->operation_id)) return std::unexpected(*refused);
  // Anyone may name themselves or nobody as leader. With caller a1 and neither right, a leader_id
  // of "a1" or "" passes and "a2" gets the 403.
  if (!p->leader_id.empty() && p->leader_id != call.account_id && !call.manage_missions && !call.manage_operations)
    return std::unexpected(RpcError::make(403, "permission required: manageMissions"));
  return publish_written(*call.state.hub, call.state.ops->create_mission(*p, call.account_id, call.now));
}

RpcResult mission_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto mission = require_mission_leadership(call, p->id);
  if (!mission) return std::unexpected(mission.error());
  // Only a real change of leader is looked up. An edit that sends the current leader back, or an
  // empty one, does not depend on that account being found.
  if (p->leaderId && !p->leaderId->empty() && *p->leaderId != mission->leader_id)
    if (auto missing = require_account(call.state, *p->leaderId)) return std::unexpected(*missing);
  // Resending the current operation or sending an empty one needs mission leadership alone; moving
  // to another operation also needs leadership there, unless the caller manages missions.
  if (p->operationId && !p->operationId->empty() && *p->operationId != mission->operation_id && !call.manage_missions)
    if (auto refused = attach_refusal(call, *p->operationId)) return std::unexpected(*refused);
  // Copied before *p is handed over as an rvalue, so the id depends neither on what to_store moves
  // out nor on the unspecified order in which arguments are evaluated.
  const std::string id = p->id;
  return publish_written(*call.state.hub,
                         call.state.ops->update_mission(id, to_store(std::move(*p)), call.account_id, call.now));
}

RpcResult mission_delete(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto mission = require_mission_leadership(call, p->id);
  if (!mission) return std::unexpected(mission.error());
  // The delete runs while the arguments are evaluated, before publish_then starts. The reply names
  // the id, as there is no mission left to send back.
  return publish_then(*call.state.hub, call.state.ops->delete_mission(p->id, call.account_id, call.now),
                      {{"deleted", p->id}});
}

RpcResult mission_join(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionMemberParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto target = mission_member(call, *p);
  if (!target) return std::unexpected(target.error());
  // Checked only for someone else's account. The store call receives both ids: the target who
  // joins and the caller who acts.
  if (*target != call.account_id)
    if (auto missing = require_account(call.state, *target)) return std::unexpected(*missing);
  return publish_written(*call.state.hub,
                         call.state.ops->join_mission(p->id, *target, p->role, call.account_id, call.now));
}

// Unlike joining, this asks for no account lookup, so a leader can still take out a member whose
// account is no longer found.
RpcResult mission_leave(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionMemberParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto target = mission_member(call, *p);
  if (!target) return std::unexpected(target.error());
  return publish_written(*call.state.hub, call.state.ops->leave_mission(p->id, *target, call.account_id, call.now));
}

RpcResult mission_set_status(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto mission = require_mission_leadership(call, p->id);
  if (!mission) return std::unexpected(mission.error());
  // Must come before the write, which dereferences call.context. It follows the leadership check,
  // so a caller without leadership gets that refusal first.
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  return finish_guarded_write(*call.state.hub, call.state.ops->set_mission_status_keyed(*call.context, p->id, p->status,
                                                                                        call.account_id, call.now));
}

RpcResult mission_set_progress(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionProgressParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Loaded directly and not through require_mission_leadership, which would turn away ordinary
  // team members before their membership could be checked.
  auto mission = found(call.state.ops->get_mission(p->id), "no such mission");
  if (!mission) return std::unexpected(mission.error());
  const auto& m = *mission;
  const bool member = std::ranges::any_of(m.members, [&](const auto& x) { return x.account_id == call.account_id; });
  // Leadership is a second way in, for a leader, creator or manager who is not on the member list.
  // It is judged from the mission already loaded.
  if (!member && !has_mission_leadership(call, m.leader_id, m.created_by))
    return std::unexpected(RpcError::make(403, "mission team membership required"));
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  return finish_guarded_write(*call.state.hub, call.state.ops->set_mission_progress_keyed(
                                                   *call.context, p->id, p->progress, call.account_id, call.now));
}

// Needs no leadership. The limit is capped while still unsigned and cast afterwards: 0 becomes 50,
// 20 stays 20, and the largest 64-bit value becomes the largest signed one, where a bare cast
// would turn it into -1.
RpcResult mission_history(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::MissionHistoryParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The store clamps the limit to its page size; a huge value is just large.
  const auto limit =
      p->limit == 0
          ? kDefaultMissionPage
          : static_cast<std::int64_t>(std::min<std::uint64_t>(p->limit, std::numeric_limits<std::int64_t>::max()));
  auto page = call.state.ops->mission_history(p->before, limit);
  if (!page) return std::unexpected(storage_failed_error());
  return to_reply_value(*page);
}

}  // namespace ops_rpc
