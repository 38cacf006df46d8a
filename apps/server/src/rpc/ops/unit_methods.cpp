// The unit tree of an operation and its members' participations: who may
// build and change which part of the tree, and who may place, move and
// report for which member; with the comms, roster and position follow-ups.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "operations/authority.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"
#include "rpc/position/position_rpc.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

// A unit with its operation and that operation's units, for the tests.
struct UnitScope {
  operations::Unit unit;
  operations::Operation operation;
  std::vector<operations::Unit> units;
};

std::expected<UnitScope, RpcError> load_unit_scope(const OpsCall& call, std::string_view unit_id) {
  auto& store = *call.state.ops;
  auto unit = store.get_unit(unit_id);
  if (!unit) return std::unexpected(storage_failed_error());
  if (!*unit) return std::unexpected(RpcError::make(404, "no such unit"));
  auto op = load_operation(store, (*unit)->operation_id);
  if (!op) return std::unexpected(op.error());
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  return UnitScope{std::move(**unit), std::move(*op), std::move(*units)};
}

// The unit as it stands now must lie strictly below a unit the caller leads.
std::expected<UnitScope, RpcError> commanded_unit(const OpsCall& call, std::string_view unit_id) {
  auto scope = load_unit_scope(call, unit_id);
  if (!scope) return scope;
  const operations::UnitIndex index(scope->units);
  if (!operations::may_command_unit(actor_of(call), scope->operation, index, scope->unit.id))
    return std::unexpected(authority_required());
  return scope;
}

operations::UnitPatch to_store(ops_params::UnitUpdateParams&& p) {
  operations::UnitPatch patch;
  patch.support_radius = p.supportRadius;
  patch.position = p.position;
  patch.name = std::move(p.name);
  patch.kind = std::move(p.kind);
  patch.parent_id = std::move(p.parentId);
  patch.leader_id = std::move(p.leaderId);
  patch.notes = std::move(p.notes);
  return patch;
}

operations::ParticipationPatch to_store(ops_params::ParticipationSetParams&& p) {
  operations::ParticipationPatch patch;
  patch.fuel_pct = p.fuelPct;
  patch.ammo_pct = p.ammoPct;
  patch.hull_pct = p.hullPct;
  patch.unit_id = std::move(p.unitId);
  patch.role = std::move(p.role);
  patch.callsign = std::move(p.callsign);
  patch.rsvp = std::move(p.rsvp);
  patch.operational_state = std::move(p.operationalState);
  patch.state_note = std::move(p.stateNote);
  patch.current_asset_id = std::move(p.currentAssetId);
  patch.current_asset_label = std::move(p.currentAssetLabel);
  patch.crew_station = std::move(p.crewStation);
  patch.location = std::move(p.location);
  patch.checked_in = p.checkedIn;
  return patch;
}

bool assignments_open(std::string_view status) { return status == "draft" || status == "published"; }

// Whether the caller may make this change to the member's participation P.
std::optional<RpcError> participation_refusal(const OpsCall& call, const operations::Operation& op,
                                              const operations::UnitIndex& units, const operations::Participation* p,
                                              const ops_params::ParticipationSetParams& params, bool self) {
  const auto actor = actor_of(call);
  const std::optional<std::string_view> new_unit =
      params.unitId ? std::optional<std::string_view>(*params.unitId) : std::nullopt;
  const bool assignment = params.unitId || params.role || params.callsign;
  if (self) {
    if (!assignment || assignments_open(op.status)) return std::nullopt;
    if (operations::may_assign_participant(actor, op, units, p, new_unit)) return std::nullopt;
    return RpcError::make(403, "assignments are managed by leadership once staging begins");
  }
  if (params.rsvp) return RpcError::make(403, "an RSVP is the member's own answer — set their unit or role instead");
  const bool assign_ok = operations::may_assign_participant(actor, op, units, p, new_unit);
  if (p != nullptr && !assignment && !params.checkedIn)
    return assign_ok || operations::may_command_participant(actor, op, units, *p) ? std::nullopt
                                                                                  : std::optional(authority_required());
  return assign_ok ? std::nullopt : std::optional(authority_required());
}

}  // namespace

