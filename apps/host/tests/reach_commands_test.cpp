// Connection addresses, reachability and secure sharing. The steps that send
// discovery traffic run in a network namespace of the test's own: loopback
// and a veth pair that ends inside it, no route to the machine's network.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "bridge_host.hpp"
#include "support/test_ca.hpp"
#include "host_core/certs.hpp"
#include "host_core/lan.hpp"
#include "host_core/reach.hpp"
#include "platform/desktop.hpp"
#include "support/texts.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BridgeHost;
using support::em;

// This thread (and every process it starts) in a new network namespace.
class PrivateNetwork {
 public:
  // Failures are noted in why_not_ instead of thrown, so that the test can skip itself with the
  // reason.
  PrivateNetwork() {
    if (::geteuid() != 0) {
      why_not_ = "network namespaces need root";
      return;
    }
    // The descriptor of the current namespace has to be taken before unshare, as it is the way
    // back for the destructor. The path goes through thread-self because a network namespace
    // belongs to a thread, not to the whole process.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why_not_ = "unshare failed";
      return;
    }
    // Set before the ip commands run, so that the destructor returns the thread to its old
    // namespace even when one of them fails.
    entered_ = true;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "qva", "type", "veth", "peer", "name", "qvb"},
             {"addr", "add", "10.99.0.2/24", "dev", "qva"},
             {"link", "set", "qva", "up"},
             {"link", "set", "qvb", "up"},
             {"route", "add", "1.1.1.1/32", "via", "10.99.0.1", "dev", "qva"}}) {
      support::ProcessOptions o;
      o.binary = "/usr/sbin/ip";
      o.args = args;
      // The loop goes on after a failure, so the reason kept is that of the last command that
      // failed.
      if (support::run(o, std::chrono::seconds(10)).code != 0) why_not_ = "ip " + args[0] + " failed";
    }
  }
  // The two conditions differ because the open can succeed and unshare still fail: then there is a
  // descriptor to close but no namespace to leave.
  ~PrivateNetwork() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  const std::string& why_not() const { return why_not_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string why_not_;
};

TEST(ReachCommands, ConnectionInfo) {
  BridgeHost host;
  host.start();
  const auto lan = host_core::detect_lan_address();
  // The machine running the test may have no LAN address, in which case the reply must carry null,
  // which is what an empty json() is.
  const json lan_ip = lan ? json(*lan) : json();
  EXPECT_EQ(host.ok("connection_info"), (json{{"port", 8787}, {"localUrl", "http://localhost:8787"}, {"lanUrl", nullptr},
                                              {"lanIp", lan_ip}, {"healthUrl", "http://localhost:8787/health"}}));
  struct Case {
    bool bind_lan;
    std::optional<tls_probe::TlsSetup> tls;
    std::string local;
    json lan_url;
  };
  const std::vector<Case> cases{
      {false, tls_probe::TlsSetup{"/c.pem", "/k.pem", "  Club.Example.ORG "}, "https://club.example.org:9443", nullptr},
      {true, tls_probe::TlsSetup{"/c.pem", "/k.pem", "club.example.org"}, "https://club.example.org:9443",
       "https://club.example.org:9443"},
      {true, std::nullopt, "http://localhost:9443", nullptr},
      {true, tls_probe::TlsSetup{"/c.pem", "/k.pem", "  "}, "http://localhost:9443", nullptr},
      {true, tls_probe::TlsSetup{"", "/k.pem", "club.example.org"}, "http://localhost:9443", nullptr},
  };
  for (const auto& k : cases) {
    auto c = host.config();
    c.port = 9443;
    c.bind_lan = k.bind_lan;
    c.tls = k.tls;
    // The host is already started, so each pass also shows that connection_info follows a newly
    // saved configuration without a restart.
    host.save(c);
    const auto info = host.ok("connection_info");
    EXPECT_EQ(info["localUrl"], k.local);
    EXPECT_EQ(info["lanUrl"], k.lan_url);
    EXPECT_EQ(info["healthUrl"], k.local + "/health");
    EXPECT_EQ(info["port"], 9443);
  }
}

