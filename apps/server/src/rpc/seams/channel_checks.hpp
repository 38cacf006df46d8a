#pragma once
// Checks shared by the chat, call and typing methods. Each gives a go-on value
// or the ready RpcError every method answers the same way.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "messaging/records.hpp"
#include "rpc/seams/comms_access.hpp"
#include "rpc/core/error.hpp"

namespace auth {
class AuthService;
}
namespace messaging {
struct Error;
}
namespace records {
struct Envelope;
}
namespace server {
struct AppState;
}

namespace rpc {
struct ChannelPatchParams;
}

namespace ws {

using Check = std::expected<void, rpc::RpcError>;

// The shared chat store: "store" in the data folder.
std::filesystem::path chat_store_path(const std::filesystem::path& data_dir);
// A member's own read markers: "reads/<account id>/store" in the data folder.
std::filesystem::path read_marker_store_path(const std::filesystem::path& data_dir, std::string_view account_id);

// The channel, or 404 "no such channel", 503 "channels could not be read;
// retry", 400 "not a <kind> channel".
std::expected<messaging::ChannelInfo, rpc::RpcError> require_channel(const std::filesystem::path& data_dir,
                                                                     std::string_view channel_id,
                                                                     std::optional<std::string_view> kind = {});
Check comms_membership_error(voice_access::CommsAccess access);
Check require_manage_channels(auth::AuthService& auth, std::string_view account_id);
// Null is refused for every field but categoryId, which it clears.
std::expected<messaging::ChannelPatchFields, rpc::RpcError> channel_patch_from_fields(
    const rpc::ChannelPatchParams& fields);
// Everybody for a plain channel; only the comms room's audience otherwise.
void deliver_channel_frame(const server::AppState& state, std::string_view channel_id,
                           const records::Envelope& frame);
// messaging::delete_channel with the "channelDeleted" frame to everybody from
// its commit step; the channel's rows are then removed in the background.
std::expected<bool, messaging::Error> delete_channel(const server::AppState& state, std::string_view channel_id);

}  // namespace ws
