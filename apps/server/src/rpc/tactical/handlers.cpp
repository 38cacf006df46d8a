// Tactical board lifecycle, entity creation, strokes, history, the event log,
// viewports and live signals.

#include "rpc/tactical/handlers.hpp"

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

namespace rpc {

// Named, so these helpers do not meet the other method families' in a unity batch.
namespace tactical_handlers {
namespace {

using nlohmann::json;
using tactical::TacticalError;

std::string_view short_name(std::string_view method) { return method.substr(kTacticalPrefix.size()); }

RpcError failed(std::string_view method) {
  return RpcError::make(500, "tactical " + std::string(short_name(method)) + " failed");
}

// not found: the method's 404 text; a refused value: its params answer;
// anything else: its 500 answer. Store texts never reach the client.
// The answer to a workflow precondition that does not hold.
RpcError refusal_error(tactical::Refusal why) {
  using tactical::Refusal;
  switch (why) {
    case Refusal::same_lock_state: return RpcError::make(409, "board already in that lock state");
    case Refusal::countdown_not_running: return RpcError::make(409, "countdown not running");
    case Refusal::countdown_not_paused: return RpcError::make(409, "countdown not paused");
    case Refusal::countdown_not_active: return RpcError::make(409, "countdown not active");
    case Refusal::countdown_limit:
      return RpcError::make(409, "countdown limit reached (5 per board) — clear a finished timer to free a slot");
    case Refusal::countdown_still_active:
      return RpcError::make(409, "countdown still active — cancel it before clearing");
    case Refusal::invalid_countdown_action: return RpcError::make(400, "invalid countdown action");
    case Refusal::no_participants: return RpcError::make(409, "no assigned participants to poll");
    case Refusal::no_running_check: return RpcError::make(409, "no running ready check");
    case Refusal::not_on_roster: return RpcError::make(403, "not on the ready-check roster");
    case Refusal::invalid_ready_response: return RpcError::make(400, "invalid ready-check response");
    case Refusal::same_assignment: return RpcError::make(409, "objective already has that assignment");
    case Refusal::severity_mismatch: return RpcError::make(400, "invalid incident severity for kind");
    case Refusal::same_incident_state: return RpcError::make(409, "incident already in that state");
    case Refusal::both_assignees:
    case Refusal::assignee_missing:
    case Refusal::none: break;
  }
  return RpcError::make(500, "tactical operation failed");
}

RpcError outcome_error(std::string_view method, const TacticalError& e, std::string_view not_found) {
  switch (e.kind) {
    case TacticalError::Kind::not_found: return RpcError::make(404, not_found);
    case TacticalError::Kind::refused: return refusal_error(e.refusal);
    case TacticalError::Kind::invalid: return RpcError::make(400, tactical_rpc::invalid_params_message(method));
    case TacticalError::Kind::storage:
    case TacticalError::Kind::stale: break;
  }
  return failed(method);
}

using Buffered = nlohmann::ordered_json;

template <class P>
std::expected<P, RpcError> params_of(std::string_view method, Buffered&& params) {
  auto read = tactical_rpc::read_params_buffered<P>(method, std::move(params));
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

constexpr std::string_view kNoBoard = "no such tactical board";

void publish(const server::AppState& state, const std::vector<tactical::EventPtr>& events) {
  for (const tactical::EventPtr& e : events) state.hub->broadcast(hub::tactical_event_frame(*e));
}

json events_json(const std::vector<tactical::EventPtr>& events) {
  json out = json::array();
  for (const tactical::EventPtr& e : events) out.push_back(wire::reply_with(*e));
  return out;
}

// One committed event: to every connection, then as the reply.
RpcResult published_event(const server::AppState& state, tactical::Result<tactical::EventPtr>&& made,
                          std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  publish(state, {*made});
  return wire::reply_with(**made);
}

#define QV_TACTICAL(fn) \
  RpcResult fn(std::string_view method, Buffered&& params, const server::AppState& state, const Caller& caller)

// --- boards ------------------------------------------------------------------

QV_TACTICAL(create_board) {
  auto p = params_of<tactical_rpc::TacCreateBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto board = tactical::create_board(*state.tactical, p->name, caller.user_id, common::now_rfc3339());
  if (!board) return std::unexpected(failed(method));
  return wire::reply_with(*board);
}

QV_TACTICAL(list_boards) {
  (void)params;
  (void)caller;
  auto boards = state.tactical->list_boards();
  if (!boards) return std::unexpected(failed(method));
  return wire::reply_with(*boards);
}

QV_TACTICAL(rename_board) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacRenameBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto renamed = tactical::rename_board(*state.tactical, p->boardId, p->name, common::now_rfc3339());
  if (!renamed) return std::unexpected(outcome_error(method, renamed.error(), kNoBoard));
  publish(state, {renamed->second});
  return wire::reply_with(renamed->first);
}

// The board as re-read, after its one event went to every connection.
RpcResult published_board(const server::AppState& state, tactical::Result<tactical::BoardAndEvent>&& made,
                          std::string_view method) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), kNoBoard));
  publish(state, {made->second});
  return wire::reply_with(made->first);
}

QV_TACTICAL(set_board_status) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::set_board_status(*state.tactical, p->boardId, p->status, common::now_rfc3339()), method);
}

