// The signalling side of the test media server, spoken to over a raw socket:
// the voice proxy's tests rely on it relaying bytes exactly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/fake_media_server.hpp"

namespace {

using support::FakeMediaServer;

// One TCP connection to the loopback address. Received bytes pile up in a buffer, and both reading
// functions return all of it, not just what is new, until clear empties it.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion cannot be used in a constructor, so the outcome is kept for the test to
    // check.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Returns nothing because ASSERT_EQ needs a void function; a short send fails the test.
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

  // Reads until `total` bytes have arrived in all, the peer closes or nothing
  // comes for a generous while (so a broken fake fails instead of hanging).
  std::string read_until_size(std::size_t total) {
    while (received_.size() < total && read_some()) {
    }
    return received_;
  }
  // Also returns when the text never came, so callers have to check what they got.
  std::string read_until(const std::string& needle) {
    while (received_.find(needle) == std::string::npos && read_some()) {
    }
    return received_;
  }
  void clear() { received_.clear(); }

 private:
  // Waits up to ten seconds for one piece of data. A timeout, an error or a closed peer gives
  // false, which ends the loops above.
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// The sample handshake of RFC 6455.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The answer a server has to derive from kKey; the test compares it literally.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgrade_head(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST(FakeMediaServerSignal, UpgradesSendsTheGreetingAndEchoesRawBytes) {
  FakeMediaServer fake("devkey", "devsecret");
  // The greeting is a WebSocket text frame: two header bytes, then five of text. The explicit 7 is
  // their sum.
  fake.set_signal_greeting(std::string("\x81\x05hello", 7));
  RawConnection c(fake.port());
  ASSERT_TRUE(c.connected());
  // Bytes sent with the head are echoed too, after the greeting.
  const std::string head = upgrade_head("/rtc?access_token=abc&auto_subscribe=1");
  c.send(head + "early");
  // "early" is the last thing due, so once it has arrived the reply head and the greeting have
  // too.
  const std::string got = c.read_until("early");
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  const std::string reply_head = got.substr(0, end + 4);
  EXPECT_TRUE(reply_head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << reply_head;
  EXPECT_NE(reply_head.find(std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n"), std::string::npos)
      << reply_head;
  EXPECT_EQ(got.substr(end + 4), std::string("\x81\x05hello", 7) + "early");

  // Without this the size wanted below would count the bytes of the handshake.
  c.clear();
  // The length is given because the first byte is zero and would end a C string. The blank line
  // inside shows that bytes after the upgrade are not taken for an HTTP head.
  const std::string binary("\x00\x01\xff\r\n\r\nend", 10);
  c.send(binary);
  EXPECT_EQ(c.read_until_size(binary.size()), binary);

  const auto heads = fake.signal_heads();
  ASSERT_EQ(heads.size(), 1u);
  // The recorded head stops at its blank line, without "early".
  EXPECT_EQ(heads[0], head);
  // Signalling connections are not counted among the plain requests.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeMediaServerSignal, WithoutAccessTokenAnswersAPlain401) {
  FakeMediaServer fake("devkey", "devsecret");
  // No query at all, a query without the token, and a token that is present but empty.
  for (const char* target : {"/rtc", "/rtc/validate?auto_subscribe=1", "/rtc?access_token="}) {
    RawConnection c(fake.port());
    ASSERT_TRUE(c.connected());
    c.send(upgrade_head(target));
    const std::string got = c.read_until("\r\n\r\n");
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 ")) << got;
    EXPECT_NE(got.find("Content-Type: text/plain"), std::string::npos) << got;
    const auto cl = got.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos) << got;
    // 16 is the length of "Content-Length: "; stoul stops at the end of the line.
    const std::size_t length = std::stoul(got.substr(cl + 16));
    EXPECT_GT(length, 0u);
    // The body must be complete, so the wait is for head, four bytes of blank line and the
    // announced length.
    EXPECT_EQ(c.read_until_size(end + 4 + length).size(), end + 4 + length);
  }
  // Refused handshakes are recorded as well.
  EXPECT_EQ(fake.signal_heads().size(), 3u);
}

}  // namespace
