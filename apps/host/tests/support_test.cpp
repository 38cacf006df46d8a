/*
 * Checks the helpers that find the admin port, choose what a probe talks to, download over HTTPS
 * and admit a component manifest. Each returns either a value or an error text, and the tests
 * compare both. The port and probe tests change the saved file or the shared running configuration
 * between calls and expect the next call to see the change. The download tests talk to a local TLS
 * server whose certificate comes from a test authority that the client trusts only through its
 * options.
 */
#include "host/support.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "host_core/certs.hpp"
#include "support/test_ca.hpp"
#include "support/tls_http_server.hpp"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::HostFixture;
using ::testing::HasSubstr;

TEST(AdminPort, FromTheSavedConfiguration) {
  HostFixture f;
  EXPECT_EQ(admin_port(*f.app).error(), "Save the server config first.");
  struct Case {
    std::uint16_t port;
    std::optional<std::uint16_t> admin;
    std::expected<std::uint16_t, std::string> want;
  };
  // Without an admin port the next port up is used, so 8787 gives 8788. An explicit port wins over
  // that, and an explicit 0 means no admin channel. 65535 has no next port: 65536 does not fit 16
  // bits, and the case must be an error instead of wrapping to 0.
  const std::vector<Case> cases{{8787, std::nullopt, 8788},
                                {8787, 9100, 9100},
                                {8787, 0, std::unexpected(std::string("No admin channel configured."))},
                                {65535, std::nullopt, std::unexpected(std::string("No admin channel configured."))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto config = f.config();
    config.port = c.port;
    config.admin_port = c.admin;
    f.save(config);
    EXPECT_EQ(admin_port(*f.app), c.want);
  }
  // Read afresh: an unreadable file is the loader's text.
  support::write_text_file(f.app->folders().config_file(), "{");
  EXPECT_TRUE(admin_port(*f.app).error().starts_with("config unreadable: ")) << admin_port(*f.app).error();
}

// The running configuration comes before the saved one, and the saved one before the default.
// Every stage uses another port, so the port tells which source was taken.
TEST(ProbeTarget, RunningThenSavedThenDefault) {
  HostFixture f;
  auto target = probe_target(*f.app);
  // With nothing saved and nothing running there is still a target, plain HTTP on the default
  // port, and no error.
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->port, 8787);
  EXPECT_FALSE(target->tls.has_value());

  auto saved = f.config();
  saved.port = 9001;
  f.save(saved);
  EXPECT_EQ(probe_target(*f.app)->port, 9001);

  auto running = saved;
  running.port = 9002;
  *f.state->running.lock() = running;
  EXPECT_EQ(probe_target(*f.app)->port, 9002);

  // The running configuration asks for TLS with a certificate that is not there. That must be an
  // error: falling back to plain HTTP or to the saved port 9001 would probe something other than
  // the running server.
  running.tls = tls_probe::TlsSetup{(f.dir / "missing.pem").string(), (f.dir / "k.pem").string(), "a.local"};
  *f.state->running.lock() = running;
  EXPECT_FALSE(probe_target(*f.app).has_value());

  // The same configuration with certificate files that exist, so the failure above was due to the
  // missing file alone.
  const auto set = certs::create_set(f.dir / "ss", "a.local", {}, false);
  ASSERT_TRUE(set.has_value()) << set.error();
  running.tls = set->tls;
  *f.state->running.lock() = running;
  target = probe_target(*f.app);
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(target->tls.has_value());
  EXPECT_EQ(target->tls->name, "a.local");
}

