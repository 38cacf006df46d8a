#pragma once
// Secure sharing: the certificate chain and key the server serves, the checks
// that turn every problem with them into a sentence for the owner, and a small
// HTTPS client that trusts nothing but the issuers named in the chain file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "wire/schema.hpp"

namespace tls_probe {

struct TlsSetup {
  std::string cert_path;
  std::string key_path;
  std::string name;

  // Both paths given and a name that is not blank.
  bool is_complete() const;
  friend bool operator==(const TlsSetup&, const TlsSetup&) = default;
};

// The trust anchors of a probe: every certificate of the chain file after the
// first. Read-only once made; shared between targets and threads.
class TrustStore;
using TrustHandle = std::shared_ptr<const TrustStore>;

struct ProbeTarget {
  std::string name;  // trimmed, ASCII lower case: server name and Host header
  TrustHandle trust;
};

using Der = std::vector<std::uint8_t>;

// Non-empty, holds a ".", is not an IP address, and is a DNS host name.
bool valid_public_name(std::string_view name);

// The largest certificate chain and private key files read, as the server
// reads them: a file bigger is named and not read.
inline constexpr common::SizeBound cert_file_bound{.bytes = 1 << 20, .what = "a certificate chain"};
inline constexpr common::SizeBound key_file_bound{.bytes = 1 << 20, .what = "a private key"};

// The certificates of a PEM file, in file order, at least one. Only a file
// is read ("certificate file <path> is a named pipe, not a file").
std::expected<std::vector<Der>, std::string> read_chain(const std::string& path);
// A trust store of every certificate after the first.
std::expected<TrustHandle, std::string> chain_roots(const std::vector<Der>& certificates);
std::expected<ProbeTarget, std::string> prepare_probe(const TlsSetup& setup);
// Every problem of the setup's files as a sentence, in a fixed order.
std::vector<std::string> check_files(const TlsSetup& setup);

struct ProbeReply {
  std::uint16_t status = 0;
  std::string body;
};

// The largest reply the probe holds in memory.
inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;

// GET `path` from `address` ("host:port") over TLS; the time-out bounds the
// whole call.
std::expected<ProbeReply, std::string> get(const std::string& address, std::string_view path, const ProbeTarget& target,
                                           std::chrono::milliseconds timeout);

// The status and body of a raw HTTP reply, as the probe reads them.
ProbeReply parse_reply(std::string_view raw);

}  // namespace tls_probe

template <>
struct wire::Schema<tls_probe::TlsSetup> {
  using R = tls_probe::TlsSetup;
  static constexpr std::string_view name = "TlsSetup";
  static constexpr auto fields = std::tuple{field("certPath", &R::cert_path), field("keyPath", &R::key_path),
                                            field("name", &R::name)};
};
