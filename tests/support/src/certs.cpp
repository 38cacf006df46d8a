#include "support/certs.hpp"

#include "support/test_ca.hpp"

namespace support {

CertFiles write_self_signed(const std::filesystem::path& dir, std::string_view name, std::string_view cn) {
  LeafSpec spec;
  spec.dns = {std::string(cn)};
  // Keeps localhost from being listed twice.
  if (cn != "localhost") spec.dns.emplace_back("localhost");
  spec.ips = {"127.0.0.1"};
  const auto pair = make_self_signed(spec);
  const std::string base(name);
  return {write_text_file(dir / (base + ".crt.pem"), pair.cert), write_text_file(dir / (base + ".key.pem"), pair.key)};
}

}  // namespace support
