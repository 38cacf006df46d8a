#pragma once
// Reachability from outside: the public address by STUN, router port
// mappings over UPnP, the round trip through the public address, and the
// verdict with advice for the owner. Every call blocks with bounded waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_core/tls.hpp"
#include "host_core/voice.hpp"
#include "wire/schema.hpp"

namespace reach {

// The two public STUN servers ("host:port"), in the order they are asked:
// QUORVANE_HOST_STUN_SERVERS ("host:port,host:port") when set, else the
// built-in pair.
std::vector<std::string> stun_servers();

// One Binding request to "host:port"; the mapped IPv4 address.
std::expected<std::string, std::string> stun_public_address(const std::string& server,
                                                            std::chrono::milliseconds timeout);

struct Reachable {
  std::string public_ip;
  friend bool operator==(const Reachable&, const Reachable&) = default;
};
struct MappedUnverified {
  std::string public_ip;
  friend bool operator==(const MappedUnverified&, const MappedUnverified&) = default;
};
struct DoubleNat {
  std::string router_external;
  std::optional<std::string> observed_public;
  friend bool operator==(const DoubleNat&, const DoubleNat&) = default;
};
struct CgnatLikely {
  std::string observed_public;
  friend bool operator==(const CgnatLikely&, const CgnatLikely&) = default;
};
struct ManualNeeded {
  std::string reason;
  friend bool operator==(const ManualNeeded&, const ManualNeeded&) = default;
};
using Verdict = std::variant<Reachable, MappedUnverified, DoubleNat, CgnatLikely, ManualNeeded>;

struct ReachReport {
  Verdict verdict;
  std::string advice;
  std::vector<std::string> steps;
};

struct MappingAdded {
  std::optional<std::string> external;  // what the router reported
};
struct MappingFailed {
  std::string error;
};
using RouterMapping = std::variant<MappingAdded, MappingFailed>;

// Private router address: 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1, fc00::/7.
bool is_private_address(std::string_view ip);
// Carrier-grade: 100.64.0.0/10.
bool is_carrier_grade(std::string_view ip);

Verdict decide_verdict(const RouterMapping& mapping, const std::optional<std::string>& observed, bool round_trip_passed);
std::string advice_for(const Verdict& verdict, std::uint16_t port, std::string_view public_name);

// A UPnP internet gateway device that reported itself connected.
struct Gateway {
  std::string control_url;
  std::string service_type;
  std::string lan_address;  // our address as the gateway sees it
};
std::expected<Gateway, std::string> find_gateway(const std::optional<std::string>& lan_address);
RouterMapping map_server_port(std::uint16_t port, const std::string& lan_address, std::string_view description);
RouterMapping map_voice_port(std::string_view protocol, std::uint16_t port, const std::string& lan_address,
                             std::string_view description);
std::expected<void, std::string> remove_port_mapping(std::uint16_t port);
// The removal with the LAN address already known.
std::expected<void, std::string> remove_port_mapping(std::uint16_t port, const std::optional<std::string>& lan_address);

// The host does not manage a firewall on this platform: these change nothing
// and say so in their error.
std::expected<void, std::string> allow_server_port(std::uint16_t port);
std::expected<void, std::string> allow_voice_port(std::string_view protocol, std::uint16_t first, std::uint16_t last,
                                                  std::string_view label);
bool needs_elevation(std::string_view error);

bool round_trip(const std::string& public_ip, std::uint16_t port, const tls_probe::ProbeTarget& target,
                std::chrono::milliseconds timeout);

struct ReachOptions {
  std::string lan_target = "1.1.1.1";  // the route whose local end is the LAN address
  std::vector<std::string> stun_servers = reach::stun_servers();
};
ReachReport run_reachability(std::uint16_t port, const tls_probe::ProbeTarget& target, const ReachOptions& options = {});

}  // namespace reach

namespace host_voice {

std::vector<std::string> open_voice_ports(const VoiceSetup& setup, const std::optional<std::string>& lan_address);
std::vector<std::string> open_voice_ports(const VoiceSetup& setup);

}  // namespace host_voice

namespace wire {

template <>
struct Schema<reach::Reachable> {
  using R = reach::Reachable;
  static constexpr std::string_view name = "Reachable";
  static constexpr auto fields = std::tuple{field("publicIp", &R::public_ip)};
};
template <>
struct Schema<reach::MappedUnverified> {
  using R = reach::MappedUnverified;
  static constexpr std::string_view name = "MappedUnverified";
  static constexpr auto fields = std::tuple{field("publicIp", &R::public_ip)};
};
template <>
struct Schema<reach::DoubleNat> {
  using R = reach::DoubleNat;
  static constexpr std::string_view name = "DoubleNat";
  static constexpr auto fields =
      std::tuple{field("routerExternal", &R::router_external), field("observedPublic", &R::observed_public, optional)};
};
template <>
struct Schema<reach::CgnatLikely> {
  using R = reach::CgnatLikely;
  static constexpr std::string_view name = "CgnatLikely";
  static constexpr auto fields = std::tuple{field("observedPublic", &R::observed_public)};
};
template <>
struct Schema<reach::ManualNeeded> {
  using R = reach::ManualNeeded;
  static constexpr std::string_view name = "ManualNeeded";
  static constexpr auto fields = std::tuple{field("reason", &R::reason)};
};
template <>
struct Schema<reach::Verdict> {
  static constexpr std::string_view name = "Verdict";
  static constexpr std::string_view tag_key = "verdict";
  static constexpr std::array<std::string_view, 5> tags{"reachable", "mappedUnverified", "doubleNat", "cgnatLikely",
                                                        "manualNeeded"};
};
template <>
struct Schema<reach::ReachReport> {
  using R = reach::ReachReport;
  static constexpr std::string_view name = "ReachReport";
  static constexpr auto fields =
      std::tuple{field("verdict", &R::verdict), field("advice", &R::advice), field("steps", &R::steps)};
};

}  // namespace wire
