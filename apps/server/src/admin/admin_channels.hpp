#pragma once
// The admin plane's channel, category and template routes. The chat store
// checks and stores; these handlers pick the workspace, map the store's
// answers to statuses, audit, tell connected clients and wake the live
// snapshot. Like every admin handler they run whole on the blocking pool.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "admin/admin_plane.hpp"
#include "app_state.hpp"
#include "messaging/records.hpp"
#include "wire/http_body.hpp"

namespace admin {

// The workspace of every channel the admin plane creates.
inline constexpr std::string_view server_workspace_id = "wks_server";

// A JSON body, or the plain-text refusal of the body reader.
template <class R>
std::expected<R, AdminReply> read_admin_body(const AdminCall& call) {
  auto body = wire::read_json_body<R>(call.content_type, call.body);
  if (!body) return std::unexpected(plain_reply(body.error().status, std::move(body.error().body)));
  return std::move(*body);
}

// GET, POST "/admin/channels"; PUT, DELETE "/admin/channels/:id".
AdminReply list_channels_handler(const server::AppState& state, const AdminCall& call);
AdminReply create_channel_handler(const server::AppState& state, const AdminCall& call);
AdminReply update_channel_handler(const server::AppState& state, const AdminCall& call);
AdminReply delete_channel_handler(const server::AppState& state, const AdminCall& call);
// POST "/admin/categories"; PUT, DELETE "/admin/categories/:id".
AdminReply create_category_handler(const server::AppState& state, const AdminCall& call);
AdminReply update_category_handler(const server::AppState& state, const AdminCall& call);
AdminReply delete_category_handler(const server::AppState& state, const AdminCall& call);

// Withdraws the voice access still issued for a channel that stopped being a
// voice channel or went away. A re-check that fails to run is logged, never
// answered: the next re-check retires it.
void retire_channel_voice(const server::AppState& state, std::string_view channel_id, std::string_view reason);

// The names of all channels, exactly as stored.
std::unordered_set<std::string> existing_channel_names(std::vector<messaging::ChannelInfo> channels);
// The channel names in the store's order.
std::vector<std::string> template_channel_names(std::vector<messaging::ChannelInfo> channels);

// Registers the channel and category routes on the router.
void add_channel_routes(AdminRouter& router, const server::AppState& state);
// Registers GET and POST "/admin/template". Applies run one at a time: each
// decides which names are new from the channels it reads first, so two that
// overlapped would both create the same names.
void add_template_routes(AdminRouter& router, const server::AppState& state);
// Registers GET, PUT and DELETE of "/admin/providers/:id/secret" and
// "/admin/providers/:id/permission".
void add_provider_routes(AdminRouter& router, const server::AppState& state);

}  // namespace admin
