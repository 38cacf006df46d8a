#include "host_core/reach.hpp"

#include <gtest/gtest.h>

#include "support/texts.hpp"
#include "wire/writer.hpp"

namespace reach {
namespace {

using support::em;

TEST(Reach, AddressRanges) {
  struct Case {
    const char* ip;
    bool is_private;
    bool carrier;
  };
  const std::vector<Case> cases{
      {"10.0.0.1", true, false},       {"127.0.0.1", true, false},       {"169.254.3.4", true, false},
      {"172.16.0.1", true, false},     {"172.31.255.255", true, false},  {"172.32.0.1", false, false},
      {"172.15.255.255", false, false}, {"192.168.1.5", true, false},    {"192.169.0.1", false, false},
      {"100.64.0.1", false, true},     {"100.127.255.255", false, true}, {"100.128.0.1", false, false},
      {"100.63.255.255", false, false}, {"203.0.113.7", false, false},   {"::1", true, false},
      {"fc00::1", true, false},        {"fdff::1", true, false},         {"fe80::1", false, false},
      {"2001:db8::1", false, false},   {"not an ip", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(is_private_address(c.ip), c.is_private);
    EXPECT_EQ(is_carrier_grade(c.ip), c.carrier);
  }
}

TEST(Reach, VerdictTable) {
  const std::string gone = "no UPnP gateway found " + em + " interface-bound (192.168.1.20): x; any-interface: y";
  struct Case {
    const char* name;
    RouterMapping mapping;
    std::optional<std::string> observed;
    bool round_trip;
    Verdict expected;
  };
  const std::vector<Case> cases{
      {"round trip passes whatever else", MappingFailed{"e"}, "203.0.113.7", true, Reachable{"203.0.113.7"}},
      {"no UPnP, address seen", MappingFailed{gone}, "198.51.100.2", false,
       ManualNeeded{"Automatic port forwarding failed: " + gone}},
      {"no UPnP, nothing seen", MappingFailed{gone}, std::nullopt, false,
       ManualNeeded{"Automatic port forwarding failed: " + gone}},
      {"no UPnP, carrier-grade address", MappingFailed{gone}, "100.64.1.2", false, CgnatLikely{"100.64.1.2"}},
      {"mapped, no router address, nothing seen", MappingAdded{}, std::nullopt, false,
       ManualNeeded{"The router accepted a mapping but no public address could be determined."}},
      {"mapped, no router address, carrier-grade", MappingAdded{}, "100.100.0.1", false, CgnatLikely{"100.100.0.1"}},
      {"mapped, no router address, seen", MappingAdded{}, "203.0.113.9", false, MappedUnverified{"203.0.113.9"}},
      {"router private", MappingAdded{"192.168.1.5"}, "203.0.113.7", false, DoubleNat{"192.168.1.5", "203.0.113.7"}},
      {"router private, nothing seen", MappingAdded{"10.1.2.3"}, std::nullopt, false, DoubleNat{"10.1.2.3", std::nullopt}},
      {"router private, carrier-grade seen", MappingAdded{"172.20.0.1"}, "100.64.0.9", false,
       DoubleNat{"172.20.0.1", "100.64.0.9"}},
      {"router public, nothing seen", MappingAdded{"203.0.113.7"}, std::nullopt, false, MappedUnverified{"203.0.113.7"}},
      {"router public, other address seen", MappingAdded{"203.0.113.7"}, "198.51.100.2", false,
       CgnatLikely{"198.51.100.2"}},
      {"router public, same address seen", MappingAdded{"203.0.113.7"}, "203.0.113.7", false,
       MappedUnverified{"203.0.113.7"}},
      {"router public, other family seen", MappingAdded{"203.0.113.7"}, "2001:db8::7", false, CgnatLikely{"2001:db8::7"}},
      {"router public, carrier-grade seen", MappingAdded{"100.64.0.1"}, "100.64.0.1", false, CgnatLikely{"100.64.0.1"}},
      {"same address, round trip passes", MappingAdded{"203.0.113.7"}, "203.0.113.7", true, Reachable{"203.0.113.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_verdict(c.mapping, c.observed, c.round_trip), c.expected);
  }
}

TEST(Reach, AdviceTable) {
  struct Case {
    Verdict verdict;
    std::string advice;
  };
  const std::vector<Case> cases{
      {Reachable{"203.0.113.7"},
       "Friends can connect to https://my-pc.example.net:8443 with your invite code (make sure my-pc.example.net "
       "points to 203.0.113.7)."},
      {MappedUnverified{"203.0.113.7"},
       "The router accepted the mapping for 203.0.113.7, but it could not be confirmed from inside your network. Test "
       "from a phone on cellular data; if it fails, forward port 8443 manually on your router."},
      {DoubleNat{"192.168.1.5", std::nullopt},
       "Your router sits behind ANOTHER router (its external address 192.168.1.5 is private). Forward port 8443 on "
       "the outer device, or put this PC in the outer router's DMZ, or use a tunnel (Tailscale, Cloudflare Tunnel)."},
      {CgnatLikely{"100.64.0.9"},
       "Your ISP appears to use carrier-grade NAT (100.64.0.9 is not your router's own address) " + em +
           " inbound connections are blocked upstream and port forwarding cannot help. Options: ask the ISP for a "
           "public IP, or use a tunnel (Tailscale, Cloudflare Tunnel)."},
      {ManualNeeded{"No LAN address detected " + em + " connect to your network first."},
       "No LAN address detected " + em +
           " connect to your network first. Forward TCP port 8443 to this PC manually on your router, or use a "
           "tunnel."},
  };
  for (const auto& c : cases) EXPECT_EQ(advice_for(c.verdict, 8443, "my-pc.example.net"), c.advice);
}

TEST(Reach, WithoutALanAddressOnlyTheFirewallStepRuns) {
  const tls_probe::ProbeTarget target{"my-pc.example.net", nullptr};
  const auto report = run_reachability(8443, target, ReachOptions{"127.0.0.1", {}});
  EXPECT_EQ(report.steps, (std::vector<std::string>{"Firewall: not managed by the Host on Linux " + em +
                                                    " if a firewall is active, allow TCP 8443 there."}));
  EXPECT_EQ(report.verdict, Verdict(ManualNeeded{"No LAN address detected " + em + " connect to your network first."}));
  EXPECT_TRUE(report.advice.ends_with("Forward TCP port 8443 to this PC manually on your router, or use a tunnel."));
  EXPECT_EQ(wire::write_text(report),
            R"({"verdict":{"verdict":"manualNeeded","reason":"No LAN address detected )" + em +
                R"( connect to your network first."},"advice":")" + report.advice + R"(","steps":[")" +
                report.steps[0] + R"("]})");
  EXPECT_EQ(wire::write_text(Verdict(DoubleNat{"192.168.1.5", std::nullopt})),
            R"({"verdict":"doubleNat","routerExternal":"192.168.1.5","observedPublic":null})");
}

TEST(Reach, VoicePortsWithoutALanAddress) {
  auto setup = host_voice::VoiceSetup::generate();
  setup.turn_enabled = true;
  const auto lines = host_voice::open_voice_ports(setup, std::nullopt);
  const std::vector<std::string> expected{
      "Firewall (LiveKit signaling (WebSocket)): not managed by the Host on Linux " + em +
          " allow tcp 7880-7880 there if a firewall is active.",
      "Router (LiveKit signaling (WebSocket)): skipped " + em + " no LAN address detected.",
      "Firewall (LiveKit media over TCP (fallback)): not managed by the Host on Linux " + em +
          " allow tcp 7881-7881 there if a firewall is active.",
      "Router (LiveKit media over TCP (fallback)): skipped " + em + " no LAN address detected.",
      "Firewall (LiveKit media (single-port UDP)): not managed by the Host on Linux " + em +
          " allow udp 7882-7882 there if a firewall is active.",
      "Router (LiveKit media (single-port UDP)): skipped " + em + " no LAN address detected.",
      "Firewall (TURN relay control): not managed by the Host on Linux " + em +
          " allow udp 3478-3478 there if a firewall is active.",
      "Router (TURN relay control): skipped " + em + " no LAN address detected.",
      "Firewall (TURN relay control (TCP)): not managed by the Host on Linux " + em +
          " allow tcp 3478-3478 there if a firewall is active.",
      "Router (TURN relay control (TCP)): skipped " + em + " no LAN address detected.",
      "Firewall (TURN relay media range): not managed by the Host on Linux " + em +
          " allow udp 49160-49200 there if a firewall is active.",
      "Router: the TURN relay media range (udp 49160-49200) is not auto-mapped " + em +
          " if remote users need the TURN relay, forward that range manually on your router.",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Reach, ElevationTexts) {
  EXPECT_TRUE(needs_elevation("The requested operation REQUIRES ELEVATION."));
  EXPECT_TRUE(needs_elevation("run the Host As Administrator"));
  EXPECT_FALSE(needs_elevation("not managed by the Host on Linux"));
  EXPECT_FALSE(allow_server_port(1));
  EXPECT_FALSE(needs_elevation(allow_voice_port("udp", 1, 2, "x").error()));
}

}  // namespace
}  // namespace reach
