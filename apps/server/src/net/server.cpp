#include "net/server.hpp"

#include <cstdio>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "identity/tls_config.hpp"

namespace net {

namespace {

using asio::use_awaitable;

// Ends the connection after a reply that does not keep it open.
asio::awaitable<void> close_stream(netio::Stream& s) {
  s.next_layer().expires_after(std::chrono::seconds(5));
  auto [ec] = co_await s.async_shutdown(asio::as_tuple(use_awaitable));
  (void)ec;
}

// Answered by the router's cross-origin layer whatever the path.
bool is_preflight(const Request& req) {
  return req.method() == http::verb::options && req.find("access-control-request-method") != req.end();
}

// One HTTP connection: requests are read and answered one after the other,
// each read under its deadline. A WebSocket upgrade ends it and is handed
// back, so that this frame is gone while the session lasts.
asio::awaitable<std::optional<Request>> serve_requests(netio::Stream& stream, const Router& router,
                                                       const RequestContext& ctx, const ServerLimits& limits,
                                                       const Upgrades* upgrades) {
  auto& tcp = stream.next_layer();
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      tcp.expires_after(limits.idle_keep_alive);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
      if (ec) co_return std::nullopt;
      buffer.commit(n);
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body_limit);
    tcp.expires_after(limits.read_request);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream) {
      co_await close_stream(stream);
      co_return std::nullopt;
    }
    if (ec == http::error::body_limit) {
      Request req = parser.release();
      Response res = make_response(req, http::status::payload_too_large,
                                   "Failed to buffer the request body: length limit exceeded",
                                   "text/plain; charset=utf-8");
      res.keep_alive(false);
      tcp.expires_after(limits.read_request);
      co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      co_await close_stream(stream);
      co_return std::nullopt;
    }
    if (ec) {
      if (auto res = malformed_request_response(ec)) {
        tcp.expires_after(limits.read_request);
        co_await http::async_write(stream, *res, asio::as_tuple(use_awaitable));
        co_await close_stream(stream);
      }
      co_return std::nullopt;
    }

    Request req = parser.release();
    auto refused = unservable_request_response(req);
    if (!refused) refused = hostless_request_response(req);
    if (refused) {
      tcp.expires_after(limits.read_request);
      co_await http::async_write(stream, *refused, asio::as_tuple(use_awaitable));
      co_await close_stream(stream);
      co_return std::nullopt;
    }
    tcp.expires_never();
    const auto path = req.target().substr(0, req.target().find('?'));
    if (upgrades && upgrades->voice && (path == "/voice" || path.starts_with("/voice/")) && !is_preflight(req)) {
      // The voice relay may take the connection over after its answer.
      if (!co_await upgrades->voice(stream, std::move(req), ctx, buffer)) co_return std::nullopt;
      continue;
    }
    if (upgrades && beast::websocket::is_upgrade(req) && path == "/ws") {
      if (!upgrades->ws) co_return std::nullopt;
      co_return std::move(req);
    }
    Response res = co_await router.handle(req, ctx);
    res.version(req.version());
    const bool keep = res.keep_alive() && req.keep_alive();
    res.keep_alive(keep);

    tcp.expires_after(limits.read_request);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    (void)wn;
    if (wec) co_return std::nullopt;
    if (!keep) {
      co_await close_stream(stream);
      co_return std::nullopt;
    }
  }
}

netio::Stream make_stream(tcp::socket socket, asio::ssl::context* tls) {
  beast::tcp_stream tcp(std::move(socket));
  return tls ? netio::Stream::tls(std::move(tcp), *tls) : netio::Stream::plain(std::move(tcp));
}

