/*
 * Builds the TLS server context from a certificate file and a key file, and exports the
 * per-connection bytes that an identity proof is bound to. load_tls_config takes the paths from
 * the environment and passes them to load_tls_files, which reads both files, parses them through
 * PemReader and checks that they match before filling the context. OpenSSL reports through a queue
 * kept per thread, so the code clears that queue before steps whose errors it wants to show and
 * again after reading them.
 */
#include "identity/tls_config.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace tls {

namespace {

// Both ends of a connection must export with the same label, or they get different bytes and the
// binding does not match.
constexpr std::string_view kExporterLabel = "EXPORTER-quorvane-server-identity";
// A chain of many certificates is tens of kilobytes, a key a few: files far
// bigger are not read at all.
constexpr common::SizeBound kCertFileBound{.bytes = 1 << 20, .what = "a certificate chain"};
constexpr common::SizeBound kKeyFileBound{.bytes = 1 << 20, .what = "a private key"};

// Deleters that let unique_ptr own OpenSSL objects, so each early return in the parsers and the
// loader frees what was built so far.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The oldest error on this thread's queue (the root cause), then clears it.
std::string openssl_error(std::string_view fallback) {
  // Takes the oldest entry because OpenSSL adds later ones as a failure passes up through its
  // layers. Call this straight after the failing step, before something else touches the queue.
  const unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    // A code without a known reason text falls back to the generic numbered form. The fallback
    // argument is used only when the queue is empty.
    if (const char* reason = ERR_reason_error_string(e)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

// A password is never asked for: an encrypted key is a configuration error.
int refuse_password(char*, int, int, void*) { return -1; }

// One PEM block of a file.
struct PemBlock {
  std::string name;
  // Encryption details of traditional keys; empty for a block that has no such lines.
  std::string header;
  std::vector<unsigned char> data;
};

// Reads PEM blocks one after another, skipping text between them.
class PemReader {
 public:
  // The BIO reads the string in place without copying it, so the text must outlive the reader. The
  // cast to int fits because the files passed in are bounded at 1 MiB.
  explicit PemReader(const std::string& text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

  // A block; nullopt at the end of the text; the error text for a malformed block.
  std::expected<std::optional<PemBlock>, std::string> next() {
    if (!bio_) return std::unexpected(openssl_error("out of memory"));
    // Entries left from earlier calls would otherwise be mistaken for the outcome of this read.
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the end of the input as an error, "no start line". It is the normal way
      // for the loop to finish, so it is cleared and turned into an empty block.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>{};
      }
      return std::unexpected(openssl_error("malformed PEM"));
    }
    // Copies the three parts into owned storage so that OpenSSL's buffers can be released at once.
    // The data buffer is also cleared, because it may hold a private key.
    PemBlock block{name, header, std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    return block;
  }

 private:
  std::unique_ptr<BIO, BioFree> bio_;
};

// Returns the certificates in file order, which load_tls_files relies on when it takes the first
// as the server's own. A file without certificates gives an empty vector, and the caller turns
// that into an error.
std::expected<std::vector<X509Ptr>, std::string> parse_certificates(const std::string& text) {
  std::vector<X509Ptr> chain;
  PemReader reader(text);
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) break;
    // Other blocks, such as a key kept in the same file, are passed over.
    if ((*block)->name != "CERTIFICATE") continue;
    const auto& der = (*block)->data;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(openssl_error("malformed certificate"));
    // d2i_X509 moves p past what it has parsed. If p stops short of the end, the block holds more
    // than one certificate's bytes and is refused.
    if (p != der.data() + der.size()) return std::unexpected(std::string("trailing data after a certificate"));
    chain.push_back(std::move(cert));
  }
  return chain;
}

// Covers both styles of encryption: the PKCS#8 one, which shows in the block's name, and the
// traditional one, which shows in its header.
bool is_encrypted(const PemBlock& block) {
  if (block.name == "ENCRYPTED PRIVATE KEY") return true;
  // Traditional keys carry "Proc-Type: 4,ENCRYPTED" in their header.
  return block.header.find("ENCRYPTED") != std::string::npos;
}

// The first private key of the file; nullptr when it has none.
std::expected<PkeyPtr, std::string> parse_first_key(const std::string& text) {
  PemReader reader(text);
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) return PkeyPtr{};
    const PemBlock& b = **block;
    const bool pkcs8 = b.name == "PRIVATE KEY";
    const bool pkcs1 = b.name == "RSA PRIVATE KEY";
    const bool sec1 = b.name == "EC PRIVATE KEY";
    // Blocks that are no key in one of the known forms are skipped, so certificates or parameters
    // may come before the key.
    if (!pkcs8 && !pkcs1 && !sec1 && b.name != "ENCRYPTED PRIVATE KEY") continue;
    // An encrypted key ends the search with an error, even if a plain key follows it in the file.
    if (is_encrypted(b)) {
      return std::unexpected(std::string("the key is encrypted; give the key without a password"));
    }
    const unsigned char* p = b.data.data();
    const auto len = static_cast<long>(b.data.size());
    PkeyPtr key;
    // PKCS#8 names the key's algorithm inside the data, so EVP_PKCS82PKEY can pick the type. The
    // two older forms do not, so the type is taken from the block's name.
    if (pkcs8) {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
    } else {
      key.reset(d2i_PrivateKey(pkcs1 ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, len));
    }
    if (!key) return std::unexpected(openssl_error("malformed private key"));
    return key;
  }
}

}  // namespace

