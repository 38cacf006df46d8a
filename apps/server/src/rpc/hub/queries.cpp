// Server, user and hub queries. None checks a permission; store failures give
// empty lists, a null account or defaults, never an error.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "hubbus/json.hpp"
#include "live/live_hub.hpp"
#include "records/auth.hpp"
#include "records/rpc.hpp"
#include "rpc/hub/handlers.hpp"
#include "wire/entry.hpp"

namespace rpc {

using nlohmann::json;

RpcResult ping(std::string_view, json&&, const server::AppState&, const Caller&) {
  json out = json::object();
  out["pong"] = true;
  return out;
}

RpcResult server_info(std::string_view, json&&, const server::AppState& state, const Caller&) {
  const admin::ServerIdentity identity = state.identity->current();
  json out = json::object();
  out["name"] = identity.name;
  out["description"] = identity.description;
  out["icon"] = identity.icon;
  out["accent"] = identity.accent;
  out["welcome"] = identity.welcome;
  out["rules"] = identity.rules;
  out["landingChannelId"] = identity.landing_channel_id;
  out["iconImage"] = identity.icon_image;
  out["bannerImage"] = identity.banner_image;
  out["voice"] = state.voice ? "configured" : "off";
  out["features"] = json::array({"profilePrecondition", "presenceActivity", "callJoinedAt"});
  return out;
}

RpcResult server_me(std::string_view, json&&, const server::AppState& state, const Caller& caller) {
  const std::vector<auth::Role> roles = state.auth->roles_of_account(caller.user_id);
  json role_ids = json::array();
  for (const auth::Role& role : roles) role_ids.push_back(role.id);
  json capabilities = json::array();
  for (const auth::Permission permission : auth::Permission::all())
    if (auth::roles_allow(roles, permission)) capabilities.push_back(std::string(permission.name()));

  json out = json::object();
  out["roleIds"] = std::move(role_ids);
  out["capabilities"] = std::move(capabilities);
  out["account"] = nullptr;
  if (auto account = state.auth->account_by_id(caller.user_id); account && *account) {
    auto& a = **account;
    out["account"] = wire::reply_with(records::AccountInfo{std::move(a.id), std::move(a.username),
                                                           std::move(a.created_at)});
  }
  return out;
}

RpcResult server_roles(std::string_view, json&&, const server::AppState& state, const Caller&) {
  std::vector<records::RoleInfo> roles;
  for (auth::Role& role : state.auth->list_roles())
    roles.push_back({std::move(role.id), std::move(role.name), std::move(role.color), role.position,
                     role.is_protected, std::move(role.permissions)});
  return wire::reply_with(roles);
}

RpcResult server_members(std::string_view, json&&, const server::AppState& state, const Caller&) {
  std::vector<records::MemberInfo> members;
  for (const auth::Account& account : state.auth->list_accounts())
    members.push_back(ws::server_member_item(account, *state.auth));
  return wire::reply_with(members);
}

RpcResult user_resolve(std::string_view method, json&& params, const server::AppState& state, const Caller&) {
  auto read = wire::read_params<records::UserResolveParams>(method, std::move(params), wire::NullParams::refuse);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));

  // One listing answers every id (a lookup per id would open a connection
  // each); a failed listing leaves every id out, as failed lookups would.
  std::vector<records::ResolvedUser> resolved;
  if (!read->user_ids.empty()) {
    const std::vector<auth::Account> accounts = state.auth->list_accounts();
    std::unordered_map<std::string_view, const auth::Account*> by_id;
    by_id.reserve(accounts.size());
    for (const auth::Account& account : accounts) by_id.emplace(account.id, &account);
    resolved.reserve(read->user_ids.size());
    for (const std::string& id : read->user_ids)
      if (const auto it = by_id.find(id); it != by_id.end()) resolved.push_back({it->second->id, it->second->username});
  }
  return wire::reply_with(resolved);
}

RpcResult hub_state(std::string_view, json&&, const server::AppState& state, const Caller&) {
  return hubbus::write_hub_state_value(ws::build_hub_state(state));
}

RpcResult hub_resync(std::string_view, json&&, const server::AppState& state, const Caller&) {
  return hubbus::write_hub_snapshot_value(state.hub_bus->snapshot());
}

RpcResult hub_history(std::string_view method, json&& params, const server::AppState& state, const Caller&) {
  // Unreadable params (a "limit" given twice among them) are not an error
  // here: they mean the default.
  std::uint64_t limit = hubbus::kDefaultHistoryLimit;
  if (auto read = wire::read_params<hubbus::HubHistoryParams>(method, std::move(params), wire::NullParams::refuse);
      read && read->limit)
    limit = *read->limit;
  return hubbus::write_hub_events_value(state.hub_bus->history(limit));
}

}  // namespace rpc

namespace ws {

records::MemberInfo server_member_item(const auth::Account& account, auth::AuthService& auth) {
  records::MemberInfo item{account.id, account.username, account.disabled, {}};
  for (auth::Role& role : auth.roles_of_account(account.id)) item.role_ids.push_back(std::move(role.id));
  return item;
}

}  // namespace ws