// The stages build on each other through the state of one folder: absent, empty, complete, missing
// its set.json, and deleted while a server runs. Moving a step changes what the later ones find.
TEST(ReachCommands, SecureSharingSet) {
  BridgeHost host;
  host.start();
  const auto folder = host.root / "config" / "secure-sharing";
  auto defaults = host.ok("secure_sharing_defaults");
  EXPECT_EQ(defaults["folder"], folder.string());
  EXPECT_EQ(defaults["existing"], json());
  EXPECT_EQ(defaults["leftovers"], json::array());
  // The suggestion depends on the computer's name and may be none, so the expected value is worked
  // out with the same function.
  EXPECT_EQ(defaults["suggestedName"], certs::suggest_public_name(platform::computer_name()) ?
                                           json(*certs::suggest_public_name(platform::computer_name())) : json());
  const auto lan = host_core::detect_lan_address();
  EXPECT_EQ(defaults["lanIps"], lan ? json::array({*lan}) : json::array());
  // Asking for the defaults must not create the folder.
  EXPECT_FALSE(fs::exists(folder));

  // Opening the folder makes it; with no certificate the folder itself opens.
  EXPECT_EQ(host.ok("open_secure_sharing_folder"), json());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(host.traced("[host-shell] test: open " + folder.string()));

  const auto made = host.ok("secure_sharing_create", {{"name", "club.example.org"}, {"replace", false}});
  EXPECT_EQ(made["tls"]["certPath"], (folder / "fullchain.pem").string());
  EXPECT_EQ(made["tls"]["name"], "club.example.org");
  EXPECT_EQ(made["caCerPath"], (folder / "quorvane-host-ca.cer").string());
  defaults = host.ok("secure_sharing_defaults");
  EXPECT_EQ(defaults["existing"]["caFingerprintSha256"], made["caFingerprintSha256"]);
  EXPECT_EQ(host.ok("open_secure_sharing_folder"), json());
  // Once a set exists, the same command reveals the CA file instead of opening the folder.
  EXPECT_TRUE(host.traced("[host-shell] test: reveal " + (folder / "quorvane-host-ca.cer").string()));
  // A complete set is not overwritten unless replace is true.
  EXPECT_FALSE(host.err("secure_sharing_create", {{"name", "club.example.org"}, {"replace", false}}).empty());

  // Leftovers of an interrupted attempt.
  fs::remove(folder / "set.json");
  defaults = host.ok("secure_sharing_defaults");
  EXPECT_EQ(defaults["existing"], json());
  EXPECT_EQ(defaults["leftovers"], json::array({"fullchain.pem", "key.pem", "quorvane-host-ca.cer"}));
  EXPECT_EQ(host.ok("secure_sharing_create", {{"name", "club.example.org"}, {"replace", true}})["tls"]["name"],
            "club.example.org");

  // A running server: replacing is refused; a new set beside an outside
  // certificate is allowed.
  const std::string refused =
      "Stop the server before replacing the certificate: it keeps serving the certificate it started with, so members "
      "would be told to trust a file that is not served yet.";
  auto c = host.config();
  c.bind_lan = true;
  const auto outside = certs::create_set(host.dir / "outside", "club.example.org", {}, false);
  ASSERT_TRUE(outside) << outside.error();
  c.tls = outside->tls;
  host.save(c);
  const auto started = host.ok("start_server");
  ASSERT_TRUE(started.is_array()) << started.dump();
  // The server serves the outside certificate here, yet replace is still refused while it runs.
  EXPECT_EQ(host.err("secure_sharing_create", {{"name", "club.example.org"}, {"replace", true}}), refused);
  fs::remove_all(folder);
  EXPECT_EQ(host.ok("secure_sharing_create", {{"name", "club.example.org"}, {"replace", false}})["tls"]["name"],
            "club.example.org");
  EXPECT_EQ(host.ok("stop_server")["state"], "stopped");

  // Serving the folder's own certificate: refused even without replace.
  c.bind_lan = true;
  c.tls = tls_probe::TlsSetup{(folder / "fullchain.pem").string(), (folder / "key.pem").string(), "club.example.org"};
  host.save(c);
  ASSERT_TRUE(host.ok("start_server").is_array());
  // The folder is deleted after the start, so no file is left to be replaced. The refusal
  // therefore comes from the running server using the folder's certificate paths, unlike the
  // creation above, which succeeded while an outside certificate was served.
  fs::remove_all(folder);
  EXPECT_EQ(host.err("secure_sharing_create", {{"name", "club.example.org"}, {"replace", false}}), refused);
}