std::expected<TlsConfig, std::string> load_tls_files(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key) {
  const std::string cert_name = common::shown(cert);
  const std::string key_name = common::shown(key);

  // Read without waiting on what is no file (a named pipe), which is named as what it is.
  const auto unread = [](std::string_view what, const std::string& name, const common::ReadError& error) {
    // For code 0 and EFBIG the reader's own message is used as it stands; for other codes the text
    // is built from the file name and the system's error string.
    const bool said = error.code == 0 || error.code == EFBIG;
    return std::unexpected(std::string(what) + " " + (said ? error.message : name + ": " + std::strerror(error.code)));
  };
  auto cert_text = common::read_plain_file(cert, kCertFileBound);
  if (!cert_text) return unread("certificate", cert_name, cert_text.error());
  auto key_text = common::read_plain_file(key, kKeyFileBound);
  if (!key_text) return unread("private key", key_name, key_text.error());

  auto chain = parse_certificates(*cert_text);
  if (!chain) return std::unexpected("certificate " + cert_name + ": " + chain.error());
  if (chain->empty()) return std::unexpected("certificate " + cert_name + " contains no certificate");

  auto pkey = parse_first_key(*key_text);
  // Wiped before the result is looked at, so the key text does not stay in memory after a parse
  // error either.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!pkey) return std::unexpected("private key " + key_name + ": " + pkey.error());
  // Two checks are needed: the one above is for a file that could not be parsed, this one for a
  // file that parsed but held no private key.
  if (!*pkey) return std::unexpected("private key " + key_name + " contains no key");

  const auto mismatch = [](std::string_view fallback) {
    return std::unexpected("this certificate and key do not go together: " + openssl_error(fallback));
  };

  // Clears leftovers, so that an error reported by mismatch belongs to one of the steps below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return mismatch("could not create a TLS context");
  // Sets only the lower bound; the highest version is left to the library.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return mismatch("protocol versions refused");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_password);

  // Borrowed from chain, which keeps ownership until the function returns.
  X509* leaf = chain->front().get();
  // Checked before the context sees the key: the context files keys of
  // different types in different slots and would not notice the mismatch here.
  if (X509_check_private_key(leaf, pkey->get()) != 1) return mismatch("the key does not match the certificate");
  if (SSL_CTX_use_certificate(ctx.get(), leaf) != 1) return mismatch("certificate refused");
  // Starts at 1 because the server's own certificate was set above. The add1 call takes a
  // reference of its own, so chain can release its certificates afterwards.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1) return mismatch("chain certificate refused");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey->get()) != 1) return mismatch("key refused");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return mismatch("the key does not match the certificate");

  // Ownership moves to the shared pointer with the deleter that frees the context, so the last
  // copy of the TlsConfig releases it.
  return TlsConfig(std::shared_ptr<ssl_ctx_st>(ctx.release(), CtxFree{}));
}

std::expected<std::optional<TlsConfig>, std::string> load_tls_config() {
  const auto cert = common::env_var("QUORVANE_TLS_CERT");
  const auto key = common::env_var("QUORVANE_TLS_KEY");
  // One variable without the other also means no TLS, not an error. Once both are set, a bad file
  // is an error and never falls back to a plain connection.
  if (!cert || !key) return std::optional<TlsConfig>{};
  auto config = load_tls_files(*cert, *key);
  if (!config) return std::unexpected(config.error());
  return std::optional<TlsConfig>(std::move(*config));
}

std::optional<ChannelBinding> export_channel_binding(ssl_st* ssl) {
  // Before the handshake has finished the exporter secret is not settled.
  if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return std::nullopt;
  ChannelBinding out{};
  // The array's size decides how much is exported. The final arguments say that there is no
  // context at all, which in TLS 1.2 gives other bytes than an empty context, so the client must
  // leave it out too.
  if (SSL_export_keying_material(ssl, out.data(), out.size(), kExporterLabel.data(), kExporterLabel.size(), nullptr,
                                 0, 0) != 1) {
    // A failed export is an expected outcome here. Clearing the queue keeps its entry from showing
    // up in a later, unrelated error on this thread.
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

}  // namespace tls
