#pragma once
// The media server's signalling socket under "/voice" and "/voice/...": the
// request is forwarded over plain TCP, then the client connection either
// becomes a byte-for-byte splice with the media server (after its 101) or
// carries the media server's ordinary answer back.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/http.hpp"
#include "netio/stream.hpp"

namespace voice_proxy {

struct Limits {
  std::chrono::milliseconds connect{10'000};        // resolving and connecting to the media server
  std::chrono::milliseconds answer{10'000};         // writing the request, reading the answer's head and body
  std::chrono::milliseconds idle{600'000};          // a relay that carries no byte either way for this long ends
  std::chrono::milliseconds client_write{30'000};   // writing an answer to the client
  std::size_t max_body = 1'048'576;                 // an ordinary answer with a longer body becomes 502
};

struct Settings {
  std::optional<std::string> url;  // the media server as this server reaches it; none: voice not configured
  Limits limits;
};

// Answers one request on the client's connection. `already_read` holds what
// the client sent past its request; after an upgrade it goes to the media
// server ahead of everything else. True when the connection goes on with its
// next request; false when the relay took it over or it must close.
boost::asio::awaitable<bool> handle(netio::Stream& client, net::Request req, boost::beast::flat_buffer& already_read,
                                    Settings settings);

}  // namespace voice_proxy
