/*
 * One request loop serves both plain and TLS streams, with overloads of `lowest` and
 * `close_stream` hiding the difference. Bytes read past a request stay in one buffer that lives as
 * long as the loop, so pipelined requests are not lost. A request goes to the voice handler, the
 * WebSocket handler or the router, and the loop ends when a handler keeps the connection, an error
 * occurs or either side declines keep-alive.
 */
#pragma once
// One HTTP connection: requests are read and answered one after the other,
// each read under its deadline. Included by the plain and TLS listeners only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <boost/beast/websocket/rfc6455.hpp>

#include "net/server.hpp"

namespace net::detail {

using asio::use_awaitable;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Deadlines are set on the TCP layer, so both overloads lead there.
inline beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
inline beast::tcp_stream& lowest(TlsStream& s) { return beast::get_lowest_layer(s); }

// Shuts down sending only, so the client can still read the tail of the answer; an error here
// changes nothing.
inline asio::awaitable<void> close_stream(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

inline asio::awaitable<void> close_stream(TlsStream& s) {
  // The TLS shutdown waits for the peer's close_notify, so a silent client is cut off after five
  // seconds.
  lowest(s).expires_after(std::chrono::seconds(5));
  auto [ec] = co_await s.async_shutdown(asio::as_tuple(use_awaitable));
  (void)ec;
}

// Answered by the router's cross-origin layer whatever the path.
inline bool is_preflight(const Request& req) {
  // An OPTIONS request without this header is not a preflight and can still reach the voice
  // handler.
  return req.method() == http::verb::options && req.find("access-control-request-method") != req.end();
}

inline const auto& voice_takeover(const Upgrades& u, beast::tcp_stream&) { return u.voice_plain; }
inline const auto& voice_takeover(const Upgrades& u, TlsStream&) { return u.voice_tls; }

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const Router& router, const RequestContext& ctx,
                                     const ServerLimits& limits, const Upgrades* upgrades) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Skipped for the first request, which falls under the read deadline at once, and when
    // pipelined bytes are already waiting in the buffer.
    if (!first && buffer.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      lowest(stream).expires_after(limits.idle_keep_alive);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;

    // A parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.body_limit);
    lowest(stream).expires_after(limits.read_request);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream) {
      co_await close_stream(stream);
      co_return;
    }
    if (ec == http::error::body_limit) {
      Request req = parser.release();
      Response res = make_response(req, http::status::payload_too_large,
                                   "Failed to buffer the request body: length limit exceeded",
                                   "text/plain; charset=utf-8");
      // The rest of the body is still unread and would be taken for the next request, so the
      // connection cannot be reused.
      res.keep_alive(false);
      lowest(stream).expires_after(limits.read_request);
      co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
      co_await close_stream(stream);
      co_return;
    }
    if (ec) co_return;

    Request req = parser.release();
    // Handlers may run long or take the stream over, so the read deadline must not carry on into
    // them.
    lowest(stream).expires_never();
    // Without a '?' the whole target is kept. "/voice?a=1" gives "/voice", while "/voicemail"
    // matches neither voice test. The view points into `req`, so it must not be used once `req` is
    // moved away.
    const auto path = req.target().substr(0, req.target().find('?'));
    if (upgrades && (path == "/voice" || path.starts_with("/voice/")) && !is_preflight(req)) {
      // The voice relay may take the connection over after its answer.
      const auto& voice = voice_takeover(*upgrades, stream);
      if (voice) {
        // The handler gets `buffer` by reference: what it leaves there is read as the start of the
        // next request.
        if (!co_await voice(stream, std::move(req), ctx, buffer)) co_return;
        continue;
      }
    }
    if (upgrades && beast::websocket::is_upgrade(req) && path == "/ws") {
      // The WebSocket session takes the connection over for good.
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (upgrades->tls) co_await upgrades->tls(stream, std::move(req), ctx);
      } else {
        if (upgrades->plain) co_await upgrades->plain(stream, std::move(req), ctx);
      }
      co_return;
    }
    Response res = co_await router.handle(req, ctx);
    // Set before keep_alive, which picks the Connection header according to the version.
    res.version(req.version());
    // Either side can end the connection: a router answer that asks for close wins over a client
    // that wants to stay.
    const bool keep = res.keep_alive() && req.keep_alive();
    res.keep_alive(keep);

    lowest(stream).expires_after(limits.read_request);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    (void)wn;
    if (wec) co_return;
    if (!keep) {
      co_await close_stream(stream);
      co_return;
    }
  }
}


asio::awaitable<void> plain_connection(tcp::socket socket, std::shared_ptr<const Router> router, ServerLimits limits,
                                       std::shared_ptr<const Upgrades> upgrades);
asio::awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                     asio::ssl::context* tls, ServerLimits limits,
                                     std::shared_ptr<const Upgrades> upgrades);

}  // namespace net::detail
