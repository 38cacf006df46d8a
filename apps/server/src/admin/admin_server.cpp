// The admin listener. Each request's header is read first and judged by the
// guard before any body byte is taken; only then is the body read (at most
// the body limit) and the handler run on the blocking pool.

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "admin/admin_plane.hpp"
#include "net/blocking.hpp"
#include "net/http.hpp"
#include "wire/http_body.hpp"

namespace admin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

Response to_response(AdminReply reply, unsigned version) {
  Response res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  return res;
}

GuardHeaders guard_headers(const http::request_header<>& h) {
  GuardHeaders out;
  if (auto it = h.find(http::field::host); it != h.end()) out.host = std::string(it->value());
  out.origin = h.find(http::field::origin) != h.end();
  out.sec_fetch_site = h.find("sec-fetch-site") != h.end();
  return out;
}

// Runs the handler whole on the blocking pool; a job that throws is a 500.
asio::awaitable<AdminReply> run_handler(asio::thread_pool* pool, const AdminHandler* handler, AdminCall call) {
  auto job = [handler, call = std::move(call)]() -> AdminReply {
    try {
      return (*handler)(call);
    } catch (const std::exception& e) {
      return error_response(500, e.what());
    } catch (...) {
      return error_response(500, "admin task failed");
    }
  };
  auto reply = co_await net::run_blocking(*pool, std::move(job));
  co_return reply;
}

// The reply is the caller's named object: a temporary passed by value into a
// coroutine is copied into its frame wrongly by g++ 12 (a string body then
// frees memory it does not own).
asio::awaitable<void> write_and_close(beast::tcp_stream& stream, Response& res, std::chrono::milliseconds deadline) {
  res.keep_alive(false);
  stream.expires_after(deadline);
  auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (wec) co_return;
  // The client may still be sending the body we refused: closing with unread
  // bytes resets the connection and can destroy the reply before it is read.
  // Drain briefly, within a bounded time and amount, until the client closes.
  constexpr std::size_t drain_limit = 16 * 1024 * 1024;
  std::array<char, 16384> sink{};
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (drained < drain_limit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (rec) break;
    drained += n;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AdminRouter> router,
                                       asio::thread_pool* pool, AdminLimits limits) {
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  boost::system::error_code own_ec;
  const auto own = socket.local_endpoint(own_ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      stream.expires_after(limits.idle_keep_alive);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;

    Parser parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(boost::none);  // judged after the guard
    stream.expires_after(limits.read_request);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)hn;
    if (hec == http::error::header_limit) {
      Response res = to_response({431, {}, {}}, 11);
      co_await write_and_close(stream, res, limits.read_request);
      co_return;
    }
    if (hec) {
      if (auto res = net::malformed_request_response(hec))
        co_await write_and_close(stream, *res, limits.read_request);
      co_return;
    }
    // A second Host header would let the guard judge one and the client mean another.
    if (auto res = net::unservable_request_response(parser.get())) {
      co_await write_and_close(stream, *res, limits.read_request);
      co_return;
    }
    const unsigned version = parser.get().version();

    if (peer_ec || own_ec) co_return;  // no addresses: nothing to judge
    if (auto refused = localhost_guard(peer.address(), guard_headers(parser.get()), own.port())) {
      // The body is never read, so the connection cannot carry another request.
      Response res = to_response(std::move(*refused), version);
      co_await write_and_close(stream, res, limits.read_request);
      co_return;
    }

    if (auto length = parser.content_length(); length && *length > wire::max_body_bytes) {
      Response res = to_response(plain_reply(413, wire::body_too_large().body), version);
      co_await write_and_close(stream, res, limits.read_request);
      co_return;
    }
    parser.body_limit(wire::max_body_bytes);
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      (void)bn;
      if (bec == http::error::body_limit) {
        Response res = to_response(plain_reply(413, wire::body_too_large().body), version);
        co_await write_and_close(stream, res, limits.read_request);
        co_return;
      }
      if (bec) {
        if (auto res = net::malformed_request_response(bec))
          co_await write_and_close(stream, *res, limits.read_request);
        co_return;
      }
    }
    stream.expires_never();

    auto req = parser.release();
    const std::string method(req.method_string());
    auto found = router->match(method, req.target());
    AdminReply reply;
    std::string allow;
    switch (found.kind) {
      case AdminRouter::Match::Kind::not_found: reply = {404, {}, {}}; break;
      case AdminRouter::Match::Kind::wrong_method:
        reply = {405, {}, {}};
        allow = std::move(found.allow);
        break;
      case AdminRouter::Match::Kind::bad_path: reply = plain_reply(400, "Invalid URL: " + found.error); break;
      case AdminRouter::Match::Kind::found: {
        AdminCall call;
        call.method = method;
        call.target = std::string(req.target());
        if (auto it = req.find(http::field::content_type); it != req.end())
          call.content_type = std::string(it->value());
        call.body = std::move(req.body());
        call.params = std::move(found.params);
        reply = co_await run_handler(pool, found.handler, std::move(call));
        break;
      }
    }
    Response res = to_response(std::move(reply), version);
    if (!allow.empty()) res.set(http::field::allow, allow);
    if (req.method() == http::verb::head) {
      // The GET reply's head without its body.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    const bool keep = req.keep_alive();
    res.keep_alive(keep);
    stream.expires_after(limits.read_request);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    (void)wn;
    if (wec) co_return;
    if (!keep) {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const AdminRouter> router,
                                 asio::thread_pool* pool, AdminLimits limits) {
  try {
    co_await serve_connection(std::move(socket), std::move(router), pool, limits);
  } catch (const std::exception&) {
    // A failing connection ends alone.
  }
}

}  // namespace

asio::awaitable<void> serve_admin(tcp::acceptor& acceptor, std::shared_ptr<const AdminRouter> router,
                                  AdminLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(use_awaitable));
    if (ec) {
      std::fprintf(stderr, "quorvane-server: accept failed: %s\n", ec.message().c_str());
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      asio::steady_timer timer(executor, backoff);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto strand = socket.get_executor();
    asio::co_spawn(strand, connection(std::move(socket), router, &router->pool(), limits), asio::detached);
  }
}

}  // namespace admin
