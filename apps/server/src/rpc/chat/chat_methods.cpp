// Channel and category methods. The write methods test manageChannels before
// they read params, so a member without it gets 403 even for unreadable ones.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/chat/chat_handlers.hpp"
#include "rpc/chat/chat_records.hpp"
#include "rpc/chat/store_failures.hpp"
#include "rpc/core/params_of.hpp"
#include "wire/entry.hpp"

namespace rpc {

using nlohmann::json;

namespace {

constexpr std::string_view kWorkspaceId = "wks_server";

json one_member(const char* key, const std::string& id) {
  json out = json::object();
  out[key] = id;
  return out;
}

}  // namespace

RpcResult channel_list(std::string_view, json&&, const server::AppState& state, const Caller&) {
  return wire::reply_with(messaging::list_channels_or_empty(ws::chat_store_path(state.data_dir)));
}

RpcResult channel_summaries(std::string_view, json&&, const server::AppState& state, const Caller& caller) {
  std::vector<messaging::ChannelSummary> summaries = messaging::channel_summaries(
      ws::chat_store_path(state.data_dir), ws::read_marker_store_path(state.data_dir, caller.user_id));
  // A channel the member may not read stays listed, but shows nothing of it.
  for (messaging::ChannelSummary& s : summaries) {
    using voice_access::CommsAccess;
    const CommsAccess access = voice_access::authorize_voice_channel(state, caller.user_id, s.channelId, false);
    if (access == CommsAccess::Denied || access == CommsAccess::Unavailable) {
      s.unread = 0;
      s.lastPreview.reset();
      s.lastAt.reset();
    }
  }
  return wire::reply_with(summaries);
}

RpcResult channel_read(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<ChannelIdParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto channel = ws::require_channel(state.data_dir, p->channelId); !channel)
    return std::unexpected(channel.error());
  const auto marks = ws::read_marker_store_path(state.data_dir, caller.user_id);
  auto read = messaging::mark_read(marks, p->channelId);
  if (!read) {
    ws::report_chat_store_failure(marks, method, read.error());
    return std::unexpected(RpcError::make(500, read.error().message));
  }
  state.hub->send_to_user(std::string(caller.user_id), hub::read_frame(read->channelId, read->lastReadAt));
  return wire::reply_with(*read);
}

RpcResult channel_create(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto p = params_of<ChannelCreateParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto channel = messaging::create_channel(ws::chat_store_path(state.data_dir), kWorkspaceId, p->name,
                                           p->kind.value_or(std::string(messaging::default_channel_kind())),
                                           p->categoryId, p->topic.value_or(""), p->position.value_or(0));
  if (!channel) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, channel.error()));
  state.hub->broadcast(hub::channel_frame(*channel));
  state.hub_changed->signal();
  return wire::reply_with(*channel);
}

RpcResult channel_update(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto id = params_of<IdParam>(method, json(params));
  auto fields = params_of<ChannelPatchParams>(method, std::move(params));
  if (!id) return std::unexpected(id.error());
  if (!fields) return std::unexpected(fields.error());
  auto patch = ws::channel_patch_from_fields(*fields);
  if (!patch) return std::unexpected(patch.error());
  auto channel = messaging::update_channel(ws::chat_store_path(state.data_dir), id->id, *patch);
  if (!channel) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, channel.error()));
  if (channel->kind != "voice")
    ops_rpc::recheck_channel_access(state, channel->id, "channel is no longer a voice channel");
  state.hub->broadcast(hub::channel_frame(*channel));
  state.hub_changed->signal();
  return wire::reply_with(*channel);
}

RpcResult channel_delete(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto p = params_of<IdParam>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Other clients drop the channel at once instead of at their next listing,
  // and after every frame of its messages.
  auto deleted = ws::delete_channel(state, p->id);
  if (!deleted) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, deleted.error()));
  if (!*deleted) return std::unexpected(RpcError::make(404, "channel not found"));
  ops_rpc::recheck_channel_access(state, p->id, "channel deleted");
  state.hub_changed->signal();
  return one_member("deleted", p->id);
}

RpcResult category_list(std::string_view, json&&, const server::AppState& state, const Caller&) {
  return wire::reply_with(messaging::list_categories_or_empty(ws::chat_store_path(state.data_dir)));
}

RpcResult category_create(std::string_view method, json&& params, const server::AppState& state,
                          const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto p = params_of<CategoryCreateParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto category = messaging::create_category(ws::chat_store_path(state.data_dir), p->name, p->position.value_or(0));
  if (!category) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, category.error()));
  state.hub_changed->signal();
  return wire::reply_with(*category);
}

RpcResult category_update(std::string_view method, json&& params, const server::AppState& state,
                          const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto p = params_of<CategoryUpdateParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto updated =
      messaging::update_category(ws::chat_store_path(state.data_dir), p->id, p->name, p->position.value_or(0));
  if (!updated) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, updated.error()));
  if (!*updated) return std::unexpected(RpcError::make(404, "category not found"));
  state.hub_changed->signal();
  return one_member("updated", p->id);
}

RpcResult category_delete(std::string_view method, json&& params, const server::AppState& state,
                          const Caller& caller) {
  if (auto allowed = ws::require_manage_channels(*state.auth, caller.user_id); !allowed)
    return std::unexpected(allowed.error());
  auto p = params_of<IdParam>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto deleted = messaging::delete_category(ws::chat_store_path(state.data_dir), p->id);
  if (!deleted) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, deleted.error()));
  if (!*deleted) return std::unexpected(RpcError::make(404, "category not found"));
  state.hub_changed->signal();
  return one_member("deleted", p->id);
}

}  // namespace rpc
