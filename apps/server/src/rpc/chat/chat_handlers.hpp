#pragma once
// The chat, presence and typing methods of the dispatcher's own table;
// same shape as the handlers of rpc/handlers.hpp.

#include "rpc/core/caller.hpp"

namespace rpc {

#define QV_CHAT_HANDLER(fn) \
  RpcResult fn(std::string_view method, nlohmann::json&& params, const server::AppState& state, const Caller& caller);

// Channels and categories.
QV_CHAT_HANDLER(channel_list)
QV_CHAT_HANDLER(channel_summaries)
QV_CHAT_HANDLER(channel_read)
QV_CHAT_HANDLER(channel_create)
QV_CHAT_HANDLER(channel_update)
QV_CHAT_HANDLER(channel_delete)
QV_CHAT_HANDLER(category_list)
QV_CHAT_HANDLER(category_create)
QV_CHAT_HANDLER(category_update)
QV_CHAT_HANDLER(category_delete)
// Messages.
QV_CHAT_HANDLER(message_list)
QV_CHAT_HANDLER(message_send)
QV_CHAT_HANDLER(message_edit)
QV_CHAT_HANDLER(message_react)
QV_CHAT_HANDLER(message_delete)
QV_CHAT_HANDLER(message_search)
// Presence and typing.
QV_CHAT_HANDLER(presence_set)
QV_CHAT_HANDLER(presence_set_status)
QV_CHAT_HANDLER(presence_set_activity)
QV_CHAT_HANDLER(typing_set)

#undef QV_CHAT_HANDLER

}  // namespace rpc
