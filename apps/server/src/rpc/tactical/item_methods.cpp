// Objectives and incidents.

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

RpcError item_error(std::string_view method, const TacticalError& e, const ItemTexts& texts) {
  if (e.kind == TacticalError::Kind::refused && e.refusal == tactical::Refusal::both_assignees)
    return RpcError::make(400, texts.both_assignees);
  if (e.kind == TacticalError::Kind::refused && e.refusal == tactical::Refusal::assignee_missing)
    return RpcError::make(400, texts.assignee_missing);
  return outcome_error(method, e, texts.not_found);
}

// Every committed event to every connection; the reply is the first one.
RpcResult published_first(const server::AppState&, tactical::Result<std::vector<tactical::EventPtr>>&& made,
                          std::string_view method, const ItemTexts& texts) {
  if (!made) return std::unexpected(item_error(method, made.error(), texts));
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

}  // namespace rpc::tactical_handlers