QV_TACTICAL(set_briefing) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBriefingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::set_briefing(*state.tactical, p->boardId, p->briefing, common::now_rfc3339()), method);
}

QV_TACTICAL(set_phase) {
  auto p = params_of<tactical_rpc::TacSetPhaseParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state, tactical::set_phase(*state.tactical, p->boardId, p->phase, caller.user_id, common::now_rfc3339()),
      method);
}

QV_TACTICAL(set_briefing_lock) {
  auto p = params_of<tactical_rpc::TacBriefingLockParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(
      state,
      tactical::set_briefing_lock(*state.tactical, p->boardId, p->locked, caller.user_id, common::now_rfc3339()),
      method);
}

// --- the board countdown ----------------------------------------------------------

QV_TACTICAL(start_countdown) {
  auto p = params_of<tactical_rpc::TacStartCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(state,
                         tactical::start_board_countdown(*state.tactical, p->boardId, p->label, p->durationMs,
                                                         caller.user_id, common::now_rfc3339()),
                         method);
}

using BoardCountdownChange = tactical::Result<tactical::BoardAndEvent> (*)(tactical::TacticalStore&, std::string_view,
                                                                             std::string_view, std::string_view);

RpcResult change_countdown(std::string_view method, Buffered&& params, const server::AppState& state,
                           const Caller& caller, BoardCountdownChange change) {
  auto p = params_of<tactical_rpc::TacCountdownBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_board(state, change(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()), method);
}

QV_TACTICAL(pause_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::pause_board_countdown);
}
QV_TACTICAL(resume_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::resume_board_countdown);
}
QV_TACTICAL(cancel_countdown) {
  return change_countdown(method, std::move(params), state, caller, &tactical::cancel_board_countdown);
}

// --- named countdowns ----------------------------------------------------------------

constexpr std::string_view kNoCountdown = "no such countdown";

RpcResult published_countdown(const server::AppState& state, tactical::Result<tactical::CountdownAndEvent>&& made,
                              std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  publish(state, {made->event});
  return wire::reply_with(made->countdown);
}

QV_TACTICAL(create_countdown) {
  auto p = params_of<tactical_rpc::TacCreateCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_countdown(state,
                             tactical::create_countdown(*state.tactical, p->boardId, p->label, p->durationMs,
                                                        caller.user_id, common::now_rfc3339()),
                             method, kNoBoard);
}

QV_TACTICAL(update_countdown) {
  auto p = params_of<tactical_rpc::TacUpdateCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_countdown(state,
                             tactical::update_countdown(*state.tactical, p->boardId, p->id, p->action, caller.user_id,
                                                        common::now_rfc3339()),
                             method, kNoCountdown);
}

QV_TACTICAL(clear_countdown) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacClearCountdownParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state, tactical::remove_countdown(*state.tactical, p->boardId, p->id, common::now_rfc3339()),
                         method, kNoCountdown);
}

QV_TACTICAL(delete_board) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto deleted = tactical::delete_board(*state.tactical, p->boardId);
  if (!deleted) return std::unexpected(failed(method));
  if (!*deleted) return std::unexpected(RpcError::make(404, kNoBoard));
  state.hub->broadcast(hub::tactical_board_deleted_frame(p->boardId));
  return true;
}

QV_TACTICAL(history) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacHistoryParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The ring's events are shared: JSON is written after the lock is gone.
  return events_json(tactical::read_history(*state.tactical, p->boardId, p->after));
}

QV_TACTICAL(audit_log) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacAuditParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::uint64_t limit = std::min<std::uint64_t>(p->limit.value_or(200), 1000);
  auto page = state.tactical->read_events_since(p->boardId, p->after, limit);
  if (!page) return std::unexpected(failed(method));
  return wire::reply_with(*page);
}

QV_TACTICAL(set_viewport) {
  auto p = params_of<tactical_rpc::TacViewportParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A number that is not finite would not read back.
  if (!tactical::all_finite(p->viewport))
    return std::unexpected(RpcError::make(400, tactical_rpc::invalid_params_message(method)));
  if (!state.tactical->set_viewport(caller.user_id, p->boardId, p->viewport)) return std::unexpected(failed(method));
  return true;
}

QV_TACTICAL(get_viewport) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewport = state.tactical->get_viewport(caller.user_id, p->boardId);
  if (!viewport || !*viewport) return json(nullptr);
  return wire::reply_with(**viewport);
}

// --- entities and strokes ------------------------------------------------------

QV_TACTICAL(create_unit) {
  auto p = params_of<tactical_rpc::TacCreateUnitParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_unit(*state.tactical, p->boardId, caller.user_id, p->callsign, p->x, p->y,
                                               common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(create_wing) {
  auto p = params_of<tactical_rpc::TacCreateWingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state,
      tactical::create_wing(*state.tactical, p->boardId, caller.user_id, p->name, p->color, common::now_rfc3339()),
      method, kNoBoard);
}

QV_TACTICAL(create_zone) {
  auto p = params_of<tactical_rpc::TacCreateZoneParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::zone_geometry_valid(p->shape, p->width, p->height, p->radius, p->sides, p->points))
    return std::unexpected(RpcError::make(400, "invalid zone geometry"));
  tactical::TacticalZone zone;
  zone.label = p->label;
  zone.shape = p->shape;
  zone.areaType = p->areaType;
  zone.x = p->x;
  zone.y = p->y;
  zone.width = p->width;
  zone.height = p->height;
  zone.radius = p->radius;
  zone.sides = p->sides;
  zone.points = p->points;
  return published_event(
      state, tactical::create_zone(*state.tactical, p->boardId, caller.user_id, zone, common::now_rfc3339()), method,
      kNoBoard);
}

