// "packs.installs" and "packs.uninstall": the list of installations with the
// objects changed locally since each, and uninstalling one.

#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "packs/overrides.hpp"
#include "packs/store.hpp"
#include "packs/uninstall.hpp"
#include "rpc/packs/pack_params.hpp"
#include "rpc/packs/pack_methods.hpp"
#include "wire/entry.hpp"

namespace packs_rpc {

rpc::RpcResult packs_installs(const PacksCall& call, nlohmann::json&& /*params*/) {
  auto member = member_context(call.user_id, call.authority, call.state);
  if (!member) return std::unexpected(member.error());
  auto installs = call.state.packs->list_installs();
  if (!installs) return std::unexpected(rpc::packs_storage_failed());
  // The stores are read once for the whole list, not once per record.
  const auto sources = packs::read_override_sources(*installs, pack_stores(call.state), *member);
  for (auto& install : *installs) install = packs::set_local_overrides(std::move(install), sources);
  return wire::reply_with(*installs);
}

rpc::RpcResult packs_uninstall(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto member = member_context(call.user_id, call.authority, call.state);
  if (!member) return std::unexpected(member.error());
  packs::UninstallRequest request;
  request.install_id = p->id;
  request.member = *member;
  request.actor = call.user_id;
  request.now = call.now;
  const auto outcome = packs::uninstall_pack(*call.state.packs, pack_stores(call.state), request);
  // One that stopped part-way has removed things all the same: clients must
  // hear of it or they go on showing what is gone.
  if (outcome.changed) announce_pack_changes(call);
  if (!outcome.record) return std::unexpected(packs_store_error(outcome.record.error()));
  return wire::reply_with(*outcome.record);
}

}  // namespace packs_rpc
