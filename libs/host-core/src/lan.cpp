/*
 * Finds the local address this machine would use to reach a destination, giving nothing for a
 * loopback result, and turns a failed TCP port check into a message for the user.
 */
#include "host_core/lan.hpp"

#include <fmt/format.h>

#include "platform/net.hpp"

namespace host_core {

std::optional<std::string> detect_lan_address(std::string_view destination) {
  auto local = platform::route_local_address(destination, 80);
  if (!local) return std::nullopt;
  const auto bytes = platform::ip_bytes(*local);
  if (!bytes) return std::nullopt;
  if (bytes->size() == 4 && static_cast<unsigned char>((*bytes)[0]) == 127) return std::nullopt;
  // IPv6 loopback is fifteen zero bytes and then a one, built with the count constructor because a
  // literal would end at its first zero.
  if (bytes->size() == 16 && *bytes == std::string(15, '\0') + '\x01') return std::nullopt;
  // A v4-mapped loopback is a loopback too.
  if (bytes->size() == 16 && bytes->compare(0, 12, std::string(10, '\0') + "\xFF\xFF") == 0 &&
      static_cast<unsigned char>((*bytes)[12]) == 127)
    return std::nullopt;
  return local;
}

std::expected<void, std::string> port_check(std::uint16_t port) {
  auto free = platform::tcp_port_free(port);
  if (!free)
    return std::unexpected(fmt::format(
        "Port {} is already in use. Pick a different port in Setup, or close the other app using it. Details: {}", port,
        free.error()));
  return {};
}

}  // namespace host_core