QV_TACTICAL(create_stroke) {
  auto p = params_of<tactical_rpc::TacCreateStrokeParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state,
      tactical::create_stroke(*state.tactical, p->boardId, caller.user_id, p->color, p->points, common::now_rfc3339()),
      method, "no such tactical board (or stroke too short)");
}

QV_TACTICAL(clear_strokes) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto events = tactical::clear_strokes(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339());
  if (!events) return std::unexpected(failed(method));
  publish(state, *events);
  return events->size();
}

// --- live signals ----------------------------------------------------------------

constexpr std::size_t kSignalTextLimit = 4000;
constexpr std::size_t kCalloutUnitIdLimit = 64;

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text and unit id limits, then the board itself.
std::optional<RpcError> check_signal_target(const tactical::TacticalStore& store, std::string_view board_id,
                                            std::optional<std::string_view> unit_id,
                                            std::optional<std::string_view> text) {
  if (text && characters(*text) > kSignalTextLimit)
    return RpcError::make(400, "text exceeds " + std::to_string(kSignalTextLimit) + " characters");
  if (unit_id && unit_id->size() > kCalloutUnitIdLimit)
    return RpcError::make(400, "unitId exceeds " + std::to_string(kCalloutUnitIdLimit) + " bytes");
  auto found = store.has_board(board_id);
  if (!found) return RpcError::make(500, "tactical board lookup failed");
  if (!*found) return RpcError::make(404, kNoBoard);
  return std::nullopt;
}

QV_TACTICAL(ping) {
  auto p = params_of<tactical_rpc::TacPingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::is_valid_ping_kind(p->kind)) return std::unexpected(RpcError::make(400, "invalid ping kind"));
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
constexpr std::size_t kAssignmentRefLimit = 64;

// --- ready checks --------------------------------------------------------------

QV_TACTICAL(start_ready_check) {
  auto p = params_of<tactical_rpc::TacStartReadyCheckParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (characters(p->prompt) > tactical::kReadyPromptLimit)
    return std::unexpected(
        RpcError::make(400, "prompt exceeds " + std::to_string(tactical::kReadyPromptLimit) + " characters"));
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
  publish(state, *events);
  return wire::reply_with(*events->front());
}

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

void authority_changed(const server::AppState& state, const std::string& board_id, const std::string& account_id) {
  state.hub->broadcast(hub::tactical_authority_changed_frame(board_id, account_id));
}

QV_TACTICAL(my_role) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto role = state.tactical->account_board_role(p->boardId, caller.user_id);
  if (!role) return std::unexpected(failed(method));
  return wire::reply_with(tactical::TacticalRoleView{*role, tactical::role_capabilities(*role)});
}

QV_TACTICAL(my_authority) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto view = tactical::my_authority(*state.tactical, p->boardId, caller.user_id);
  if (!view) return std::unexpected(failed(method));
  return wire::reply_with(*view);
}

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
  if (!applied) return std::unexpected(failed(method));
  if (!*applied) return std::unexpected(RpcError::make(400, "invalid tactical role"));
  authority_changed(state, p->boardId, p->accountId);
  return true;
}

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
  std::cerr << ("[tactical-authority] ENFORCEMENT-STAGE board=" + p->boardId + " stage=" + p->stage +
                " set_by=" + std::string(caller.user_id) + "\n")
            << std::flush;
  authority_changed(state, p->boardId, "*");
  return true;
}

QV_TACTICAL(admin_audit) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacAdminAuditParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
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
  for (const auto& [key, value] : {std::pair{"wingId", &p->wingId}, std::pair{"teamRef", &p->teamRef}})
    if (*value && (*value)->size() > kAssignmentRefLimit)
      return std::unexpected(
          RpcError::make(400, std::string(key) + " exceeds " + std::to_string(kAssignmentRefLimit) + " bytes"));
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
  return published_event(
      state,
      tactical::clear_assignment(*state.tactical, p->boardId, p->accountId, caller.user_id, common::now_rfc3339()),
      method, "no such assignment");
}

// Every committed event to every connection; the reply is the last one.
RpcResult published_last(const server::AppState& state, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                         std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  publish(state, *made);
  if (made->empty()) return json(nullptr);
  return wire::reply_with(*made->back());
}

// Every committed event to every connection; the reply is their number.
RpcResult published_count(const server::AppState& state, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                          std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  publish(state, *made);
  return made->size();
}

// --- history and snapshots --------------------------------------------------------

QV_TACTICAL(undo) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state, tactical::undo(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(redo) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state, tactical::redo(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()),
                         method, kNoBoard);
}

// Also resync: the same record and the same answers.
QV_TACTICAL(snapshot) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto snapshot = tactical::current_snapshot(*state.tactical, p->boardId);
  if (!snapshot) return std::unexpected(RpcError::make(500, "tactical snapshot failed"));
  if (!*snapshot) return std::unexpected(RpcError::make(404, kNoBoard));
  return wire::reply_with(**snapshot);
}

