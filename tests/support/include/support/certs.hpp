#pragma once
// Throw-away TLS material for tests: an EC P-256 key and a self-signed
// certificate for `cn`, with the names localhost and 127.0.0.1, as PEM files.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

struct CertFiles {
  std::filesystem::path cert;  // "<name>.crt.pem": the certificate
  std::filesystem::path key;   // "<name>.key.pem": its PKCS#8 private key
};

// Writes both files into `dir`; throws std::runtime_error when OpenSSL fails.
CertFiles write_self_signed(const std::filesystem::path& dir, std::string_view name,
                            std::string_view cn = "localhost");

}  // namespace support
