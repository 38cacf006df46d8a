/*
 * Works out whether the server can be reached from the internet and what the owner should do if it
 * can't. run_reachability goes through firewall, LAN address, router mapping, public address by
 * STUN and a round trip, logging a step for each, then decide_verdict weighs the evidence and
 * advice_for words it. The host_voice part at the end does the firewall and router work for the
 * voice port plan. Failures become report lines, not aborts, except that a missing LAN address
 * ends the reachability run early.
 */
#include "host_core/reach.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "common/text.hpp"
#include "host_core/lan.hpp"
#include "host_core/stun.hpp"
#include "platform/net.hpp"

namespace reach {

namespace {

using namespace std::chrono_literals;

constexpr auto reach_stun_timeout = 3s;
constexpr auto round_trip_timeout = 3s;

// Items are trimmed and empty ones skipped: "a, ,b" gives "a" and "b".
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another comma, find returns npos and the minimum turns that into the text's end;
    // `start` then becomes size + 1, which ends the loop.
    const auto end = std::min(text.find(',', start), text.size());
    const auto item = common::trim_ws(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// Gives the four octets of an IPv4 address, and nothing for an IPv6 address or text that doesn't
// parse.
std::optional<std::array<std::uint8_t, 4>> v4(std::string_view ip) {
  const auto bytes = platform::ip_bytes(ip);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>((*bytes)[0]), static_cast<std::uint8_t>((*bytes)[1]),
                                     static_cast<std::uint8_t>((*bytes)[2]), static_cast<std::uint8_t>((*bytes)[3])};
}

std::string verdict_ip(const std::optional<std::string>& ip) { return ip.value_or(""); }

}  // namespace

std::vector<std::string> stun_servers() {
  // An unset or empty variable selects the defaults. A value holding only commas or blanks gives
  // an empty list, and then no server is asked.
  if (const char* env = std::getenv("QUORVANE_HOST_STUN_SERVERS"); env != nullptr && *env != '\0')
    return split_list(env);
  return {"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
}

std::expected<std::string, std::string> stun_public_address(const std::string& server,
                                                            std::chrono::milliseconds timeout) {
  // Only the server's own answer counts: a connected socket drops the rest.
  auto socket = host_voice::connect_udp(server);
  if (!socket) return std::unexpected((socket.error().connecting ? "send: " : "") + socket.error().text);
  // The fresh id goes into the request and again into the parser, which ties the answer to this
  // request.
  const auto id = host_voice::new_transaction_id();
  if (auto sent = socket->send(binding_request(id)); !sent) return std::unexpected("send: " + sent.error());
  std::array<std::uint8_t, 256> buf{};
  // One request and one wait: a lost datagram isn't sent again, and the caller moves on to its
  // next server.
  const auto got = socket->receive(buf, timeout);
  if (!got) return std::unexpected("no STUN answer from " + server + ": " + got.error());
  return parse_binding_success(std::span(buf.data(), *got), id);
}

bool is_private_address(std::string_view ip) {
  if (const auto a = v4(ip)) {
    // Covers 10/8, loopback 127/8, link-local 169.254/16, 172.16/12 and 192.168/16. The mask keeps
    // the upper four bits of the second octet: 31 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and
    // doesn't.
    return (*a)[0] == 10 || (*a)[0] == 127 || ((*a)[0] == 169 && (*a)[1] == 254) ||
           ((*a)[0] == 172 && ((*a)[1] & 0xF0) == 16) || ((*a)[0] == 192 && (*a)[1] == 168);
  }
  const auto bytes = platform::ip_bytes(ip);
  if (!bytes || bytes->size() != 16) return false;
  // Fifteen zero bytes and a one are the IPv6 loopback; the mask below matches the unique local
  // range fc00::/7.
  if (*bytes == std::string(15, '\0') + '\x01') return true;
  return (static_cast<std::uint8_t>((*bytes)[0]) & 0xFE) == 0xFC;
}

// The shared range 100.64/10 has second octets from 64 to 127: 127 & 0xC0 is 64, while 128 & 0xC0
// is 128. is_private_address doesn't include it, so the two checks stay separate.
bool is_carrier_grade(std::string_view ip) {
  const auto a = v4(ip);
  return a && (*a)[0] == 100 && ((*a)[1] & 0xC0) == 64;
}

// The order of the tests is the rule: a passed round trip outranks everything, then a failed
// mapping, then what the router says about itself compared with what was seen from outside.
Verdict decide_verdict(const RouterMapping& mapping, const std::optional<std::string>& observed,
                       bool round_trip_passed) {
  // True only when `observed` has a value, which is what allows the dereferences under `cgnat`
  // below.
  const bool cgnat = observed && is_carrier_grade(*observed);
  if (round_trip_passed) return Reachable{verdict_ip(observed)};
  if (const auto* failed = std::get_if<MappingFailed>(&mapping)) {
    if (cgnat) return CgnatLikely{*observed};
    return ManualNeeded{"Automatic port forwarding failed: " + failed->error};
  }
  const auto& router = std::get<MappingAdded>(mapping).external;
  // Without the router's own address there is nothing to compare, so only the observed address can
  // decide.
  if (!router) {
    if (!observed) return ManualNeeded{"The router accepted a mapping but no public address could be determined."};
    if (cgnat) return CgnatLikely{*observed};
    return MappedUnverified{*observed};
  }
  // Tested before `observed` is needed: a private external address already shows a second router,
  // and `observed` may be empty in the verdict.
  if (is_private_address(*router)) return DoubleNat{*router, observed};
  if (!observed) return MappedUnverified{*router};
  // Compared as addresses: a different family counts as different.
  const auto a = platform::ip_bytes(*observed);
  const auto b = platform::ip_bytes(*router);
  // If the mapped router's address isn't the one seen outside, another translator sits between
  // them. A router reporting 100.70.x.x passes the private test above but differs from a public
  // observed address, so it lands here. An address that doesn't parse counts as a mismatch.
  if (cgnat || !a || !b || *a != *b) return CgnatLikely{*observed};
  return MappedUnverified{*observed};
}

std::string advice_for(const Verdict& verdict, std::uint16_t port, std::string_view name) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Reachable>)
          return fmt::format("Friends can connect to https://{}:{} with your invite code (make sure {} points to {}).",
                             name, port, name, v.public_ip);
        else if constexpr (std::is_same_v<V, MappedUnverified>)
          return fmt::format(
              "The router accepted the mapping for {}, but it could not be confirmed from inside your network. Test "
              "from a phone on cellular data; if it fails, forward port {} manually on your router.",
              v.public_ip, port);
        else if constexpr (std::is_same_v<V, DoubleNat>)
          return fmt::format(
              "Your router sits behind ANOTHER router (its external address {} is private). Forward port {} on the "
              "outer device, or put this PC in the outer router's DMZ, or use a tunnel (Tailscale, Cloudflare Tunnel).",
              v.router_external, port);
        else if constexpr (std::is_same_v<V, CgnatLikely>)
          return fmt::format(
              "Your ISP appears to use carrier-grade NAT ({} is not your router's own address) \xE2\x80\x94 inbound "
              "connections are blocked upstream and port forwarding cannot help. Options: ask the ISP for a public IP, "
              "or use a tunnel (Tailscale, Cloudflare Tunnel).",
              v.observed_public);
        else
          return fmt::format("{} Forward TCP port {} to this PC manually on your router, or use a tunnel.", v.reason,
                             port);
      },
      verdict);
}

