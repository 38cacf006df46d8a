/*
 * Runs one unencrypted connection: it notes the peer's address, moves the socket into a stream
 * with deadlines and hands both to the shared request loop.
 */
#include "net/session.hpp"

namespace net::detail {

asio::awaitable<void> plain_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ServerLimits limits,
                                       std::shared_ptr<const Upgrades> upgrades) {
  try {
    RequestContext ctx;
    boost::system::error_code ec;
    // Asked before the move below, which leaves `socket` empty.
    ctx.peer = socket.remote_endpoint(ec);
    beast::tcp_stream stream(std::move(socket));
    co_await serve_requests(stream, *router, ctx, limits, upgrades.get());
  } catch (const std::exception&) {
    // A failing connection ends alone.
  }
}

}  // namespace net::detail
