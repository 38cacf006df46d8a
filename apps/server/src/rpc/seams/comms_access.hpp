#pragma once
// Who may use a chat channel that belongs to an operation's comms room, for
// chat or for voice, and who receives its channel events. Every lookup that
// fails refuses (fail closed).

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace server {
struct AppState;
struct CommsRoom;
class CommsDirectory;
}  // namespace server

namespace voice_access {

enum class CommsAccess {
  NotGoverned,  // no comms room: the ordinary channel rules apply
  Allowed,
  Denied,
  Unavailable,  // something needed could not be read
};

// Never NotGoverned.
CommsAccess may_hold_comms_voice(const server::AppState& state, const server::CommsDirectory& comms,
                                 std::string_view account_id, const server::CommsRoom& room, bool for_voice);
// Through the state's comms directory (none: no channel is governed).
CommsAccess authorize_voice_channel(const server::AppState& state, std::string_view account_id,
                                    std::string_view channel_id, bool for_voice);
// None: not governed, deliver to everybody. A set (possibly empty): only the
// online members in it.
std::optional<std::set<std::string>> comms_event_audience(const server::AppState& state, std::string_view channel_id);

}  // namespace voice_access

namespace ops_rpc {

// Re-checks the voice access granted for the channel after a change to it
// (no longer a voice channel, deleted) and withdraws what is no longer allowed.
void recheck_channel_access(const server::AppState& state, std::string_view channel_id, std::string_view reason);

}  // namespace ops_rpc
