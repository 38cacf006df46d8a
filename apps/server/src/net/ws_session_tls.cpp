#include "net/ws_session_impl.hpp"

namespace ws {

boost::asio::awaitable<void> accept_tls(TlsStream& stream, net::Request req, SessionSettings settings) {
  return detail::accept_and_run(stream, std::move(req), std::move(settings));
}

}  // namespace ws