TEST(ReachCommands, MakeReachableInAPrivateNetwork) {
  // Declared first so that it is destroyed last: the relay and the host are gone before this
  // thread returns to its old namespace.
  PrivateNetwork net;
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  support::ProcessOptions relay;
  const auto stun_port = support::free_port();
  support::TempDir relay_dir("qv-stun");
  relay.binary = "/usr/bin/turnserver";
  relay.args = {"-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(stun_port), "--no-tls",
                "--no-dtls", "--no-cli", "--log-file=stdout", "--pidfile=" + (relay_dir / "pid").string()};
  support::Process stun(relay);
  ASSERT_TRUE(stun.wait_for_output("Relay ports initialization done"));
  // The log line alone does not prove that the relay answers yet, so it is asked for an address
  // until one comes back.
  ASSERT_TRUE(support::eventually([&] {
    return reach::stun_public_address("127.0.0.1:" + std::to_string(stun_port), std::chrono::milliseconds(200))
        .has_value();
  }));

  BridgeHost host;
  // Has to be set before start(), so that the host asks the local relay for its public address.
  host.env["QUORVANE_HOST_STUN_SERVERS"] = "127.0.0.1:" + std::to_string(stun_port);
  host.start();
  EXPECT_EQ(host.ok("last_reach"), json());
  auto c = host.config();
  host.save(c);
  const std::string needs =
      "Make reachable needs secure sharing: under Server Profile > \"Who can connect?\" choose \"Other devices on my "
      "network or the internet\" and create or select a certificate. Without it this Host serves plain (unencrypted) "
      "HTTP, which Quorvane allows only on this PC.";
  EXPECT_EQ(host.err("make_reachable"), needs);
  c.bind_lan = true;
  // TLS settings that name missing files get the same refusal as no TLS at all, so filling in the
  // fields is not enough.
  c.tls = tls_probe::TlsSetup{"/missing.pem", "/missing-key.pem", "club.example.org"};
  host.save(c);
  EXPECT_EQ(host.err("make_reachable"), needs);
  // A refused attempt must not be stored as a report.
  EXPECT_EQ(host.ok("last_reach"), json());

  const auto made = host.ok("secure_sharing_create", {{"name", "club.example.org"}, {"replace", false}});
  c.tls = wire::read_value<tls_probe::TlsSetup>(json(made["tls"])).value();
  host.save(c);
  ASSERT_TRUE(host.ok("start_server").is_array());
  const auto report = host.ok("make_reachable");
  EXPECT_EQ(report["verdict"], json::parse(R"({"verdict":"reachable","publicIp":"127.0.0.1"})")) << report.dump();
  EXPECT_EQ(report["steps"].back(),
            "Round-trip verification PASSED " + em + " your server answered from its public address.");
  EXPECT_EQ(host.ok("last_reach"), report);

  // No gateway answers here: the removal says so, the report stays.
  EXPECT_EQ(host.err("remove_port_mapping").rfind("no UPnP gateway found " + em + " interface-bound (10.99.0.2): ", 0),
            0u);
  EXPECT_EQ(host.ok("last_reach"), report);

  auto voice = c;
  voice.voice = host_voice::VoiceSetup::generate();
  host.save(voice);
  const auto lines = host.ok("voice_make_reachable");
  ASSERT_FALSE(lines.empty());
  const auto firewall = reach::allow_voice_port("TCP", voice.voice->ws_port, voice.voice->ws_port, "x");
  // On Linux the firewall step yields no success, and the first line of the reply has to say so.
  ASSERT_FALSE(firewall);
  EXPECT_THAT(lines[0].get<std::string>(), StartsWith("Firewall ("));
  EXPECT_THAT(lines[0].get<std::string>(), HasSubstr("not managed by the Host on Linux"));
  EXPECT_THAT(lines[1].get<std::string>(), StartsWith("Router ("));
}

}  // namespace
}  // namespace host
