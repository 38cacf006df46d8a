#pragma once
// What the "castrel.tactical." handlers share: reading params, the answers to
// a refused or failed store call and the replies of committed events (their
// frames went out from the commit, before the reply). Private to this folder: the handlers live in one file per concern,
// the table that names them in handlers.cpp.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/tactical/handlers.hpp"
#include "rpc/tactical/methods.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"
#include "tactical/workflow.hpp"

namespace server {
struct AppState;
}

namespace rpc::tactical_handlers {

using Buffered = nlohmann::ordered_json;

template <class P>
std::expected<P, RpcError> params_of(std::string_view method, Buffered&& params) {
  auto read = tactical_rpc::read_params_buffered<P>(method, std::move(params));
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

inline constexpr std::string_view kNoBoard = "no such tactical board";

// Not-found answers that the removals take as template arguments.
inline constexpr char kNoUnit[] = "no such tactical unit";
inline constexpr char kNoWing[] = "no such tactical wing";
inline constexpr char kNoZone[] = "no such tactical zone";
inline constexpr char kNoAlert[] = "no such tactical alert";
inline constexpr char kNoOrder[] = "no such tactical order";
inline constexpr char kNoRoute[] = "no such tactical route";
inline constexpr char kNoConnection[] = "no such tactical connection";
inline constexpr char kNoGraphic[] = "no such tactical graphic";
inline constexpr char kNoStroke[] = "no such tactical stroke";
inline constexpr char kNoObjective[] = "no such tactical objective";
inline constexpr char kNoIncident[] = "no such tactical incident";

std::string_view short_name(std::string_view method);
RpcError failed(std::string_view method);
// not found: the method's 404 text; a refused value: its params answer;
// anything else: its 500 answer. Store texts never reach the client.
RpcError outcome_error(std::string_view method, const tactical::TacticalError& e, std::string_view not_found);
// Characters, not bytes, of a UTF-8 text.
std::size_t characters(std::string_view text);

nlohmann::json events_json(const std::vector<tactical::EventPtr>& events);
// One committed event as the reply.
RpcResult published_event(const server::AppState& state, tactical::Result<tactical::EventPtr>&& made,
                          std::string_view method, std::string_view not_found);
// The board as re-read after its one event.
RpcResult published_board(const server::AppState& state, tactical::Result<tactical::BoardAndEvent>&& made,
                          std::string_view method);
// The last committed event as the reply.
RpcResult published_last(const server::AppState& state, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                         std::string_view method, std::string_view not_found);
// The number of committed events as the reply.
RpcResult published_count(const server::AppState& state, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                          std::string_view method, std::string_view not_found);

#define QV_TACTICAL(fn) \
  RpcResult fn(std::string_view method, Buffered&& params, const server::AppState& state, const Caller& caller)

// board_methods.cpp
QV_TACTICAL(create_board);
QV_TACTICAL(list_boards);
QV_TACTICAL(rename_board);
QV_TACTICAL(set_board_status);
QV_TACTICAL(set_briefing);
QV_TACTICAL(set_phase);
QV_TACTICAL(set_briefing_lock);
QV_TACTICAL(start_countdown);
QV_TACTICAL(pause_countdown);
QV_TACTICAL(resume_countdown);
QV_TACTICAL(cancel_countdown);
QV_TACTICAL(create_countdown);
QV_TACTICAL(update_countdown);
QV_TACTICAL(clear_countdown);
QV_TACTICAL(delete_board);
QV_TACTICAL(history);
QV_TACTICAL(audit_log);
QV_TACTICAL(set_viewport);
QV_TACTICAL(get_viewport);

// entity_methods.cpp
QV_TACTICAL(create_unit);
QV_TACTICAL(create_wing);
QV_TACTICAL(create_zone);
QV_TACTICAL(create_stroke);
QV_TACTICAL(clear_strokes);
QV_TACTICAL(update_zone);
QV_TACTICAL(create_alert);
QV_TACTICAL(update_alert);
QV_TACTICAL(create_order);
QV_TACTICAL(update_order);
QV_TACTICAL(move_node);
QV_TACTICAL(update_unit_meta);
QV_TACTICAL(assign_unit_wing);
QV_TACTICAL(apply_formation);
QV_TACTICAL(tree_layout);
QV_TACTICAL(create_connection);
QV_TACTICAL(set_unit_roster);
QV_TACTICAL(create_route);
QV_TACTICAL(update_route);
QV_TACTICAL(advance_route);
QV_TACTICAL(set_route_status);
QV_TACTICAL(set_current_route_waypoint);
QV_TACTICAL(create_graphic);
QV_TACTICAL(update_graphic);

// authority_methods.cpp
QV_TACTICAL(ping);
QV_TACTICAL(callout);
QV_TACTICAL(broadcast);
QV_TACTICAL(start_ready_check);
QV_TACTICAL(respond_ready_check);
QV_TACTICAL(close_ready_check);
QV_TACTICAL(cancel_ready_check);
QV_TACTICAL(my_role);
QV_TACTICAL(my_authority);
QV_TACTICAL(list_roles);
QV_TACTICAL(list_grants);
QV_TACTICAL(set_role);
QV_TACTICAL(set_grant);
QV_TACTICAL(remove_grant);
QV_TACTICAL(set_enforcement);
QV_TACTICAL(admin_audit);
QV_TACTICAL(set_assignment);
QV_TACTICAL(clear_assignment);

// layer_methods.cpp
QV_TACTICAL(undo);
QV_TACTICAL(redo);
QV_TACTICAL(snapshot);
QV_TACTICAL(save_snapshot);
QV_TACTICAL(list_snapshots);
QV_TACTICAL(restore_snapshot);
QV_TACTICAL(clone_snapshot);
QV_TACTICAL(create_wing_stroke);
QV_TACTICAL(create_personal_stroke);
QV_TACTICAL(working_strokes);
QV_TACTICAL(remove_working_stroke);
QV_TACTICAL(clear_wing_strokes);
QV_TACTICAL(clear_personal_strokes);
QV_TACTICAL(promote_working_stroke);
QV_TACTICAL(set_annotation_archive);

// item_methods.cpp
QV_TACTICAL(create_objective);
QV_TACTICAL(update_objective);
QV_TACTICAL(assign_objective);
QV_TACTICAL(create_incident);
QV_TACTICAL(update_incident);

}  // namespace rpc::tactical_handlers
