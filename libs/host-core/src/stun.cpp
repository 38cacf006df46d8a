/*
 * Builds STUN requests attribute by attribute, encodes them with or without an integrity
 * attribute, and takes replies apart. The parsers and integrity_valid share walk_attributes, and
 * the byte helpers leave bounds to their callers, so each of the three first makes sure of the 20
 * header bytes. Parsing a reply does not verify it: the integrity flag says that the attribute was
 * present, and integrity_valid does the check with the key.
 */
#include "host_core/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "text.hpp"

namespace host_voice {

namespace {

// Network byte order, high byte first: 0x0102 becomes 01 02.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// The caller guarantees that at + 1 lies inside b, and at + 3 for get32.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(b, at)) << 16) | get16(b, at + 2);
}

// The length counts what follows the 20-byte header, not the header itself.
Bytes header(std::uint16_t type, std::size_t length, const TransactionId& id) {
  Bytes out;
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(length));
  put32(out, stun_magic_cookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// The end of the message: 20 + its length field, or the received end.
std::size_t message_end(std::span<const std::uint8_t> b) { return std::min<std::size_t>(b.size(), 20u + get16(b, 2)); }

// Calls `visit(type, value, offset of the attribute header)` for each attribute.
void walk_attributes(std::span<const std::uint8_t> b,
                     const std::function<bool(std::uint16_t, std::span<const std::uint8_t>, std::size_t)>& visit) {
  const std::size_t end = message_end(b);
  std::size_t at = 20;
  while (at + 4 <= end) {
    const std::uint16_t type = get16(b, at);
    const std::size_t len = get16(b, at + 2);
    const std::size_t from = at + 4;
    // A value that claims more than the message holds is cut to what is left, so a visitor has to
    // check the size before it indexes.
    const std::size_t to = std::min(end, from + len);
    if (!visit(type, b.subspan(from, to - from), at)) return;
    // Values are padded to four bytes: a length of 5 moves on by 8. The step is at least the
    // 4-byte attribute header, so zero-length attributes cannot stall the loop.
    at = from + ((len + 3) & ~std::size_t{3});
  }
}

std::optional<SocketAddressV4> xor_address(std::span<const std::uint8_t> v) {
  // Family 0x01 is IPv4; an IPv6 or truncated address gives no result.
  if (v.size() < 8 || v[1] != 0x01) return std::nullopt;
  // The port is masked with the upper half of the magic cookie, the address with all of it. A port
  // field of 0xA147 gives 0x8055, port 32853.
  const std::uint16_t port = get16(v, 2) ^ 0x2112;
  const std::uint32_t ip = get32(v, 4) ^ stun_magic_cookie;
  return SocketAddressV4{fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF), port};
}

// The ID starts at byte 8, after type, length and cookie; the caller has checked that 20 bytes are
// there.
bool same_id(std::span<const std::uint8_t> b, const TransactionId& id) {
  return std::equal(id.begin(), id.end(), b.begin() + 8);
}

template <class T, class F>
std::string optional_text(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}

}  // namespace

// The flag in UdpPeerError is true when the connect itself failed and false for the steps before
// it. Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
// are not delivered.
std::expected<platform::UdpSocket, UdpPeerError> connect_udp(const std::string& server) {
  const auto hp = platform::split_host_port(server);
  if (!hp) return std::unexpected(UdpPeerError{false, "resolve " + server + ": invalid address"});
  const auto resolved = platform::resolve_ipv4(hp->first);
  if (!resolved) return std::unexpected(UdpPeerError{false, "resolve " + server + ": " + resolved.error()});
  if (!*resolved) return std::unexpected(UdpPeerError{false, "no IPv4 address for " + server});
  auto socket = platform::UdpSocket::bind("0.0.0.0", 0);
  if (!socket) return std::unexpected(UdpPeerError{false, socket.error()});
  if (auto c = socket->connect(**resolved, hp->second); !c) return std::unexpected(UdpPeerError{true, c.error()});
  return std::move(*socket);
}

TransactionId new_transaction_id() {
  const auto uuid = common::random_uuid4();
  if (!uuid) std::abort();  // no random source: nothing the host can send safely
  TransactionId id{};
  // The ID is the first 12 of the UUID's 16 bytes. The fixed version and variant bits lie in bytes
  // 6 and 8, so not every bit of it is random.
  std::copy_n(uuid->begin(), id.size(), id.begin());
  return id;
}

StunRequest::StunRequest(std::uint16_t message_type) : type(message_type), transaction_id(new_transaction_id()) {}

// The length field holds the size without padding: a 5-byte value is stored with length 5 and
// followed by three zeros. Each call leaves the buffer at a multiple of four, which keeps the next
// attribute aligned.
StunRequest StunRequest::attribute(std::uint16_t attr_type, std::span<const std::uint8_t> value) && {
  put16(attributes, attr_type);
  put16(attributes, static_cast<std::uint16_t>(value.size()));
  attributes.insert(attributes.end(), value.begin(), value.end());
  while (attributes.size() % 4 != 0) attributes.push_back(0);
  return std::move(*this);
}

