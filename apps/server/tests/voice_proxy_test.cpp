// The voice relay in-process: the public listener (plain and TLS) with the
// voice takeover, against a scripted media server on a raw loopback socket.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "identity/tls_config.hpp"
#include "listener_fixture.hpp"
#include "net/server.hpp"
#include "net/voice_proxy.hpp"
#include "net/voice_proxy_steps.hpp"
#include "support/certs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr std::string_view kNotConfigured = "voice is not configured on this server";
constexpr std::string_view kNotProxied = "voice signalling is not proxied by this server";

// Used on client sockets and on accepted ones. After ten silent seconds a blocked recv fails with
// EAGAIN: a Peer takes that for the end of the stream, while Client remembers it as a time-out.
void set_read_timeout(int fd) {
  // A server that never answers fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the whole test
// process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failure is not reported here. Scripts may still be writing when the relay hangs up, and a
    // test notices lost bytes through its own expectations.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- the scripted media server ----

// One accepted connection, after its request head was read.
struct Peer {
  // Borrowed: MediaServer::run opens and closes this descriptor around the script, so a script
  // must not close it.
  int fd;
  std::string pending;   // bytes that came with the head
  std::string received;  // everything read after the head

  void send(std::string_view bytes) { send_all(fd, bytes); }
  // Some bytes; empty at the end of the stream, on a failure or a time-out.
  std::string recv_some() {
    // These bytes are not appended to received, because run() already put them there; appending
    // them again would record them twice. The exchange empties pending, so the next call reads the
    // socket.
    if (!pending.empty()) return std::exchange(pending, {});
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    received.append(buf, static_cast<std::size_t>(n));
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Everything until the other side stops sending.
  void drain() {
    // The body is empty because recv_some does the recording in received. The loop ends when the
    // relay closes or stops sending, or at the read time-out.
    while (!recv_some().empty()) {
    }
  }
};

// One thread accepts connections and serves them one after another, so a script that does not
// return holds up the next connection. Tests talk to it through the script and the two record
// lists, which mutex_ guards.
class MediaServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit MediaServer(Script script = {}) : script_(std::move(script)) {
    // The port in the address stays 0, so bind picks a free one and getsockname reads it back
    // below. Tests running side by side therefore do not collide.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once listen has returned, the kernel queues incoming connections, so a client may connect
    // before the thread has reached accept.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known.
    thread_ = std::thread([this] { run(); });
  }
  // The shutdown makes the blocked accept fail, which ends run() and lets join return. The
  // descriptor is closed only after the join, so its number cannot be reused while the thread
  // still calls accept on it. A running script is waited for.
  ~MediaServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // Applies to connections whose head is read from now on; a script already running keeps the copy
  // that run() took.
  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Answers every request with these bytes, then closes.
  void reply_with(std::string bytes) {
    // The bytes are captured by value because the script runs on the server thread after this call
    // has returned. The close that follows also marks the end of a body sent without a length.
    set_script([bytes](Peer& p) { p.send(bytes); });
  }
  // A head is recorded before its script runs, so a client that holds the scripted answer will
  // find its own request here.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // What each finished connection sent after its head.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // As received(), once `count` connections have finished: the peer that
  // closed last may still be finishing its script when its client is done.
  std::vector<std::string> received_once(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // After 60 seconds this gives up and returns what there is, so callers check the size before
    // they index.
    finished_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= count; });
    return received_;
  }
  // Counted at accept, before a head is read, so a connection that sends nothing shows up as well.
  int connections() const { return connections_; }

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // The normal way out: the destructor's shutdown makes accept fail.
      if (c < 0) return;
      ++connections_;
      set_read_timeout(c);
      // Small writes leave at once instead of being gathered, which matters to the script that
      // sends its answer byte by byte.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Peer peer{c, {}, {}};
      std::string head;
      char buf[4096];
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A connection that ends before its blank line leaves `end` at npos. What came is recorded
        // as the head, and the script still runs.
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
        // The search covers the whole head again because the blank line may be split between two
        // reads.
        end = head.find("\r\n\r\n");
      }
      Script script;
      {
        std::lock_guard lock(mutex_);
        if (end != std::string::npos) {
          // If the request and "EARLY" arrive in one read, the head is cut behind its blank line
          // and "EARLY" goes to pending, for the script, and to received, for the record.
          peer.pending = head.substr(end + 4);
          peer.received = peer.pending;
          head.resize(end + 4);
        }
        heads_.push_back(head);
        // Copied so that it runs without the lock. Otherwise heads() and set_script() would block
        // for as long as a script is talking.
        script = script_;
      }
      // Without a script the connection is closed unanswered.
      if (script) script(peer);
      ::close(c);
      // Taken after the script has ended and the socket is closed, so a test woken by
      // received_once knows that both have happened.
      std::lock_guard lock(mutex_);
      received_.push_back(peer.received);
      finished_.notify_all();
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  // Mutable, like the mutex, because the const received_once waits on it.
  mutable std::condition_variable finished_;
  Script script_;
  // Filled by the one server thread in order of acceptance, as received_ is, so equal indexes in
  // the two lists mean the same connection.
  std::vector<std::string> heads_;
  std::vector<std::string> received_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// ---- the listener with the voice takeover ----

