#pragma once
// The call methods and "voice.token" of the dispatcher's own table; same
// shape as every method of that table (rpc/core/caller.hpp).

#include "rpc/core/caller.hpp"

namespace rpc {

#define QV_VOICE_HANDLER(fn) \
  RpcResult fn(std::string_view method, nlohmann::json&& params, const server::AppState& state, const Caller& caller);

QV_VOICE_HANDLER(call_join)
QV_VOICE_HANDLER(call_leave)
QV_VOICE_HANDLER(call_set_muted)
QV_VOICE_HANDLER(call_set_screen_sharing)
QV_VOICE_HANDLER(voice_token)

#undef QV_VOICE_HANDLER

}  // namespace rpc
