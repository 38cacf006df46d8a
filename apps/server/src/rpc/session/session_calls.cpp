/*
 * Carries the optional call registry's state into a session's start and end. When a member goes,
 * leave_every_call takes it out in memory and returns the calls it left; that list is then handed
 * to announce_calls_left, which may block. Without a registry the snapshot and the list are simply
 * empty.
 */
#include "rpc/session/session_calls.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/voice_access.hpp"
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
  // The relay is woken once, after the last frame, and not at all when no call was left.
  if (!left.empty()) state.hub_changed->signal();
}

void end_voice_of_ended_session(const server::AppState& state, std::string_view user_id,
                                std::string_view session_id) {
  voice_access::end_voice_session(state, user_id, session_id, common::now_rfc3339(),
                                  "voice session ended (expired or ended at recheck)");
}

}  // namespace ws