class Tls {
 public:
  Tls() {
    const auto files = support::write_self_signed(dir_.path(), "srv");
    auto config = tls::load_tls_files(files.cert, files.key);
    EXPECT_TRUE(config.has_value());
    // The asio context frees the handle it is given. The extra reference pays for that, so the
    // context stays valid when config goes away at the end of this constructor.
    SSL_CTX_up_ref(config->native_handle());
    server_.emplace(config->native_handle());
    client_ = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed, so a verifying client would fail the handshake.
    SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
  }
  ~Tls() { SSL_CTX_free(client_); }
  // Points into this object, so a Tls has to outlive the Listener that uses it; the tests declare
  // it first for that reason.
  asio::ssl::context* server() { return &*server_; }
  SSL_CTX* client() { return client_; }

 private:
  support::TempDir dir_;
  // Optional because the context can be built only after the certificate files have been written
  // and loaded.
  std::optional<asio::ssl::context> server_;
  SSL_CTX* client_ = nullptr;
};

std::shared_ptr<net::Upgrades> voice_takeovers(const voice_proxy::Settings& settings) {
  auto upgrades = std::make_shared<net::Upgrades>();
  // The settings are captured by value, so the hook does not depend on the caller's object.
  // already_read carries what the listener read beyond the request, such as "EARLY" in
  // expect_splice.
  upgrades->voice = [settings](netio::Stream& s, net::Request req, const net::RequestContext&,
                               beast::flat_buffer& already_read) {
    return voice_proxy::handle(s, std::move(req), already_read, settings);
  };
  return upgrades;
}

// The router gets no routes from here, so what the tests see under /voice comes from the takeover
// or from the router's built-in behaviour, as with preflights.
class Listener : public InProcessListener {
 public:
  explicit Listener(voice_proxy::Settings settings, asio::ssl::context* tls = nullptr)
      : InProcessListener(std::make_shared<net::Router>(), tls, net::ServerLimits{}, voice_takeovers(settings)) {}
};

voice_proxy::Settings settings_for(std::optional<std::string> url, voice_proxy::Limits limits = {}) {
  return {std::move(url), limits};
}

// ---- the client: raw bytes over TCP or TLS ----

