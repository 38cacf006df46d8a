#pragma once
// HTTP types of the network layer. Only the listener, the routers and the
// WebSocket session include this header; domain code never sees Asio or Beast.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ChannelBinding = std::array<std::uint8_t, 32>;

// What the connection knows about a request beyond the message itself.
struct RequestContext {
  tcp::endpoint peer;
  std::optional<ChannelBinding> binding;  // TLS keying material; none on plain HTTP
  // Told when the connection's WebSocket completed its hello; null: nobody listens.
  std::function<void()> signed_in;
};

using Handler = std::function<asio::awaitable<Response>(Request&, const RequestContext&)>;

// Routes matched on the path only (the query is ignored). A path that is not
// listed gets 404 with an empty body; a listed path with another method 405.
// Every reply passes the permissive cross-origin layer.
class Router {
 public:
  void add(http::verb method, std::string path, Handler handler);
  // Every path that starts with `prefix`.
  void add_prefix(http::verb method, std::string prefix, Handler handler);

  asio::awaitable<Response> handle(Request& req, const RequestContext& ctx) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    bool prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// An awaitable that completes at once with `res`, for handlers with nothing to wait for.
asio::awaitable<Response> ready(Response res);

Response make_response(const Request& req, http::status status, std::string body = {},
                       const char* content_type = nullptr);
Response json_response(const Request& req, http::status status, std::string json_text);

// The answer to a request that could not be read or must not be served: 400
// for a malformed request, 431 when its header fields are too large. None
// when there is nobody to answer (the peer left, the read timed out, the
// transport failed). Every such answer closes the connection.
std::optional<Response> malformed_request_response(const boost::system::error_code& ec);
// The same for a request that was read but is ambiguous or of another
// protocol: a second Host header, an HTTP version other than 1.0 and 1.1.
std::optional<Response> unservable_request_response(const Request& req);
// The same for an HTTP/1.1 request without a Host header (HTTP/1.0 has none to
// send). The public listener only: the admin plane's guard answers it.
std::optional<Response> hostless_request_response(const Request& req);

struct ServerLimits {
  std::chrono::milliseconds tls_handshake{15'000};
  std::chrono::milliseconds read_request{30'000};  // headers and body of one request
  std::chrono::milliseconds idle_keep_alive{60'000};
  std::size_t body_limit = 2 * 1024 * 1024 + 1;
};

}  // namespace net
