// Connection lifetimes against the real server with its own heartbeat (20 s
// pings, 60 s of silence allowed) and hello deadline (60 s): clients that keep
// talking in any of the ways the protocol allows stay connected, a silent
// client is told why it is dropped, and sockets that never greet or never
// answer the close are released. Slow by nature: everything runs at once for
// QV_SESSION_HOLD_SECONDS (default 90, past the first 60 s deadline).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::seconds hold() {
  const char* s = std::getenv("QV_SESSION_HOLD_SECONDS");
  return std::chrono::seconds(s ? std::atoi(s) : 90);
}

std::unique_ptr<support::WsClient> signed_in(unsigned short port, const std::string& token) {
  auto c = std::make_unique<support::WsClient>("127.0.0.1", port);
  c->send_text(support::hello_frame(token).dump());
  return c;
}

std::string kind_of(const std::string& text) { return json::parse(text)["kind"].get<std::string>(); }

// One "ping" request and its answer; false when the connection is gone.
bool round_trip(support::WsClient& c, int n) {
  const std::string id = "q" + std::to_string(n);
  c.send_text(json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", "ping"}, {"params", nullptr}}}})
                  .dump());
  while (auto text = c.read_text(30s)) {
    const json e = json::parse(*text);
    if (e["kind"] == "res" && e["id"] == id) return true;
  }
  return false;
}

int open_descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

TEST(SessionLifetime, TalkingClientsStaySilentOnesAreToldAndStrayedSocketsAreReleased) {
  support::TestServer s;
  const auto account = s.register_member("alice");
  const int baseline = open_descriptors(s.process().pid());
  const auto end = Clock::now() + hold();

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    ++failures;
    ADD_FAILURE() << what;
  };
  auto welcomed = [&](support::WsClient& c, const char* who) {
    auto w = c.read_text(10s);
    if (!w || kind_of(*w) != "welcome") fail(std::string(who) + ": no welcome");
  };

  // (a) a "ping" request every 5 s.
  threads.emplace_back([&] {
    auto c = signed_in(s.port(), account.token);
    welcomed(*c, "requests");
    for (int i = 0; Clock::now() < end; ++i) {
      if (!round_trip(*c, i)) return fail("requests: dropped");
      std::this_thread::sleep_for(5s);
    }
  });
  // (b) a WebSocket-level ping every 5 s, nothing else until the end.
  threads.emplace_back([&] {
    auto c = signed_in(s.port(), account.token);
    welcomed(*c, "ws pings");
    while (Clock::now() < end) {
      c->send_ping();
      std::this_thread::sleep_for(5s);
    }
    if (!round_trip(*c, 0)) fail("ws pings: dropped");
  });
  // (c) a pong to every server ping, and one request at the end.
  threads.emplace_back([&] {
    auto c = signed_in(s.port(), account.token);
    welcomed(*c, "pongs");
    int pings = 0;
    while (Clock::now() < end) {
      auto text = c->read_text(30s);
      if (!text) return fail("pongs: dropped after " + std::to_string(pings) + " pings");
      if (kind_of(*text) == "ping") {
        ++pings;
        c->send_text(json({{"v", 1}, {"kind", "pong"}, {"id", json::parse(*text)["id"]}, {"payload", nullptr}}).dump());
      }
    }
    if (!round_trip(*c, 0)) fail("pongs: dropped at the end");
    if (pings < 3) fail("pongs: only " + std::to_string(pings) + " server pings in the hold time");
  });
  // (d) an "ack" envelope every 50 s as its only sign of life.
  threads.emplace_back([&] {
    auto c = signed_in(s.port(), account.token);
    welcomed(*c, "ack");
    for (auto next = Clock::now() + 50s; next < end; next += 50s) {
      std::this_thread::sleep_until(next);
      c->send_text(R"({"v":1,"kind":"ack","payload":null})");
    }
    std::this_thread::sleep_until(end);
    if (!round_trip(*c, 0)) fail("ack: dropped");
  });
  // A signed-in client that never says anything after its hello.
  threads.emplace_back([&] {
    auto c = signed_in(s.port(), account.token);
    welcomed(*c, "silent");
    int pings = 0;
    std::string close;
    while (auto text = c->read_text(40s)) {
      const json e = json::parse(*text);
      if (e["kind"] == "ping") ++pings;
      if (e["kind"] == "error") close = e["payload"]["close"];
    }
    if (pings != 3) fail("silent: " + std::to_string(pings) + " pings");
    if (close != "slowConsumer") fail("silent: closed with \"" + close + "\"");
    if (!c->closed()) fail("silent: not closed");
  });

  // Twenty sockets that never greet and never answer the close.
  std::atomic<int> released{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      if (support::silent_websocket_released(s.port(), 60s + 5s + 15s)) ++released;
    });

  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 20);
  // Every client is gone: the server holds what it held before them (store
  // connections the sign-ins left idle close within 20 s).
  int now = open_descriptors(s.process().pid());
  for (int i = 0; i < 300 && now > baseline; ++i) {
    std::this_thread::sleep_for(100ms);
    now = open_descriptors(s.process().pid());
  }
  EXPECT_LE(now, baseline);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