struct Reply {
  // Stays 0 when no status line arrived, which no expected status equals.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

class Client {
 public:
  // Failures are reported with EXPECT because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor.
  explicit Client(unsigned short port, SSL_CTX* tls = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    set_read_timeout(fd_);
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      EXPECT_EQ(SSL_connect(ssl_), 1);
    }
  }
  ~Client() {
    // SSL_free does not close a descriptor attached with SSL_set_fd, so the close below is needed
    // for TLS too.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  void send(std::string_view bytes) {
    if (!ssl_) return send_all(fd_, bytes);
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // The end of what this side sends: a half-close, or close_notify on TLS.
  void close_write() {
    // Either way only this side's sending ends. The single SSL_shutdown call sends close_notify
    // without waiting for the peer's, so a late "bye" can still be read.
    if (ssl_) {
      SSL_shutdown(ssl_);
    } else {
      ::shutdown(fd_, SHUT_WR);
    }
  }
  // Some bytes; empty at the end of the stream, on a failure or a time-out.
  std::string recv_some() {
    if (!pending_.empty()) return std::exchange(pending_, {});
    char buf[8192];
    const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) {
      // Only read_to_close looks at this flag; the other readers treat a time-out like the end of
      // the stream.
      timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
      return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Exactly `n` bytes, or fewer when the stream ends first.
  std::string read_exactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      auto more = recv_some();
      if (more.empty()) break;
      out += more;
    }
    // The surplus is kept for the next read. Nothing is overwritten, since recv_some emptied
    // pending_ before this function read more. With n = 4 and "pingbye", "ping" is returned and
    // "bye" waits.
    if (out.size() > n) pending_ = out.substr(n), out.resize(n);
    return out;
  }
  // Everything until the server closes; "<timeout>" appended when it never does.
  std::string read_to_close() {
    std::string out;
    // A recv that returns 0 at the end of the stream leaves errno as it was, so an old EAGAIN
    // would make a proper close look like a time-out.
    errno = 0;
    for (;;) {
      auto more = recv_some();
      if (more.empty()) return timed_out_ ? out + "<timeout>" : out;
      out += more;
    }
  }
  // The head up to and with its blank line.
  std::string read_head() {
    std::string out;
    std::size_t end;
    while ((end = out.find("\r\n\r\n")) == std::string::npos) {
      auto more = recv_some();
      if (more.empty()) return out;
      out += more;
    }
    // Body bytes or spliced bytes often come in the same read as the head; they wait here for the
    // next call.
    pending_ = out.substr(end + 4);
    out.resize(end + 4);
    return out;
  }
  // One answer, its body framed by its content-length.
  Reply read_reply() {
    Reply r;
    const std::string head = read_head();
    std::size_t pos = head.find("\r\n");
    if (pos == std::string::npos) return r;
    const std::string status_line = head.substr(0, pos);
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 401 Unauthorized" the code is at 9 to 11,
    // and a line needs at least 12 characters to hold it.
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    while (pos + 2 < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      // pos stands on the line break before this line, hence the 2. For "HTTP/1.1 200 OK", "A: b"
      // and a blank line, pos goes 15, 21, 23; the blank line has no colon and is skipped, and 23
      // + 2 reaches the size of 25.
      const std::string line = head.substr(pos + 2, next - pos - 2);
      pos = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and the one space the listener writes after it. A repeated name keeps its
      // last value.
      r.headers[name] = line.substr(colon + 2);
    }
    // Reading by length leaves later bytes in place, so a second reply can be read from the same
    // connection. Without a content-length the body stays empty.
    if (r.headers.contains("content-length")) r.body = read_exactly(std::stoul(r.headers["content-length"]));
    return r;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool timed_out_ = false;
};

// Each extra header must bring its own line break, because the Connection line follows directly.
// That line makes the listener close after its answer, which read_to_close relies on.
std::string get(std::string_view target, std::string_view extra_headers = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: quorvane.test\r\n" + std::string(extra_headers) +
         "Connection: close\r\n\r\n";
}

// Does not ask for a close, so after a refused upgrade the same connection can carry another
// request.
std::string upgrade_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: quorvane.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

Reply ask(unsigned short port, const std::string& request, SSL_CTX* tls = nullptr) {
  Client c(port, tls);
  c.send(request);
  return c.read_reply();
}

// ---- the pure steps ----

TEST(VoiceProxySteps, UpstreamAddressFromTheUrl) {
  // Path and trailing slashes are dropped, the port defaults to 80 and IPv6 brackets stay. The
  // scheme is matched by case and must be ws or http; an empty host gives no address.
  const struct {
    std::string_view url;
    std::optional<std::string> address;
  } cases[] = {
      {"ws://127.0.0.1:7880/", "127.0.0.1:7880"},
      {"ws://127.0.0.1:7880///", "127.0.0.1:7880"},
      {"http://media", "media:80"},
      {"ws://media/some/path", "media:80"},
      {"ws://media:7880/rtc", "media:7880"},
      {"ws://[::1]:7880", "[::1]:7880"},
      {"ws://[::1]", "[::1]:80"},
      {"wss://media:443", std::nullopt},
      {"https://media", std::nullopt},
      {"WS://media:7880", std::nullopt},
      {"ws://", std::nullopt},
      {"ws:///rtc", std::nullopt},
      {"ws:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_proxy::upstream_address(c.url), c.address) << c.url;
}

TEST(VoiceProxySteps, ResponseHeadLinesAreTrimmedAndLowerCased) {
  // Covers runs of spaces, blanks around names and values, a line without a colon (dropped), a
  // value with a colon of its own (split at the first one) and a last line without a line break.
  const auto head =
      voice_proxy::parse_response_head("HTTP/1.1   101  Switching\r\n  Upgrade :  websocket \r\nno colon here\r\n"
                                       "Sec-WebSocket-Accept:a:b\r\nX-Empty:");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 101);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"upgrade", "websocket"}, {"sec-websocket-accept", "a:b"}, {"x-empty", ""}};
  EXPECT_EQ(head->headers, expected);

