// The client side of the voice proxy: the answer to the client and, after the
// media server's 101, the splice between the two connections.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "net/voice_proxy_impl.hpp"

namespace voice_proxy::detail {

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

inline bool reading_ended(const boost::system::error_code& ec) {
  // A TLS peer that closes without close_notify has still finished sending.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Shared by the relay and its two copy tasks, all on the connection's strand.
struct Relay {
  explicit Relay(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled whenever a copy task ends
  Clock::time_point last = Clock::now();
  int ended = 0;
  bool failed = false;
};

// One direction: `first` goes out ahead of everything read from `from`. When
// `from` has no more to send, `to` learns it through a half-close and the
// other direction goes on. False on any failure.
template <class From, class To>
asio::awaitable<bool> copy(From& from, To& to, std::string first, std::shared_ptr<Relay> relay) {
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return false;
    relay->last = Clock::now();
  }
  std::array<char, 8192> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
    if (n > 0) {
      relay->last = Clock::now();
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(use_awaitable));
      (void)wn;
      if (wec) co_return false;
      relay->last = Clock::now();
    }
    if (rec) {
      if (!reading_ended(rec)) co_return false;
      // On TLS this is a bare TCP half-close: close_notify would need the
      // read side, which the other direction still uses.
      boost::system::error_code ignored;
      lowest(to).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return true;
    }
  }
}

// Splices the client and the media server until both have finished sending,
// one side fails, or nothing moved either way for `idle`. The media server's
// `rest` reaches the client before any other byte, the client's `early` bytes
// (sent behind its request) reach the media server first.
asio::awaitable<void> relay_upgraded(netio::Stream& client, beast::tcp_stream& upstream, std::string rest,
                                     std::string early, std::chrono::milliseconds idle) {
  using Clock = detail::Clock;
  auto executor = co_await asio::this_coro::executor;
  auto relay = std::make_shared<detail::Relay>(executor);
  const auto ended = [relay](std::exception_ptr e, bool ok) {
    ++relay->ended;
    if (e || !ok) relay->failed = true;
    relay->wake.cancel();
  };
  asio::co_spawn(executor, detail::copy(upstream, client, std::move(rest), relay), ended);
  asio::co_spawn(executor, detail::copy(client, upstream, std::move(early), relay), ended);

  // Both copy tasks refer to the streams: wait for them whatever happens.
  bool closed = false;
  while (relay->ended < 2) {
    if (!closed && (relay->failed || Clock::now() - relay->last >= idle)) {
      detail::lowest(client).close();
      upstream.close();
      closed = true;
    }
    relay->wake.expires_at(closed ? Clock::time_point::max() : relay->last + idle);
    auto [ec] = co_await relay->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// Ends a connection after an answer that does not keep it open: TLS
// close_notify, or a TCP half-close.
asio::awaitable<void> finish(netio::Stream& client) {
  client.next_layer().expires_after(std::chrono::seconds(5));
  auto [ec] = co_await client.async_shutdown(asio::as_tuple(use_awaitable));
  (void)ec;
}

asio::awaitable<bool> serve(netio::Stream& client, net::Request req, beast::flat_buffer& already_read, Settings settings) {
  Exchange result = co_await ask_media_server(req, settings);

  lowest(client).expires_after(settings.limits.client_write);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(result.answer), asio::as_tuple(use_awaitable));
  (void)n;
  lowest(client).expires_never();

  if (!result.upstream) {
    if (ec) co_return false;
    if (result.keep_alive) co_return true;
    co_await finish(client);
    co_return false;
  }
  if (ec) {
    std::fprintf(stderr, "quorvane-server: voice proxy: client upgrade failed: %s\n", ec.message().c_str());
    co_return false;
  }
  std::string early = beast::buffers_to_string(already_read.data());
  already_read.consume(already_read.size());
  co_await relay_upgraded(client, *result.upstream, std::move(result.rest), std::move(early),
                          settings.limits.idle);
  co_return false;
}

}  // namespace voice_proxy::detail

namespace voice_proxy {

boost::asio::awaitable<bool> handle(netio::Stream& client, net::Request req, boost::beast::flat_buffer& already_read,
                                    Settings settings) {
  return detail::serve(client, std::move(req), already_read, std::move(settings));
}

}  // namespace voice_proxy
