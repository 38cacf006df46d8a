// Channel and category routes of the admin plane.

#include "admin/admin_channels.hpp"

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "admin/admin_bodies.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/comms_access.hpp"
#include "rpc/chat/store_failures.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

using nlohmann::json;

// Turns admin HTTP calls on channels and categories into chat store operations and their replies.
// A write handler reads the body or the path id, calls the store, and returns at once if either
// refuses; on success it goes on to the follow-up steps, which end with waking the snapshot just
// before the reply. A refused store call passes through store_refusal, which reports it under an
// operation name and answers 400 with the store's message. The handlers keep no state of their own
// and share the AppState copy that add_channel_routes binds to them.
AdminReply store_refusal(const server::AppState& state, std::string_view operation, const messaging::Error& e) {
  ws::report_chat_store_failure(ws::chat_store_path(state.data_dir), operation, e);
  return error_response(400, e.message);
}

// Connected clients see admin changes as they see a member's.
void announce(const server::AppState& state, const records::Envelope& frame) {
  if (state.hub) state.hub->broadcast(frame);
}

void wake_snapshot(const server::AppState& state) {
  // Called after the store has accepted a write, so whoever waits on the signal reads the new
  // rows; a state without hub_changed skips it.
  if (state.hub_changed) state.hub_changed->signal();
}

// A single record travels in its declared key order.
template <class R>
AdminReply record_reply(const R& record) {
  // json::object keeps its keys sorted by name, so the record is written straight to text rather
  // than through a json value.
  return json_reply(200, wire::write_text(record));
}

}  // namespace

void retire_channel_voice(const server::AppState& state, std::string_view channel_id, std::string_view reason) {
  // The handler already runs on the blocking pool, so the re-check runs here
  // and the reply waits for it.
  try {
    // The channel has already been changed or deleted when this runs, so nothing thrown here may
    // reach the caller: it would turn a completed change into a failed reply.
    ops_rpc::recheck_channel_access(state, channel_id, reason);
  } catch (...) {
    std::cerr << "[admin] the voice retirement of channel " << channel_id
              << " failed to run; the next recheck retires it\n";
  }
}

AdminReply list_channels_handler(const server::AppState& state, const AdminCall&) {
  const auto store = ws::chat_store_path(state.data_dir);
  // A broken store lists nothing rather than failing the screen.
  const auto categories = messaging::list_categories_or_empty(store);
  const auto channels = messaging::list_channels_or_empty(store);
  json out = json::object();
  out["categories"] = wire::reply_with(categories);
  out["channels"] = wire::reply_with(channels);
  return json_reply(200, wire::to_text(out));
}

AdminReply create_channel_handler(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<ChannelBody>(call);
  // The reader's refusal is already a finished reply, and nothing has been stored or audited at
  // this point.
  if (!body) return std::move(body.error());
  auto channel = messaging::create_channel(ws::chat_store_path(state.data_dir), server_workspace_id, body->name,
                                           body->kind, body->categoryId, body->topic, body->position);
  if (!channel) return store_refusal(state, "admin channel.create", channel.error());
  // From here on the handler uses the stored record, which has the id, rather than the request
  // body.
  state.audit->append("channel.create", {{"id", channel->id}, {"kind", channel->kind}, {"name", channel->name}});
  announce(state, hub::channel_frame(*channel));
  wake_snapshot(state);
  return record_reply(*channel);
}