  // The parser takes any number up to 65535 with an optional plus. Whether it is a usable HTTP
  // status is decided later: 1000 parses but is answered with a 502.
  const struct {
    std::string_view head;
    std::optional<int> status;
  } statuses[] = {{"HTTP/1.1 +204 No", 204},  {"HTTP/1.1 65535", 65535}, {"HTTP/1.1 65536 X", std::nullopt},
                  {"HTTP/1.1 -1 X", std::nullopt}, {"HTTP/1.1 + X", std::nullopt}, {"HTTP/1.1", std::nullopt},
                  {"HTTP/1.1 2OO OK", std::nullopt}};
  for (const auto& s : statuses) {
    const auto parsed = voice_proxy::parse_response_head(s.head);
    EXPECT_EQ(parsed ? std::optional<int>(parsed->status) : std::nullopt, s.status) << s.head;
    if (!parsed) {
      // The error is the offending line itself, which the relay quotes in its "answered badly"
      // message.
      EXPECT_EQ(parsed.error(), s.head);
    }
  }
}

TEST(VoiceProxySteps, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but otherwise valid sequence gives one replacement, while bytes that can never form
  // a character give one each. So E2 82 before "x" becomes a single mark and the "x" survives, but
  // C0 AF becomes two.
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xC3", "a" + r},
      {"\xE2\x82x", r + "x"},            // one truncated sequence, one replacement
      {"\xED\xA0\x80", r + r + r},       // an encoded surrogate is three bad bytes
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},               // overlong
      {"\xFF", r},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_proxy::utf8_lossy(c.in), c.out);
}

// ---- through the listener ----

