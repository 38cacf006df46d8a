#include "net/server.hpp"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/session.hpp"

namespace net {

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                            ServerLimits limits, std::string accept_error_prefix,
                            std::shared_ptr<const Upgrades> upgrades) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Each connection gets a strand of its own: its tasks never run at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "%s%s\n", accept_error_prefix.c_str(), ec.message().c_str());
      // Out of descriptors and the like: pause instead of spinning.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      asio::steady_timer timer(executor, backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // Replies and frames are small writes that must not wait for the peer's
    // delayed acknowledgement of the previous one.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (tls) {
      auto strand = socket.get_executor();
      asio::co_spawn(strand, detail::tls_connection(std::move(socket), router, tls, limits, upgrades), asio::detached);
    } else {
      auto strand = socket.get_executor();
      asio::co_spawn(strand, detail::plain_connection(std::move(socket), router, limits, upgrades), asio::detached);
    }
  }
}

}  // namespace net