RpcResult unit_create(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::UnitCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operation_id);
  if (!op) return std::unexpected(op.error());
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  const operations::UnitIndex index(*units);
  const bool allowed = p->parent_id.empty() ? has_operations_authority(call, *op)
                                            : operations::may_command_unit(actor_of(call), *op, index, p->parent_id);
  if (!allowed) return std::unexpected(authority_required());

  auto created = store.create_unit(*p, call.account_id, call.now);
  if (!created) return std::unexpected(store_error_to_rpc(created.error()));
  publish_ops_events(*call.state.hub, created->events);
  refresh_comms(call.state, created->value.operation_id, call.account_id, call.now);
  return to_reply_value(created->value);
}

RpcResult unit_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::UnitUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto scope = commanded_unit(call, p->id);
  if (!scope) return std::unexpected(scope.error());
  const std::string id = p->id;
  auto updated = call.state.ops->update_unit(id, to_store(std::move(*p)), call.account_id, call.now);
  if (!updated) return std::unexpected(store_error_to_rpc(updated.error()));
  publish_ops_events(*call.state.hub, updated->events);
  refresh_comms(call.state, updated->value.operation_id, call.account_id, call.now);
  return to_reply_value(updated->value);
}

RpcResult unit_delete(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto scope = commanded_unit(call, p->id);
  if (!scope) return std::unexpected(scope.error());
  auto deleted = call.state.ops->delete_unit(p->id, call.account_id, call.now);
  if (!deleted) return std::unexpected(store_error_to_rpc(deleted.error()));
  publish_ops_events(*call.state.hub, *deleted);
  unlink_roster_unit(call.state, scope->unit.id, call.now);
  refresh_comms(call.state, scope->unit.operation_id, call.account_id, call.now);
  return json{{"deleted", p->id}};
}

RpcResult participation_set(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ParticipationSetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operationId);
  if (!op) return std::unexpected(op.error());
  const std::string member = p->accountId && !p->accountId->empty() ? *p->accountId : std::string(call.account_id);
  const bool self = member == call.account_id;
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  auto current = store.get_participation(op->id, member);
  if (!current) return std::unexpected(storage_failed_error());
  const operations::Participation* before = *current ? &**current : nullptr;

  const operations::UnitIndex index(*units);
  if (auto refused = participation_refusal(call, *op, index, before, *p, self)) return std::unexpected(*refused);

  const bool unit_given = p->unitId.has_value();
  const bool moves = unit_given && (before == nullptr || before->unit_id != *p->unitId);
  const bool state_given = p->operationalState.has_value();
  auto patch = to_store(std::move(*p));
  if (state_given) patch.state_source = self ? "player" : "commander";
  // Who saw the member's position before the move, to tell those who lose
  // sight.
  std::vector<std::string> audience;
  if (moves) audience = catalog_rpc::resolve_position_viewer(call.state, *op, member);

  if (auto missing = require_context(call)) return std::unexpected(*missing);
  auto outcome = store.set_participation(call.context, op->id, member, patch, call.account_id, call.now);
  if (!outcome) return std::unexpected(store_error_to_rpc(outcome.error()));
  const bool fresh = std::holds_alternative<operations::Fresh<operations::Participation>>(*outcome);
  json reply = finish_guarded_write(*call.state.hub, std::move(*outcome));
  if (fresh && unit_given) refresh_comms(call.state, op->id, call.account_id, call.now);
  if (fresh && moves) catalog_rpc::update_position_share(call.state, op->id, member, audience);
  return reply;
}

RpcResult participation_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ParticipationRemoveParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operationId);
  if (!op) return std::unexpected(op.error());
  const std::string member = p->accountId && !p->accountId->empty() ? *p->accountId : std::string(call.account_id);
  if (member != call.account_id) {
    auto units = list_operation_units(store, op->id);
    if (!units) return std::unexpected(units.error());
    auto current = store.get_participation(op->id, member);
    if (!current) return std::unexpected(storage_failed_error());
    const operations::UnitIndex index(*units);
    if (!operations::may_assign_participant(actor_of(call), *op, index, *current ? &**current : nullptr, ""))
      return std::unexpected(authority_required());
  }
  auto removed = store.remove_participation(op->id, member, call.account_id, call.now);
  if (!removed) return std::unexpected(store_error_to_rpc(removed.error()));
  publish_ops_events(*call.state.hub, *removed);
  refresh_comms(call.state, op->id, call.account_id, call.now);
  catalog_rpc::remove_position_share(call.state, op->id, member);
  return json{{"removed", member}};
}

}  // namespace ops_rpc