// Returns an error in every case; run_reachability shows the text as a step and carries on.
std::expected<void, std::string> allow_server_port(std::uint16_t port) {
  return std::unexpected(fmt::format(
      "not managed by the Host on Linux \xE2\x80\x94 if a firewall is active, allow TCP {} there.", port));
}

std::expected<void, std::string> allow_voice_port(std::string_view protocol, std::uint16_t first, std::uint16_t last,
                                                  std::string_view) {
  return std::unexpected(fmt::format("not managed by the Host on Linux \xE2\x80\x94 allow {} {}-{} there if a firewall is active.",
                                     protocol, first, last));
}

// Recognises a permission problem by its wording, so the match depends on these two phrases
// staying in the error text. Only ASCII letters are folded, independent of the locale.
bool needs_elevation(std::string_view error) {
  std::string lower(error);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("requires elevation") != std::string::npos || lower.find("as administrator") != std::string::npos;
}

bool round_trip(const std::string& public_ip, std::uint16_t port, const tls_probe::ProbeTarget& target,
                std::chrono::milliseconds timeout) {
  // An IPv6 address contains colons and needs brackets to keep the port apart: "::1" with port 443
  // becomes "[::1]:443".
  const std::string address = (public_ip.find(':') != std::string::npos ? "[" + public_ip + "]" : public_ip) + ":" +
                              std::to_string(port);
  // A bare connection attempt first, so an unreachable port is answered without starting TLS. Both
  // this and the request get the full timeout.
  if (!platform::TcpStream::connect(address, timeout)) return false;
  const auto reply = tls_probe::get(address, "/health", target, timeout);
  // Status 200 alone isn't enough: another device, such as the router's own web page, could answer
  // at that address, so the body must name the server.
  return reply && reply->status == 200 && reply->body.find("quorvane-server") != std::string::npos;
}

