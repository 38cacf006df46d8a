#pragma once
// The HTTP/1.1 listener: accept loop, per-connection sessions with time-outs,
// optional TLS with the channel binding of each connection.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/http.hpp"
#include "net/peer_gate.hpp"
#include "netio/stream.hpp"

namespace net {

// Connections handed over by the listener.
struct Upgrades {
  // A request for a WebSocket at "/ws": the session takes the connection for good.
  std::function<asio::awaitable<void>(netio::Stream&, Request, const RequestContext&)> ws;

  // Any request for "/voice" or "/voice/..." but a cross-origin preflight.
  // `already_read` holds what the client sent past the request. True: the
  // connection goes on with the next request; false: it was taken over or
  // must close.
  std::function<asio::awaitable<bool>(netio::Stream&, Request, const RequestContext&,
                                      beast::flat_buffer& already_read)>
      voice;
};

// Serves `router` on every connection accepted from `acceptor`, in plain HTTP,
// or over TLS when `tls` is given. Accept errors are printed with
// `accept_error_prefix` and retried after a short pause; the loop never ends.
// With a `gate`, every connection holds a slot of it: the loop waits while it
// has no room, and a connection may be closed to make room for a newer one
// of its address before it signed in.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                            ServerLimits limits, std::string accept_error_prefix,
                            std::shared_ptr<const Upgrades> upgrades = nullptr,
                            std::shared_ptr<PeerGate> gate = nullptr);

}  // namespace net
