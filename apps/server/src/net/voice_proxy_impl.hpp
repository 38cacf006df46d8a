#pragma once
// What the client side of the voice proxy (voice_proxy_client.cpp) asks of the
// media server side (voice_proxy.cpp).

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/voice_proxy.hpp"

namespace voice_proxy {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace voice_proxy

namespace voice_proxy::detail {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// What the media server made of one request.
struct Exchange {
  std::string answer;       // the bytes for the client: an ordinary answer or the 101 head
  bool keep_alive = false;  // an ordinary answer leaves the connection open
  std::optional<beast::tcp_stream> upstream;  // set after the media server's 101: the connection to splice
  std::string rest;         // what the media server sent right after its 101 head
};

// Checks the request, asks the media server and reads its answer; never throws.
asio::awaitable<Exchange> ask_media_server(const net::Request& req, const Settings& settings);

}  // namespace voice_proxy::detail
