// The server template: the identity document and the channel names, exported
// for another installation and applied from one. An apply only ever adds
// channels, so sending the same template again completes a broken apply.

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/server_identity.hpp"
#include "admin/admin_bodies.hpp"
#include "admin/admin_channels.hpp"
#include "common/text.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

using nlohmann::json;

constexpr std::string_view kTemplateKind = "quorvane-server-template";
constexpr int kTemplateVersion = 1;
constexpr std::string_view kStorageFailed = "channel storage failed; retry";

// Prefers the error's detail and falls back to its message when the detail is empty. The result
// goes to stderr only; a failed channel listing answers the client with the fixed kStorageFailed
// text instead.
std::string log_text(const messaging::Error& e) { return e.detail.empty() ? e.message : e.detail; }

AdminReply export_template_handler(const server::AppState& state, const AdminCall&) {
  auto channels = messaging::list_channels(ws::chat_store_path(state.data_dir));
  if (!channels) {
    std::cerr << "[admin] template export: channels unreadable (" << log_text(channels.error())
              << "); nothing exported\n";
    return error_response(500, kStorageFailed);
  }
  json out = json::object();
  out["channels"] = template_channel_names(std::move(*channels));
  out["identity"] = write_server_identity_value(state.identity->current());
  out["kind"] = kTemplateKind;
  out["version"] = kTemplateVersion;
  return json_reply(200, wire::to_text(out));
}

AdminReply apply_template_handler(const server::AppState& state, std::mutex& applying, const AdminCall& call) {
  auto body = read_admin_body<TemplateBody>(call);
  if (!body) return std::move(body.error());

  // Held until the handler returns, so reading the existing names and creating the absent ones is
  // one step with respect to other applies. Without it, two overlapping applies could both find a
  // name absent and both try to create it.
  std::lock_guard one_at_a_time(applying);
  const auto store = ws::chat_store_path(state.data_dir);
  auto channels = messaging::list_channels(store);
  if (!channels) {
    std::cerr << "[admin] template apply: channels unreadable (" << log_text(channels.error())
              << "); nothing created\n";
    return error_response(500, kStorageFailed);
  }
  auto known = existing_channel_names(std::move(*channels));

  std::vector<std::string> created;
  for (const std::string& entry : body->channels) {
    std::string name(common::trim_ws(entry));
    // The insert both tests and records the name, so a repeat within the template is skipped just
    // like a channel that already exists. With no channels stored, the entries "general", "
    // general " and "" lead to one creation: the second trims to a known name and the third is
    // empty.
    if (name.empty() || !known.insert(name).second) continue;
    // Stops at the first refusal; what was created stays, and a second apply
    // of the same template skips it.
    auto channel = messaging::create_default_channel(store, server_workspace_id, name);
    if (!channel) return error_response(500, channel.error().message);
    if (state.hub) state.hub->broadcast(hub::channel_frame(*channel));
    // The name is moved out last because the broadcast frame above is built from the whole
    // channel.
    created.push_back(std::move(channel->name));
  }

  const bool identity_given = body->identity.has_value();
  // Stays empty when the template carries no identity, which the reply reports as a null
  // "identity".
  std::optional<ServerIdentity> stored;
  if (identity_given) {
    auto replaced = state.identity->replace(std::move(*body->identity));
    if (!replaced) return error_response(500, replaced.error());
    stored = std::move(*replaced);
  }

  // One signal covers the whole batch, and an apply that created nothing sends none.
  if (!created.empty() && state.hub_changed) state.hub_changed->signal();
  // Must come before the reply is built, since created is copied here and moved from there.
  state.audit->append("template.apply", {{"createdChannels", created}, {"identityApplied", identity_given}});
  json out = json::object();
  out["createdChannels"] = std::move(created);
  out["identity"] = stored ? write_server_identity_value(*stored) : json(nullptr);
  return json_reply(200, wire::to_text(out));
}

}  // namespace

std::unordered_set<std::string> existing_channel_names(std::vector<messaging::ChannelInfo> channels) {
  std::unordered_set<std::string> names;
  names.reserve(channels.size());
  for (auto& c : channels) names.insert(std::move(c.name));
  return names;
}

// Keeps the order of the listing, and any repeats, where existing_channel_names gives an unordered
// set for lookups.
std::vector<std::string> template_channel_names(std::vector<messaging::ChannelInfo> channels) {
  std::vector<std::string> names;
  names.reserve(channels.size());
  for (auto& c : channels) names.push_back(std::move(c.name));
  return names;
}

void add_template_routes(AdminRouter& router, const server::AppState& state) {
  // Both handlers share this copy of the state, so they don't depend on the caller's reference
  // outliving the router.
  auto shared = std::make_shared<const server::AppState>(state);
  // A mutex can't be copied, so the handler holds it through a shared pointer and each copy of the
  // handler locks the same one.
  auto applying = std::make_shared<std::mutex>();
  router.add("GET", "/admin/template",
             [shared](const AdminCall& call) { return export_template_handler(*shared, call); });
  router.add("POST", "/admin/template", [shared, applying](const AdminCall& call) {
    return apply_template_handler(*shared, *applying, call);
  });
}

}  // namespace admin
