#pragma once
// The HTTP/1.1 listener: accept loop, per-connection sessions with time-outs,
// optional TLS with the channel binding of each connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/http.hpp"

namespace net {

// Serves `router` on every connection accepted from `acceptor`, in plain HTTP,
// or over TLS when `tls` is given. Accept errors are printed with
// `accept_error_prefix` and retried after a short pause; the loop never ends.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                            ServerLimits limits, std::string accept_error_prefix);

}  // namespace net
