// The asset vocabulary, the members' hangars and the assets committed to an
// operation: members bring their own entries to operations they joined,
// leaders commit any entry offered for operations.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "operations/authority.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

std::expected<operations::EventAsset, RpcError> load_event_asset(const OpsCall& call, std::string_view id) {
  auto asset = call.state.ops->get_event_asset(id);
  if (!asset) return std::unexpected(storage_failed_error());
  if (!*asset) return std::unexpected(RpcError::make(404, "no such event asset"));
  return std::move(**asset);
}

RpcResult written_reply(const OpsCall& call, auto&& written) {
  if (!written) return std::unexpected(store_error_to_rpc(written.error()));
  publish_ops_events(*call.state.hub, written->events);
  return to_reply_value(written->value);
}

RpcResult events_reply(const OpsCall& call, std::expected<std::vector<operations::OpsEvent>, operations::OpsError>&& r,
                       json&& reply) {
  if (!r) return std::unexpected(store_error_to_rpc(r.error()));
  publish_ops_events(*call.state.hub, *r);
  return std::move(reply);
}

}  // namespace

RpcResult asset_definition_write(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::AssetDefinitionParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  if (call.method == "ops.assetDefinition.create") {
    return written_reply(call, store.create_asset_definition(*p, call.account_id, call.now));
  }
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  return written_reply(call, store.update_asset_definition(p->id, *p, call.account_id, call.now));
}

RpcResult asset_definition_delete(const OpsCall& call, json&& params) {
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return events_reply(call, call.state.ops->delete_asset_definition(p->id, call.account_id, call.now),
                      json{{"deleted", p->id}});
}

RpcResult event_asset_commit(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::EventAssetCommitParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operation_id);
  if (!op) return std::unexpected(op.error());
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  bool owner = false;
  if (!p->owned_asset_id.empty()) {
    auto owns = owns_hangar_asset(store, p->owned_asset_id, call.account_id);
    if (!owns) return std::unexpected(owns.error());
    owner = *owns;
  }
  auto participant = is_participant(store, op->id, call.account_id);
  if (!participant) return std::unexpected(participant.error());
  const bool leader = operations::leads_operation(actor_of(call), *op, *units);
  if (!leader && !(owner && *participant)) return std::unexpected(authority_required());
  return written_reply(call, store.commit_event_asset(*p, call.account_id, call.now));
}

RpcResult event_asset_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::EventAssetUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto asset = load_event_asset(call, p->id);
  if (!asset) return std::unexpected(asset.error());
  auto op = load_operation(store, asset->operation_id);
  if (!op) return std::unexpected(op.error());
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  bool allowed = asset->committed_by == call.account_id;
  if (!allowed) {
    auto owns = owns_hangar_asset(store, asset->owned_asset_id, call.account_id);
    if (!owns) return std::unexpected(owns.error());
    allowed = *owns || operations::leads_operation(actor_of(call), *op, *units);
  }
  if (!allowed) return std::unexpected(authority_required());
  return written_reply(call, store.update_event_asset(*p, call.account_id, call.now));
}

RpcResult event_asset_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto asset = load_event_asset(call, p->id);
  if (!asset) return std::unexpected(asset.error());
  auto op = load_operation(store, asset->operation_id);
  if (!op) return std::unexpected(op.error());
  // Unit leaders may change a committed asset but not withdraw it.
  bool allowed = asset->committed_by == call.account_id;
  if (!allowed) {
    auto owns = owns_hangar_asset(store, asset->owned_asset_id, call.account_id);
    if (!owns) return std::unexpected(owns.error());
    allowed = *owns || has_operations_authority(call, *op);
  }
  if (!allowed) return std::unexpected(authority_required());
  return events_reply(call, store.remove_event_asset(p->id, call.account_id, call.now), json{{"removed", p->id}});
}

RpcResult hangar_list(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::HangarListParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::string owner = p->accountId && !p->accountId->empty() ? *p->accountId : std::string(call.account_id);
  auto entries = call.state.ops->list_hangar(owner, call.account_id);
  if (!entries) return std::unexpected(storage_failed_error());
  return to_reply_value(*entries);
}

RpcResult hangar_upsert(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::HangarUpsertParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A member's own equipment: nothing goes to the others.
  auto entry = call.state.ops->upsert_hangar_asset(call.account_id, *p, call.now);
  if (!entry) return std::unexpected(store_error_to_rpc(entry.error()));
  return to_reply_value(*entry);
}

RpcResult hangar_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return events_reply(call, call.state.ops->remove_hangar_asset(call.account_id, p->id, call.now),
                      json{{"removed", p->id}});
}

RpcResult hangar_contributable(const OpsCall& call, json&&) {
  auto entries = call.state.ops->list_contributable_assets();
  if (!entries) return std::unexpected(storage_failed_error());
  return to_reply_value(*entries);
}

}  // namespace ops_rpc
