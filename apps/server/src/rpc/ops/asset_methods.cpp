// The asset vocabulary, the members' hangars and the assets committed to an
// operation: members bring their own entries to operations they joined,
// leaders commit any entry offered for operations.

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

// Whether the caller committed the asset or owns its hangar entry.
std::expected<bool, RpcError> committer_or_owner(const OpsCall& call, const operations::EventAsset& asset) {
  // The cheap comparison comes first and spares the committer a store lookup. An error in the
  // result means that the ownership could not be read, which callers must not take for "no".
  if (asset.committed_by == call.account_id) return true;
  return owns_hangar_asset(*call.state.ops, asset.owned_asset_id, call.account_id);
}

}  // namespace

// Serves both create and update and tells them apart by the method name. Creating needs no further
// permission here; everything below the create branch is the update, which needs manageOperations.
RpcResult asset_definition_write(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::AssetDefinitionParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  if (call.method == "ops.assetDefinition.create")
    return publish_written(*call.state.hub, store.create_asset_definition(*p, call.account_id, call.now));
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  return publish_written(*call.state.hub, store.update_asset_definition(p->id, *p, call.account_id, call.now));
}

RpcResult asset_definition_delete(const OpsCall& call, json&& params) {
  // Authority comes before the params, so a caller without it gets the same refusal whether or not
  // the params are well formed.
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_then(*call.state.hub, call.state.ops->delete_asset_definition(p->id, call.account_id, call.now),
                      json{{"deleted", p->id}});
}

// Two ways lead to a commitment: the caller leads the operation, or the caller both owns the
// hangar entry and takes part in the operation. Owning alone or taking part alone is not enough.
RpcResult event_asset_commit(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::EventAssetCommitParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto scope = load_operation_scope(store, p->operation_id);
  if (!scope) return std::unexpected(scope.error());
  bool owner = false;
  // Without a hangar entry there is nothing to own, so owner stays false and only a leader can
  // commit such an asset.
  if (!p->owned_asset_id.empty()) {
    auto owns = owns_hangar_asset(store, p->owned_asset_id, call.account_id);
    if (!owns) return std::unexpected(owns.error());
    owner = *owns;
  }
  auto participant = is_participant(store, scope->operation.id, call.account_id);
  if (!participant) return std::unexpected(participant.error());
  const bool leader = operations::leads_operation(actor_of(call), scope->operation, scope->units);
  // For example, a participant naming another member's entry has owner false and is refused, while
  // a leader naming the same entry passes on to the store.
  if (!leader && !(owner && *participant)) return std::unexpected(authority_required());
  return publish_written(*call.state.hub, store.commit_event_asset(*p, call.account_id, call.now));
}

// Open to the committer, the owner of the hangar entry and the operation's leaders.
RpcResult event_asset_update(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::EventAssetUpdateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto asset = found(store.get_event_asset(p->id), "no such event asset");
  if (!asset) return std::unexpected(asset.error());
  // The operation is taken from the stored asset and not from the params, so leading one operation
  // gives no hold over assets committed to another.
  auto scope = load_operation_scope(store, asset->operation_id);
  if (!scope) return std::unexpected(scope.error());
  auto own = committer_or_owner(call, *asset);
  if (!own) return std::unexpected(own.error());
  if (!*own && !operations::leads_operation(actor_of(call), scope->operation, scope->units))
    return std::unexpected(authority_required());
  return publish_written(*call.state.hub, store.update_event_asset(*p, call.account_id, call.now));
}

// Stricter than the update: the committer and the owner may remove, but of the others only those
// with authority over the operation. That is why the operation is loaded here without its units.
RpcResult event_asset_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto asset = found(store.get_event_asset(p->id), "no such event asset");
  if (!asset) return std::unexpected(asset.error());
  auto op = load_operation(store, asset->operation_id);
  if (!op) return std::unexpected(op.error());
  auto own = committer_or_owner(call, *asset);
  if (!own) return std::unexpected(own.error());
  // Unit leaders may change a committed asset but not withdraw it.
  if (!*own && !has_operations_authority(call, *op)) return std::unexpected(authority_required());
  return publish_then(*call.state.hub, store.remove_event_asset(p->id, call.account_id, call.now),
                      json{{"removed", p->id}});
}

// The store gets both the hangar's owner and the account that asks, in that order. Both are plain
// strings, so swapping them would compile and list the wrong hangar.
RpcResult hangar_list(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::HangarListParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::string owner = account_or_caller(call, p->accountId);
  auto entries = call.state.ops->list_hangar(owner, call.account_id);
  if (!entries) return std::unexpected(storage_failed_error());
  return to_reply_value(*entries);
}

// The entry is written under the caller's own account id, which is why there is no authority
// check.
RpcResult hangar_upsert(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::HangarUpsertParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A member's own equipment: nothing goes to the others.
  auto entry = call.state.ops->upsert_hangar_asset(call.account_id, *p, call.now);
  if (!entry) return std::unexpected(store_error_to_rpc(entry.error()));
  return to_reply_value(*entry);
}

// The params give only the entry's id; the account is the caller's. Unlike the upsert, the removal
// goes through the hub, since it is handed to publish_then.
RpcResult hangar_remove(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_then(*call.state.hub, call.state.ops->remove_hangar_asset(call.account_id, p->id, call.now),
                      json{{"removed", p->id}});
}

// Takes no filter: the params are ignored and the list does not depend on who asks.
RpcResult hangar_contributable(const OpsCall& call, json&&) {
  auto entries = call.state.ops->list_contributable_assets();
  if (!entries) return std::unexpected(storage_failed_error());
  return to_reply_value(*entries);
}

}  // namespace ops_rpc
