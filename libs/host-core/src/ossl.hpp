#pragma once
// OpenSSL helpers shared by the TLS checks and the certificate set (private to
// the library).

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host_core::detail {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The reason of the newest queued OpenSSL error (the queue is emptied), or
// `fallback` when nothing is queued.
std::string openssl_error(std::string_view fallback);

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Every PEM block of a text, in order; the error is the reader's text.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

}  // namespace host_core::detail