TEST(VoiceProxy, AnswersItselfWhenVoiceIsOffOrNotProxiedOrTheMethodIsNotGet) {
  // Would answer 200, so a request that wrongly got through shows in the status as well as in the
  // connection count at the end.
  MediaServer media([](Peer& p) { p.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  const std::string port = std::to_string(media.port());
  // The order of the checks shows in the POST rows: without a URL the answer is 404 whatever the
  // method, and 405 appears only when the URL is usable.
  const struct {
    std::optional<std::string> url;
    std::string method;
    int status;
    std::string_view body;
  } cases[] = {
      {std::nullopt, "GET", 404, kNotConfigured},
      {std::nullopt, "POST", 404, kNotConfigured},
      {"wss://127.0.0.1:" + port, "GET", 404, kNotProxied},
      {"https://127.0.0.1:" + port, "GET", 404, kNotProxied},
      {"WS://127.0.0.1:" + port, "GET", 404, kNotProxied},
      {"ws:///voice", "GET", 404, kNotProxied},
      {"ws://127.0.0.1:" + port, "POST", 405, ""},
      {"ws://127.0.0.1:" + port, "DELETE", 405, ""},
      {"ws://127.0.0.1:" + port, "HEAD", 405, ""},
  };
  for (const auto& c : cases) {
    Listener server(settings_for(c.url));
    for (const char* target : {"/voice", "/voice/rtc?access_token=x"}) {
      const auto r = ask(server.port(), c.method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                                   "Connection: close\r\n\r\n");
      const auto what = c.method + " " + target + " with " + c.url.value_or("no url");
      EXPECT_EQ(r.status, c.status) << what;
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, c.body) << what;
      }
      EXPECT_EQ(r.header("content-type"), c.body.empty() ? "<none>" : "text/plain; charset=utf-8") << what;
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << what;
    }
  }
  EXPECT_EQ(media.connections(), 0);
}

TEST(VoiceProxy, ForwardsTheMappedPathWithHostAndFilteredHeaders) {
  MediaServer media;
  media.reply_with("HTTP/1.1 200 OK\r\nContent-Type: text/x-test\r\nX-Upstream: 1\r\nContent-Length: 2\r\n\r\nok");
  // The slash after the port must not turn up in the forwarded path, which is expected as /rtc and
  // not //rtc.
  Listener server(settings_for(media.url() + "/"));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(media.port()) + "\r\n";

  // The first four headers concern one connection only and must not be forwarded, and X-Bin is
  // dropped for its non-ASCII byte. X-A comes twice, in different case, to show that both values
  // survive.
  const std::string headers =
      "Keep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\nTE: trailers\r\nProxy-Connection: x\r\n"
      "Authorization: Bearer t\r\nSec-WebSocket-Key: k\r\nX-A: 1\r\nX-B: 2\r\nx-a: 3\r\nX-Bin: a\x80z\r\n";
  const auto r = ask(server.port(), get("/voice/rtc?x=1", headers));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("content-type"), "text/x-test");
  EXPECT_EQ(r.header("x-upstream"), "<none>");
  ASSERT_EQ(media.heads().size(), 1u);
  // Names arrive in lower case with equal ones side by side in their order of arrival: x-a 1, x-a
  // 3, then x-b 2. Host names the media server instead of quorvane.test, and the relay writes its
  // own Connection line.
  EXPECT_EQ(media.heads()[0], "GET /rtc?x=1 HTTP/1.1\r\n" + host +
                                  "authorization: Bearer t\r\nsec-websocket-key: k\r\n"
                                  "x-a: 1\r\nx-a: 3\r\nx-b: 2\r\nConnection: close\r\n\r\n");

  // Only the /voice prefix is removed. An empty rest becomes "/", the query is kept as it is, and
  // a double slash is not collapsed.
  const struct {
    std::string_view target;
    std::string_view upstream;
  } paths[] = {{"/voice", "/"},      {"/voice/", "/"},         {"/voice?a=b", "/?a=b"},
               {"/voice/rtc", "/rtc"}, {"/voice/a/b?c=d&e", "/a/b?c=d&e"}, {"/voice//x", "//x"}};
  for (const auto& p : paths) {
    EXPECT_EQ(ask(server.port(), get(p.target)).status, 200) << p.target;
    EXPECT_EQ(media.heads().back(),
              "GET " + std::string(p.upstream) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")
        << p.target;
  }
}

