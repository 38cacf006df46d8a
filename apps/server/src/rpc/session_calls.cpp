/*
 * Shows a session the active calls and takes a leaving member out of them: leave_every_call
 * changes the registry and returns what was left, and announce_calls_left then tells those
 * channels.
 */
#include "rpc/session_calls.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "frames.hpp"
#include "rpc/channel_checks.hpp"
#include "wire/entry.hpp"

namespace ws {

nlohmann::json call_snapshot_rooms(const server::AppState& state) {
  if (!state.calls) return nlohmann::json::array();
  return wire::reply_with(state.calls->snapshot());
}

std::vector<call::ChannelCall> leave_every_call(const server::AppState& state, std::string_view user_id) {
  if (!state.calls) return {};
  return state.calls->remove_user_everywhere(user_id);
}

void announce_calls_left(const server::AppState& state, const std::vector<call::ChannelCall>& left) {
  for (const call::ChannelCall& c : left)
    deliver_channel_frame(state, c.channelId, hub::call_frame(c.channelId, c.participants));
  // An empty list sends no frames and leaves the relay asleep.
  if (!left.empty()) state.hub_changed->signal();
}

}  // namespace ws
