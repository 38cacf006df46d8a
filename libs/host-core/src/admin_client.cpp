#include "host_core/admin_client.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "host_core/probes.hpp"
#include "wire/writer.hpp"

namespace admin_client {

namespace {

using nlohmann::json;

// Takes the result by value so that the error text can be moved out; the JSON of a success is
// dropped.
Done discard(Result r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The null body means no bytes are sent and Content-Length is 0.
Result get(std::uint16_t port, std::string_view path) { return request(port, "GET", path, nullptr, call_timeout); }

// The body is passed by address down to request(), which turns it into text before it returns, so
// a temporary from the caller lives long enough.
Result with_body(std::uint16_t port, std::string_view method, std::string_view path, const json& body) {
  return request(port, method, path, &body, call_timeout);
}

// Only the id is encoded. The collection goes in as it stands, so it must already be a valid path
// such as "/admin/roles".
std::string item_path(std::string_view collection, std::string_view id) {
  return fmt::format("{}/{}", collection, encode_segment(id));
}

Result update_item(std::uint16_t port, std::string_view collection, std::string_view id, const json& body) {
  return with_body(port, "PUT", item_path(collection, id), body);
}

Done delete_item(std::uint16_t port, std::string_view collection, std::string_view id) {
  return discard(request(port, "DELETE", item_path(collection, id), nullptr, call_timeout));
}

}  // namespace

std::string encode_segment(std::string_view id) { return common::percent_encode(id); }

// Path and method are written into the request line unchanged, so whoever builds a path from an id
// or a code has to pass that part through encode_segment first.
Result request(std::uint16_t port, std::string_view method, std::string_view path, const json* body,
               std::chrono::seconds timeout) {
  // A null pointer gives an empty body, while a pointer to a JSON null would send the text "null".
  // The text is made before the header because Content-Length is its size in bytes.
  const std::string body_text = body != nullptr ? wire::to_text(*body) : std::string();
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, port, body_text.size());
  req += body_text;
  auto raw = host_core::detail::exchange_plain(fmt::format("127.0.0.1:{}", port), req, timeout);
  if (!raw) {
    // Only a failed write gets its own wording; every other failure of the exchange is told as an
    // unreachable channel.
    if (raw.error().failure == host_core::detail::ExchangeFailure::write)
      return std::unexpected("admin write: " + raw.error().text);
    return std::unexpected("admin channel unreachable (is the server running?): " + raw.error().text);
  }
  const auto reply = tls_probe::parse_reply(*raw);
  auto value = host_core::json_from_reply(reply.status, reply.body);
  const bool ok = reply.status >= 200 && reply.status <= 299;
  // A success without a JSON value still succeeds and gives a JSON null, so callers must be ready
  // for null where they expect an object.
  if (ok) return value ? std::move(value->second) : json(nullptr);
  // The server's own "error" text wins when the body is an object that holds one as a string: a
  // 409 with {"error":"name taken"} gives "name taken". Any other body, or none, falls through to
  // the status, as in "admin call failed (HTTP 409)".
  if (value && value->second.is_object()) {
    const auto it = value->second.find("error");
    if (it != value->second.end() && it->is_string()) return std::unexpected(it->get<std::string>());
  }
  return std::unexpected(fmt::format("admin call failed (HTTP {})", reply.status));
}

Result overview(std::uint16_t port) { return get(port, "/admin/overview"); }
Result members(std::uint16_t port) { return get(port, "/admin/members"); }
Result kick_member(std::uint16_t port, std::string_view account_id) {
  return request(port, "POST", fmt::format("/admin/members/{}/kick", encode_segment(account_id)), nullptr,
                 call_timeout);
}
Result set_member_disabled(std::uint16_t port, std::string_view account_id, bool disabled) {
  return with_body(port, "POST", fmt::format("/admin/members/{}/disabled", encode_segment(account_id)),
                   json{{"disabled", disabled}});
}
// The list is sent whole, and an empty one goes out as [] rather than being left out.
Result set_member_roles(std::uint16_t port, std::string_view account_id, const std::vector<std::string>& role_ids) {
  return with_body(port, "PUT", fmt::format("/admin/members/{}/roles", encode_segment(account_id)),
                   json{{"roleIds", role_ids}});
}
Result invites(std::uint16_t port) { return get(port, "/admin/invites"); }
Result create_invite(std::uint16_t port, std::optional<std::int64_t> expires_ms, std::string_view label,
                     std::optional<std::uint32_t> max_uses) {
  json body = json::object();
  // An unset option is sent as an explicit null and its key stays in the body: no expiry, label
  // "x" and 5 uses give {"expiresMs":null,"label":"x","maxUses":5}.
  body["expiresMs"] = expires_ms ? json(*expires_ms) : json(nullptr);
  body["label"] = std::string(label);
  body["maxUses"] = max_uses ? json(*max_uses) : json(nullptr);
  return with_body(port, "POST", "/admin/invites", body);
}
Done revoke_invite(std::uint16_t port, std::string_view code) { return delete_item(port, "/admin/invites", code); }
Done set_registration(std::uint16_t port, const host_core::Registration& registration) {
  json body = json::object();
  if (std::holds_alternative<host_core::RegistrationOpen>(registration)) {
    body["mode"] = "open";
  } else if (std::holds_alternative<host_core::RegistrationClosed>(registration)) {
    body["mode"] = "closed";
  } else {
    // Reached for whatever is neither open nor closed. A further alternative in the variant would
    // end up here and make std::get throw, so it needs a branch of its own.
    body["code"] = std::get<host_core::RegistrationInvite>(registration).code;
    body["mode"] = "invite";
  }
  return discard(with_body(port, "PUT", "/admin/registration", body));
}
Result identity(std::uint16_t port) { return get(port, "/admin/identity"); }
Result set_identity(std::uint16_t port, const json& identity) {
  return with_body(port, "PUT", "/admin/identity", identity);
}
// Waits by backup_timeout where the other calls use call_timeout.
Result backup(std::uint16_t port) { return request(port, "POST", "/admin/backup", nullptr, backup_timeout); }
Result audit(std::uint16_t port, std::uint32_t limit) { return get(port, fmt::format("/admin/audit?limit={}", limit)); }
Result roles(std::uint16_t port) { return get(port, "/admin/roles"); }
Result create_role(std::uint16_t port, const json& role) { return with_body(port, "POST", "/admin/roles", role); }
Result update_role(std::uint16_t port, std::string_view role_id, const json& role) {
  return update_item(port, "/admin/roles", role_id, role);
}
Done delete_role(std::uint16_t port, std::string_view role_id) { return delete_item(port, "/admin/roles", role_id); }
Result capabilities(std::uint16_t port) { return get(port, "/admin/capabilities"); }
Result channels(std::uint16_t port) { return get(port, "/admin/channels"); }
Result create_channel(std::uint16_t port, const json& channel) {
  return with_body(port, "POST", "/admin/channels", channel);
}
Result update_channel(std::uint16_t port, std::string_view channel_id, const json& channel) {
  return update_item(port, "/admin/channels", channel_id, channel);
}
Done delete_channel(std::uint16_t port, std::string_view channel_id) { return delete_item(port, "/admin/channels", channel_id); }
Result create_category(std::uint16_t port, const json& category) {
  return with_body(port, "POST", "/admin/categories", category);
}
Result update_category(std::uint16_t port, std::string_view category_id, const json& category) {
  return update_item(port, "/admin/categories", category_id, category);
}
Done delete_category(std::uint16_t port, std::string_view category_id) { return delete_item(port, "/admin/categories", category_id); }
Result server_template(std::uint16_t port) { return get(port, "/admin/template"); }
Result apply_template(std::uint16_t port, const json& tmpl) { return with_body(port, "POST", "/admin/template", tmpl); }

}  // namespace admin_client
