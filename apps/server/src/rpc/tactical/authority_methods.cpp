// Live signals (ping, callout, broadcast), ready checks, the board's roles,
// grants and enforcement, its admin audit and the members' assignments.

#include "rpc/tactical/handler_steps.hpp"


#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "rpc/tactical/methods.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/history.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/workflow.hpp"
#include "wire/entry.hpp"

namespace rpc::tactical_handlers {

using nlohmann::json;
using tactical::TacticalError;

// --- live signals ----------------------------------------------------------------

constexpr std::size_t kSignalTextLimit = 4000;
// Compared with size(), so it counts bytes, while the text limit counts characters. An id of 40
// two-byte letters is 80 bytes long and is refused.
constexpr std::size_t kCalloutUnitIdLimit = 64;

// The text and unit id limits, then the board itself.
std::optional<RpcError> check_signal_target(const tactical::TacticalStore& store, std::string_view board_id,
                                            std::optional<std::string_view> unit_id,
                                            std::optional<std::string_view> text) {
  // The checks that need no store come first, so an oversized signal never costs a lookup. A value
  // that is not given is skipped, and a text of exactly 4000 characters passes. An empty result
  // means the signal may be sent.
  if (text && characters(*text) > kSignalTextLimit)
    return RpcError::make(400, "text exceeds " + std::to_string(kSignalTextLimit) + " characters");
  if (unit_id && unit_id->size() > kCalloutUnitIdLimit)
    return RpcError::make(400, "unitId exceeds " + std::to_string(kCalloutUnitIdLimit) + " bytes");
  // The outer result tells whether the lookup worked and the inner one whether the board exists,
  // so a store failure is not reported as a missing board.
  auto found = store.has_board(board_id);
  if (!found) return RpcError::make(500, "tactical board lookup failed");
  if (!*found) return RpcError::make(404, kNoBoard);
  return std::nullopt;
}

// Like callout and broadcast below, a ping is only handed to the hub under a new id. The store is
// asked whether the board exists, and this handler writes nothing to it.
QV_TACTICAL(ping) {
  auto p = params_of<tactical_rpc::TacPingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::is_valid_ping_kind(p->kind)) return std::unexpected(RpcError::make(400, "invalid ping kind"));
  // A coordinate that is infinite or not a number gets the same message as params that cannot be
  // read.
  if (!tactical::all_finite(p->x) || !tactical::all_finite(p->y))
    return std::unexpected(RpcError::make(400, tactical_rpc::invalid_params_message(method)));
  if (auto refused = check_signal_target(*state.tactical, p->boardId, std::nullopt, std::nullopt))
    return std::unexpected(*refused);
  const tactical::TacticalPing ping{common::new_id("ping"),      p->boardId, p->x, p->y,
                                    std::string(caller.user_id), p->kind};
  state.hub->broadcast(hub::tactical_ping_frame(ping));
  return true;
}

QV_TACTICAL(callout) {
  auto p = params_of<tactical_rpc::TacCalloutParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto refused = check_signal_target(*state.tactical, p->boardId, p->unitId, p->text))
    return std::unexpected(*refused);
  // The sender is taken from the caller and not from the params, so a client cannot name someone
  // else as the source.
  const tactical::TacticalCallout callout{common::new_id("callout"), p->boardId, p->unitId, p->text,
                                          std::string(caller.user_id)};
  state.hub->broadcast(hub::tactical_callout_frame(callout));
  return true;
}

QV_TACTICAL(broadcast) {
  auto p = params_of<tactical_rpc::TacBroadcastParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto refused = check_signal_target(*state.tactical, p->boardId, std::nullopt, p->text))
    return std::unexpected(*refused);
  const tactical::TacticalBroadcast broadcast{common::new_id("bcast"), p->boardId, p->text,
                                              std::string(caller.user_id)};
  state.hub->broadcast(hub::tactical_broadcast_frame(broadcast));
  return true;
}

// --- authority ----------------------------------------------------------------

constexpr std::size_t kAssignmentLimit = 120;
// Applies separately to wingId and to teamRef, in bytes; the assignment text has its own limit,
// counted in characters.
constexpr std::size_t kAssignmentRefLimit = 64;

// --- ready checks --------------------------------------------------------------

