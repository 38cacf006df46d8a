// The table of the "castrel.tactical." methods and the steps their handlers
// share; the handlers themselves are in the *_methods.cpp files beside it.

#include "rpc/tactical/handlers.hpp"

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

std::string_view short_name(std::string_view method) { return method.substr(kTacticalPrefix.size()); }

RpcError failed(std::string_view method) {
  return RpcError::make(500, "tactical " + std::string(short_name(method)) + " failed");
}

namespace {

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

}  // namespace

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

json events_json(const std::vector<tactical::EventPtr>& events) {
  json out = json::array();
  for (const tactical::EventPtr& e : events) out.push_back(wire::reply_with(*e));
  return out;
}

// One committed event as the reply.
RpcResult published_event(const server::AppState&, tactical::Result<tactical::EventPtr>&& made,
                          std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  return wire::reply_with(**made);
}

// The board as re-read after its one event.
RpcResult published_board(const server::AppState&, tactical::Result<tactical::BoardAndEvent>&& made,
                          std::string_view method) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), kNoBoard));
  return wire::reply_with(made->first);
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last committed event as the reply.
RpcResult published_last(const server::AppState&, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                         std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  if (made->empty()) return json(nullptr);
  return wire::reply_with(*made->back());
}

// The number of committed events as the reply.
RpcResult published_count(const server::AppState&, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                          std::string_view method, std::string_view not_found) {
  if (!made) return std::unexpected(outcome_error(method, made.error(), not_found));
  return made->size();
}

namespace {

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
}  // namespace rpc::tactical_handlers

namespace rpc {

using tactical_handlers::find_tactical;
using tactical_handlers::TacticalMethod;

bool is_tactical_method(std::string_view method) { return find_tactical(method) != nullptr; }

TacticalHandler tactical_handler(std::string_view method) {
  const TacticalMethod* m = find_tactical(method);
  return m ? m->handler : nullptr;
}

}  // namespace rpc
