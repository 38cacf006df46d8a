// Router mappings against a real UPnP gateway daemon. Everything runs inside
// two network namespaces this test makes: a client namespace with the LAN end
// of a veth pair and a gateway namespace with the other end and a second
// veth pair of its own for the "internet" side. Neither gets a link or a
// route to the machine's own network, so no discovery traffic leaves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host_core/certs.hpp"
#include "host_core/lan.hpp"
#include "host_core/reach.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "relay_helpers.hpp"
#include "support/texts.hpp"

const char* qv_upnp_gateway_rules();

namespace reach {
namespace {

namespace fs = std::filesystem;
using support::em;

std::optional<fs::path> ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return fs::path(p);
  return std::nullopt;
}

support::RunResult run(const fs::path& program, std::vector<std::string> args) {
  support::ProcessOptions o;
  o.binary = program;
  o.args = std::move(args);
  return support::run(std::move(o), std::chrono::seconds(20));
}

// The client and gateway namespaces with their links; removed with the object.
class Namespaces {
 public:
  Namespaces() {
    const auto tool = ip_tool();
    if (!tool) {
      why_not_ = "the ip tool is not installed";
      return;
    }
    ip_ = *tool;
    if (::geteuid() != 0) {
      why_not_ = "network namespaces need root";
      return;
    }
    const std::string tag = std::to_string(::getpid() % 100000);
    client = "qvc" + tag;
    gateway = "qvg" + tag;
    lan = "qvl" + tag;
    gw_lan = "qvw" + tag;
    ext = "qve" + tag;
    ext_peer = "qvp" + tag;
    const std::vector<std::vector<std::string>> steps{
        {"netns", "add", client},
        {"netns", "add", gateway},
        {"link", "add", lan, "type", "veth", "peer", "name", gw_lan},
        {"link", "set", lan, "netns", client},
        {"link", "set", gw_lan, "netns", gateway},
        {"link", "add", ext, "type", "veth", "peer", "name", ext_peer},
        {"link", "set", ext, "netns", gateway},
        {"link", "set", ext_peer, "netns", gateway},
        {"-n", client, "addr", "add", "192.168.77.2/24", "dev", lan},
        {"-n", gateway, "addr", "add", "192.168.77.1/24", "dev", gw_lan},
        {"-n", gateway, "addr", "add", "11.0.0.7/24", "dev", ext},
        {"-n", client, "link", "set", "lo", "up"},
        {"-n", gateway, "link", "set", "lo", "up"},
        {"-n", client, "link", "set", lan, "up"},
        {"-n", gateway, "link", "set", gw_lan, "up"},
        {"-n", gateway, "link", "set", ext, "up"},
        {"-n", gateway, "link", "set", ext_peer, "up"},
        {"-n", client, "route", "add", "default", "via", "192.168.77.1"},
    };
    for (const auto& step : steps) {
      const auto r = run(ip_, step);
      if (r.code != 0) {
        why_not_ = "ip " + step[0] + " " + step[1] + " " + step[2] + " failed: " + r.err;
        return;
      }
    }
  }
  ~Namespaces() {
    if (!client.empty()) (void)run(ip_, {"netns", "del", client});
    if (!gateway.empty()) (void)run(ip_, {"netns", "del", gateway});
  }

  const std::optional<std::string>& why_not() const { return why_not_; }

  // Only our links, and every route through one of them.
  std::optional<std::string> isolation_problem() const {
    for (const auto& [ns, allowed] : {std::pair{client, std::set<std::string>{"lo", lan}},
                                      std::pair{gateway, std::set<std::string>{"lo", gw_lan, ext, ext_peer}}}) {
      const auto links = run(ip_, {"-n", ns, "-o", "link", "show"});
      std::istringstream in(links.out);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("^[0-9]+: ([^:@]+)"))) continue;
        if (!allowed.contains(m[1].str())) return ns + " has a foreign link: " + line;
      }
      for (const char* family : {"-4", "-6"}) {
        const auto routes = run(ip_, {"-n", ns, family, "-o", "route", "show", "table", "all"});
        std::istringstream rin(routes.out);
        for (std::string line; std::getline(rin, line);) {
          std::smatch m;
          if (std::regex_search(line, m, std::regex(" dev ([^ ]+)")) && allowed.contains(m[1].str())) continue;
          if (line.find("unreachable") != std::string::npos || line.empty()) continue;
          return ns + " has a route outside its links: " + line;
        }
      }
    }
    return std::nullopt;
  }

  // Runs `fn` on a thread that has entered `ns`; children it starts live there too.
  void inside(const std::string& ns, const std::function<void()>& fn) const {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      fn();
    });
    t.join();
  }

  fs::path ip_;
  std::string client, gateway, lan, gw_lan, ext, ext_peer;

 private:
  std::optional<std::string> why_not_;
};