QV_TACTICAL(save_snapshot) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacSaveSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto saved = tactical::save_snapshot(*state.tactical, p->boardId, p->name, common::now_rfc3339());
  if (!saved) return std::unexpected(failed(method));
  if (!*saved) return std::unexpected(RpcError::make(404, kNoBoard));
  return wire::reply_with(**saved);
}

QV_TACTICAL(list_snapshots) {
  (void)caller;
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto list = state.tactical->list_snapshots(p->boardId);
  if (!list) return std::unexpected(failed(method));
  return wire::reply_with(*list);
}

constexpr std::string_view kNoSnapshot = "no such tactical snapshot";

QV_TACTICAL(restore_snapshot) {
  auto p = params_of<tactical_rpc::TacRestoreSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state,
                         tactical::restore_snapshot(*state.tactical, p->boardId, p->snapshotId, caller.user_id,
                                                    common::now_rfc3339()),
                         method, kNoSnapshot);
}

QV_TACTICAL(clone_snapshot) {
  auto p = params_of<tactical_rpc::TacCloneSnapshotParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto board = tactical::clone_snapshot(*state.tactical, p->boardId, p->snapshotId, p->name, caller.user_id,
                                        common::now_rfc3339());
  if (!board) return std::unexpected(outcome_error(method, board.error(), kNoSnapshot));
  return wire::reply_with(*board);
}

// --- removals --------------------------------------------------------------------

using RemoveMany = tactical::Result<std::vector<tactical::EventPtr>> (*)(tactical::TacticalStore&, std::string_view,
                                                                        std::string_view, std::string_view,
                                                                        std::string_view);
using RemoveOne = tactical::Result<tactical::EventPtr> (*)(tactical::TacticalStore&, std::string_view,
                                                           std::string_view, std::string_view, std::string_view);

template <RemoveMany remove, const char* NotFound>
QV_TACTICAL(remove_many) {
  auto p = params_of<tactical_rpc::TacEntityParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_last(state, remove(*state.tactical, p->boardId, caller.user_id, p->id, common::now_rfc3339()),
                        method, NotFound);
}

template <RemoveOne remove, const char* NotFound>
QV_TACTICAL(remove_one) {
  auto p = params_of<tactical_rpc::TacEntityParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state, remove(*state.tactical, p->boardId, caller.user_id, p->id, common::now_rfc3339()),
                         method, NotFound);
}

constexpr char kNoUnit[] = "no such tactical unit";
constexpr char kNoWing[] = "no such tactical wing";
constexpr char kNoZone[] = "no such tactical zone";
constexpr char kNoAlert[] = "no such tactical alert";
constexpr char kNoOrder[] = "no such tactical order";
constexpr char kNoRoute[] = "no such tactical route";
constexpr char kNoConnection[] = "no such tactical connection";
constexpr char kNoGraphic[] = "no such tactical graphic";
constexpr char kNoStroke[] = "no such tactical stroke";

// --- zones, alerts, orders ------------------------------------------------------

QV_TACTICAL(update_zone) {
  auto p = params_of<tactical_rpc::TacUpdateZoneParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::zone_geometry_valid(p->shape, p->width, p->height, p->radius, p->sides, p->points) ||
      !tactical::all_finite(p->x) || !tactical::all_finite(p->y))
    return std::unexpected(RpcError::make(400, "invalid zone geometry"));
  tactical::TacticalZone zone;
  zone.id = p->id;
  zone.label = p->label;
  zone.shape = p->shape;
  zone.areaType = p->areaType;
  zone.x = p->x;
  zone.y = p->y;
  zone.width = p->width;
  zone.height = p->height;
  zone.radius = p->radius;
  zone.sides = p->sides;
  zone.points = p->points;
  auto made = tactical::update_zone(*state.tactical, p->boardId, caller.user_id, zone, p->expectedRevision,
                                    common::now_rfc3339());
  if (!made && made.error().kind == TacticalError::Kind::stale)
    return std::unexpected(RpcError::make(
        409, "zone changed by another editor (revision " + std::to_string(made.error().current_revision) + ")"));
  return published_event(state, std::move(made), method, kNoZone);
}

QV_TACTICAL(create_alert) {
  auto p = params_of<tactical_rpc::TacCreateAlertParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_alert(*state.tactical, p->boardId, caller.user_id, p->category, p->message,
                                                common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(update_alert) {
  auto p = params_of<tactical_rpc::TacAlertStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_alert_status(*state.tactical, p->boardId, caller.user_id, p->id, p->status,
                                                       common::now_rfc3339()),
                         method, kNoAlert);
}

QV_TACTICAL(create_order) {
  auto p = params_of<tactical_rpc::TacCreateOrderParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(
      state, tactical::create_order(*state.tactical, p->boardId, caller.user_id, p->text, common::now_rfc3339()),
      method, kNoBoard);
}

QV_TACTICAL(update_order) {
  auto p = params_of<tactical_rpc::TacUpdateOrderParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_order(*state.tactical, p->boardId, caller.user_id, p->id, p->text,
                                                p->status, common::now_rfc3339()),
                         method, kNoOrder);
}

