/*
 * Checks the HTTPS probe from the target built by prepare_probe() to the reply or error text
 * returned by get(). A real server covers healthy replies and refused certificates, while
 * FakePeer, a small TLS server on its own thread, covers requests and connection endings that need
 * exact control. The error texts are compared closely because host_core sorts failures by their
 * wording. A target is built once and then used for many calls, also from several threads.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host_core/certs.hpp"
#include "host_core/server_env.hpp"
#include "host_core/tls.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tls_probe {
namespace {

using namespace std::chrono_literals;

support::TestServer tls_server(const std::string& cert, const std::string& key) {
  return support::TestServer({{"QUORVANE_TLS_CERT", cert}, {"QUORVANE_TLS_KEY", key}});
}

std::string address(const support::TestServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(TlsProbe, HealthFromTheServerServingAMadeSet) {
  support::TempDir dir;
  const auto made = certs::create_set(dir / "secure-sharing", "My-PC.local", {"127.0.0.1"}, false);
  ASSERT_TRUE(made) << made.error();
  auto server = tls_server(made->tls.cert_path, made->tls.key_path);
  const auto target = prepare_probe({made->tls.cert_path, made->tls.key_path, " MY-PC.local "});
  ASSERT_TRUE(target) << target.error();
  const auto reply = get(address(server), "/health", *target, 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("quorvane-server"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("\"status\":\"ok\""), std::string::npos) << reply->body;

  // One target serves several probes at once.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      const auto r = get(address(server), "/status", *target, 5s);
      if (r && r->status == 200) ++ok;
    });
  // The threads hold references to ok, server and target, so they must end before the count is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
}

TEST(TlsProbe, CertificateFailuresAreWordedForTheClassifier) {
  support::TempDir dir;
  const auto ca = support::make_test_ca("Probe CA");
  const auto other_ca = support::make_test_ca("Other CA");
  const auto good = support::issue_leaf(ca, {.dns = {"my-pc.local"}});
  // The probe trusts what the configured chain file names: the test CA.
  const auto chain = support::write_text_file(dir / "chain.pem", good.cert + ca.cert).string();
  // The key path names a file that is never written; preparing a target succeeds without it.
  const auto target = prepare_probe({chain, (dir / "unused").string(), "my-pc.local"});
  ASSERT_TRUE(target) << target.error();

  struct Row {
    const char* what;
    support::PemPair served;
    std::string issuer;
    std::string reason;
    // What is_certificate_expired() should answer. It is true for a certificate that is not valid
    // yet as well, so both date failures are sorted alike.
    bool expired;
  };
  // Each leaf differs from the good one in a single respect, so the reason reported can have only
  // one cause.
  const std::vector<Row> rows = {
      {"another name", support::issue_leaf(ca, {.dns = {"other.local"}}), ca.cert,
       "certificate not valid for name my-pc.local", false},
      {"another issuer", support::issue_leaf(other_ca, {.dns = {"my-pc.local"}}), other_ca.cert, "unknown issuer",
       false},
      {"expired", support::issue_leaf(ca, {.dns = {"my-pc.local"}, .not_before = -48h, .not_after = -24h}), ca.cert,
       "certificate expired", true},
      {"not yet valid", support::issue_leaf(ca, {.dns = {"my-pc.local"}, .not_before = 24h, .not_after = 48h}),
       ca.cert, "certificate not valid yet", true},
      {"client certificate", support::issue_leaf(ca, {.dns = {"my-pc.local"}, .server_auth = false}), ca.cert,
       "certificate not usable for server authentication", false},
  };
  // The same two files are overwritten for each row, and a new server is started to serve them.
  for (const auto& r : rows) {
    const auto cert = support::write_text_file(dir / "served.pem", r.served.cert + r.issuer).string();
    const auto key = support::write_text_file(dir / "served.key", r.served.key).string();
    auto server = tls_server(cert, key);
    const auto reply = get(address(server), "/health", *target, 5s);
    ASSERT_FALSE(reply) << r.what;
    EXPECT_EQ(reply.error(), "TLS: invalid peer certificate: " + r.reason) << r.what;
    EXPECT_TRUE(host_core::is_certificate_error(reply.error())) << r.what;
    EXPECT_EQ(host_core::is_certificate_expired(reply.error()), r.expired) << r.what;
  }

  // The good leaf passes through the same target.
  const auto key = support::write_text_file(dir / "good.key", good.key).string();
  // Five refusals came before on this target, so a success here shows that they left nothing
  // behind in it.
  auto server = tls_server(chain, key);
  const auto reply = get(address(server), "/health", *target, 5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

TEST(TlsProbe, AddressAndConnectFailures) {
  support::TempDir dir;
  const auto ca = support::make_test_ca("CA");
  const auto leaf = support::issue_leaf(ca, {.dns = {"a.local"}});
  const auto chain = support::write_text_file(dir / "chain.pem", leaf.cert + ca.cert).string();
  const auto target = prepare_probe({chain, "", "a.local"});
  ASSERT_TRUE(target);
  auto r = get("no-port-here", "/health", *target, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bad address no-port-here: ")) << r.error();
  // Nothing is expected to listen on a port just found free, so the connection is refused before
  // TLS begins and the error must not count as a certificate failure.
  r = get("127.0.0.1:" + std::to_string(support::free_port()), "/health", *target, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("connect: ")) << r.error();
  EXPECT_FALSE(host_core::is_certificate_error(r.error()));
}

// A TLS peer on loopback that reads one request and answers as told.
class FakePeer {
 public:
  // The first two differ only in whether the TLS closing alert follows the reply. The third reads
  // the request and hangs up, trickle sends single bytes slowly, and flood sends more than the
  // probe accepts.
  enum class Mode { reply_then_close_notify, reply_then_drop, drop_at_once, trickle, flood };

  FakePeer(const std::string& cert, const std::string& key, Mode mode, std::string reply = {})
      : mode_(mode), reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    unsigned short port = 0;
    fd_ = support::loopback_listener(port, 1);
    port_ = port;
    // Started last, because serve() uses the context and the listening socket at once. Members
    // declared after thread_ are ready too, as all of them are initialised before the
    // constructor's body runs.
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ cuts the long writing loops short, and the join comes before the socket and
  // context are released because the thread uses both. The flag does not wake accept(), so a test
  // has to connect once before the peer goes out of scope.
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string req;
      // A request without a body ends at the blank line, which may arrive over several reads.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Stored before any answer is sent, so a caller that has received the reply finds the
        // whole request here.
        std::lock_guard lock(mu_);
        request_ = req;
      }
      switch (mode_) {
        case Mode::reply_then_close_notify:
          SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
          SSL_shutdown(ssl);
          break;
        case Mode::reply_then_drop: SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size())); break;
        case Mode::drop_at_once: break;
        case Mode::trickle:
          // 200 bytes at 20 ms apart last about 4 seconds, far beyond the 300 ms the test allows,
          // yet no single read waits long.
          for (int i = 0; i < 200 && !stop_; ++i) {
            if (SSL_write(ssl, "x", 1) <= 0) break;
            std::this_thread::sleep_for(20ms);
          }
          break;
        case Mode::flood: {
          const std::string chunk(16384, 'y');
          // 400 chunks of 16384 bytes make 6553600, above the limit of 4194304, which is reached
          // after 256. A failed write ends the loop early once the probe has hung up.
          for (int i = 0; i < 400 && !stop_; ++i)
            if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
          break;
        }
      }
    }
    // SSL_set_fd() does not hand over ownership of the socket, so it is closed separately.
    SSL_free(ssl);
    ::close(c);  // no closing alert unless sent above
  }

  Mode mode_;
  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Written by the peer's thread and read by the test's, in both cases under mu_.
  std::string request_;
};

// The initialisers build on one another, so the order of the members matters: the folder and the
// CA come before the leaf, and the files before the target that reads them.
struct PeerFiles {
  support::TempDir dir;
  support::PemPair ca = support::make_test_ca("CA");
  support::PemPair leaf = support::issue_leaf(ca, {.dns = {"my-pc.local"}});
  std::string chain = support::write_text_file(dir / "chain.pem", leaf.cert + ca.cert).string();
  std::string key = support::write_text_file(dir / "key.pem", leaf.key).string();
  ProbeTarget target = *prepare_probe({chain, key, "My-PC.Local"});
};

TEST(TlsProbePeer, RequestFormAndEndOfStream) {
  PeerFiles f;
  {
    FakePeer peer(f.chain, f.key, FakePeer::Mode::reply_then_close_notify, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}");
    const auto r = get(peer.address(), "/health", f.target, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}");
    // The Host line carries the target's name in lower case, not the address connected to. The
    // reply above gives no length, so its body is whatever arrives before the end of the stream.
    EXPECT_EQ(peer.request(), "GET /health HTTP/1.1\r\nHost: my-pc.local\r\nConnection: close\r\n\r\n");
  }
  {
    // Closing without the alert ends a reply that has begun.
    FakePeer peer(f.chain, f.key, FakePeer::Mode::reply_then_drop, "HTTP/1.1 204 No Content\r\n\r\n");
    // An abrupt close is accepted here because a complete header has already come in.
    const auto r = get(peer.address(), "/status", f.target, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 204);
  }
  {
    // The same before any byte is a failure.
    FakePeer peer(f.chain, f.key, FakePeer::Mode::drop_at_once);
    const auto r = get(peer.address(), "/status", f.target, 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("TLS: ")) << r.error();
  }
}

TEST(TlsProbePeer, TricklingAndOversizedRepliesAreCut) {
  PeerFiles f;
  {
    // The time-out bounds the whole call, not each read.
    FakePeer peer(f.chain, f.key, FakePeer::Mode::trickle);
    // A limit on each read alone would never fire, as a byte comes about every 20 ms.
    const auto r = get(peer.address(), "/health", f.target, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TLS: timed out");
  }
  {
    FakePeer peer(f.chain, f.key, FakePeer::Mode::flood);
    // The long time-out leaves the size limit to end the call first.
    const auto r = get(peer.address(), "/health", f.target, 20s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "TLS: reply larger than 4194304 bytes");
  }
}

}  // namespace
}  // namespace tls_probe