TEST(ReachUpnp, MappingsThroughARealGatewayInsideNamespaces) {
  if (::access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed";
  Namespaces ns;
  if (ns.why_not()) GTEST_SKIP() << "cannot make the test's network namespaces: " << *ns.why_not();
  const auto leak = ns.isolation_problem();
  ASSERT_FALSE(leak) << "refusing to start a UPnP daemon: " << *leak;

  const std::uint16_t server_port = 18443;
  // No gateway yet: both searches fail.
  ns.inside(ns.client, [&] {
    const auto m = map_server_port(server_port, "192.168.77.2", "Quorvane Server");
    ASSERT_TRUE(std::holds_alternative<MappingFailed>(m));
    EXPECT_TRUE(std::get<MappingFailed>(m).error.starts_with("no UPnP gateway found " + em +
                                                             " interface-bound (192.168.77.2): "))
        << std::get<MappingFailed>(m).error;
    EXPECT_NE(std::get<MappingFailed>(m).error.find("; any-interface: "), std::string::npos);
  });

  support::TempDir dir("qv-upnp");
  ASSERT_EQ(run(ns.ip_, {"netns", "exec", ns.gateway, "nft", "-f", qv_upnp_gateway_rules()}).code, 0);
  std::ofstream(dir / "miniupnpd.conf") << "ext_ifname=" << ns.ext << "\nlistening_ip=" << ns.gw_lan
                                        << "\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                           "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                           "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                           "deny 0-65535 0.0.0.0/0 0-65535\n";
  support::ProcessOptions o;
  o.binary = ns.ip_;
  o.args = {"netns", "exec", ns.gateway, "/usr/sbin/miniupnpd", "-d", "-f", (dir / "miniupnpd.conf").string(),
            // Its own pid file: the default one is shared by every run on the machine.
            "-P", (dir / "miniupnpd.pid").string()};
  support::Process daemon(std::move(o));
  ASSERT_TRUE(daemon.wait_for_output("HTTP listening on port")) << daemon.out() << daemon.err();

  ns.inside(ns.client, [&] {
    const auto lan = host_core::detect_lan_address();
    ASSERT_EQ(lan, "192.168.77.2");

    const auto gateway = find_gateway(lan);
    ASSERT_TRUE(gateway) << gateway.error();
    EXPECT_EQ(gateway->lan_address, "192.168.77.2");

    const auto server = map_server_port(server_port, *lan, "Quorvane Server");
    ASSERT_TRUE(std::holds_alternative<MappingAdded>(server)) << std::get<MappingFailed>(server).error;
    EXPECT_EQ(std::get<MappingAdded>(server).external, "11.0.0.7");
    const auto voice = map_voice_port("udp", 17882, *lan, "Quorvane LiveKit media (single-port UDP)");
    ASSERT_TRUE(std::holds_alternative<MappingAdded>(voice)) << std::get<MappingFailed>(voice).error;
    // The daemon refuses a mapping to another host of the LAN.
    const auto other = map_voice_port("tcp", 17881, "192.168.77.9", "Quorvane x");
    ASSERT_TRUE(std::holds_alternative<MappingFailed>(other));
    EXPECT_TRUE(std::get<MappingFailed>(other).error.starts_with("router refused the tcp mapping for 17881: "))
        << std::get<MappingFailed>(other).error;

    EXPECT_TRUE(remove_port_mapping(server_port, lan));

    // The whole run with STUN on a relay and the real server on this namespace's loopback.
    support::TempDir run_dir("qv-reach");
    const auto set = certs::create_set(run_dir / "secure-sharing", "qv-reach.example", {}, false);
    ASSERT_TRUE(set) << set.error();
    support::TestServer srv({{"QUORVANE_TLS_CERT", set->tls.cert_path}, {"QUORVANE_TLS_KEY", set->tls.key_path}});
    test_relay::StunRelay stun;
    ASSERT_TRUE(stun.ready()) << stun.process->out();
    const auto target = tls_probe::prepare_probe(set->tls);
    ASSERT_TRUE(target) << target.error();

    const auto report = run_reachability(srv.port(), *target,
                                         ReachOptions{"1.1.1.1", {stun.address()}});
    EXPECT_EQ(report.verdict, Verdict(Reachable{"127.0.0.1"}));
    const std::string p = std::to_string(srv.port());
    EXPECT_EQ(report.steps,
              (std::vector<std::string>{
                  "Firewall: not managed by the Host on Linux " + em + " if a firewall is active, allow TCP " + p +
                      " there.",
                  "Router mapping added (router reports external address 11.0.0.7).",
                  "Public address observed from outside: 127.0.0.1.",
                  "Round-trip verification PASSED " + em + " your server answered from its public address."}));
    EXPECT_EQ(report.advice, "Friends can connect to https://qv-reach.example:" + p +
                                 " with your invite code (make sure qv-reach.example points to 127.0.0.1).");
    EXPECT_TRUE(remove_port_mapping(srv.port(), lan));
  });

  // A gateway whose internet side is down is not used.
  ASSERT_EQ(run(ns.ip_, {"-n", ns.gateway, "link", "set", ns.ext, "down"}).code, 0);
  ns.inside(ns.client, [&] {
    const auto m = map_server_port(server_port, "192.168.77.2", "Quorvane Server");
    ASSERT_TRUE(std::holds_alternative<MappingFailed>(m));
    EXPECT_EQ(std::get<MappingFailed>(m).error,
              "no UPnP gateway found " + em +
                  " interface-bound (192.168.77.2): the internet gateway device reports it is not connected; "
                  "any-interface: the internet gateway device reports it is not connected");
  });
}

}  // namespace
}  // namespace reach
