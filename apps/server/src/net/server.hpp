#pragma once
// The HTTP/1.1 listener: accept loop, per-connection sessions with time-outs,
// optional TLS with the channel binding of each connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http.hpp"

namespace net {

// Takes over a connection whose request asks for a WebSocket at "/ws".
struct Upgrades {
  std::function<asio::awaitable<void>(beast::tcp_stream&, Request, const RequestContext&)> plain;
  std::function<asio::awaitable<void>(beast::ssl_stream<beast::tcp_stream>&, Request, const RequestContext&)> tls;
};

// Serves `router` on every connection accepted from `acceptor`, in plain HTTP,
// or over TLS when `tls` is given. Accept errors are printed with
// `accept_error_prefix` and retried after a short pause; the loop never ends.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                            ServerLimits limits, std::string accept_error_prefix,
                            std::shared_ptr<const Upgrades> upgrades = nullptr);

}  // namespace net
