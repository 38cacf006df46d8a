// The unit tree of an operation and its members' participations: who may
// build and change which part of the tree, and who may place, move and
// report for which member; with the comms, roster and position follow-ups.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/authority.hpp"
#include "operations/rows.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"
#include "rpc/seams/position_hooks.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;
namespace sql = common::sqlite;

// The unit, when as it stands now it lies strictly below a unit the caller
// leads (or the caller has operations authority).
std::expected<operations::Unit, RpcError> commanded_unit(const OpsCall& call, std::string_view unit_id) {
  auto unit = found(call.state.ops->get_unit(unit_id), "no such unit");
  if (!unit) return unit;
  auto scope = load_operation_scope(*call.state.ops, unit->operation_id);
  if (!scope) return std::unexpected(scope.error());
  const operations::UnitIndex index(scope->units);
  if (!operations::may_command_unit(actor_of(call), scope->operation, index, unit->id))
    return std::unexpected(authority_required());
  return unit;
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
                                              const operations::ParticipationPatch& patch, bool self) {
  const auto actor = actor_of(call);
  const std::optional<std::string_view> new_unit =
      patch.unit_id ? std::optional<std::string_view>(*patch.unit_id) : std::nullopt;
  const bool assignment = patch.unit_id || patch.role || patch.callsign;
  if (self) {
    if (!assignment || assignments_open(op.status)) return std::nullopt;
    if (operations::may_assign_participant(actor, op, units, p, new_unit)) return std::nullopt;
    return RpcError::make(403, "assignments are managed by leadership once staging begins");
  }
  if (patch.rsvp) return RpcError::make(403, "an RSVP is the member's own answer — set their unit or role instead");
  // A change of state fields alone may also come from whoever commands the member.
  const bool state_only = p != nullptr && !assignment && !patch.checked_in;
  if (operations::may_assign_participant(actor, op, units, p, new_unit) ||
      (state_only && operations::may_command_participant(actor, op, units, *p)))
    return std::nullopt;
  return authority_required();
}

// The operation and the member's participation as the checks read them.
struct ParticipationScope {
  operations::Operation operation;
  std::optional<operations::Participation> before;
};

// The checks of a participation change in their order, on `db`: the
// operation, its units and the member's participation are read, then the
// caller's authority over the change is tested.
std::expected<ParticipationScope, RpcError> check_participation_change(const OpsCall& call, sql::Connection& db,
                                                                      std::string_view operation_id,
                                                                      std::string_view member,
                                                                      const operations::ParticipationPatch& patch) {
  auto op = found(operations::read_operation(db, operation_id), "no such operation");
  if (!op) return std::unexpected(op.error());
  auto units = operations::read_operation_units(db, op->id);
  if (!units) return std::unexpected(storage_failed_error());
  auto current = operations::read_participation(db, op->id, member);
  if (!current) return std::unexpected(storage_failed_error());
  const operations::UnitIndex index(*units);
  if (auto refused = participation_refusal(call, *op, index, *current ? &**current : nullptr, patch,
                                           member == call.account_id))
    return std::unexpected(*refused);
  return ParticipationScope{std::move(*op), std::move(*current)};
}

}  // namespace

RpcResult unit_create(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::UnitCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto scope = load_operation_scope(*call.state.ops, p->operation_id);
  if (!scope) return std::unexpected(scope.error());
  const operations::UnitIndex index(scope->units);
  const bool allowed = p->parent_id.empty()
                           ? has_operations_authority(call, scope->operation)
                           : operations::may_command_unit(actor_of(call), scope->operation, index, p->parent_id);
  if (!allowed) return std::unexpected(authority_required());
  auto reply = publish_written(*call.state.hub, call.state.ops->create_unit(*p, call.account_id, call.now));
  if (reply) refresh_comms(call.state, scope->operation.id, call.account_id, call.now);
  return reply;
}

RpcResult unit_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::UnitUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto unit = commanded_unit(call, p->id);
  if (!unit) return std::unexpected(unit.error());
  auto reply = publish_written(
      *call.state.hub, call.state.ops->update_unit(unit->id, to_store(std::move(*p)), call.account_id, call.now));
  if (reply) refresh_comms(call.state, unit->operation_id, call.account_id, call.now);
  return reply;
}

