// Provider tokens and permissions. A token goes into the secrets folder and
// never comes back: replies and audit lines carry its status only.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/admin_bodies.hpp"
#include "admin/admin_channels.hpp"
#include "admin/audit_log.hpp"
#include "catalog/provider_secrets.hpp"
#include "catalog/records.hpp"
#include "catalog/store.hpp"
#include "common/time.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

using nlohmann::json;

// Serves the provider secret and permission routes. Secrets are kept by provider_secrets under the
// state's secrets folder, permissions by the catalog, and the two groups of handlers meet only in
// the audit log and the reply helpers. A writing handler changes the store first, audits after
// success, and answers with what the store gave back. Refused secret writes are answered with 400
// and their own text, while catalog failures go through catalog_error_reply. Reads are not
// audited.
AdminReply status_reply(const provider_secrets::ProviderSecretStatus& status) {
  return json_reply(200, provider_secrets::write_status_text(status));
}

AdminReply value_reply(const json& value) { return json_reply(200, wire::to_text(value)); }

// 404 for an unknown provider, 400 for a refusal in the store's own words,
// 500 with the store's text otherwise.
AdminReply catalog_error_reply(const catalog::CatalogError& e) {
  using Kind = catalog::CatalogError::Kind;
  if (e.kind == Kind::NotFound) return error_response(404, "no such provider");
  if (e.kind == Kind::Invalid) return error_response(400, e.message);
  // Catches the kinds not named above, so a kind added later is answered with 500 until it gets a
  // line of its own.
  return error_response(500, e.text());
}

// The state must hold a secrets_dir by the time a secret route is served.
const std::filesystem::path& secrets_of(const server::AppState& state) { return *state.secrets_dir; }

AdminReply secret_status(const server::AppState& state, const AdminCall& call) {
  // No refusal branch here: the call yields a status, not an error, for the id in the path.
  return status_reply(provider_secrets::provider_secret_status(secrets_of(state), call.params.at(0)));
}

AdminReply set_secret(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<ProviderSecretBody>(call);
  if (!body) return std::move(body.error());
  const std::string& id = call.params.at(0);
  // The body supplies the token and the client version, the server's clock the time.
  auto status = provider_secrets::set_provider_secret(secrets_of(state), id, body->token, body->clientVersion,
                                                      common::now_rfc3339());
  if (!status) return error_response(400, status.error());
  // Built from the returned status and not from the body, which still holds the token.
  state.audit->append("provider.secret.set",
                      {{"clientVersion", status->clientVersion}, {"hint", status->hint}, {"providerId", id}});
  return status_reply(*status);
}

AdminReply clear_secret(const server::AppState& state, const AdminCall& call) {
  const std::string& id = call.params.at(0);
  auto status = provider_secrets::clear_provider_secret(secrets_of(state), id);
  if (!status) return error_response(400, status.error());
  state.audit->append("provider.secret.clear", {{"providerId", id}});
  return status_reply(*status);
}

AdminReply permission(const server::AppState& state, const AdminCall& call) {
  const std::string& id = call.params.at(0);
  auto p = state.catalog->provider_permission(id);
  // Two layers: the outer result says whether the catalog could answer, the optional inside it
  // whether a permission is recorded.
  if (!p) return catalog_error_reply(p.error());
  json out = json::object();
  // A known provider without a permission gets 200 with "permission": null, which a client can
  // tell from the 404 for an unknown one.
  out["permission"] = *p ? catalog::write_provider_permission_value(**p) : json(nullptr);
  out["providerId"] = id;
  return value_reply(out);
}

AdminReply record_permission(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<ProviderPermissionBody>(call);
  if (!body) return std::move(body.error());
  const std::string& id = call.params.at(0);
  // The time is the server's and is taken once, so the record handed to the catalog and the reply
  // carry the same stamp.
  const catalog::ProviderPermission p{.reference = body->reference,
                                      .recordedBy = body->recordedBy,
                                      .recordedAt = common::now_rfc3339(),
                                      .note = body->note};
  auto provider = state.catalog->record_provider_permission(id, p);
  if (!provider) return catalog_error_reply(provider.error());
  // provider is the catalog's answer to the write, so the logged state is the one that followed
  // from it.
  state.audit->append("provider.permission.record", {{"providerId", id},
                                                      {"recordedBy", body->recordedBy},
                                                      {"reference", body->reference},
                                                      {"state", provider->state}});
  json out = json::object();
  out["permission"] = catalog::write_provider_permission_value(p);
  out["provider"] = wire::write_value(*provider);
  return value_reply(out);
}

AdminReply clear_permission(const server::AppState& state, const AdminCall& call) {
  const std::string& id = call.params.at(0);
  auto provider = state.catalog->clear_provider_permission(id);
  if (!provider) return catalog_error_reply(provider.error());
  // The state logged is the one the catalog returned after clearing.
  state.audit->append("provider.permission.clear", {{"providerId", id}, {"state", provider->state}});
  json out = json::object();
  out["provider"] = wire::write_value(*provider);
  return value_reply(out);
}

}  // namespace

void add_provider_routes(AdminRouter& router, const server::AppState& state) {
  // One copy of the state serves all the closures below and lives as long as the router holds
  // them.
  auto shared = std::make_shared<const server::AppState>(state);
  const auto add = [&](const char* method, const char* path, AdminReply (*fn)(const server::AppState&, const AdminCall&)) {
    router.add(method, path, [shared, fn](const AdminCall& call) { return fn(*shared, call); });
  };
  add("GET", "/admin/providers/:id/secret", &secret_status);
  add("PUT", "/admin/providers/:id/secret", &set_secret);
  add("DELETE", "/admin/providers/:id/secret", &clear_secret);
  add("GET", "/admin/providers/:id/permission", &permission);
  add("PUT", "/admin/providers/:id/permission", &record_permission);
  add("DELETE", "/admin/providers/:id/permission", &clear_permission);
}

}  // namespace admin
