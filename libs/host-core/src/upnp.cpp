// Router port mappings over the standard UPnP Internet Gateway Device calls.
#include <miniupnpc/miniupnpc.h>

#include <functional>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <fmt/core.h>

#include "host_core/lan.hpp"
#include "host_core/reach.hpp"

namespace reach {

namespace {

// Milliseconds handed to each discovery call as its wait; find_gateway may run two searches in a
// row and so spend it twice.
constexpr int search_ms = 5000;

// strupnperror returns null for codes it does not know, and building a string from null is
// undefined, hence the fallback with the number.
std::string upnp_error(int code) {
  const char* text = strupnperror(code);
  return text != nullptr ? std::string(text) : fmt::format("UPnP error {}", code);
}

// Does one discovery and returns the gateway's control address, service type and the local address
// used to reach it. A null interface_address leaves the choice of interface to the system.
std::expected<Gateway, std::string> search(const char* interface_address) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(search_ms, interface_address, nullptr, 0, 0, 2, &error);
  // An empty list has two meanings: with a success code nobody answered in time, otherwise the
  // search itself went wrong.
  if (devices == nullptr)
    return std::unexpected(error == UPNPDISCOVER_SUCCESS ? std::string("no UPnP device answered")
                                                         : fmt::format("discovery failed ({})", upnp_error(error)));
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  // The result selects the case: 0 is no gateway, 1 a connected one, 2 one that is not connected,
  // and other values a device that is no gateway. What it fills in does not point into the device
  // list, so the list can be freed next.
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  // Only a gateway that says it is connected is used: an unconnected or
  // unrelated device could not forward anything.
  if (found != 1) {
    // For any result other than 0 the URLs were filled in and need freeing, even though the device
    // is turned down.
    if (found != 0) FreeUPNPUrls(&urls);
    return std::unexpected(found == 0 ? std::string("no internet gateway device among the UPnP devices")
                           : found == 2 ? std::string("the internet gateway device reports it is not connected")
                                        : std::string("no internet gateway device among the UPnP devices"));
  }
  // The strings are copied into the result before FreeUPNPUrls releases the originals.
  Gateway g{urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype, lan};
  FreeUPNPUrls(&urls);
  return g;
}

// Shared by the server and voice mappings. The caller's refused function words a refusal by the
// router; a failed gateway search is passed on unchanged.
RouterMapping add_mapping(const char* protocol, std::uint16_t port, const std::string& lan_address,
                          std::string_view description, const std::function<std::string(const std::string&)>& refused) {
  const auto gateway = find_gateway(lan_address);
  if (!gateway) return MappingFailed{gateway.error()};
  const std::string p = std::to_string(port);
  const std::string desc(description);
  // The same number serves as outside and inside port. The null remote host admits any sender, and
  // the lease "0" asks for a mapping without an end time.
  const int rc = UPNP_AddPortMapping(gateway->control_url.c_str(), gateway->service_type.c_str(), p.c_str(), p.c_str(),
                                     lan_address.c_str(), desc.c_str(), protocol, nullptr, "0");
  if (rc != UPNPCOMMAND_SUCCESS) return MappingFailed{refused(upnp_error(rc))};
  char external[40] = {};
  // The mapping already exists here, so failing to learn the outside address is no failure; the
  // result then just carries no address.
  if (UPNP_GetExternalIPAddress(gateway->control_url.c_str(), gateway->service_type.c_str(), external) ==
          UPNPCOMMAND_SUCCESS &&
      external[0] != '\0')
    return MappingAdded{std::string(external)};
  return MappingAdded{};
}

}  // namespace

// Tries the interface of the LAN address first, then any interface. The first error is kept in
// note so that the final message explains both attempts.
std::expected<Gateway, std::string> find_gateway(const std::optional<std::string>& lan_address) {
  std::string note;
  if (lan_address) {
    auto bound = search(lan_address->c_str());
    if (bound) return bound;
    note = "interface-bound (" + *lan_address + "): " + bound.error();
  } else {
    note = "interface-bound: skipped (no LAN address detected)";
  }
  auto any = search(nullptr);
  if (any) return any;
  return std::unexpected("no UPnP gateway found \xE2\x80\x94 " + note + "; any-interface: " + any.error());
}

RouterMapping map_server_port(std::uint16_t port, const std::string& lan_address, std::string_view description) {
  return add_mapping("TCP", port, lan_address, description,
                     [](const std::string& e) { return "router refused the mapping: " + e; });
}

// Only the exact text "udp" selects UDP; everything else maps TCP. The lambda holds references to
// the arguments, which is fine because add_mapping calls it before returning.
RouterMapping map_voice_port(std::string_view protocol, std::uint16_t port, const std::string& lan_address,
                             std::string_view description) {
  return add_mapping(protocol == "udp" ? "UDP" : "TCP", port, lan_address, description, [&](const std::string& e) {
    return fmt::format("router refused the {} mapping for {}: {}", protocol, port, e);
  });
}

std::expected<void, std::string> remove_port_mapping(std::uint16_t port) {
  return remove_port_mapping(port, host_core::detect_lan_address());
}

// Looks the gateway up again instead of relying on an earlier search, and removes the TCP mapping
// of this port only; a UDP mapping with the same number stays.
std::expected<void, std::string> remove_port_mapping(std::uint16_t port, const std::optional<std::string>& lan_address) {
  const auto gateway = find_gateway(lan_address);
  if (!gateway) return std::unexpected(gateway.error());
  const std::string p = std::to_string(port);
  const int rc = UPNP_DeletePortMapping(gateway->control_url.c_str(), gateway->service_type.c_str(), p.c_str(), "TCP",
                                        nullptr);
  if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected("router refused removal: " + upnp_error(rc));
  return {};
}

}  // namespace reach