AdminReply update_channel_handler(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<ChannelPatchFields>(call);
  if (!body) return std::move(body.error());
  auto patch = ws::channel_patch_from_fields(*body);
  if (!patch) return error_response(400, patch.error().message);
  // The ":id" segment of the route; at() would throw if the pattern had no parameter.
  const std::string& id = call.params.at(0);
  // A missing channel is a store refusal like any other here.
  auto channel = messaging::update_channel(ws::chat_store_path(state.data_dir), id, *patch);
  if (!channel) return store_refusal(state, "admin channel.update", channel.error());
  state.audit->append("channel.update", {{"id", channel->id}, {"name", channel->name}});
  // The kind is read from the updated record, not compared with the old one, so a text channel
  // that merely gets a new name goes through the recheck too.
  if (channel->kind != "voice") retire_channel_voice(state, channel->id, "channel is no longer a voice channel");
  announce(state, hub::channel_frame(*channel));
  wake_snapshot(state);
  return record_reply(*channel);
}

AdminReply delete_channel_handler(const server::AppState& state, const AdminCall& call) {
  const std::string& id = call.params.at(0);
  auto deleted = ws::delete_channel(state, id);
  // Three outcomes: an error is a store refusal (400), false means no such channel (404), and true
  // goes on. Only a real deletion is audited.
  if (!deleted) return store_refusal(state, "admin channel.delete", deleted.error());
  if (!*deleted) return error_response(404, "unknown channel");
  state.audit->append("channel.delete", {{"id", id}});
  // Runs after the deletion, so the recheck finds the channel gone.
  retire_channel_voice(state, id, "channel deleted");
  wake_snapshot(state);
  return {204, {}, {}};
}

AdminReply create_category_handler(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<CategoryBody>(call);
  if (!body) return std::move(body.error());
  auto category = messaging::create_category(ws::chat_store_path(state.data_dir), body->name, body->position);
  if (!category) return store_refusal(state, "admin category.create", category.error());
  state.audit->append("category.create", {{"id", category->id}, {"name", category->name}});
  wake_snapshot(state);
  return record_reply(*category);
}

AdminReply update_category_handler(const server::AppState& state, const AdminCall& call) {
  auto body = read_admin_body<CategoryBody>(call);
  if (!body) return std::move(body.error());
  const std::string& id = call.params.at(0);
  // Both fields are written: a body without a position puts the category at 0.
  auto updated = messaging::update_category(ws::chat_store_path(state.data_dir), id, body->name, body->position);
  if (!updated) return store_refusal(state, "admin category.update", updated.error());
  if (!*updated) return error_response(404, "unknown category");
  wake_snapshot(state);
  json out = json::object();
  // The store says just whether it updated a category, so the reply echoes the id instead of a
  // record.
  out["updated"] = id;
  return json_reply(200, wire::to_text(out));
}

AdminReply delete_category_handler(const server::AppState& state, const AdminCall& call) {
  const std::string& id = call.params.at(0);
  auto deleted = messaging::delete_category(ws::chat_store_path(state.data_dir), id);
  if (!deleted) return store_refusal(state, "admin category.delete", deleted.error());
  if (!*deleted) return error_response(404, "unknown category");
  state.audit->append("category.delete", {{"id", id}});
  wake_snapshot(state);
  return {204, {}, {}};
}

void add_channel_routes(AdminRouter& router, const server::AppState& state) {
  // One copy of the state, owned jointly by the route closures, so the caller's reference need not
  // outlive this call.
  auto shared = std::make_shared<const server::AppState>(state);
  const auto add = [&](const char* method, const char* path,
                       AdminReply (*handler)(const server::AppState&, const AdminCall&)) {
    // Captures by value, since add and what it captures by reference end with this function while
    // the router keeps the closure.
    router.add(method, path, [shared, handler](const AdminCall& call) { return handler(*shared, call); });
  };
  add("GET", "/admin/channels", &list_channels_handler);
  add("POST", "/admin/channels", &create_channel_handler);
  add("PUT", "/admin/channels/:id", &update_channel_handler);
  add("DELETE", "/admin/channels/:id", &delete_channel_handler);
  add("POST", "/admin/categories", &create_category_handler);
  add("PUT", "/admin/categories/:id", &update_category_handler);
  add("DELETE", "/admin/categories/:id", &delete_category_handler);
}

}  // namespace admin
