#pragma once
// This PC's LAN address and the free-port check of a server start.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace host_core {

// Any routable public address works as the destination: connecting a UDP
// socket to it only makes the system pick the route, nothing is sent.
inline constexpr std::string_view lan_probe_destination = "1.1.1.1";

// The local address of the route towards `destination` (port 80); none when
// there is no route or it is a loopback address.
std::optional<std::string> detect_lan_address(std::string_view destination = lan_probe_destination);

// Binds 0.0.0.0:port for a moment; the error is the owner's sentence.
std::expected<void, std::string> port_check(std::uint16_t port);

}  // namespace host_core
