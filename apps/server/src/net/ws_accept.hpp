#pragma once
// Entry point of the WebSocket session.

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/ws_session.hpp"
#include "netio/stream.hpp"

namespace ws {

// Answers the upgrade on the stream and runs the session until it ends.
boost::asio::awaitable<void> accept(netio::Stream& stream, net::Request req, SessionSettings settings);

}  // namespace ws