StunRequest StunRequest::attribute(std::uint16_t attr_type, std::string_view value) && {
  return std::move(*this).attribute(
      attr_type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Bytes StunRequest::encode() const {
  Bytes out = header(type, attributes.size(), transaction_id);
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// The server derives the same MD5 key from its own copy, so user, realm and password must match
// byte for byte.
std::array<std::uint8_t, 16> long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string text = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  std::array<std::uint8_t, 16> key{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  return key;
}

Bytes StunRequest::encode_with_integrity(std::string_view user, std::string_view realm,
                                         std::string_view password) const {
  // The 24 bytes are the integrity attribute to come: 4 of header and 20 of MAC. The length has to
  // include them before the HMAC is taken, because the receiver computes it over the same header.
  // With 40 bytes of attributes the field says 64.
  Bytes out = header(type, attributes.size() + 24, transaction_id);
  out.insert(out.end(), attributes.begin(), attributes.end());
  const auto key = long_term_key(user, realm, password);
  const auto mac = hmac_sha1(key, out);
  put16(out, stun_attr::message_integrity);
  put16(out, 20);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// False also when the attribute is absent or not 20 bytes long. Attributes after it are not
// covered by the result.
bool integrity_valid(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key) {
  if (bytes.size() < 20) return false;
  bool ok = false;
  walk_attributes(bytes, [&](std::uint16_t type, std::span<const std::uint8_t> value, std::size_t at) {
    if (type != stun_attr::message_integrity) return true;
    if (value.size() != 20) return false;
    // The HMAC covers the header, with the length counting up to the end of
    // this attribute, and everything before it.
    Bytes covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    // For an attribute at offset 60 this gives 64, the value encode_with_integrity wrote. The
    // received field may be larger when another attribute follows, hence the rewrite in the copy.
    const std::size_t length = at + 24 - 20;
    covered[2] = static_cast<std::uint8_t>(length >> 8);
    covered[3] = static_cast<std::uint8_t>(length);
    const auto mac = hmac_sha1(key, covered);
    // Takes the same time wherever the first difference lies, so timing tells nothing about the
    // expected MAC.
    ok = CRYPTO_memcmp(mac.data(), value.data(), mac.size()) == 0;
    return false;
  });
  return ok;
}

// Header faults fail the parse, while an attribute that is too short or has an unreadable address
// is left out of the reply. When a type is repeated, the last readable one wins.
std::expected<StunReply, std::string> parse_stun_reply(std::span<const std::uint8_t> b, const TransactionId& expected) {
  if (b.size() < 20) return std::unexpected(std::string("short answer"));
  if (get32(b, 4) != stun_magic_cookie) return std::unexpected(std::string("bad magic cookie"));
  if (!same_id(b, expected)) return std::unexpected(std::string("transaction id mismatch"));
  StunReply r;
  r.message_type = get16(b, 0);
  walk_attributes(b, [&](std::uint16_t type, std::span<const std::uint8_t> v, std::size_t) {
    switch (type) {
      case stun_attr::message_integrity: r.integrity = true; break;
      case stun_attr::error_code:
        // The class and the number are separate bytes: 4 and 1 make 401.
        if (v.size() >= 4) r.error_code = static_cast<std::uint16_t>(v[2] * 100 + v[3]);
        break;
      case stun_attr::lifetime:
        if (v.size() >= 4) r.lifetime = get32(v, 0);
        break;
      case stun_attr::realm:
        r.realm = host_core::detail::lossy_utf8(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        break;
      case stun_attr::nonce: r.nonce = Bytes(v.begin(), v.end()); break;
      case stun_attr::xor_relayed_address:
        if (auto a = xor_address(v)) r.relayed = std::move(a);
        break;
      case stun_attr::xor_mapped_address:
        if (auto a = xor_address(v)) r.mapped = std::move(a);
        break;
      default: break;
    }
    return true;
  });
  return r;
}

std::string describe_stun_reply(const StunReply& r) {
  // Two separate bits of the type carry the class: 0x0101 has just c1 and is a success-response,
  // 0x0111 has both and is an error-response.
  const bool c0 = (r.message_type & 0x0010) != 0;
  const bool c1 = (r.message_type & 0x0100) != 0;
  const char* klass = c1 ? (c0 ? "error-response" : "success-response") : (c0 ? "indication" : "request");
  const auto addr = [](const SocketAddressV4& a) { return a.text(); };
  const auto num = [](auto v) { return std::to_string(v); };
  return fmt::format("type=0x{:04x} ({}), error={}, realm={}, nonce={}, relayed={}, mapped={}, lifetime={}s, integrity={}",
                     r.message_type, klass, optional_text(r.error_code, num),
                     optional_text(r.realm, [](const std::string& s) { return common::debug_quoted(s); }),
                     r.nonce ? fmt::format("<{} bytes>", r.nonce->size()) : std::string("none"),
                     optional_text(r.relayed, addr), optional_text(r.mapped, addr), optional_text(r.lifetime, num),
                     r.integrity ? "true" : "false");
}

}  // namespace host_voice

namespace reach {

host_voice::Bytes binding_request(const host_voice::TransactionId& id) {
  return host_voice::StunRequest(host_voice::stun_type::binding_request, id).encode();
}

// Returns the address without its port. The first readable mapped address ends the walk; an
// unreadable one is passed over.
std::expected<std::string, std::string> parse_binding_success(std::span<const std::uint8_t> b,
                                                              const host_voice::TransactionId& expected) {
  using namespace host_voice;
  if (b.size() < 20) return std::unexpected(std::string("short STUN response"));
  const std::uint16_t type = get16(b, 0);
  if (type != stun_type::binding_success) return std::unexpected(fmt::format("not a Binding Success (type 0x{:04x})", type));
  if (get32(b, 4) != stun_magic_cookie) return std::unexpected(std::string("bad magic cookie"));
  if (!same_id(b, expected)) return std::unexpected(std::string("transaction id mismatch"));
  std::optional<std::string> found;
  walk_attributes(b, [&](std::uint16_t t, std::span<const std::uint8_t> v, std::size_t) {
    if (t != stun_attr::xor_mapped_address) return true;
    if (auto a = xor_address(v)) {
      found = a->address;
      return false;
    }
    return true;
  });
  if (!found) return std::unexpected(std::string("no XOR-MAPPED-ADDRESS in response"));
  return *found;
}

}  // namespace reach