// A local HTTPS server with its own authority. The members are initialised from top to bottom and
// use the ones above them, so their order matters. The server's handler holds this object's
// address, so the object must stay where it was built.
struct DownloadPeer {
  support::TempDir dir{"qv-download"};
  support::PemPair ca = support::make_test_ca("Download CA");
  support::PemPair leaf = support::issue_leaf(ca, {.dns = {"localhost"}, .ips = {"127.0.0.1"}});
  std::filesystem::path ca_file = support::write_text_file(dir / "ca.pem", ca.cert);
  support::TlsHttpServer server{leaf.cert + ca.cert, leaf.key, [this](const std::string& path) { return answer(path); }};

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  std::string answer(const std::string& path) const {
    if (path == "/file") return support::http_reply(200, std::string(100, 'q'));
    if (path == "/missing")
      // A body that never comes: reading it would stall until the time-out.
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 1000000\r\n\r\npartial";
    // Each hop redirects to the next lower number until 0 answers, so "/hop/5" costs exactly five
    // redirects.
    if (path.starts_with("/hop/")) {
      const int n = std::stoi(path.substr(5));
      if (n == 0) return support::http_reply(200, "arrived");
      return support::http_reply(302, "", "Location: " + url("/hop/" + std::to_string(n - 1)) + "\r\n");
    }
    // Redirects from HTTPS to plain HTTP on the same port.
    if (path == "/to-plain")
      return support::http_reply(302, "", "Location: http://127.0.0.1:" + std::to_string(server.port()) + "/file\r\n");
    return support::http_reply(500, "?");
  }
  DownloadOptions options() const {
    DownloadOptions o;
    o.ca_file = ca_file;
    o.timeout = std::chrono::seconds(20);
    return o;
  }
};

TEST(Download, HttpsBodiesRedirectsAndRefusals) {
  DownloadPeer peer;
  EXPECT_EQ(download(peer.url("/file"), peer.options()).value(), std::string(100, 'q'));

  auto small = peer.options();
  // A body over the limit is cut and still counts as a success: 100 bytes are offered and 10 come
  // back.
  small.max_bytes = 10;
  EXPECT_EQ(download(peer.url("/file"), small).value(), std::string(10, 'q'));

  EXPECT_EQ(download(peer.url("/missing"), peer.options()).error(),
            "download failed: The requested URL returned error: 404");

  EXPECT_EQ(download(peer.url("/hop/5"), peer.options()).value(), "arrived");
  // One redirect more than the limit of five, which the download above just reached.
  const auto six = download(peer.url("/hop/6"), peer.options());
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error(), "download failed: Maximum (5) redirects followed");

  // The count stays the same over the plain HTTP attempt, so no request got through to the
  // server's handler.
  const int before = peer.server.requests();
  const auto plain = download("http://127.0.0.1:" + std::to_string(peer.server.port()) + "/file", peer.options());
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("download failed: ")) << plain.error();
  EXPECT_EQ(peer.server.requests(), before);
  // Here the first request is HTTPS and is answered; it is following the redirect to plain HTTP
  // that must fail.
  const auto downgraded = download(peer.url("/to-plain"), peer.options());
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_TRUE(downgraded.error().starts_with("download failed: ")) << downgraded.error();

  // Without the test authority the peer is not trusted.
  auto untrusted = peer.options();
  // Despite its name the file gets a readable certificate of another authority. The download
  // therefore fails over trust and not over a file that cannot be used.
  untrusted.ca_file = peer.dir / "empty.pem";
  support::write_text_file(*untrusted.ca_file, support::make_test_ca("Other").cert);
  EXPECT_TRUE(download(peer.url("/file"), untrusted).error().starts_with("download failed: "));
}

TEST(ComponentManifest, MissingAndUntrusted) {
  HostFixture f;
  // The fixture has an error text in place of a resource folder, and it is passed on unchanged.
  EXPECT_EQ(component_manifest(*f.app).error(), "no resources in tests");

  support::TempDir resources("qv-resources");
  // A second App over the same shell and state that differs only in having a real, still empty
  // resource folder.
  Folders folders = f.app->folders();
  folders.resource_dir = resources.path();
  App app(f.shell, folders, f.state);
  EXPECT_EQ(component_manifest(app).error(),
            "Voice components are not available in this build yet \xE2\x80\x94 no signed component manifest was "
            "shipped. (Provision the Quorvane component-signing key and run the component CI, or use the Advanced "
            "manual path.)");
  // The manifest is now present but its signature does not verify, so the answer changes from not
  // available to not trusted.
  support::write_text_file(resources / "components.signed.json", R"({"manifest":"{}","signature":"00"})");
  EXPECT_THAT(component_manifest(app).error(), ::testing::StartsWith("component manifest is not trusted: "));
}

}  // namespace
}  // namespace host
