// The ceiling for chat_load: a bare broadcast server on the same stack
// (Beast WebSocket over Asio), without accounts, storage or checks. It speaks
// just enough of the server's protocol for chat_load to drive it with the same
// parameters: registration answers a made-up token, the admin plane answers
// 200, a hello gets a welcome, "channel.create" announces one channel and
// "message.send" broadcasts a message frame of the server's size to every
// connection before its answer.
//
// Started by the load clients like the server: QUORVANE_BIND and
// QUORVANE_ADMIN_PORT say where to listen; it prints "listening on" once ready.
//
// It is a yardstick, so it is kept as lean as Beast allows: one single-threaded
// io_context per CPU, each connection living on one of them (no strands, no
// locks on its state), a plain socket under the WebSocket stream (no timers),
// a callback write chain over a queue of shared frames, and a broadcast that
// hands the frame to each thread once rather than to each member.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

using Frame = std::shared_ptr<const std::string>;

class Conn;

// The members living on one io_context, touched only from its thread: a
// broadcast costs one post per thread rather than one per member.
struct Shard {
  asio::io_context* ioc = nullptr;
  std::vector<std::shared_ptr<Conn>> members;
};

std::vector<std::unique_ptr<Shard>> shards;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Shard& home) : ws(std::move(s)), shard(home) {}
  websocket::stream<tcp::socket> ws;
  Shard& shard;

  // Only on the connection's own io_context: one write in flight, the rest in
  // order behind it.
  void push(Frame f) {
    out_.push_back(std::move(f));
    if (!writing_) write_next();
  }

 private:
  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws.text(true);
    ws.async_write(asio::buffer(*out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->out_.pop_front();
      if (ec) {
        // The reader sees the failure too and takes the connection out of the room.
        self->out_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    });
  }

  std::deque<Frame> out_;
  bool writing_ = false;
};

std::atomic<unsigned long> message_number{0};

// Every member gets the same frame. The caller's own thread queues it at once,
// so that the caller's copy goes out before the answer that follows.
void broadcast(const Conn& from, const Frame& f) {
  for (auto& s : shards) {
    if (s.get() == &from.shard)
      for (auto& c : s->members) c->push(f);
    else
      asio::post(*s->ioc, [s = s.get(), f] {
        for (auto& c : s->members) c->push(f);
      });
  }
}

Frame frame(const json& j) { return std::make_shared<const std::string>(j.dump()); }

// A frame shaped and sized like the server's "message" event.
Frame message_frame(const std::string& channel, const std::string& author, const std::string& body) {
  char id[32];
  std::snprintf(id, sizeof id, "msg_01hzx%017lu", message_number.fetch_add(1));
  return frame({{"v", 1},
                {"kind", "event"},
                {"stream", channel},
                {"payload",
                 {{"message",
                   {{"id", id},
                    {"channelId", channel},
                    {"authorId", author},
                    {"body", body},
                    {"sentAt", "2026-12-17T08:00:00.123Z"},
                    {"reactions", json::array()},
                    {"attachments", json::array()}}},
                  {"type", "message"}}}});
}

asio::awaitable<void> websocket_session(std::shared_ptr<Conn> c, http::request<http::string_body> req) {
  auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::string user;
  bool joined = false;
  const std::string channel = "chn_01hzxload000000000000000";
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    const json e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (e.is_discarded()) continue;
    const std::string kind = e.value("kind", "");
    if (kind == "hello") {
      user = e["payload"].value("auth", "");
      if (!joined) c->shard.members.push_back(c);
      joined = true;
      c->push(frame({{"v", 1}, {"kind", "welcome"}, {"payload", {{"session", {{"userId", user}}}}}}));
    } else if (kind == "ping") {
      c->push(frame({{"v", 1}, {"kind", "pong"}, {"id", e["id"]}, {"payload", nullptr}}));
    } else if (kind == "req") {
      const std::string method = e["payload"].value("method", "");
      json result = json::object();
      if (method == "channel.create") {
        result = {{"id", channel}, {"name", "load"}};
        broadcast(*c, frame({{"v", 1}, {"kind", "event"}, {"payload", {{"channel", result}, {"type", "channel"}}}}));
      } else if (method == "message.send") {
        const json& params = e["payload"]["params"];
        broadcast(*c, message_frame(channel, user, params.value("body", "")));
      }
      c->push(frame({{"v", 1}, {"kind", "res"}, {"id", e["id"]}, {"payload", {{"result", result}}}}));
    }
  }
  auto& m = c->shard.members;
  if (const auto it = std::find(m.begin(), m.end(), c); it != m.end()) {
    *it = std::move(m.back());
    m.pop_back();
  }
}

asio::awaitable<void> connection(tcp::socket socket, Shard& shard) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await websocket_session(std::make_shared<Conn>(std::move(socket), shard), std::move(req));
      co_return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    if (req.target() == "/auth/register") {
      const json body = json::parse(req.body(), nullptr, false);
      std::string name = "member";
      if (!body.is_discarded() && body.contains("credentials")) name = body["credentials"].value("username", name);
      res.body() = json({{"token", {{"token", "tok_" + name}}}, {"account", {{"id", "usr_" + name}}}}).dump();
    } else {
      res.body() = "{}";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !req.keep_alive()) co_return;
  }
}

using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

// Runs on the first io_context; hands the accepted sockets out in turn, so
// each connection stays on one thread for its life.
asio::awaitable<void> listen(tcp::acceptor acceptor) {
  static std::size_t next = 0;  // both listeners run on the first io_context
  for (;;) {
    Shard& shard = *shards[next++ % shards.size()];
    auto [ec, socket] = co_await acceptor.async_accept(*shard.ioc, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(*shard.ioc, connection(std::move(socket), shard), asio::detached);
  }
}

tcp::acceptor open_acceptor(asio::io_context& ioc, const std::string& host, unsigned short port) {
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address(host), port));
  a.listen(4096);
  return a;
}

}  // namespace

int main() {
  const char* bind = std::getenv("QUORVANE_BIND");
  const std::string where = bind ? bind : "127.0.0.1:8787";
  const auto colon = where.rfind(':');
  cpu_set_t set;
  CPU_ZERO(&set);
  const int threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  Contexts ioc;
  for (int i = 0; i < threads; ++i) {
    ioc.push_back(std::make_unique<asio::io_context>(1));
    shards.push_back(std::make_unique<Shard>(Shard{ioc.back().get(), {}}));
  }
  try {
    asio::co_spawn(*ioc[0],
                   listen(open_acceptor(*ioc[0], where.substr(0, colon),
                                        static_cast<unsigned short>(std::atoi(where.c_str() + colon + 1)))),
                   asio::detached);
    if (const char* admin = std::getenv("QUORVANE_ADMIN_PORT"))
      asio::co_spawn(*ioc[0],
                     listen(open_acceptor(*ioc[0], "127.0.0.1", static_cast<unsigned short>(std::atoi(admin)))),
                     asio::detached);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ceiling server: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "ceiling server listening on %s with %d threads\n", where.c_str(), threads);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&ioc, i] {
      auto guard = asio::make_work_guard(*ioc[static_cast<std::size_t>(i)]);
      ioc[static_cast<std::size_t>(i)]->run();
    });
  ioc[0]->run();
  for (auto& t : pool) t.join();
  return 0;
}
