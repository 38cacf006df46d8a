#include "support/http_client.hpp"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "netio/stream.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http_ns = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Connects, from the request's source address when it names one.
void connect(beast::tcp_stream& stream, const tcp::resolver::results_type& endpoints, const HttpRequest& request) {
  if (request.source_address.empty()) {
    stream.connect(endpoints);
    return;
  }
  // Only the first resolved endpoint is used here. The socket must be opened with that endpoint's
  // protocol before it can be bound, so the source address has to be of the same IP family.
  const tcp::endpoint target = *endpoints.begin();
  stream.socket().open(target.protocol());
  // Port 0 lets the system choose the source port.
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(request.source_address), 0));
  stream.socket().connect(target);
}

HttpReply exchange(netio::Stream& stream, const std::string& host, const HttpRequest& request) {
  http_ns::request<http_ns::string_body> req{http_ns::string_to_verb(request.method), request.target, 11};
  req.set(http_ns::field::host, host);
  // These come after Host, and set replaces, so a caller's own Host header wins.
  for (const auto& [k, v] : request.headers) req.set(k, v);
  req.body() = request.body;
  // Adds the Content-Length. A POST with no body still gets "Content-Length: 0", while a GET with
  // no body gets no such header.
  if (!request.body.empty() || request.method == "POST") req.prepare_payload();
  req.keep_alive(false);
  http_ns::write(stream, req);

  beast::flat_buffer buffer;
  http_ns::response_parser<http_ns::string_body> parser;
  // 64 MiB, above Beast's default for responses; a longer body makes the read throw.
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may announce a length with no body after it; without this the parser would
  // wait for bytes that never come.
  if (request.method == "HEAD") parser.skip(true);
  http_ns::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Names are lowercased so callers can look them up in one spelling. The unsigned char matters,
    // as tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto& slot = reply.headers[name];
    // Repeated headers are joined: "a" and then "b" under one name become "a, b".
    slot = slot.empty() ? std::string(f.value()) : slot + ", " + std::string(f.value());
  }
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace

HttpReply http(const std::string& host, unsigned short port, const HttpRequest& request, TlsOptions tls) {
  try {
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve(host, std::to_string(port));
    beast::tcp_stream tcp(ioc);
    connect(tcp, endpoints, request);
    if (!tls.enabled) {
      auto stream = netio::Stream::plain(std::move(tcp));
      return exchange(stream, host, request);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);  // the tests use self-made certificates
    // 12 pins both ends, since with a minimum alone the two sides could agree on 1.3. 13 needs
    // only the minimum. Another value leaves the context's own range.
    if (tls.version == 12) {
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    } else if (tls.version == 13) {
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    }
    auto stream = netio::Stream::tls(std::move(tcp), ctx);
    stream.handshake(asio::ssl::stream_base::client);
    auto reply = exchange(stream, host, request);
    // The version is settled by the handshake, so it is read from the live stream; the plain path
    // leaves this field alone.
    reply.tls_version = SSL_get_version(stream.native_handle());
    return reply;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("http request failed: ") + e.what());
  }
}

// Sends the bytes unchanged, closes the sending half and collects what comes back until the peer
// closes or an error ends it. An empty result can mean a refused connection as well as a silent
// close.
std::string raw_exchange(unsigned short port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // One send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a peer's
      // early close into an error instead of a SIGPIPE that would end the test program.
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool silent_websocket_released(unsigned short port, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each recv wakes after a second so the loop can look at the deadline; with a limit of 5 s the
  // answer comes within about 6 s.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);  // the 101, the notice, the close frame: never answered
    // A close or a reset counts as released. A receive timeout also gives n < 0, but with another
    // errno, so the wait goes on.
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return ended;
}

}  // namespace support
