// The media server side of the voice proxy: one plain TCP exchange per request.

#include <array>
#include <charconv>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include "net/voice_proxy_impl.hpp"
#include "net/voice_proxy_steps.hpp"

namespace voice_proxy::detail {

namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr std::size_t kMaxHead = 65'536;

std::string error_text(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// The cross-origin headers the router puts on every answer of the public listener.
void add_cors(net::Response& res) {
  res.set("access-control-allow-origin", "*");
  res.set("access-control-expose-headers", "*");
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Exchange to_exchange(net::Response& res) {
  add_cors(res);
  Exchange out;
  out.keep_alive = res.keep_alive();
  std::ostringstream bytes;
  bytes << res;
  out.answer = std::move(bytes).str();
  return out;
}

Exchange answer(const net::Request& req, http::status status, std::string text = {}) {
  net::Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  if (!text.empty()) res.set(http::field::content_type, kPlainText);
  res.body() = std::move(text);
  res.prepare_payload();
  return to_exchange(res);
}

Exchange bad_gateway(const net::Request& req, std::string text = {}) {
  return answer(req, http::status::bad_gateway, std::move(text));
}

// The media server's ordinary answer: its status, its content type, its body.
Exchange relayed(const net::Request& req, const ResponseHead& head, std::string body) {
  try {
    net::Response res{http::status::bad_gateway, req.version()};
    if (head.status >= 100 && head.status <= 999) res.result(head.status);
    res.keep_alive(req.keep_alive());
    for (const auto& [name, value] : head.headers) {
      if (name != "content-type") continue;
      if (valid_header_value(value)) res.set(http::field::content_type, value);
      break;
    }
    res.body() = std::move(body);
    res.prepare_payload();  // throws for a body that this status cannot carry
    return to_exchange(res);
  } catch (const std::exception&) {
    return bad_gateway(req);
  }
}

std::optional<std::uint64_t> content_length(const ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name != "content-length") continue;
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Resolves the address and connects to the first socket address that takes
// the connection, all within `timeout`. The error's text, or empty.
asio::awaitable<std::string> connect(beast::tcp_stream& upstream, const std::string& address,
                                     std::chrono::milliseconds timeout) {
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const auto deadline = Clock::now() + timeout;
  auto executor = upstream.get_executor();
  // The resolver has no deadline of its own; the timer's handler shares it so
  // a late expiry never reaches a resolver that is gone.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, results] = co_await resolver->async_resolve(host, port, asio::as_tuple(use_awaitable));
  timer.cancel();
  if (rec == asio::error::operation_aborted) co_return std::string("timed out");
  if (rec) co_return rec.message();
  if (results.empty()) co_return std::string("could not resolve to any address");

  upstream.expires_at(deadline);
  auto [cec, endpoint] = co_await upstream.async_connect(results, asio::as_tuple(use_awaitable));
  (void)endpoint;
  if (cec) co_return error_text(cec);
  co_return std::string();
}

}  // namespace

asio::awaitable<Exchange> ask_media_server(const net::Request& req, const Settings& settings) {
  if (!settings.url) co_return answer(req, http::status::not_found, "voice is not configured on this server");
  const auto address = upstream_address(*settings.url);
  if (!address) co_return answer(req, http::status::not_found, "voice signalling is not proxied by this server");
  if (req.method() != http::verb::get) co_return answer(req, http::status::method_not_allowed);

  const bool upgrade = wants_upgrade(req);
  const std::string head = request_head(req, *address, upstream_path(req.target()), upgrade);

  beast::tcp_stream upstream(co_await asio::this_coro::executor);
  const std::string unavailable = co_await connect(upstream, *address, settings.limits.connect);
  if (!unavailable.empty()) co_return bad_gateway(req, "voice signalling upstream unavailable: " + unavailable);

  // One deadline for the whole answer: a media server that accepts and then
  // stays silent must not hold the request forever.
  upstream.expires_after(settings.limits.answer);
  auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(head), asio::as_tuple(use_awaitable));
  (void)wn;
  if (wec) co_return bad_gateway(req, "voice signalling upstream write failed: " + error_text(wec));

  std::string received;
  received.reserve(1024);
  std::array<char, 8192> chunk;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto [rec, n] = co_await upstream.async_read_some(asio::buffer(chunk.data(), 2048), asio::as_tuple(use_awaitable));
    if (rec == asio::error::eof) co_return bad_gateway(req, "voice signalling upstream closed before answering");
    if (rec) co_return bad_gateway(req, "voice signalling upstream read failed: " + error_text(rec));
    received.append(chunk.data(), n);
    if (received.size() >= 4) head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos && received.size() > kMaxHead)
      co_return bad_gateway(req, "voice signalling upstream sent an oversized response head");
  }
  const auto parsed = parse_response_head(std::string_view(received).substr(0, head_end));
  if (!parsed) co_return bad_gateway(req, "voice signalling upstream answered badly: " + parsed.error());
  std::string rest = received.substr(head_end + 4);

  if (upgrade && parsed->status == 101) {
    auto switching = switching_head(*parsed);
    if (!switching) co_return bad_gateway(req);
    upstream.expires_never();
    Exchange out;
    out.answer = std::move(*switching);
    out.upstream.emplace(std::move(upstream));
    out.rest = std::move(rest);
    co_return out;
  }

  // An ordinary answer. Its body is read whole, up to the size limit; one
  // that ends early, fails or would pass the limit is not passed on as if it
  // were complete.
  const auto length = content_length(*parsed);
  const std::size_t max_body = settings.limits.max_body;
  if (length && *length > max_body) co_return bad_gateway(req);
  std::string body = std::move(rest);
  bool complete = length && body.size() >= *length;
  while (!complete && body.size() <= max_body) {
    auto [rec, n] = co_await upstream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    body.append(chunk.data(), n);
    if (length) complete = body.size() >= *length;
    if (rec) {
      if (!length && rec == asio::error::eof) complete = true;
      break;
    }
  }
  if (!complete || (!length && body.size() > max_body)) co_return bad_gateway(req);
  if (length) body.resize(*length);
  co_return relayed(req, *parsed, std::move(body));
}

}  // namespace voice_proxy::detail
