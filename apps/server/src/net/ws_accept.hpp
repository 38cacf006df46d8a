#pragma once
// Entry point of the WebSocket session.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/ws_session.hpp"
#include "netio/stream.hpp"

namespace ws {

// Answers the upgrade on the stream and runs the session until it ends.
// Sessions may share one settings object. `on_welcome`, when given, is told
// once the hello was accepted and the welcome sent.
boost::asio::awaitable<void> accept(netio::Stream& stream, net::Request req,
                                    std::shared_ptr<const SessionSettings> settings,
                                    std::function<void()> on_welcome = {});

}  // namespace ws