QV_TACTICAL(start_ready_check) {
  auto p = params_of<tactical_rpc::TacStartReadyCheckParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (characters(p->prompt) > tactical::kReadyPromptLimit)
    return std::unexpected(
        RpcError::make(400, "prompt exceeds " + std::to_string(tactical::kReadyPromptLimit) + " characters"));
  // The time is read once, so the check's start and its expiry are based on the same instant. With
  // expiresMs 30000, a check started at 12:00:00 expires at 12:00:30; with 0 it has no expiry. The
  // sum is made in common::i128, so a huge expiresMs cannot overflow before it is formatted.
  const std::string now = common::now_rfc3339();
  // Past the year 9999 the text is empty, which means no expiry.
  const std::string expires_at =
      p->expiresMs == 0 ? std::string()
                        : common::ms_to_rfc3339(common::parse_time_ms(now) + static_cast<common::i128>(p->expiresMs));
  return published_board(
      state, tactical::start_ready_check(*state.tactical, p->boardId, p->prompt, expires_at, caller.user_id, now),
      method);
}

QV_TACTICAL(respond_ready_check) {
  auto p = params_of<tactical_rpc::TacRespondReadyCheckParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto events = tactical::respond_ready_check(*state.tactical, p->boardId, p->checkId, caller.user_id, p->response,
                                              common::now_rfc3339());
  if (!events) return std::unexpected(outcome_error(method, events.error(), kNoBoard));
  // Only the first event is sent back. front() on an empty list is undefined, so this relies on a
  // successful response yielding at least one event.
  return wire::reply_with(*events->front());
}

// The params name the board and no check id, here and in cancel_ready_check, so the check acted on
// is found from the board. A response, by contrast, names its check.
QV_TACTICAL(close_ready_check) {
  auto p = params_of<tactical_rpc::TacReadyCheckBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::close_ready_check(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()), method);
}

QV_TACTICAL(cancel_ready_check) {
  auto p = params_of<tactical_rpc::TacReadyCheckBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::cancel_ready_check(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()),
      method);
}

// Called after the store has accepted a change, never before. The frame is built from the two ids
// alone and carries neither the new role nor the new grant, so a receiver that needs them has to
// ask again.
void authority_changed(const server::AppState& state, const std::string& board_id, const std::string& account_id) {
  state.hub->broadcast(hub::tactical_authority_changed_frame(board_id, account_id));
}

QV_TACTICAL(my_role) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto role = state.tactical->account_board_role(p->boardId, caller.user_id);
  if (!role) return std::unexpected(failed(method));
  // The capabilities listed are worked out from the role alone. Grants made to the account are not
  // passed in, so they do not show in this answer.
  return wire::reply_with(tactical::TacticalRoleView{*role, tactical::role_capabilities(*role)});
}

QV_TACTICAL(my_authority) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto view = tactical::my_authority(*state.tactical, p->boardId, caller.user_id);
  if (!view) return std::unexpected(failed(method));
  return wire::reply_with(*view);
}

// The listing covers the whole board and does not depend on who asks, which is why the caller goes
// unused here and in list_grants.
QV_TACTICAL(list_roles) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto roles = state.tactical->list_board_roles(p->boardId);
  if (!roles) return std::unexpected(failed(method));
  return wire::reply_with(*roles);
}

QV_TACTICAL(list_grants) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto grants = state.tactical->list_board_grants(p->boardId);
  if (!grants) return std::unexpected(failed(method));
  return wire::reply_with(*grants);
}

QV_TACTICAL(set_role) {
  auto p = params_of<tactical_rpc::TacSetRoleParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto applied =
      tactical::set_board_role(*state.tactical, p->boardId, p->accountId, p->role, caller.user_id, common::now_rfc3339());
  // Two kinds of refusal are kept apart, as in set_grant and set_enforcement: the outer result is
  // a failure of the operation itself, while an inner false means the given value was not accepted
  // and is answered 400. Neither is announced.
  if (!applied) return std::unexpected(failed(method));
  if (!*applied) return std::unexpected(RpcError::make(400, "invalid tactical role"));
  authority_changed(state, p->boardId, p->accountId);
  return true;
}

// Setting and removing both build their grant here, so a request without scopeRef gets the same
// default in both and refers to the same grant. The values are matched to the fields by position.
tactical::AccountGrant grant_of(const tactical_rpc::TacSetGrantParams& p) {
  return {p.capability, p.scopeKind, p.scopeRef.value_or(""), p.mode};
}

