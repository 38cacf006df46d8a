#pragma once
// The call registry's part in a session's life: the calls a new connection is
// shown, and the calls a member leaves when its session ends.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call/registry.hpp"

namespace server {
struct AppState;
}

namespace ws {

// {channelId, participants} for every active call, by channel id.
nlohmann::json call_snapshot_rooms(const server::AppState& state);
// Takes the member out of every call (memory only, does not block).
std::vector<call::ChannelCall> leave_every_call(const server::AppState& state, std::string_view user_id);
// A call frame for each call left, to that channel's audience; wakes the hub
// relay when there was any. May read the comms directory: blocking pool.
void announce_calls_left(const server::AppState& state, const std::vector<call::ChannelCall>& left);
// Ends the voice access of a session whose sign-in expired or ended at a
// re-check, as of now. Blocking pool.
void end_voice_of_ended_session(const server::AppState& state, std::string_view user_id,
                                std::string_view session_id);

}  // namespace ws
