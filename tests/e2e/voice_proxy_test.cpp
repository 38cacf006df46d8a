// The voice relay of the real binary against the stand-in media server: the
// upgrade through "/voice", bytes both ways over plain HTTP and TLS, and the
// answers when voice is off or not relayed.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_media_server.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

namespace voice_proxy_test {

using Env = support::TestServer::Env;

Env voice_env(const std::string& url) {
  return {{"QUORVANE_LIVEKIT_URL", url}, {"QUORVANE_LIVEKIT_API_KEY", "devkey"},
          {"QUORVANE_LIVEKIT_API_SECRET", "a secret of thirty-two bytes or more"}};
}

// Raw bytes over TCP or TLS, for what follows the 101.
class RawClient {
 public:
  RawClient(unsigned short port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      EXPECT_EQ(SSL_connect(ssl_), 1);
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  void send(const std::string& bytes) {
    const auto n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                        : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    ASSERT_EQ(n, static_cast<int>(bytes.size()));
  }
  // The next `n` bytes, or fewer when the stream ends first.
  std::string take(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    auto out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }
  // The head up to and with its blank line.
  std::string head() {
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const auto end = buffer_.find("\r\n\r\n");
    return take(end == std::string::npos ? buffer_.size() : end + 4);
  }

 private:
  bool fill() {
    char buf[4096];
    const int got = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// A WebSocket text frame as a server sends it (unmasked).
std::string text_frame(const std::string& text) { return std::string("\x81") + static_cast<char>(text.size()) + text; }

TEST(VoiceProxyE2E, SignallingIsRelayedBothWaysOverPlainAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    support::FakeMediaServer media("devkey", "a secret of thirty-two bytes or more");
    media.set_signal_greeting(text_frame("hello"));
    support::TestServer server(voice_env(media.ws_url() + "/"), false, tls);

    // A WebSocket client checks the accept key that came through the relay.
    {
      support::WsClient ws("127.0.0.1", server.port(), tls, "/voice/rtc?access_token=x");
      EXPECT_EQ(ws.read_text(), "hello");
    }

    RawClient raw(server.port(), tls);
    raw.send("GET /voice/rtc?access_token=x&v=1 HTTP/1.1\r\nHost: q.test\r\nConnection: Upgrade\r\n"
             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
             "early");
    const auto head = raw.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_EQ(raw.take(7 + 5), text_frame("hello") + "early");
    raw.send("both ways");
    EXPECT_EQ(raw.take(9), "both ways");

    const auto heads = media.signal_heads();
    ASSERT_EQ(heads.size(), 2u);
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(media.port()) + "\r\n";
    EXPECT_TRUE(heads[1].starts_with("GET /rtc?access_token=x&v=1 HTTP/1.1" + host)) << heads[1];

    // Without a token the media server's refusal comes back as it was.
    const auto refused = support::http("127.0.0.1", server.port(),
                                       {"GET", "/voice/rtc", {}, {{"Upgrade", "websocket"}}, {}}, {.enabled = tls});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "missing access_token");
    EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(VoiceProxyE2E, AnswersWhenVoiceIsOffOrItsUrlIsNotRelayed) {
  const struct {
    Env env;
    std::string body;
  } cases[] = {
      {voice_env("wss://media.test"), "voice signalling is not proxied by this server"},
      {{}, "voice is not configured on this server"},
  };
  for (const auto& c : cases) {
    support::TestServer server(c.env);
    const auto r = support::http_get("127.0.0.1", server.port(), "/voice/rtc?access_token=x");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace voice_proxy_test