RpcResult unit_delete(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto unit = commanded_unit(call, p->id);
  if (!unit) return std::unexpected(unit.error());
  auto reply = publish_then(*call.state.hub, call.state.ops->delete_unit(unit->id, call.account_id, call.now),
                            {{"deleted", p->id}});
  if (!reply) return reply;
  unlink_roster_unit(call.state, unit->id, call.now);
  refresh_comms(call.state, unit->operation_id, call.account_id, call.now);
  return reply;
}

// Without a unit the change cannot move the member, and its checks run inside
// the write's own transaction: reads of their own would each wait for the
// commit in flight on the busy file, and inside they see every write before
// this one. A unit given may move the member, and who saw the member's
// position before the move is asked before the write; the checks then read
// on their own first, as the write's context is checked after them.
RpcResult participation_set(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ParticipationSetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  const std::string operation_id = std::move(p->operationId);
  const std::string member = account_or_caller(call, p->accountId);
  const bool self = member == call.account_id;
  auto patch = to_store(std::move(*p));
  if (patch.operational_state) patch.state_source = self ? "player" : "commander";
  const bool unit_given = patch.unit_id.has_value();

  bool moves = false;
  // Who saw the member's position before the move, to tell those who lose
  // sight.
  std::vector<std::string> audience;
  std::optional<RpcError> refused;
  operations::WriteCheck check;
  // The rows the check read, which the write then takes.
  operations::ParticipationRead read;
  if (call.context != nullptr && !unit_given) {
    check = [&](sql::Connection& db) {
      auto checked = check_participation_change(call, db, operation_id, member, patch);
      if (!checked) {
        refused = std::move(checked.error());
        return false;
      }
      read.operation = std::move(checked->operation);
      read.before = std::move(checked->before);
      return true;
    };
  } else {
    auto checked = [&]() -> std::expected<ParticipationScope, RpcError> {
      auto db = store.open_connection();
      if (!db) return std::unexpected(storage_failed_error());
      return check_participation_change(call, *db, operation_id, member, patch);
    }();
    if (!checked) return std::unexpected(checked.error());
    moves = unit_given && (!checked->before || checked->before->unit_id != *patch.unit_id);
    if (moves) audience = catalog_rpc::resolve_position_viewer(call.state, checked->operation, member);
    if (auto missing = require_context(call)) return std::unexpected(*missing);
  }

  auto outcome =
      store.set_participation(call.context, operation_id, member, patch, call.account_id, call.now, check, &read);
  if (!outcome) return std::unexpected(refused ? std::move(*refused) : store_error_to_rpc(outcome.error()));
  const bool fresh = std::holds_alternative<operations::Fresh<operations::Participation>>(*outcome);
  json reply = finish_guarded_write(*call.state.hub, std::move(*outcome));
  if (fresh && unit_given) refresh_comms(call.state, operation_id, call.account_id, call.now);
  if (fresh && moves) catalog_rpc::update_position_share(call.state, operation_id, member, audience);
  return reply;
}

RpcResult participation_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ParticipationRemoveParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operationId);
  if (!op) return std::unexpected(op.error());
  const std::string member = account_or_caller(call, p->accountId);
  if (member != call.account_id) {
    auto units = list_operation_units(store, op->id);
    if (!units) return std::unexpected(units.error());
    auto current = store.get_participation(op->id, member);
    if (!current) return std::unexpected(storage_failed_error());
    const operations::UnitIndex index(*units);
    if (!operations::may_assign_participant(actor_of(call), *op, index, *current ? &**current : nullptr, ""))
      return std::unexpected(authority_required());
  }
  auto reply = publish_then(*call.state.hub, store.remove_participation(op->id, member, call.account_id, call.now),
                            {{"removed", member}});
  if (!reply) return reply;
  refresh_comms(call.state, op->id, call.account_id, call.now);
  catalog_rpc::remove_position_share(call.state, op->id, member);
  return reply;
}

}  // namespace ops_rpc
