// Requests an HTTP/1.1 server must refuse, on the public listener and on the
// admin plane: each is answered with its status and Connection: close, and
// the listener goes on serving the next client.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server.hpp"

namespace malformed_http_test {

struct Case {
  const char* name;
  std::string request;  // everything after the request line's target and version
  int status;
};

std::string many_headers() {
  std::string h;
  for (int i = 0; i < 1000; ++i) h += "X-Header-" + std::to_string(i) + ": some value of a header\r\n";
  return h;
}

// Every case is a POST with a loopback Host so that, on the admin plane, only
// the fault itself can make the request fail.
std::vector<Case> cases() {
  const std::string host = "Host: 127.0.0.1\r\n";
  return {
      {"oversized header field", host + "X-Big: " + std::string(40'000, 'a') + "\r\n\r\n", 431},
      {"a thousand header fields", host + many_headers() + "\r\n", 431},
      {"length not a number", host + "Content-Length: abc\r\n\r\n", 400},
      {"negative length", host + "Content-Length: -1\r\n\r\n", 400},
      {"length past 64 bits", host + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"two different lengths", host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"length and chunked", host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk size", host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"bare line feeds", "Host: 127.0.0.1\nContent-Length: 0\n\n", 400},
      {"NUL in a header", host + std::string("X-Nul: a\0b\r\n\r\n", 13), 400},
      {"two Host headers", host + "Host: evil.example\r\nContent-Length: 0\r\n\r\n", 400},
      {"two Host headers, the loopback one last", "Host: evil.example\r\n" + host + "Content-Length: 0\r\n\r\n", 400},
  };
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

void expect_refused(unsigned short port, const std::string& target, const Case& c) {
  const auto reply = support::raw_exchange(port, "POST " + target + " HTTP/1.1\r\n" + c.request);
  EXPECT_EQ(status_line(reply).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << status_line(reply);
  const auto head = reply.substr(0, reply.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << c.name << ": " << head;
}

TEST(MalformedHttp, EachIsAnsweredAndTheListenersGoOn) {
  support::TestServer s({}, /*with_admin=*/true);
  for (const auto& c : cases()) {
    expect_refused(s.port(), "/auth/login", c);
    expect_refused(s.admin_port(), "/admin/registration", c);
    EXPECT_EQ(support::http_get("127.0.0.1", s.port(), "/health").status, 200) << c.name;
    EXPECT_EQ(s.admin("GET", "/admin/registration").status, 200) << c.name;
  }
}

// HTTP/1.1 requires a Host header; HTTP/1.0 predates it and is still served.
// (The admin plane's guard refuses both with its own answer.)
TEST(MalformedHttp, PublicListenerWantsAHostFromHttp11) {
  support::TestServer s;
  const auto without_host = support::raw_exchange(s.port(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(without_host), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(without_host.find("\r\n\r\nmissing Host header"), std::string::npos) << without_host;
  const auto old_client = support::raw_exchange(s.port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_line(old_client), "HTTP/1.0 200 OK");
  const auto with_host =
      support::raw_exchange(s.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(with_host), "HTTP/1.1 200 OK");
}

// The client preface of the next protocol version is not a request of this one.
TEST(MalformedHttp, Http2PrefaceIsRefused) {
  support::TestServer s({}, /*with_admin=*/true);
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  for (const auto port : {s.port(), s.admin_port()}) {
    const auto reply = support::raw_exchange(port, preface);
    EXPECT_EQ(status_line(reply).substr(0, 12), "HTTP/1.1 400") << reply;
  }
  EXPECT_EQ(support::http_get("127.0.0.1", s.port(), "/health").status, 200);
}

}  // namespace malformed_http_test
