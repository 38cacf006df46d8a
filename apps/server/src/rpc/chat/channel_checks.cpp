#include "rpc/seams/channel_checks.hpp"

#include <iostream>
#include <string>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "auth/permission.hpp"
#include "messaging/purger.hpp"
#include "messaging/store.hpp"
#include "records/session.hpp"
#include "rpc/chat/chat_records.hpp"

namespace ws {

namespace fs = std::filesystem;

fs::path chat_store_path(const fs::path& data_dir) { return data_dir / "store"; }

fs::path read_marker_store_path(const fs::path& data_dir, std::string_view account_id) {
  return data_dir / "reads" / std::string(account_id) / "store";
}

std::expected<messaging::ChannelInfo, rpc::RpcError> require_channel(const fs::path& data_dir,
                                                                     std::string_view channel_id,
                                                                     std::optional<std::string_view> kind) {
  auto channel = messaging::get_channel(chat_store_path(data_dir), channel_id);
  if (!channel) {
    const auto& e = channel.error();
    std::cerr << "[ws] channel lookup failed: " << (e.detail.empty() ? e.message : e.detail) << '\n';
    return std::unexpected(rpc::RpcError::make(503, "channels could not be read; retry"));
  }
  if (!*channel) return std::unexpected(rpc::RpcError::make(404, "no such channel"));
  if (kind && (*channel)->kind != *kind)
    return std::unexpected(rpc::RpcError::make(400, "not a " + std::string(*kind) + " channel"));
  return std::move(**channel);
}

Check comms_membership_error(voice_access::CommsAccess access) {
  using voice_access::CommsAccess;
  switch (access) {
    case CommsAccess::NotGoverned:
    case CommsAccess::Allowed:
      return {};
    case CommsAccess::Denied:
      return std::unexpected(rpc::RpcError::make(403, "not a member of this comms net"));
    case CommsAccess::Unavailable:
      break;
  }
  return std::unexpected(rpc::RpcError::make(503, "comms membership could not be read; retry"));
}

Check require_manage_channels(auth::AuthService& auth, std::string_view account_id) {
  constexpr auth::Permission needed = auth::Permission::manageChannels;
  if (auth.has_permission(account_id, needed)) return {};
  return std::unexpected(rpc::RpcError::make(403, "permission required: " + std::string(needed.name())));
}

std::expected<messaging::ChannelPatchFields, rpc::RpcError> channel_patch_from_fields(
    const rpc::ChannelPatchParams& fields) {
  auto refuse = [](std::string_view key, std::string_view suffix = {}) {
    return std::unexpected(rpc::RpcError::make(400, "channel update: " + std::string(key) +
                                                        " cannot be null (omit it to keep the current value" +
                                                        std::string(suffix) + ")"));
  };
  if (fields.name.is_null()) return refuse("name");
  if (fields.kind.is_null()) return refuse("kind");
  if (fields.topic.is_null()) return refuse("topic", "; send \"\" to clear it");
  if (fields.position.is_null()) return refuse("position");

  messaging::ChannelPatchFields patch;
  if (fields.name.has_value()) patch.name = fields.name.value;
  if (fields.kind.has_value()) patch.kind = fields.kind.value;
  patch.categoryId = fields.categoryId;
  if (fields.topic.has_value()) patch.topic = fields.topic.value;
  if (fields.position.has_value()) patch.position = fields.position.value;
  return patch;
}

void deliver_channel_frame(const server::AppState& state, std::string_view channel_id,
                           const records::Envelope& frame) {
  if (auto audience = voice_access::comms_event_audience(state, channel_id))
    state.hub->send_to_users(*audience, frame);
  else
    state.hub->broadcast(frame);
}

std::expected<bool, messaging::Error> delete_channel(const server::AppState& state, std::string_view channel_id) {
  auto deleted = messaging::delete_channel(chat_store_path(state.data_dir), channel_id, [&] {
    if (state.hub) state.hub->broadcast(hub::channel_deleted_frame(std::string(channel_id)));
  });
  if (deleted && state.channel_purger) state.channel_purger->wake();
  return deleted;
}

}  // namespace ws
