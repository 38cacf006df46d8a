#pragma once
// Entry points of the WebSocket session for each transport.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http.hpp"
#include "net/ws_session.hpp"

namespace ws {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Answers the upgrade on the stream and runs the session until it ends.
boost::asio::awaitable<void> accept_plain(boost::beast::tcp_stream& stream, net::Request req,
                                          SessionSettings settings);
boost::asio::awaitable<void> accept_tls(TlsStream& stream, net::Request req, SessionSettings settings);

}  // namespace ws