// --- units, wings, links, layouts ------------------------------------------------------

QV_TACTICAL(move_node) {
  auto p = params_of<tactical_rpc::TacMoveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The expected revision is read and not used: a move always applies.
  return published_event(
      state,
      tactical::move_node(*state.tactical, p->boardId, caller.user_id, p->id, p->x, p->y, common::now_rfc3339()),
      method, kNoUnit);
}

QV_TACTICAL(update_unit_meta) {
  auto p = params_of<tactical_rpc::TacUnitMetaParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_unit_meta(*state.tactical, p->boardId, caller.user_id, p->id, p->role,
                                                    p->status, common::now_rfc3339()),
                         method, kNoUnit);
}

QV_TACTICAL(assign_unit_wing) {
  auto p = params_of<tactical_rpc::TacAssignWingParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state,
                         tactical::assign_unit_wing(*state.tactical, p->boardId, caller.user_id, p->wingId,
                                                    p->unitId, common::now_rfc3339()),
                         method, "no such unit");
}

QV_TACTICAL(apply_formation) {
  auto p = params_of<tactical_rpc::TacFormationParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(state,
                         tactical::apply_formation(*state.tactical, p->boardId, caller.user_id, p->formation,
                                                   common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(tree_layout) {
  auto p = params_of<tactical_rpc::TacBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_count(
      state, tactical::tree_layout(*state.tactical, p->boardId, caller.user_id, common::now_rfc3339()), method,
      kNoBoard);
}

QV_TACTICAL(create_connection) {
  auto p = params_of<tactical_rpc::TacCreateConnectionParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_connection(*state.tactical, p->boardId, caller.user_id, p->fromId, p->toId,
                                                     p->kind, common::now_rfc3339()),
                         method, "tactical connection endpoints not found");
}

QV_TACTICAL(set_unit_roster) {
  auto p = params_of<tactical_rpc::TacUnitRosterParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!p->rosterUnitId.empty()) {
    static const server::NoRosters none;
    const server::RosterDirectory& rosters = state.rosters ? *state.rosters : none;
    auto operations = rosters.operations_for_board(p->boardId);
    if (!operations) return std::unexpected(failed(method));
    if (operations->empty())
      return std::unexpected(
          RpcError::make(409, "this board is not linked to an operation, so it has no roster to link to"));
    if (operations->size() > 1)
      return std::unexpected(RpcError::make(
          409, std::to_string(operations->size()) +
                   " operations name this board, so which roster a squad belongs to is ambiguous; give each "
                   "operation its own board, or unlink all but one, and try again"));
    auto unit = rosters.get_unit(p->rosterUnitId);
    if (!unit) return std::unexpected(failed(method));
    if (!*unit) return std::unexpected(RpcError::make(404, "no such roster unit"));
    if ((*unit)->operation_id != operations->front())
      return std::unexpected(RpcError::make(400, "that roster unit belongs to a different operation than this board's"));
  }
  return published_event(state,
                          tactical::set_unit_roster(*state.tactical, p->boardId, caller.user_id, p->id,
                                                    p->rosterUnitId, common::now_rfc3339()),
                          method, kNoUnit);
}

// --- routes -------------------------------------------------------------------

QV_TACTICAL(create_route) {
  auto p = params_of<tactical_rpc::TacCreateRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::create_route(*state.tactical, p->boardId, p->unitId, p->wingId, p->kind,
                                                p->waypoints, p->color, caller.user_id, common::now_rfc3339()),
                         method, "no such tactical unit or wing");
}

QV_TACTICAL(update_route) {
  auto p = params_of<tactical_rpc::TacUpdateRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  tactical::OperationRoute route;
  route.id = p->id;
  route.kind = p->kind;
  route.status = p->status;
  route.waypoints = p->waypoints;
  route.priority = p->priority;
  route.color = p->color;
  route.style = p->style;
  route.visibility = p->visibility;
  return published_event(
      state, tactical::update_route(*state.tactical, p->boardId, caller.user_id, route, common::now_rfc3339()),
      method, kNoRoute);
}

QV_TACTICAL(advance_route) {
  auto p = params_of<tactical_rpc::TacAdvanceRouteParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto made = tactical::advance_route(*state.tactical, p->boardId, p->id, p->waypointId, caller.user_id,
                                      common::now_rfc3339());
  if (!made && made.error().kind == TacticalError::Kind::not_found) return json{{"advanced", false}};
  return published_event(state, std::move(made), method, kNoRoute);
}

QV_TACTICAL(set_route_status) {
  auto p = params_of<tactical_rpc::TacRouteStatusParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::set_route_status(*state.tactical, p->boardId, caller.user_id, p->id, p->status,
                                                    common::now_rfc3339()),
                         method, kNoRoute);
}

QV_TACTICAL(set_current_route_waypoint) {
  auto p = params_of<tactical_rpc::TacRouteCurrentParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::set_current_route_waypoint(*state.tactical, p->boardId, caller.user_id, p->id,
                                                              p->waypointId, common::now_rfc3339()),
                         method, "no such tactical route or waypoint");
}

// --- graphics ----------------------------------------------------------------------

