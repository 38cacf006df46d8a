#pragma once
// Certificate chains for TLS tests: a test authority and the leaves it issues,
// with the names, addresses, key kind and validity a test asks for, as PEM
// texts. Throws std::runtime_error when OpenSSL fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class KeyKind : std::uint8_t { ec_p256, ec_p384, ec_p521, rsa2048, ed25519 };

struct PemPair {
  std::string cert;  // one CERTIFICATE block
  std::string key;   // one PRIVATE KEY block (PKCS#8)
};

struct LeafSpec {
  std::vector<std::string> dns{};
  std::vector<std::string> ips{};
  KeyKind key = KeyKind::ec_p256;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 30);
  bool server_auth = true;  // extended key usage serverAuth (else clientAuth)
};

// A self-signed authority that may sign end-entity certificates.
PemPair make_test_ca(std::string_view common_name, KeyKind key = KeyKind::ec_p256);
// A leaf for `spec`, signed by `ca`.
PemPair issue_leaf(const PemPair& ca, const LeafSpec& spec);
// A leaf for `spec` that signs itself.
PemPair make_self_signed(const LeafSpec& spec);
// A fresh private key of the kind alone, as PKCS#8 PEM.
std::string make_key_pem(KeyKind key);
// The key in its traditional form: "RSA PRIVATE KEY" or "EC PRIVATE KEY".
std::string traditional_key_pem(const std::string& pkcs8_pem);

// Writes `text` to `path` (parents created); returns the path.
std::filesystem::path write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace support
