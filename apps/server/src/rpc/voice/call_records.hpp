/*
 * Declares what the mute and screen sharing calls accept, each as a plain struct paired with a
 * wire::Schema specialisation that ties JSON keys to its members. A new parameter has to be added
 * to both halves.
 */
#pragma once
// Parameter records of the call methods ("call.join" and "call.leave" read the
// channel id record of rpc/seams/channel_id_params.hpp).

#include <string>
#include <string_view>
#include <tuple>

#include "rpc/seams/channel_id_params.hpp"
#include "wire/schema.hpp"

namespace rpc {

struct CallMuteParams {
  std::string channelId;
  bool muted = false;
};

struct CallScreenParams {
  std::string channelId;
  bool sharing = false;
};

}  // namespace rpc

template <>
struct wire::Schema<rpc::CallMuteParams> {
  using R = rpc::CallMuteParams;
  static constexpr std::string_view name = "CallMuteParams";
  // Neither field carries wire::optional, so the false default above is only the struct's initial
  // value and not a documented fallback for callers.
  static constexpr auto fields = std::tuple{wire::field("channelId", &R::channelId), wire::field("muted", &R::muted)};
};

template <>
struct wire::Schema<rpc::CallScreenParams> {
  using R = rpc::CallScreenParams;
  static constexpr std::string_view name = "CallScreenParams";
  static constexpr auto fields =
      std::tuple{wire::field("channelId", &R::channelId), wire::field("sharing", &R::sharing)};
};
