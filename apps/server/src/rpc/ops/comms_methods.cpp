// The methods on an operation's comms: compile them now, set one net's
// members, and manage the room templates further rooms are planned from.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "operations/rows.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"
#include "rpc/seams/voice_access.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

// Replaces only an empty value; any other text is passed on as it is.
std::string or_default(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// Shared by create and update, and built from the params alone. With nothing but a name given, it
// describes a custom voice room for all that appears at "live" and is deleted afterwards. On an
// update too, a field left out reaches the store as its default and not as the stored value. The
// params are moved from, so callers must not read their strings later.
operations::RoomTemplateInput room_template_from_params(ops_params::RoomTemplateParams&& p) {
  operations::RoomTemplateInput t;
  t.operation_id = std::move(p.operationId);
  t.name = std::move(p.name);
  t.kind = or_default(std::move(p.kind), "custom");
  t.channel_kind = or_default(std::move(p.channelKind), "voice");
  t.membership = or_default(std::move(p.membership), "all");
  t.unit_id = std::move(p.unitId);
  t.member_ids = std::move(p.memberIds);
  t.appears_at = or_default(std::move(p.appearsAt), "live");
  t.retention = or_default(std::move(p.retention), "delete");
  t.auto_join = std::move(p.autoJoin);
  t.position = p.position;
  t.notes = std::move(p.notes);
  return t;
}

// The operation the caller must hold authority over.
std::expected<operations::Operation, RpcError> authorised_operation(const OpsCall& call,
                                                                    std::string_view operation_id) {
  // Existence is settled before authority, because the check needs the loaded operation. Callers
  // go on only with an operation that passed both.
  auto op = load_operation(*call.state.ops, operation_id);
  if (!op) return op;
  if (auto refused = require_operations_authority(call, *op)) return std::unexpected(*refused);
  return op;
}

// Separates two outcomes: a failed read is the server's fault and gives 500-style storage failure,
// while an empty optional means that the id is unknown and gives 404.
std::expected<operations::RoomTemplate, RpcError> load_room_template(const OpsCall& call, std::string_view id) {
  auto t = call.state.ops->get_room_template(id);
  if (!t) return std::unexpected(storage_failed_error());
  if (!*t) return std::unexpected(RpcError::make(404, "no such room template"));
  return std::move(**t);
}

std::expected<operations::CommsGroup, RpcError> load_comms_group(const OpsCall& call, std::string_view id) {
  auto rows = call.state.ops->with_connection([&](common::sqlite::Connection& db) {
    // The id is bound as a parameter and not written into the text, so its content cannot change
    // the statement.
    return operations::query_comms_group_rows(db, "SELECT * FROM ops_comms_groups WHERE id = ?1",
                                              {std::string(id)});
  });
  if (!rows) return std::unexpected(storage_failed_error());
  if (rows->empty()) return std::unexpected(RpcError::make(404, "no such comms group"));
  return std::move(rows->front());
}

}  // namespace

// Provisions directly and not through refresh_comms, because here the caller asked for exactly
// this work and has to see its error.
RpcResult comms_recompile(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::OperationIdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto op = authorised_operation(call, p->operationId);
  if (!op) return std::unexpected(op.error());
  if (!is_compiled_status(op->status))
    return std::unexpected(RpcError::make(409, "comms are compiled for published, staging and live operations only"));
  auto groups = provision_comms(call.state, op->id, call.account_id, call.now);
  if (!groups) return std::unexpected(groups.error());
  return to_reply_value(*groups);
}

// The operation comes from the stored group, so the caller needs authority over the operation the
// net really belongs to, not over one named in the params.
RpcResult comms_set_members(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::CommsMembersParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto group = load_comms_group(call, p->id);
  if (!group) return std::unexpected(group.error());
  if (auto op = authorised_operation(call, group->operation_id); !op) return std::unexpected(op.error());

  auto written =
      call.state.ops->set_comms_members(group->id, std::move(p->memberIds), p->openToAll, call.account_id, call.now);
  if (!written) return std::unexpected(store_error_to_rpc(written.error()));
  // A group without a channel has no room yet, so there are no voice credentials to re-check.
  if (!group->channel_id.empty()) {
    const auto report = voice_access::recheck_voice_credentials(
        call.state, voice_access::RecheckChannels{{group->channel_id}}, call.now, "comms-net membership changed",
        voice_access::RecheckMode::Standard);
    // The new membership is already committed at this point. The events are therefore sent before
    // the error is returned, so the other clients learn of the change even though the caller gets
    // 500.
    if (!voice_access::all_persisted(report)) {
      nudge_actions(*call.state.hub, written->events);
      return std::unexpected(RpcError::make(
          500, "members updated but the voice room migration could not be persisted; revocation incomplete"));
    }
  }
  nudge_actions(*call.state.hub, written->events);
  return to_reply_value(written->value);
}

// The template is stored first, then announced, then turned into rooms. Since refresh_comms does
// not report failure, the caller gets the stored template even if provisioning fails.
RpcResult room_template_create(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::RoomTemplateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto op = authorised_operation(call, p->operationId);
  if (!op) return std::unexpected(op.error());
  auto created = call.state.ops->create_room_template(room_template_from_params(std::move(*p)), call.account_id,
                                                      call.now);
  if (!created) return std::unexpected(store_error_to_rpc(created.error()));
  nudge_actions(*call.state.hub, created->events);
  refresh_comms(call.state, op->id, call.account_id, call.now);
  return to_reply_value(created->value);
}

RpcResult room_template_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::RoomTemplateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The id is read before the params are moved from below; after that the code uses the stored
  // template's id.
  auto stored = load_room_template(call, p->id);
  if (!stored) return std::unexpected(stored.error());
  // Authority is checked against the operation the template is stored under; an operation id in
  // the params has no effect.
  auto op = authorised_operation(call, stored->operation_id);
  if (!op) return std::unexpected(op.error());
  auto input = room_template_from_params(std::move(*p));
  // A template never moves to another operation.
  input.operation_id = stored->operation_id;
  auto updated = call.state.ops->update_room_template(stored->id, input, call.account_id, call.now);
  if (!updated) return std::unexpected(store_error_to_rpc(updated.error()));
  nudge_actions(*call.state.hub, updated->events);
  refresh_comms(call.state, op->id, call.account_id, call.now);
  return to_reply_value(updated->value);
}

RpcResult room_template_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto stored = load_room_template(call, p->id);
  if (!stored) return std::unexpected(stored.error());
  auto op = authorised_operation(call, stored->operation_id);
  if (!op) return std::unexpected(op.error());
  // Declared outside the block so that the result outlives the lock, which covers the deletion
  // alone. The guard is declared after the lock's handle and is therefore released before it.
  std::expected<operations::RoomTemplateRemoval, operations::OpsError> removed;
  {
    const auto lock = call.state.ops->operation_lock(op->id);
    std::lock_guard guard(*lock);
    removed = call.state.ops->delete_room_template(stored->id, call.account_id, call.now);
  }
  if (!removed) return std::unexpected(store_error_to_rpc(removed.error()));
  nudge_actions(*call.state.hub, removed->events);
  // The deletion gives no rooms to give up, hence the empty list, only kept rooms whose access has
  // to be judged again. This runs before the refresh, so it happens even if provisioning then
  // fails.
  recheck_room_access(call.state, op->id, {}, removed->kept_channels, call.now, "comms room template removed");
  refresh_comms(call.state, op->id, call.account_id, call.now);
  // The params were not moved from here, so the id is still intact for the reply.
  return json{{"removed", p->id}};
}

}  // namespace ops_rpc
