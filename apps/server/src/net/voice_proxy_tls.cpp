/*
 * Hands a TLS client's connection to the shared serving code.
 */
#include <boost/asio/ssl/stream.hpp>

#include "net/voice_proxy_impl.hpp"

namespace voice_proxy {

boost::asio::awaitable<bool> handle(TlsStream& client, net::Request req, boost::beast::flat_buffer& already_read,
                                    Settings settings) {
  // Returned without awaiting, so both referenced objects must outlive the awaitable.
  return detail::serve(client, std::move(req), already_read, std::move(settings));
}

}  // namespace voice_proxy
