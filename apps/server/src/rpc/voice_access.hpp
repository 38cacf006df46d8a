#pragma once
// Ending the voice access of sessions that went away. The server has no voice
// service yet, so no voice credential can have been issued and there is
// nothing to end: both calls do nothing for now. They sit where the session
// methods need them so that the voice service only has to fill them in.

#include <span>
#include <string>
#include <string_view>

namespace server {
struct AppState;
}

namespace voice_access {

// Ends the voice session of (account, session): its room membership and its
// credential, recorded at `at` with `reason`.
void end_voice_session(const server::AppState& state, std::string_view account_id, std::string_view session_id,
                       std::string_view at, std::string_view reason);

}  // namespace voice_access

namespace ws {

// For each of the account's listed sessions other than the current one that
// is no longer live (gone, expired, or unreadable), ends its voice session
// with `reason`; sessions still live keep their voice.
void end_voice_of_gone_sessions(const server::AppState& state, std::string_view account_id,
                                std::span<const std::string> session_ids, std::string_view current_session_id,
                                std::string_view reason);

}  // namespace ws
