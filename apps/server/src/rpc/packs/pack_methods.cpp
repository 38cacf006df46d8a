// "packs.export" and "packs.preview" only read, store nothing and send no
// frame; "packs.install" installs and announces what it changed.

#include "rpc/packs/pack_methods.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "operations/store.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "packs/export.hpp"
#include "packs/install.hpp"
#include "packs/plan.hpp"
#include "packs/store.hpp"
#include "packs/validate.hpp"
#include "rpc/packs/pack_params.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "wire/entry.hpp"

namespace packs_rpc {

std::expected<packs::MemberContext, rpc::RpcError> member_context(std::string_view account_id, bool authority,
                                                                  const server::AppState& state) {
  packs::MemberContext member{std::string(account_id), authority, authority};
  if (authority) return member;
  const auto picture = ops_rpc::current_ops_picture(state);
  if (!picture) return std::unexpected(ops_rpc::storage_failed_error());
  const operations::OpsSnapshot* snapshot = picture->get();
  member.leader =
      std::ranges::any_of(snapshot->units, [&](const operations::Unit& u) { return u.leader_id == account_id; }) ||
      std::ranges::any_of(snapshot->operations,
                          [&](const operations::Operation& o) { return o.commander_id == account_id; });
  return member;
}

packs::PackStores pack_stores(const server::AppState& state) {
  return packs::PackStores{state.ops.get(), state.preflight.get(), state.knowledge.get(), state.training.get(),
                           state.automation.get()};
}

rpc::RpcResult packs_export(const PacksCall& call, nlohmann::json&& params) {
  auto p = read_packs_params<ExportParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::string server_name = call.state.identity->current().name;
  auto member = member_context(call.user_id, call.authority, call.state);
  if (!member) return std::unexpected(member.error());
  packs::ExportRequest request{std::move(p->id),           std::move(p->name),          std::move(p->version),
                               std::move(p->publisher),    std::move(p->operation_ids), std::move(p->knowledge_ids),
                               std::move(p->track_ids),    std::move(p->rule_ids),      server_name,
                               call.now};
  auto manifest = packs::export_manifest(pack_stores(call.state), *member, request);
  if (!manifest) return std::unexpected(packs_store_error(manifest.error()));
  return wire::reply_with(*manifest);
}

rpc::RpcResult packs_preview(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_manifest_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto manifest = packs::validate_manifest(p->manifest);
  if (!manifest) return std::unexpected(packs_store_error(manifest.error()));
  auto installs = call.state.packs->list_installs();
  if (!installs) return std::unexpected(rpc::packs_storage_failed());
  auto member = member_context(call.user_id, call.authority, call.state);
  if (!member) return std::unexpected(member.error());
  // acceptConflicts changes nothing in a plan: it matters only to an installation.
  auto plan = packs::plan_install(*manifest, pack_stores(call.state), *installs, *member);
  if (!plan) return std::unexpected(packs_store_error(plan.error()));
  return wire::reply_with(*plan);
}

// The installation's "opsEvent" frames went out from its commits.
void announce_pack_changes(const PacksCall& call) {
  for (const std::string_view kind : {"knowledgeChanged", "trainingChanged", "automationChanged", "packsChanged"})
    announce_change(call, kind, "");
}

rpc::RpcResult packs_install(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_manifest_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto manifest = packs::validate_manifest(p->manifest);
  if (!manifest) return std::unexpected(packs_store_error(manifest.error()));
  auto member = member_context(call.user_id, call.authority, call.state);
  if (!member) return std::unexpected(member.error());
  const packs::InstallRequest request{*manifest, p->manifest, *member, p->accept_conflicts, call.user_id, call.now};
  auto outcome = packs::install_pack(*call.state.packs, pack_stores(call.state), request);
  // A "rolledBack" record is an answer like any other; and when the record
  // could not be written, what was made and undone meanwhile is announced
  // before the error. A refusal made nothing and sends nothing.
  if (outcome.changed || outcome.record) announce_pack_changes(call);
  if (!outcome.record) return std::unexpected(packs_store_error(outcome.record.error()));
  return wire::reply_with(*outcome.record);
}

}  // namespace packs_rpc
