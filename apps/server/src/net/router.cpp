/*
 * Picks a handler for a request by path and method and builds the replies made without one. A
 * preflight is answered first; otherwise the routes are scanned in the order they were added, the
 * handler found is awaited or a 404 or 405 is made, and the cross-origin headers go on last. The
 * refusal helpers stand apart from the routes and return either a reply that closes the connection
 * or none.
 */
#include "net/http.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace net {

namespace {

std::string_view path_of(std::string_view target) {
  // "/a?x=1" gives "/a". The result is a view into the target, valid only while that text stays
  // unchanged.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return target;
}

// set replaces a field, so these values win over any the handler gave.
void add_cors(Response& res) {
  res.set("access-control-allow-origin", "*");
  res.set("access-control-expose-headers", "*");
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

// Takes no request, so it also works when parsing failed; the reply is HTTP/1.1 whatever the peer
// sent.
Response closing_reply(http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

std::optional<Response> malformed_request_response(const boost::system::error_code& ec) {
  // Only Beast's HTTP errors go on to the switch; timeouts and socket errors belong to other
  // categories and get no reply.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::body_limit:  // the listener's own 413
      return std::nullopt;
    case http::error::header_limit:
      return closing_reply(http::status::request_header_fields_too_large, "request header fields too large");
    default:
      return closing_reply(http::status::bad_request, "malformed request: " + ec.message());
  }
}

std::optional<Response> unservable_request_response(const Request& req) {
  if (req.version() != 10 && req.version() != 11)
    return closing_reply(http::status::bad_request, "unsupported HTTP version");
  if (req.count(http::field::host) > 1) return closing_reply(http::status::bad_request, "more than one Host header");
  return std::nullopt;
}

std::optional<Response> hostless_request_response(const Request& req) {
  // The field is counted, not read: an empty Host header passes as present.
  if (req.version() == 11 && req.count(http::field::host) == 0)
    return closing_reply(http::status::bad_request, "missing Host header");
  return std::nullopt;
}

void Router::add(http::verb method, std::string path, Handler handler) {
  routes_.push_back({method, std::move(path), false, std::move(handler)});
}

// The prefix is compared as plain text: "/api" also matches "/apix", while "/api/" does not match
// "/api".
void Router::add_prefix(http::verb method, std::string prefix, Handler handler) {
  routes_.push_back({method, std::move(prefix), true, std::move(handler)});
}

// The version is set first because keep_alive writes the Connection header according to it;
// prepare_payload comes last because it takes Content-Length from the body.
Response make_response(const Request& req, http::status status, std::string body, const char* content_type) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  if (content_type) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

asio::awaitable<Response> ready(Response res) { co_return res; }

Response json_response(const Request& req, http::status status, std::string json_text) {
  return make_response(req, status, std::move(json_text), "application/json");
}

asio::awaitable<Response> Router::handle(Request& req, const RequestContext& ctx) const {
  // Preflight: answered by the cross-origin layer itself.
  if (req.method() == http::verb::options && req.find("access-control-request-method") != req.end()) {
    Response res = make_response(req, http::status::ok);
    res.set("access-control-allow-origin", "*");
    res.set("access-control-allow-methods", "*");
    res.set("access-control-allow-headers", "*");
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
    co_return res;
  }

  const auto path = path_of(req.target());
  const bool head = req.method() == http::verb::head;
  const Route* found = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    const bool match = r.prefix ? path.starts_with(r.path) : path == r.path;
    if (!match) continue;
    // Remembered even when the method differs: if the path has only a POST route, a GET ends in
    // 405, not 404.
    path_known = true;
    // A GET route also serves HEAD. The first fit wins, so an earlier GET route is taken before a
    // later HEAD route for the same path.
    if (r.method == req.method() || (head && r.method == http::verb::get)) {
      found = &r;
      break;
    }
  }

  Response res;
  if (found) {
    res = co_await found->handler(req, ctx);
    if (head) {
      // Same head as GET, no body.
      const auto length = res.body().size();
      // The size is read before this and written back after it: a 120-byte GET body becomes an
      // empty body with Content-Length 120.
      res.body().clear();
      res.content_length(length);
    }
  } else {
    res = make_response(req, path_known ? http::status::method_not_allowed : http::status::not_found);
  }
  add_cors(res);
  co_return res;
}

}  // namespace net
