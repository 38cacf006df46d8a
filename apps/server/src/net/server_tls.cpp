/*
 * Runs one TLS connection: the handshake comes first under its own deadline, then the channel
 * binding joins the request context, then the shared request loop takes over.
 */
#include "identity/tls_config.hpp"
#include "net/session.hpp"

namespace net::detail {

asio::awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                     asio::ssl::context* tls, ServerLimits limits,
                                     std::shared_ptr<const Upgrades> upgrades) {
  try {
    RequestContext ctx;
    boost::system::error_code ec;
    ctx.peer = socket.remote_endpoint(ec);
    TlsStream stream(std::move(socket), *tls);
    lowest(stream).expires_after(limits.tls_handshake);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (hec) co_return;
    // Needs the finished handshake; the binding then holds for every request on this connection.
    ctx.binding = tls::export_channel_binding(stream.native_handle());
    co_await serve_requests(stream, *router, ctx, limits, upgrades.get());
  } catch (const std::exception&) {
  }
}

}  // namespace net::detail
