// The five rule methods: save, remove, roll back, change the status and list
// the revisions of a rule. Each is one automation store call; a write that
// succeeded is announced to every connection before the reply.

#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "automation/store.hpp"
#include "rpc/automation/packs_params.hpp"
#include "rpc/automation/packs_rpc.hpp"
#include "wire/entry.hpp"

namespace packs_rpc {

namespace rule_method_parts {

constexpr std::string_view kChanged = "automationChanged";

// The saved rule, announced, as the reply.
rpc::RpcResult saved_rule(const PacksCall& call, automation::Result<automation::AutomationRule>&& saved) {
  if (!saved) return std::unexpected(packs_store_error(saved.error()));
  announce_change(call, kChanged, saved->id);
  return wire::reply_with(*saved);
}

}  // namespace rule_method_parts

rpc::RpcResult rule_set(const PacksCall& call, nlohmann::json&& params) {
  auto p = read_packs_params<RuleParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Rules made over RPC belong to no pack; the saver becomes the owner.
  const automation::RuleInput input{std::move(p->id), std::move(p->name), std::move(p->description),
                                    std::move(p->definition), {}};
  return rule_method_parts::saved_rule(call,
                                       call.state.automation->upsert_rule(input, call.user_id, call.user_id, call.now));
}

rpc::RpcResult rule_remove(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto removed = call.state.automation->delete_rule(p->id); !removed)
    return std::unexpected(packs_store_error(removed.error()));
  announce_change(call, rule_method_parts::kChanged, p->id);
  return nlohmann::json{{"removed", true}};
}

rpc::RpcResult rule_rollback(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return rule_method_parts::saved_rule(
      call, call.state.automation->rollback_rule(p->id, p->revision, call.user_id, call.now));
}

rpc::RpcResult rule_set_status(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return rule_method_parts::saved_rule(
      call, call.state.automation->set_rule_status(p->id, p->status, call.user_id, call.now));
}

rpc::RpcResult rule_revisions(const PacksCall& call, nlohmann::json&& params) {
  auto p = parse_id_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto revisions = call.state.automation->list_revisions(p->id);
  if (!revisions) return std::unexpected(rpc::packs_storage_failed());
  return wire::reply_with(*revisions);
}

}  // namespace packs_rpc
