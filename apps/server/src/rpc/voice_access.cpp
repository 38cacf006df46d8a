#include "rpc/voice_access.hpp"

namespace voice_access {

void end_voice_session(const server::AppState&, std::string_view, std::string_view, std::string_view,
                       std::string_view) {
  // No voice service: no session can hold voice access.
}

}  // namespace voice_access

namespace ws {

void end_voice_of_gone_sessions(const server::AppState&, std::string_view, std::span<const std::string>,
                                std::string_view, std::string_view) {
  // No voice service: asking which sessions are gone would only cost store
  // reads, since none of them can hold voice access.
}

}  // namespace ws