QV_TACTICAL(create_graphic) {
  auto p = params_of<tactical_rpc::TacCreateGraphicParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::parse_graphic_kind(p->kind)) return std::unexpected(RpcError::make(400, "invalid graphic kind"));
  if (!tactical::graphic_geometry_valid(p->kind, p->points.size()))
    return std::unexpected(RpcError::make(400, "invalid graphic geometry for kind"));
  if (!p->refId.empty() && p->kind != "marker")
    return std::unexpected(RpcError::make(400, "only a marker may reference an objective"));
  return published_event(state,
                         tactical::create_graphic(*state.tactical, p->boardId, caller.user_id, p->kind, p->points,
                                                  p->label, p->color, p->refId, common::now_rfc3339()),
                         method, "no such tactical board or referenced objective");
}

QV_TACTICAL(update_graphic) {
  auto p = params_of<tactical_rpc::TacUpdateGraphicParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::update_graphic(*state.tactical, p->boardId, caller.user_id, p->id, p->points,
                                                  p->label, p->color, common::now_rfc3339()),
                         method, "no such tactical graphic (or invalid geometry)");
}

// --- working layers and the archive ---------------------------------------------------

void working_changed(const server::AppState& state, const std::string& board_id, std::string_view layer,
                     const std::string& wing_id, std::string_view owner) {
  state.hub->broadcast(
      hub::tactical_working_strokes_changed_frame(board_id, std::string(layer), wing_id, std::string(owner)));
}

// The caller's wing on the board; the 409 `none` when it has none.
std::expected<std::string, RpcError> caller_wing(const server::AppState& state, std::string_view method,
                                                 std::string_view board_id, std::string_view caller,
                                                 std::string_view none) {
  auto wing = state.tactical->assigned_wing(board_id, caller);
  if (!wing) return std::unexpected(failed(method));
  if (!*wing) return std::unexpected(RpcError::make(409, none));
  return std::move(**wing);
}

RpcResult create_working(std::string_view method, Buffered&& params, const server::AppState& state,
                         const Caller& caller, bool wing_layer) {
  auto p = params_of<tactical_rpc::TacWorkingCreateParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  std::string wing;
  if (wing_layer) {
    auto found = caller_wing(state, method, p->boardId, caller.user_id,
                             "no wing assignment \u2014 join a wing before sketching on its working layer");
    if (!found) return std::unexpected(found.error());
    wing = std::move(*found);
  }
  tactical::WorkingStroke stroke{"",    p->boardId, wing_layer ? "wing" : "personal", std::string(caller.user_id),
                                 wing,  p->color,   p->points,                        common::now_rfc3339()};
  auto made = tactical::create_working_stroke(*state.tactical, std::move(stroke));
  if (!made) return std::unexpected(outcome_error(method, made.error(), kNoBoard));
  working_changed(state, made->boardId, made->layer, made->wingId, caller.user_id);
  return wire::reply_with(*made);
}

QV_TACTICAL(create_wing_stroke) { return create_working(method, std::move(params), state, caller, true); }
QV_TACTICAL(create_personal_stroke) { return create_working(method, std::move(params), state, caller, false); }

QV_TACTICAL(working_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto strokes = tactical::list_working_strokes(*state.tactical, p->boardId, caller.user_id);
  if (!strokes) return std::unexpected(failed(method));
  return wire::reply_with(*strokes);
}

QV_TACTICAL(remove_working_stroke) {
  auto p = params_of<tactical_rpc::TacWorkingRemoveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto removed = tactical::remove_working_stroke(*state.tactical, p->boardId, p->id, caller.user_id);
  if (!removed) return std::unexpected(failed(method));
  if (*removed) working_changed(state, p->boardId, "", "", caller.user_id);
  return *removed;
}

QV_TACTICAL(clear_wing_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto wing = caller_wing(state, method, p->boardId, caller.user_id,
                          "no wing assignment \u2014 nothing to clear on a wing working layer");
  if (!wing) return std::unexpected(wing.error());
  auto count = state.tactical->clear_wing_working_strokes(p->boardId, *wing);
  if (!count) return std::unexpected(failed(method));
  if (*count > 0) working_changed(state, p->boardId, "wing", *wing, caller.user_id);
  return *count;
}

QV_TACTICAL(clear_personal_strokes) {
  auto p = params_of<tactical_rpc::TacWorkingBoardParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto count = state.tactical->clear_personal_working_strokes(p->boardId, caller.user_id);
  if (!count) return std::unexpected(failed(method));
  if (*count > 0) working_changed(state, p->boardId, "personal", "", caller.user_id);
  return *count;
}

QV_TACTICAL(promote_working_stroke) {
  auto p = params_of<tactical_rpc::TacEntityParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_event(state,
                         tactical::promote_working_stroke(*state.tactical, p->boardId, caller.user_id, p->id,
                                                          common::now_rfc3339()),
                         method, "no such working stroke (or not promotable)");
}

QV_TACTICAL(set_annotation_archive) {
  auto p = params_of<tactical_rpc::TacAnnotationArchiveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto made = tactical::set_annotation_archive(*state.tactical, p->boardId, p->archived, caller.user_id,
                                               common::now_rfc3339());
  if (!made && made.error().kind == TacticalError::Kind::stale)
    return std::unexpected(RpcError::make(409, "annotation archive already clear"));
  return published_event(state, std::move(made), method, kNoBoard);
}

