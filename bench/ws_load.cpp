// Load client for the running server: opens N signed-in WebSocket clients,
// then measures the handshake rate, ping round trips and the server's memory.
//
//   ws_load [N ...]        (default: 100 1000 5000)
//
// It starts its own server (the binary built beside it) on a free loopback
// port with a temporary data folder, registers one account and signs every
// client in with that account's session.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Client {
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  bool ok = false;
};

// Reads until an envelope of `kind` (or with `id`) arrives.
asio::awaitable<bool> read_until(websocket::stream<beast::tcp_stream>& ws, const std::string& kind,
                                 const std::string& id = {}) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    const auto e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (e.is_discarded()) continue;
    if (e.value("kind", "") == kind && (id.empty() || e.value("id", "") == id)) co_return true;
    if (e.value("kind", "") == "ping") {
      // Keep the heartbeat satisfied.
      std::string pong = json({{"v", 1}, {"kind", "pong"}, {"id", e["id"]}, {"payload", nullptr}}).dump();
      co_await ws.async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> connect_one(Client& c, tcp::endpoint ep, std::string hello) {
  auto ex = co_await asio::this_coro::executor;
  c.ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  auto [cec] = co_await beast::get_lowest_layer(*c.ws).async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto [hec] = co_await c.ws->async_handshake("127.0.0.1", "/ws", asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  c.ws->text(true);
  auto [wec, wn] = co_await c.ws->async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return;
  c.ok = co_await read_until(*c.ws, "welcome");
}

asio::awaitable<void> ping_rounds(Client& c, int rounds, std::vector<double>& rtts) {
  for (int i = 0; i < rounds && c.ok; ++i) {
    const std::string id = "b" + std::to_string(i);
    const std::string req = json({{"v", 1}, {"kind", "ping"}, {"id", id}, {"payload", nullptr}}).dump();
    const auto t0 = Clock::now();
    auto [ec, n] = co_await c.ws->async_write(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec || !co_await read_until(*c.ws, "pong", id)) {
      c.ok = false;
      co_return;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);  // the server inherits it

  support::TempDir dir("qv-load");
  const auto port = support::free_port();
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env["QUORVANE_DATA"] = (dir / "data").string();
  o.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port);
  support::Process server(std::move(o));
  if (!server.wait_for_output("listening on")) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  const auto reg = support::http(
      "127.0.0.1", port,
      {"POST", "/auth/register",
       R"({"credentials":{"username":"load","password":"load test password"},"device":{"name":"b","platform":"p"}})",
       {{"Content-Type", "application/json"}}, {}});
  const std::string token = json::parse(reg.body)["token"]["token"];
  const std::string hello =
      json({{"v", 1},
            {"kind", "hello"},
            {"payload",
             {{"protocolVersions", {1}},
              {"clientCaps", {"presence"}},
              {"auth", token},
              {"client", {{"name", "ws_load"}, {"version", "1"}, {"platform", "linux"}}}}}})
          .dump();
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);

  std::printf("%8s %10s %14s %10s %10s %10s %12s\n", "clients", "connected", "handshakes/s", "p50 us", "p95 us",
              "p99 us", "server RSS");
  for (int n : sizes) {
    asio::io_context ioc;
    std::vector<Client> clients(static_cast<std::size_t>(n));
    const auto t0 = Clock::now();
    for (auto& c : clients) asio::co_spawn(ioc, connect_one(c, ep, hello), asio::detached);
    ioc.run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto connected = std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.ok; });
    const auto rss = rss_kib(server.pid());

    std::vector<double> rtts;
    ioc.restart();
    const int rounds = std::max(1, 20000 / n);
    for (auto& c : clients) asio::co_spawn(ioc, ping_rounds(c, rounds, rtts), asio::detached);
    ioc.run();
    std::printf("%8d %10ld %14.0f %10.0f %10.0f %10.0f %9llu KiB\n", n, static_cast<long>(connected),
                static_cast<double>(connected) / secs, percentile(rtts, 0.5), percentile(rtts, 0.95),
                percentile(rtts, 0.99), static_cast<unsigned long long>(rss));
    for (auto& c : clients)
      if (c.ws) {
        beast::error_code ec;
        beast::get_lowest_layer(*c.ws).socket().close(ec);
      }
  }
  return 0;
}
