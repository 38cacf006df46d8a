#pragma once
// The small STUN/TURN codec of the host: Binding requests for the public
// address, Allocate and Refresh requests for the relay self-test, long-term
// MESSAGE-INTEGRITY, and a flat reader of replies. IPv4 only; no FINGERPRINT.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"

namespace host_voice {

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;

namespace stun_type {
inline constexpr std::uint16_t binding_request = 0x0001;
inline constexpr std::uint16_t binding_success = 0x0101;
inline constexpr std::uint16_t allocate_request = 0x0003;
inline constexpr std::uint16_t allocate_success = 0x0103;
inline constexpr std::uint16_t allocate_error = 0x0113;
inline constexpr std::uint16_t refresh_request = 0x0004;
}  // namespace stun_type

namespace stun_attr {
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
}  // namespace stun_attr

using Bytes = std::vector<std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

// The first 12 bytes of a fresh random version-4 UUID.
TransactionId new_transaction_id();

struct SocketAddressV4 {
  std::string address;  // dotted IPv4
  std::uint16_t port = 0;
  std::string text() const { return address + ":" + std::to_string(port); }
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

struct StunRequest {
  std::uint16_t type = 0;
  TransactionId transaction_id{};
  Bytes attributes;

  // A request of this type with a new transaction id.
  explicit StunRequest(std::uint16_t message_type);
  StunRequest(std::uint16_t message_type, const TransactionId& id) : type(message_type), transaction_id(id) {}

  StunRequest attribute(std::uint16_t attr_type, std::span<const std::uint8_t> value) &&;
  StunRequest attribute(std::uint16_t attr_type, std::string_view value) &&;
  Bytes encode() const;
  Bytes encode_with_integrity(std::string_view user, std::string_view realm, std::string_view password) const;
};

struct StunReply {
  std::uint16_t message_type = 0;
  std::optional<std::uint16_t> error_code;
  std::optional<std::string> realm;
  std::optional<Bytes> nonce;
  std::optional<std::uint32_t> lifetime;
  std::optional<SocketAddressV4> relayed;
  std::optional<SocketAddressV4> mapped;
  bool integrity = false;
};

std::expected<StunReply, std::string> parse_stun_reply(std::span<const std::uint8_t> bytes, const TransactionId& expected);
std::string describe_stun_reply(const StunReply& reply);

// A UDP socket bound to 0.0.0.0:0 and connected to the first IPv4 address of
// "host:port", so that only that peer's datagrams are received. The texts of
// `resolve` failures are complete; a failed connect is reported by the caller.
struct UdpPeerError {
  bool connecting = false;
  std::string text;
};
std::expected<platform::UdpSocket, UdpPeerError> connect_udp(const std::string& server);

// The long-term credential key: MD5 of "user:realm:password".
std::array<std::uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password);
// True when the message carries a MESSAGE-INTEGRITY whose HMAC-SHA1 under
// `key` covers the message up to it.
bool integrity_valid(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key);

}  // namespace host_voice

namespace reach {

// The 20-byte Binding request of the public-address query.
host_voice::Bytes binding_request(const host_voice::TransactionId& id);
// The mapped IPv4 address of a Binding success.
std::expected<std::string, std::string> parse_binding_success(std::span<const std::uint8_t> bytes,
                                                              const host_voice::TransactionId& expected);

}  // namespace reach
