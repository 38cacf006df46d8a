// Server, user and hub queries. None checks a permission; store failures give
// empty lists, a null account or defaults, never an error.

#include <string>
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
  // A local copy, so every field below comes from the same reading of the identity, even if it is
  // changed while the reply is being built.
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
  // Tells only whether the state has a voice object; nothing is asked of it here.
  out["voice"] = state.voice ? "configured" : "off";
  // A fixed list: no setting or state switches a name on or off.
  out["features"] = json::array({"profilePrecondition", "presenceActivity", "callJoinedAt"});
  return out;
}

RpcResult server_me(std::string_view, json&&, const server::AppState& state, const Caller& caller) {
  // Read once and used for both roleIds and capabilities, so the two agree with each other even if
  // the caller's roles change during the request.
  const std::vector<auth::Role> roles = state.auth->roles_of_account(caller.user_id);
  json role_ids = json::array();
  for (const auth::Role& role : roles) role_ids.push_back(role.id);
  json capabilities = json::array();
  // Walks the permissions rather than the roles, so a permission that two of the roles grant is
  // listed once, and the order is that of Permission::all().
  for (const auth::Permission permission : auth::Permission::all())
    if (auth::roles_allow(roles, permission)) capabilities.push_back(std::string(permission.name()));

  json out = json::object();
  out["roleIds"] = std::move(role_ids);
  out["capabilities"] = std::move(capabilities);
  // Set to null first, so the key is in the reply whether or not the account is found.
  out["account"] = nullptr;
  // The first test is for the read itself, the second for an account in it; both must pass before
  // the double dereference below.
  if (auto account = state.auth->account_by_id(caller.user_id); account && *account) {
    auto& a = **account;
    out["account"] = wire::reply_with(records::AccountInfo{std::move(a.id), std::move(a.username),
                                                           std::move(a.created_at)});
  }
  return out;
}

RpcResult server_roles(std::string_view, json&&, const server::AppState& state, const Caller&) {
  std::vector<records::RoleInfo> roles;
  // The reply keeps the order in which list_roles gave the roles; nothing is sorted by position
  // here.
  for (auth::Role& role : state.auth->list_roles())
    roles.push_back({std::move(role.id), std::move(role.name), std::move(role.color), role.position,
                     role.is_protected, std::move(role.permissions)});
  return wire::reply_with(roles);
}

RpcResult server_members(std::string_view, json&&, const server::AppState& state, const Caller&) {
  // Held as this function's own vector, so its members can be moved from one by one below.
  std::vector<auth::Member> listed = state.auth->list_members();
  std::vector<records::MemberInfo> members;
  members.reserve(listed.size());
  for (auth::Member& member : listed) members.push_back(ws::server_member_item(std::move(member)));
  return wire::reply_with(members);
}

RpcResult user_resolve(std::string_view method, json&& params, const server::AppState& state, const Caller&) {
  auto read = wire::read_params<records::UserResolveParams>(method, std::move(params), wire::NullParams::refuse);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));

  // One look-up per id on one connection; a failed read leaves every id out.
  std::vector<records::ResolvedUser> resolved;
  // Walks the accounts found, not the ids asked for, so the reply can be shorter than the request;
  // each item carries its id to be matched by, as its position says nothing.
  for (auth::Account& account : state.auth->accounts_by_ids(read->user_ids))
    resolved.push_back({std::move(account.id), std::move(account.username)});
  return wire::reply_with(resolved);
}

RpcResult hub_state(std::string_view, json&&, const server::AppState& state, const Caller&) {
  // Put together from the whole state at each call, while hub_resync below answers with the
  // snapshot the hub bus gives.
  return hubbus::write_hub_state_value(ws::build_hub_state(state));
}

RpcResult hub_resync(std::string_view, json&&, const server::AppState& state, const Caller&) {
  return hubbus::write_hub_snapshot_value(state.hub_bus->snapshot());
}

RpcResult hub_history(std::string_view method, json&& params, const server::AppState& state, const Caller&) {
  // Unreadable params (a "limit" given twice among them) are not an error
  // here: they mean the default.
  std::uint64_t limit = hubbus::kDefaultHistoryLimit;
  // The default gives way only when the params were read and hold a limit. So {} keeps
  // kDefaultHistoryLimit, while {"limit": 0} is a limit that is present and goes to the bus as 0.
  if (auto read = wire::read_params<hubbus::HubHistoryParams>(method, std::move(params), wire::NullParams::refuse);
      read && read->limit)
    limit = *read->limit;
  return hubbus::write_hub_events_value(state.hub_bus->history(limit));
}

}  // namespace rpc

namespace ws {

// Passes on these four values alone; the account's created_at, which server_me does give for the
// caller, is left out of the member list.
records::MemberInfo server_member_item(auth::Member member) {
  return records::MemberInfo{std::move(member.account.id), std::move(member.account.username),
                             member.account.disabled, std::move(member.role_ids)};
}

}  // namespace ws
