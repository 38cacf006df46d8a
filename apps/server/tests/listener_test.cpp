// The HTTP listener in-process, with short limits, against raw sockets: the
// deadlines that keep a silent or slow peer from holding a connection.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "identity/tls_config.hpp"
#include "listener_fixture.hpp"
#include "net/server.hpp"
#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Short limits, so the deadlines show within a test.
std::shared_ptr<net::Router> echo_router() {
  // The reply is the request body plus one word telling whether the request context had a channel
  // binding, so "hi" over TLS comes back as "hi bound".
  auto router = std::make_shared<net::Router>();
  router->add(net::http::verb::post, "/echo",
              [](net::Request& req, const net::RequestContext& ctx) -> asio::awaitable<net::Response> {
                co_return net::make_response(req, net::http::status::ok,
                                             req.body() + (ctx.binding ? " bound" : " plain"));
              });
  return router;
}

// Each deadline is 300 ms, far below the 10 s a raw client waits, so a server that closes in time
// cannot be confused with a client that gave up. The body limit of 1024 bytes lies between the
// 1000 and 2000 sent below.
net::ServerLimits short_limits() {
  net::ServerLimits limits;
  limits.tls_handshake = 300ms;
  limits.read_request = 300ms;
  limits.idle_keep_alive = 300ms;
  limits.body_limit = 1024;
  return limits;
}

// Without a TLS context the listener speaks plain HTTP.
class Listener : public InProcessListener {
 public:
  explicit Listener(asio::ssl::context* tls = nullptr) : InProcessListener(echo_router(), tls, short_limits()) {}
};

// A raw client socket; reads wait at most 10 s so a server that never closes
// fails the test instead of hanging it.
struct RawClient {
  int fd;
  // EXPECT is used because googletest's fatal assertions return from the function and cannot stand
  // in a constructor.
  explicit RawClient(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process.
  void send(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Everything until the server closes; "timeout" when it never does.
  std::string read_to_close() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return out;
      // A receive timeout adds the marker to what came so far. Other errors, such as a reset,
      // count as the server having closed.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? out + "<timeout>" : out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Covers the request deadline at three points: before any byte, within the headers, and within a
// body of which 3 of the 10 announced bytes arrive.
TEST(Listener, SilentAndSlowPeersAreDisconnected) {
  Listener server;
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"headers never finished", "POST /echo HTTP/1.1\r\nHost: x\r\n"},
      {"body shorter than announced", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    if (!c.sent.empty()) client.send(c.sent);
    // The server closes without writing anything, not even an error response.
    EXPECT_EQ(client.read_to_close(), "") << c.what;
  }
}

TEST(Listener, KeepAliveServesSeveralRequestsThenIdlesOut) {
  Listener server;
  RawClient client(server.port());
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none");
  // The second request goes out without waiting for the first reply, so the server may already
  // hold its bytes while it answers the first and must not drop them.
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo");
  const std::string all = client.read_to_close();
  EXPECT_NE(all.find("one plain"), std::string::npos) << all;
  EXPECT_NE(all.find("two plain"), std::string::npos) << all;
  // No marker means the server itself ended the connection once it had been idle for its limit.
  EXPECT_EQ(all.find("<timeout>"), std::string::npos) << all;
}

TEST(Listener, OversizedBodyIsRefusedWith413) {
  Listener server;
  const auto r = support::http("127.0.0.1", server.port(), {"POST", "/echo", std::string(2000, 'x'), {}, {}});
  EXPECT_EQ(r.status, 413);
  const auto ok = support::http("127.0.0.1", server.port(), {"POST", "/echo", std::string(1000, 'x'), {}, {}});
  EXPECT_EQ(ok.status, 200);
}

TEST(Listener, TlsConnectionsCarryAChannelBindingAndSilentHandshakesEnd) {
  support::TempDir dir;
  const auto files = support::write_self_signed(dir.path(), "srv");
  auto config = tls::load_tls_files(files.cert, files.key);
  ASSERT_TRUE(config.has_value()) << config.error();
  // The asio context built from a native handle takes ownership and frees it when destroyed, as
  // config does with its own. The extra reference gives each of them one to release.
  SSL_CTX_up_ref(config->native_handle());
  asio::ssl::context ctx(config->native_handle());
  // Declared after ctx, so it is destroyed first and its thread has ended before the context goes
  // away.
  Listener server(&ctx);

  const auto r = support::http("127.0.0.1", server.port(), {"POST", "/echo", "hi", {}, {}}, {.enabled = true});
  EXPECT_EQ(r.body, "hi bound");

  // A plain socket that never starts the handshake, so the handshake deadline has to close it.
  RawClient silent(server.port());
  EXPECT_EQ(silent.read_to_close(), "");
}

}  // namespace
