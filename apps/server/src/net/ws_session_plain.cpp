/*
 * Starts a WebSocket session on an unencrypted TCP stream and formats durations.
 */
#include "net/ws_session_impl.hpp"

namespace ws {

namespace detail {

std::string duration_text(std::chrono::milliseconds d) {
  // 2000 gives "2s", 0 gives "0s", 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace detail

boost::asio::awaitable<void> accept_plain(boost::beast::tcp_stream& stream, net::Request req,
                                          SessionSettings settings) {
  // Not a coroutine itself: `stream` must outlive the returned awaitable.
  return detail::accept_and_run(stream, std::move(req), std::move(settings));
}

}  // namespace ws