// How a connection is ended from outside (to make room for a newer one of
// its address): only on its own strand, and only while it lives.
struct Cut {
  std::function<void()> fn;
  bool fired = false;
};

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                                 ServerLimits limits, std::shared_ptr<const Upgrades> upgrades, PeerGate::Slot slot,
                                 std::shared_ptr<Cut> cut) {
  try {
    RequestContext ctx;
    boost::system::error_code ec;
    ctx.peer = socket.remote_endpoint(ec);
    if (slot) ctx.signed_in = [&slot] { slot.signed_in(); };
    // A moved-from tcp_stream keeps state of its own: it must not live on in
    // this frame for the connection's life.
    auto stream = make_stream(std::move(socket), tls);
    if (cut) {
      if (cut->fired) co_return;
      cut->fn = [&stream] {
        boost::system::error_code cec;
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, cec);
        stream.next_layer().socket().close(cec);
      };
    }
    if (tls) {
      stream.next_layer().expires_after(limits.tls_handshake);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (hec) co_return;
      ctx.binding = tls::export_channel_binding(stream.native_handle());
    }
    auto upgrade = co_await serve_requests(stream, *router, ctx, limits, upgrades.get());
    // The WebSocket session takes the connection over for good.
    if (upgrade) co_await upgrades->ws(stream, std::move(*upgrade), ctx);
    if (cut) cut->fn = nullptr;
  } catch (const std::exception&) {
    // A failing connection ends alone.
    if (cut) cut->fn = nullptr;
  }
}

// Over the io_context's own executor where there is one, so that the strand
// runs its handlers without the type-erased executor's copies.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// Tells of the listener's pauses for descriptors, once each way.
class PauseLog {
 public:
  explicit PauseLog(const PeerGate* gate) : gate_(gate) {}
  void paused() {
    if (paused_) return;
    paused_ = true;
    const auto& l = gate_->limits();
    std::fprintf(stderr,
                 "quorvane-server: accepting paused: %zu connections open, %zu of %zu descriptors kept for the "
                 "stores\n",
                 gate_->open(), l.descriptor_reserve, l.descriptor_limit);
  }
  void resumed() {
    if (!paused_) return;
    paused_ = false;
    std::fprintf(stderr, "quorvane-server: accepting again: %zu connections open\n", gate_->open());
  }

 private:
  const PeerGate* gate_;
  bool paused_ = false;
};

asio::awaitable<void> pause(const asio::any_io_executor& executor, std::chrono::milliseconds d) {
  asio::steady_timer timer(executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, asio::ssl::context* tls,
                            ServerLimits limits, std::string accept_error_prefix,
                            std::shared_ptr<const Upgrades> upgrades, std::shared_ptr<PeerGate> gate) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  PauseLog pauses(gate.get());
  // While the descriptors left are the reserve's, the listener looks again this often.
  constexpr std::chrono::milliseconds kRoomPoll{20};
  for (;;) {
    if (gate && !gate->has_room()) {
      pauses.paused();
      co_await pause(executor, kRoomPoll);
      continue;
    }
    // Each connection gets a strand of its own: its tasks never run at once.
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "%s%s\n", accept_error_prefix.c_str(), ec.message().c_str());
      // Out of descriptors and the like: pause instead of spinning.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      co_await pause(executor, backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    PeerGate::Slot slot;
    std::shared_ptr<Cut> cut;
    if (gate) {
      if (static_cast<std::size_t>(socket.native_handle()) >= gate->limits().descriptor_watermark) {
        // Something beside the connections took the descriptors: this one goes at once.
        boost::system::error_code cec;
        socket.close(cec);
        pauses.paused();
        co_await pause(executor, kRoomPoll);
        continue;
      }
      pauses.resumed();
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      cut = std::make_shared<Cut>();
      auto close = [strand = socket.get_executor(), weak = std::weak_ptr<Cut>(cut)] {
        asio::post(strand, [weak] {
          auto c = weak.lock();
          if (!c) return;
          c->fired = true;
          if (c->fn) c->fn();
        });
      };
      slot = gate->admit(pec ? std::string() : peer.address().to_string(), std::move(close));
    }
    // Replies and frames are small writes that must not wait for the peer's
    // delayed acknowledgement of the previous one.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto strand = socket.get_executor();
    asio::co_spawn(strand, connection(std::move(socket), router, tls, limits, upgrades, std::move(slot), std::move(cut)),
                   asio::detached);
  }
}

}  // namespace net