QV_TACTICAL(set_grant) {
  auto p = params_of<tactical_rpc::TacSetGrantParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto applied = tactical::set_capability_grant(*state.tactical, p->boardId, p->accountId, grant_of(*p),
                                                caller.user_id, common::now_rfc3339());
  if (!applied) return std::unexpected(failed(method));
  if (!*applied) return std::unexpected(RpcError::make(400, "invalid capability, scope kind, or mode"));
  authority_changed(state, p->boardId, p->accountId);
  return true;
}

QV_TACTICAL(remove_grant) {
  auto p = params_of<tactical_rpc::TacSetGrantParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto removed = tactical::remove_capability_grant(*state.tactical, p->boardId, p->accountId, grant_of(*p),
                                                   caller.user_id, common::now_rfc3339());
  if (!removed) return std::unexpected(failed(method));
  // Finding nothing to remove is not an error: the reply is false and no frame goes out, since
  // nobody's authority changed.
  if (*removed) authority_changed(state, p->boardId, p->accountId);
  return *removed;
}

QV_TACTICAL(set_enforcement) {
  auto p = params_of<tactical_rpc::TacSetEnforcementParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto applied = tactical::set_enforcement_stage(*state.tactical, p->boardId, p->stage, caller.user_id,
                                                 common::now_rfc3339());
  if (!applied) return std::unexpected(failed(method));
  if (!*applied) return std::unexpected(RpcError::make(400, "invalid enforcement stage"));
  // The line is joined into one string before it is written, so that output from other threads
  // does not land between its parts.
  std::cerr << ("[tactical-authority] ENFORCEMENT-STAGE board=" + p->boardId + " stage=" + p->stage +
                " set_by=" + std::string(caller.user_id) + "\n")
            << std::flush;
  // The stage belongs to the board and not to one member, so "*" takes the place of an account id.
  authority_changed(state, p->boardId, "*");
  return true;
}

QV_TACTICAL(admin_audit) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacAdminAuditParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Without a limit 100 entries are asked for, and 500 is the most: 1000 becomes 500, while 0
  // stays 0. The template argument is spelled out because std::min needs both values to have one
  // type.
  const std::uint64_t limit = std::min<std::uint64_t>(p->limit.value_or(100), 500);
  auto entries = tactical::list_admin_audit(*state.tactical, p->boardId, p->before, limit);
  if (!entries) return std::unexpected(failed(method));
  return wire::reply_with(*entries);
}

QV_TACTICAL(set_assignment) {
  auto p = params_of<tactical_rpc::TacSetAssignmentParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (characters(p->assignment) > kAssignmentLimit)
    return std::unexpected(
        RpcError::make(400, "assignment exceeds " + std::to_string(kAssignmentLimit) + " characters"));
  // The loop holds pointers to the two optional ids, so neither is copied, and an id left out is
  // skipped. If both are too long, the answer names wingId, which is tested first.
  for (const auto& [key, value] : {std::pair{"wingId", &p->wingId}, std::pair{"teamRef", &p->teamRef}})
    if (*value && (*value)->size() > kAssignmentRefLimit)
      return std::unexpected(
          RpcError::make(400, std::string(key) + " exceeds " + std::to_string(kAssignmentRefLimit) + " bytes"));
  // The account is looked up before anything is written, so an assignment is not stored for an
  // unknown id. A failed lookup gets the same 404 as a missing account.
  auto account = state.auth->account_by_id(p->accountId);
  if (!account || !*account) return std::unexpected(RpcError::make(404, "no such account"));
  return published_event(state,
                         tactical::set_assignment(*state.tactical, p->boardId, p->accountId, p->assignment,
                                                  p->wingId, p->teamRef, caller.user_id, common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(clear_assignment) {
  auto p = params_of<tactical_rpc::TacAccountParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The account is not looked up here, unlike in set_assignment, so an assignment can still be
  // cleared when its account no longer exists.
  return published_event(
      state,
      tactical::clear_assignment(*state.tactical, p->boardId, p->accountId, caller.user_id, common::now_rfc3339()),
      method, "no such assignment");
}

}  // namespace rpc::tactical_handlers