ReachReport run_reachability(std::uint16_t port, const tls_probe::ProbeTarget& target, const ReachOptions& options) {
  ReachReport report;
  if (auto fw = allow_server_port(port); fw)
    report.steps.push_back(fmt::format("Windows Firewall: allowed TCP {}.", port));
  else
    report.steps.push_back("Firewall: " + fw.error());

  const auto lan = host_core::detect_lan_address(options.lan_target);
  // The mapping needs a LAN address as its destination, so without one the later steps are skipped
  // and the report is finished here.
  if (!lan) {
    report.verdict = ManualNeeded{"No LAN address detected \xE2\x80\x94 connect to your network first."};
    report.advice = advice_for(report.verdict, port, target.name);
    return report;
  }

  // Must come before the round trip, which can depend on the forwarding set up here.
  const auto mapping = map_server_port(port, *lan, "Quorvane Server");
  if (const auto* failed = std::get_if<MappingFailed>(&mapping))
    report.steps.push_back("Router mapping: " + failed->error);
  else if (const auto& ext = std::get<MappingAdded>(mapping).external; !ext)
    report.steps.emplace_back("Router mapping added (router did not report its external address).");
  else
    report.steps.push_back("Router mapping added (router reports external address " + *ext + ").");

  std::optional<std::string> observed;
  // The first answer wins. Servers are asked one after another, so each silent one can add up to
  // the STUN timeout.
  for (const auto& server : options.stun_servers) {
    if (auto ip = stun_public_address(server, reach_stun_timeout)) {
      observed = *ip;
      break;
    }
  }
  if (observed)
    report.steps.push_back("Public address observed from outside: " + *observed + ".");
  else
    report.steps.emplace_back("Public-address observation: no STUN server answered");

  bool passed = false;
  if (observed) {
    // Many routers don't loop a connection back to their own public address, so a failed round
    // trip is worded as unconfirmed and leaves the choice to decide_verdict.
    passed = round_trip(*observed, port, target, round_trip_timeout);
    report.steps.emplace_back(
        passed ? "Round-trip verification PASSED \xE2\x80\x94 your server answered from its public address."
               : "Round-trip verification could not confirm from inside your network (this does not mean it failed "
                 "\xE2\x80\x94 test from a phone on cellular).");
  }
  report.verdict = decide_verdict(mapping, observed, passed);
  report.advice = advice_for(report.verdict, port, target.name);
  return report;
}

}  // namespace reach

namespace host_voice {

// Looks up the LAN address once and uses it for the whole port plan.
std::vector<std::string> open_voice_ports(const VoiceSetup& setup) {
  return open_voice_ports(setup, host_core::detect_lan_address());
}

std::vector<std::string> open_voice_ports(const VoiceSetup& setup, const std::optional<std::string>& lan) {
  std::vector<std::string> lines;
  for (const auto& e : setup.port_plan()) {
    if (auto fw = reach::allow_voice_port(e.protocol, e.first, e.last, e.label); fw) {
      lines.push_back(fmt::format("Firewall: allowed {} ({} {}-{}).", e.label, e.protocol, e.first, e.last));
    } else if (reach::needs_elevation(fw.error())) {
      lines.emplace_back(
          "Administrator permission required. Windows needs permission to add Quorvane's firewall rules. Restart "
          "Quorvane Host as administrator, then run Make Reachable again.");
      // The remaining entries would need the same permission, so the run stops here, before this
      // entry's router mapping.
      return lines;
    } else {
      lines.push_back(fmt::format("Firewall ({}): {}", e.label, fw.error()));
    }
    // Only single ports are mapped on the router; a range gets a line asking for manual
    // forwarding, whether or not a LAN address is known.
    if (e.first != e.last) {
      lines.push_back(fmt::format(
          "Router: the {} ({} {}-{}) is not auto-mapped \xE2\x80\x94 if remote users need the TURN relay, forward that "
          "range manually on your router.",
          e.label, e.protocol, e.first, e.last));
    } else if (!lan) {
      lines.push_back(fmt::format("Router ({}): skipped \xE2\x80\x94 no LAN address detected.", e.label));
    } else {
      const auto m = reach::map_voice_port(e.protocol, e.first, *lan, "Quorvane " + e.label);
      if (const auto* failed = std::get_if<reach::MappingFailed>(&m))
        lines.push_back(fmt::format("Router ({}): {}", e.label, failed->error));
      else
        lines.push_back(fmt::format("Router: mapped {} ({} {}).", e.label, e.protocol, e.first));
    }
  }
  return lines;
}

}  // namespace host_voice
