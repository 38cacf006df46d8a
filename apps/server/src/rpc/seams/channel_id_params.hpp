#pragma once
// The params record of "channel.read", "call.join" and "call.leave": chat and
// calls read the same channel id.

#include <string>
#include <string_view>
#include <tuple>

#include "wire/schema.hpp"

namespace rpc {

struct ChannelIdParams {
  std::string channelId;
};

}  // namespace rpc

template <>
struct wire::Schema<rpc::ChannelIdParams> {
  static constexpr std::string_view name = "CallChannelParams";
  static constexpr auto fields = std::tuple{wire::field("channelId", &rpc::ChannelIdParams::channelId)};
};