// --- objectives and incidents -------------------------------------------------------

// The texts that name the record kind an item method refuses.
struct ItemTexts {
  std::string_view not_found;
  std::string_view both_assignees;
  std::string_view assignee_missing;
};
constexpr ItemTexts kObjectiveTexts{"no such tactical objective",
                                    "objective may be assigned to a unit or a wing, not both",
                                    "assigned unit or wing not found"};
constexpr ItemTexts kIncidentTexts{"no such tactical incident", "incident may be assigned to a unit or a wing, not both",
                                   "assigned unit, wing, or zone not found"};
constexpr char kNoObjective[] = "no such tactical objective";
constexpr char kNoIncident[] = "no such tactical incident";

RpcError item_error(std::string_view method, const TacticalError& e, const ItemTexts& texts) {
  if (e.kind == TacticalError::Kind::refused && e.refusal == tactical::Refusal::both_assignees)
    return RpcError::make(400, texts.both_assignees);
  if (e.kind == TacticalError::Kind::refused && e.refusal == tactical::Refusal::assignee_missing)
    return RpcError::make(400, texts.assignee_missing);
  return outcome_error(method, e, texts.not_found);
}

// Every committed event to every connection; the reply is the first one.
RpcResult published_first(const server::AppState& state, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                          std::string_view method, const ItemTexts& texts) {
  if (!made) return std::unexpected(item_error(method, made.error(), texts));
  publish(state, *made);
  if (made->empty()) return json(nullptr);
  return wire::reply_with(*made->front());
}

RpcError bad_request(std::string_view message) { return RpcError::make(400, message); }

QV_TACTICAL(create_objective) {
  auto p = params_of<tactical_rpc::TacCreateObjectiveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::is_valid_objective_status(p->status)) return std::unexpected(bad_request("invalid objective status"));
  return published_event(state,
                         tactical::create_objective(*state.tactical, p->boardId, caller.user_id, p->label, p->status,
                                                    p->priority, common::now_rfc3339()),
                         method, kNoBoard);
}

QV_TACTICAL(update_objective) {
  auto p = params_of<tactical_rpc::TacUpdateObjectiveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::is_valid_objective_status(p->status)) return std::unexpected(bad_request("invalid objective status"));
  return published_first(state,
                         tactical::update_objective(*state.tactical, p->boardId, p->id, p->label, p->status,
                                                    p->priority, caller.user_id, common::now_rfc3339()),
                         method, kObjectiveTexts);
}

QV_TACTICAL(assign_objective) {
  auto p = params_of<tactical_rpc::TacAssignObjectiveParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return published_first(state,
                         tactical::assign_objective(*state.tactical, p->boardId, p->id, p->assignedUnitId,
                                                    p->assignedWingId, caller.user_id, common::now_rfc3339()),
                         method, kObjectiveTexts);
}

// The kind first, then the severity for that kind, then the count.
std::optional<RpcError> incident_values_error(std::string_view kind, std::string_view severity, std::uint32_t count) {
  if (!tactical::is_valid_incident_kind(kind)) return bad_request("invalid incident kind");
  if (!tactical::is_valid_incident_severity(kind, severity)) return bad_request("invalid incident severity for kind");
  if (count == 0) return bad_request("incident count must be at least 1");
  return std::nullopt;
}

QV_TACTICAL(create_incident) {
  auto p = params_of<tactical_rpc::TacCreateIncidentParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto refused = incident_values_error(p->kind, p->severity, p->count)) return std::unexpected(*refused);
  return published_event(state,
                         tactical::create_incident(*state.tactical, p->boardId, caller.user_id, p->kind, p->label,
                                                   p->severity, p->count, p->zoneId, p->notes, common::now_rfc3339()),
                         method, "no such tactical board or zone");
}

QV_TACTICAL(update_incident) {
  auto p = params_of<tactical_rpc::TacUpdateIncidentParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!tactical::parse_incident_status(p->status)) return std::unexpected(bad_request("invalid incident status"));
  if (p->count == 0) return std::unexpected(bad_request("incident count must be at least 1"));
  // Kind and times are the stored incident's.
  const tactical::IncidentItem wanted{.id = p->id,
                                      .boardId = p->boardId,
                                      .kind = {},
                                      .label = p->label,
                                      .severity = p->severity,
                                      .count = p->count,
                                      .status = p->status,
                                      .assignedUnitId = p->assignedUnitId,
                                      .assignedWingId = p->assignedWingId,
                                      .zoneId = p->zoneId,
                                      .notes = p->notes,
                                      .reportedAt = {},
                                      .resolvedAt = {},
                                      .updatedAt = {},
                                      .revision = 0};
  return published_first(
      state, tactical::update_incident(*state.tactical, p->boardId, wanted, caller.user_id, common::now_rfc3339()),
      method, kIncidentTexts);
}

#undef QV_TACTICAL

struct TacticalMethod {
  std::string_view name;  // after "castrel.tactical."
  TacticalHandler handler;  // none: not offered yet
};

