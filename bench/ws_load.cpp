// Load client for the running server: opens N signed-in WebSocket clients,
// then measures the handshake rate, ping round trips and the server's memory.
//
//   ws_load [N ...]        (default: 100 1000 5000)
//
// It starts its own server (the binary built beside it) on a free loopback
// port with a temporary data folder, registers one account and signs every
// client in with that account's session.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "load_common.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One simulated client. ws stays null until connect_one runs. ok is set there and cleared by
// ping_rounds at the first failure, so it tells whether the connection can still be used.
struct Client {
  std::unique_ptr<load::WsStream> ws;
  bool ok = false;
};

// The endpoint and hello are taken by value, so the coroutine frame owns them however long the
// handshake is suspended. The Client is held by reference and must not move meanwhile.
asio::awaitable<void> connect_one(Client& c, tcp::endpoint ep, std::string hello) {
  auto ex = co_await asio::this_coro::executor;
  c.ws = std::make_unique<load::WsStream>(ex);
  c.ok = co_await load::open_session(*c.ws, ep, std::move(hello));
}

asio::awaitable<void> ping_rounds(Client& c, int rounds, std::vector<double>& rtts) {
  for (int i = 0; i < rounds && c.ok; ++i) {
    const std::string id = "b" + std::to_string(i);
    // A local of the coroutine frame, because asio::buffer only refers to the text and the write
    // may suspend.
    const std::string req = json({{"v", 1}, {"kind", "ping"}, {"id", id}, {"payload", nullptr}}).dump();
    // Started after the request is built, so the round trip leaves out the JSON work.
    const auto t0 = Clock::now();
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec || !co_await load::read_until(*c.ws, "pong", id)) {
      c.ok = false;
      co_return;
    }
    // Every client appends to the same vector without a lock, since all coroutines run on the one
    // thread inside ioc.run().
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};

  load::raise_open_file_limit();  // the server inherits it
  load::Server server;
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  const auto account = server.register_member("load", "load test password");
  if (!account) {
    std::fprintf(stderr, "registration failed: %s\n", account.error().c_str());
    return 1;
  }
  const std::string hello = load::hello_frame(account->token, "ws_load", {"presence"});
  const tcp::endpoint ep = server.endpoint();

  std::printf("%8s %10s %14s %10s %10s %10s %12s\n", "clients", "connected", "handshakes/s", "p50 us", "p95 us",
              "p99 us", "server RSS");
  for (int n : sizes) {
    asio::io_context ioc;
    // Declared after ioc so that the streams are destroyed before the context they run on. Sized
    // once, as the coroutines keep references to the elements.
    std::vector<Client> clients(static_cast<std::size_t>(n));
    const auto t0 = Clock::now();
    // Spawning only queues the coroutines. They start inside run(), overlap there, and run()
    // returns once all have finished.
    for (auto& c : clients) asio::co_spawn(ioc, connect_one(c, ep, hello), asio::detached);
    ioc.run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto connected = std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.ok; });
    // Read while the connections are still open, so their memory is included.
    const auto rss = load::rss_kib(server.pid());

    std::vector<double> rtts;
    // A run() that ended for lack of work leaves the context stopped; without this the next run()
    // would return at once.
    ioc.restart();
    // Shares about 20000 pings among the clients: 100 clients do 200 rounds each, 5000 do 4, and
    // above 20000 the division gives 0 and max keeps one round.
    const int rounds = std::max(1, 20000 / n);
    for (auto& c : clients) asio::co_spawn(ioc, ping_rounds(c, rounds, rtts), asio::detached);
    ioc.run();
    std::printf("%8d %10ld %14.0f %10.0f %10.0f %10.0f %9llu KiB\n", n, static_cast<long>(connected),
                static_cast<double>(connected) / secs, load::percentile(rtts, 0.5), load::percentile(rtts, 0.95),
                load::percentile(rtts, 0.99), static_cast<unsigned long long>(rss));
    for (auto& c : clients)
      if (c.ws) load::drop(*c.ws);
  }
  return 0;
}