TEST(VoiceProxy, AWebSocketUpgradeInAnyCaseIsAskedForUpstream) {
  MediaServer media;
  media.reply_with("HTTP/1.1 204 No Content\r\n\r\n");
  Listener server(settings_for(media.url()));
  const struct {
    std::string_view upgrade;
    bool asked;
  } cases[] = {{"websocket", true}, {"WebSocket", true}, {"WEBSOCKET", true}, {"websockets", false}, {"h2c", false}};
  for (const auto& c : cases) {
    // get() also sends "Connection: close", so the expected result rests on the Upgrade header
    // alone. The whole value has to match: "websockets" is not enough.
    ask(server.port(), get("/voice/rtc", "Upgrade: " + std::string(c.upgrade) + "\r\n"));
    const auto head = media.heads().back();
    EXPECT_TRUE(head.ends_with(c.asked ? "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                                       : "\r\nConnection: close\r\n\r\n"))
        << c.upgrade << ": " << head;
  }
}

// Answers 101 with a greeting right behind its head, echoes, and says "bye"
// once the client has finished sending.
void echo_after_upgrade(Peer& p) {
  // Head and greeting go out in one send, so the relay may well read both together and must pass
  // on what lies behind the blank line.
  p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nX-Case: MiXed\r\n\r\nGREETING");
  for (;;) {
    auto bytes = p.recv_some();
    if (bytes.empty()) break;
    p.send(bytes);
  }
  // Goes out after the client has ended its sending, so it arrives only if the relay passes on
  // that end and still keeps the other direction open.
  p.send("bye");
}

void expect_splice(unsigned short port, SSL_CTX* tls, MediaServer& media) {
  Client c(port, tls);
  // Bytes sent right behind the request sit in the listener's buffer.
  c.send(upgrade_request("/voice/rtc?access_token=x") + "EARLY");
  // The relay rewrites header names to lower case but keeps the values, here "MiXed", and the
  // order.
  EXPECT_EQ(c.read_head(),
            "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
            "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nx-case: MiXed\r\n\r\n");
  // 8 bytes of greeting plus 5 echoed ones. The greeting comes first because the script sends it
  // before it reads anything.
  EXPECT_EQ(c.read_exactly(13), "GREETINGEARLY");
  c.send("ping");
  EXPECT_EQ(c.read_exactly(4), "ping");
  c.close_write();
  EXPECT_EQ(c.read_to_close(), "bye");

  const auto received = media.received_once(1);
  ASSERT_EQ(received.size(), 1u);
  // "EARLY" appears once, whether it reached the media server with the head or in a later read.
  EXPECT_EQ(received[0], "EARLYping");
  EXPECT_TRUE(media.heads()[0].starts_with("GET /rtc?access_token=x HTTP/1.1\r\n")) << media.heads()[0];
  EXPECT_TRUE(media.heads()[0].find("sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n") != std::string::npos);
}

TEST(VoiceProxy, AnUpgradeSplicesBothWaysWithTheMediaServersBytesFirst) {
  MediaServer media(echo_after_upgrade);
  Listener server(settings_for(media.url()));
  expect_splice(server.port(), nullptr, media);
}

TEST(VoiceProxy, AnUpgradeSplicesOverTheTlsListener) {
  Tls tls;
  MediaServer media(echo_after_upgrade);
  Listener server(settings_for(media.url()), tls.server());
  expect_splice(server.port(), tls.client(), media);
}

TEST(VoiceProxy, ARefusedUpgradeIsAnOrdinaryAnswerAndTheConnectionGoesOn) {
  MediaServer media;
  // The length of 12 covers "unauthorized" only. If "EXTRA" were relayed, it would stand in front
  // of the next answer on the connection that stays open.
  media.reply_with("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nX-Other: 1\r\nContent-Length: 12\r\n\r\n"
                   "unauthorizedEXTRA");
  Tls tls;
  // The cast gives both list elements the type SSL_CTX*; a bare nullptr beside a pointer would not
  // let the list's type be deduced.
  for (SSL_CTX* client_tls : {static_cast<SSL_CTX*>(nullptr), tls.client()}) {
    Listener server(settings_for(media.url()), client_tls ? tls.server() : nullptr);
    Client c(server.port(), client_tls);
    c.send(upgrade_request("/voice/rtc"));
    const auto refused = c.read_reply();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "unauthorized");
    EXPECT_EQ(refused.header("content-type"), "text/plain");
    EXPECT_EQ(refused.header("x-other"), "<none>");
    // Still HTTP: the next request on the same connection is answered.
    c.send(get("/voice/again"));
    EXPECT_EQ(c.read_reply().status, 401);
    // get() asked for a close, so an empty result proves that nothing trailed the answer and that
    // the listener did close.
    EXPECT_EQ(c.read_to_close(), "");
  }
  EXPECT_EQ(media.heads().back().substr(0, 21), "GET /again HTTP/1.1\r\n");
}

TEST(VoiceProxy, MediaServerAnswersAreCheckedBeforeTheyAreRelayed) {
  MediaServer media;
  voice_proxy::Limits limits;
  // Small enough for rows on both sides of the edge: 1024 bytes pass, and 1025 are refused whether
  // announced or not.
  limits.max_body = 1024;
  Listener server(settings_for(media.url(), limits));
  const std::string kb(1024, 'k');
  const std::string none = "<none>", text = "text/plain; charset=utf-8";
  // The content type tells the two kinds of 502 apart: the relay's own messages are text/plain,
  // while an answer it read but could not relay has none. An unusable Content-Type is merely left
  // out of an ordinary answer, but a bad header in a 101 refuses the upgrade.
  const struct {
    const char* what;
    std::string answer;
    bool upgrade;
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"status past 999", "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\nhi", false, 502, "hi", none},
      {"status below 100", "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", false, 502, "", none},
      {"status with a plus", "HTTP/1.1 +404 Nope\r\nContent-Length: 0\r\n\r\n", false, 404, "", none},
      {"status too large", "HTTP/1.1 70000 X\r\n\r\n", false, 502,
       "voice signalling upstream answered badly: HTTP/1.1 70000 X", text},
      {"no status", "garbage\r\n\r\n", false, 502, "voice signalling upstream answered badly: garbage", text},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-", false, 502,
       "voice signalling upstream closed before answering", text},
      {"closed at once", "", false, 502, "voice signalling upstream closed before answering", text},
      {"body to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nto the end", false, 200, "to the end",
       "text/html"},
      {"body cut to its length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabcdef", false, 200, "abc", none},
      {"body ends early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 502, "", none},
      {"body at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + kb, false, 200, kb, none},
      {"announced body past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n" + kb + "k", false, 502, "",
       none},
      {"unannounced body past the limit", "HTTP/1.1 200 OK\r\n\r\n" + kb + "k", false, 502, "", none},
      {"body a 204 cannot carry", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", false, 502, "", none},
      {"content type with a control byte", "HTTP/1.1 200 OK\r\nContent-Type: a\x01z\r\nContent-Length: 1\r\n\r\nx",
       false, 200, "x", none},
      {"101 with a header that cannot go out", "HTTP/1.1 101 Switching Protocols\r\nBad Name: x\r\n\r\n", true, 502,
       "", none},
      {"101 with a control byte in a value", "HTTP/1.1 101 Switching Protocols\r\nX-A: a\x7fz\r\n\r\n", true, 502,
       "", none},
      {"refused upgrade", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nno", true,
       403, "no", "text/plain"},
  };
  for (const auto& c : cases) {
    // The listener stays the same for all rows; only the script changes, before the request that
    // is to meet it.
    media.reply_with(c.answer);
    const auto r = ask(server.port(), c.upgrade ? upgrade_request("/voice") : get("/voice"));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.what;
  }
}

TEST(VoiceProxy, AHeadInSmallPiecesIsAssembledAndAnEndlessOneRefused) {
  MediaServer media([](Peer& p) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npiece";
    // Each character is its own send with a pause behind it, so the blank line and the body are
    // likely to reach the relay in separate reads.
    for (char ch : answer) {
      p.send(std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
  });
  Listener server(settings_for(media.url()));
  const auto pieces = ask(server.port(), get("/voice"));
  EXPECT_EQ(pieces.status, 200);
  EXPECT_EQ(pieces.body, "piece");

  media.set_script([](Peer& p) {
    p.send("HTTP/1.1 200 OK\r\n");
    // Each line has 7 + 40 + 2 = 49 bytes, so about 98,000 bytes arrive without a blank line. The
    // relay has to stop on size, because the head never ends.
    for (int i = 0; i < 2000; ++i) p.send("X-Pad: " + std::string(40, 'p') + "\r\n");
    p.drain();  // stays open until the relay gives up
  });
  const auto endless = ask(server.port(), get("/voice"));
  EXPECT_EQ(endless.status, 502);
  EXPECT_EQ(endless.body, "voice signalling upstream sent an oversized response head");
}

TEST(VoiceProxy, AnUnreachableOrSilentMediaServerIsA502) {
  int closed_port = 0;
  {
    // Takes a free port and gives it up again at the end of the block, so that a connection to it
    // is refused.
    MediaServer gone;
    closed_port = gone.port();
  }
  Listener unreachable(settings_for("ws://127.0.0.1:" + std::to_string(closed_port)));
  const auto refused = ask(unreachable.port(), get("/voice"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with("voice signalling upstream unavailable: ")) << refused.body;
  // Something has to follow the prefix: the reason for the failure. Its wording depends on the
  // system, so only its presence is checked.
  EXPECT_GT(refused.body.size(), std::string_view("voice signalling upstream unavailable: ").size());

  voice_proxy::Limits quick;
  quick.connect = 2s;
  // Names under .invalid are reserved and never resolve, so this fails at the lookup and not at
  // the connection.
  Listener unresolvable(settings_for("ws://no-such-host.invalid:7880", quick));
  const auto unknown = ask(unresolvable.port(), get("/voice"));
  EXPECT_EQ(unknown.status, 502);
  EXPECT_TRUE(unknown.body.starts_with("voice signalling upstream unavailable: ")) << unknown.body;

  // Accepts and reads but never answers. The script ends when the relay hangs up, which also lets
  // the destructor join the thread.
  MediaServer silent([](Peer& p) { p.drain(); });
  voice_proxy::Limits limits;
  // Far below the client's ten-second read limit, so the relay's 502 arrives before the client
  // gives up.
  limits.answer = 200ms;
  Listener server(settings_for(silent.url(), limits));
  const auto r = ask(server.port(), get("/voice"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "voice signalling upstream read failed: timed out");
}

TEST(VoiceProxy, AnIdleRelayIsClosedOnBothSides) {
  MediaServer media([](Peer& p) {
    p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    p.drain();
  });
  voice_proxy::Limits limits;
  limits.idle = 300ms;
  Listener server(settings_for(media.url(), limits));
  Client c(server.port());
  c.send(upgrade_request("/voice"));
  EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 101 "));
  // Had the relay stayed open, the client's own read limit would have struck and the result would
  // be "<timeout>".
  EXPECT_EQ(c.read_to_close(), "");
  // The media server's side was closed too: its script ended.
  EXPECT_EQ(media.received_once(1).size(), 1u);
}

TEST(VoiceProxy, CrossOriginPreflightsStayWithTheRouter) {
  MediaServer media;
  Listener server(settings_for(media.url()));
  // Origin together with Access-Control-Request-Method makes this a preflight. The 200 comes from
  // the router; other methods that are not GET get a 405 from the voice takeover.
  const auto r = ask(server.port(), "OPTIONS /voice/rtc HTTP/1.1\r\nHost: x\r\nOrigin: https://a.test\r\n"
                                    "Access-Control-Request-Method: GET\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-methods"), "*");
  EXPECT_EQ(media.connections(), 0);
}

}  // namespace