// The 93 operations, sorted by name.
constexpr std::array<TacticalMethod, 93> kTactical{{
    {"adminAudit", &admin_audit},
    {"advanceRoute", &advance_route},
    {"applyFormation", &apply_formation},
    {"assignObjective", &assign_objective},
    {"assignUnitWing", &assign_unit_wing},
    {"auditLog", &audit_log},
    {"broadcast", &broadcast},
    {"callout", &callout},
    {"cancelCountdown", &cancel_countdown},
    {"cancelReadyCheck", &cancel_ready_check},
    {"clearAssignment", &clear_assignment},
    {"clearCountdown", &clear_countdown},
    {"clearPersonalStrokes", &clear_personal_strokes},
    {"clearStrokes", &clear_strokes},
    {"clearWingStrokes", &clear_wing_strokes},
    {"cloneSnapshot", &clone_snapshot},
    {"closeReadyCheck", &close_ready_check},
    {"createAlert", &create_alert},
    {"createBoard", &create_board},
    {"createConnection", &create_connection},
    {"createCountdown", &create_countdown},
    {"createGraphic", &create_graphic},
    {"createIncident", &create_incident},
    {"createObjective", &create_objective},
    {"createOrder", &create_order},
    {"createPersonalStroke", &create_personal_stroke},
    {"createRoute", &create_route},
    {"createStroke", &create_stroke},
    {"createUnit", &create_unit},
    {"createWing", &create_wing},
    {"createWingStroke", &create_wing_stroke},
    {"createZone", &create_zone},
    {"deleteBoard", &delete_board},
    {"getViewport", &get_viewport},
    {"history", &history},
    {"listBoards", &list_boards},
    {"listGrants", &list_grants},
    {"listRoles", &list_roles},
    {"listSnapshots", &list_snapshots},
    {"moveNode", &move_node},
    {"myAuthority", &my_authority},
    {"myRole", &my_role},
    {"pauseCountdown", &pause_countdown},
    {"ping", &ping},
    {"promoteWorkingStroke", &promote_working_stroke},
    {"redo", &redo},
    {"removeAlert", &remove_one<tactical::remove_alert, kNoAlert>},
    {"removeConnection", &remove_one<tactical::remove_connection, kNoConnection>},
    {"removeEntity", &remove_many<tactical::remove_entity, kNoUnit>},
    {"removeGrant", &remove_grant},
    {"removeGraphic", &remove_one<tactical::remove_graphic, kNoGraphic>},
    {"removeIncident", &remove_one<tactical::remove_incident, kNoIncident>},
    {"removeObjective", &remove_many<tactical::remove_objective, kNoObjective>},
    {"removeOrder", &remove_one<tactical::remove_order, kNoOrder>},
    {"removeRoute", &remove_one<tactical::remove_route, kNoRoute>},
    {"removeStroke", &remove_one<tactical::remove_stroke, kNoStroke>},
    {"removeWing", &remove_many<tactical::remove_wing, kNoWing>},
    {"removeWorkingStroke", &remove_working_stroke},
    {"removeZone", &remove_many<tactical::remove_zone, kNoZone>},
    {"renameBoard", &rename_board},
    {"respondReadyCheck", &respond_ready_check},
    {"restoreSnapshot", &restore_snapshot},
    {"resumeCountdown", &resume_countdown},
    {"resync", &snapshot},
    {"saveSnapshot", &save_snapshot},
    {"setAnnotationArchive", &set_annotation_archive},
    {"setAssignment", &set_assignment},
    {"setBoardStatus", &set_board_status},
    {"setBriefing", &set_briefing},
    {"setBriefingLock", &set_briefing_lock},
    {"setCurrentRouteWaypoint", &set_current_route_waypoint},
    {"setEnforcement", &set_enforcement},
    {"setGrant", &set_grant},
    {"setPhase", &set_phase},
    {"setRole", &set_role},
    {"setRouteStatus", &set_route_status},
    {"setUnitRoster", &set_unit_roster},
    {"setViewport", &set_viewport},
    {"snapshot", &snapshot},
    {"startCountdown", &start_countdown},
    {"startReadyCheck", &start_ready_check},
    {"treeLayout", &tree_layout},
    {"undo", &undo},
    {"updateAlert", &update_alert},
    {"updateCountdown", &update_countdown},
    {"updateGraphic", &update_graphic},
    {"updateIncident", &update_incident},
    {"updateObjective", &update_objective},
    {"updateOrder", &update_order},
    {"updateRoute", &update_route},
    {"updateUnitMeta", &update_unit_meta},
    {"updateZone", &update_zone},
    {"workingStrokes", &working_strokes},
}};

static_assert(std::ranges::is_sorted(kTactical, {}, &TacticalMethod::name), "looked up by bisection");

const TacticalMethod* find_tactical(std::string_view method) {
  if (!method.starts_with(kTacticalPrefix)) return nullptr;
  const std::string_view name = short_name(method);
  const auto it = std::ranges::lower_bound(kTactical, name, {}, &TacticalMethod::name);
  return it != kTactical.end() && it->name == name ? &*it : nullptr;
}

}  // namespace
}  // namespace tactical_handlers

using tactical_handlers::find_tactical;
using tactical_handlers::TacticalMethod;

bool is_tactical_method(std::string_view method) { return find_tactical(method) != nullptr; }

TacticalHandler tactical_handler(std::string_view method) {
  const TacticalMethod* m = find_tactical(method);
  return m ? m->handler : nullptr;
}

}  // namespace rpc
