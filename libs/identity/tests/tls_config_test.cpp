#include "identity/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/fs.hpp"
#include "identity/server_key.hpp"
#include "support/certs.hpp"
#include "support/temp_dir.hpp"

namespace tls {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& text) { ASSERT_TRUE(common::write_atomic(p, text).has_value()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr read_key(const fs::path& p) {
  BIO* bio = BIO_new_file(p.c_str(), "rb");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return PkeyPtr(key);
}

template <typename Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// A self-signed RSA certificate with its PKCS#1 key, which the test helper does not make.
std::pair<std::string, std::string> rsa_pair() {
  PkeyPtr key(EVP_RSA_gen(2048));
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rsa.test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key.get());
  X509_sign(cert, key.get(), EVP_sha256());
  std::string cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  std::string key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  return {cert_pem, key_pem};
}

class TlsFiles : public ::testing::Test {
 protected:
  support::TempDir dir_{"qv-tls"};
  support::CertFiles a_ = support::write_self_signed(dir_.path(), "a");
  support::CertFiles b_ = support::write_self_signed(dir_.path(), "b", "b.example");
};

TEST_F(TlsFiles, RefusalsCarryTheFileAndTheReason) {
  const std::string cert_text = read_all(a_.cert);
  const std::string key_text = read_all(a_.key);
  PkeyPtr key = read_key(a_.key);
  ASSERT_TRUE(key);
  const std::string encrypted_pkcs8 = pem([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>("secret"));
  });
  const std::string encrypted_sec1 = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                                nullptr);
  });
  const std::string rsa_key = rsa_pair().second;

  const auto path = [&](const char* name) { return (dir_ / name).string(); };
  write(dir_ / "notes.txt", "just some text\n");
  write(dir_ / "bad-base64.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  write(dir_ / "bad-der.pem", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  write(dir_ / "bad-key.pem", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n");
  write(dir_ / "good-then-broken.pem", cert_text + "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  write(dir_ / "enc-pkcs8.pem", encrypted_pkcs8);
  write(dir_ / "enc-sec1.pem", encrypted_sec1);
  write(dir_ / "rsa.key.pem", rsa_key);

  struct Case {
    const char* label;
    fs::path cert, key;
    std::string error;       // exact, or
    std::string prefix = {};  // the start of the text when the rest is the library's
  };
  const Case cases[] = {
      {"missing certificate", dir_ / "absent.pem", a_.key, "certificate " + path("absent.pem") + ": No such file or directory"},
      {"missing key", a_.cert, dir_ / "absent.pem", "private key " + path("absent.pem") + ": No such file or directory"},
      {"certificate file without one", dir_ / "notes.txt", a_.key, "certificate " + path("notes.txt") + " contains no certificate"},
      {"certificate file holding a key", a_.key, a_.key, "certificate " + a_.key.string() + " contains no certificate"},
      {"key file without one", a_.cert, dir_ / "notes.txt", "private key " + path("notes.txt") + " contains no key"},
      {"key file holding a certificate", a_.cert, a_.cert, "private key " + a_.cert.string() + " contains no key"},
      {"certificate not base64", dir_ / "bad-base64.pem", a_.key, "", "certificate " + path("bad-base64.pem") + ": "},
      {"certificate not DER", dir_ / "bad-der.pem", a_.key, "", "certificate " + path("bad-der.pem") + ": "},
      {"later certificate broken", dir_ / "good-then-broken.pem", a_.key, "", "certificate " + path("good-then-broken.pem") + ": "},
      {"key not DER", a_.cert, dir_ / "bad-key.pem", "", "private key " + path("bad-key.pem") + ": "},
      {"key of another certificate", a_.cert, b_.key, "", "this certificate and key do not go together: "},
      {"key of another type", a_.cert, dir_ / "rsa.key.pem", "", "this certificate and key do not go together: "},
      {"encrypted PKCS#8 key", a_.cert, dir_ / "enc-pkcs8.pem",
       "private key " + path("enc-pkcs8.pem") + ": the key is encrypted; give the key without a password"},
      {"encrypted SEC1 key", a_.cert, dir_ / "enc-sec1.pem",
       "private key " + path("enc-sec1.pem") + ": the key is encrypted; give the key without a password"},
  };
  for (const auto& c : cases) {
    auto config = load_tls_files(c.cert, c.key);
    ASSERT_FALSE(config.has_value()) << c.label;
    if (c.prefix.empty()) {
      EXPECT_EQ(config.error(), c.error) << c.label;
    } else {
      EXPECT_TRUE(config.error().starts_with(c.prefix)) << c.label << ": " << config.error();
      EXPECT_GT(config.error().size(), c.prefix.size()) << c.label << ": the reason is missing";
    }
  }
}

TEST_F(TlsFiles, AcceptsTheKeyFormsAndTheWholeChain) {
  const std::string cert_text = read_all(a_.cert);
  PkeyPtr key = read_key(a_.key);
  ASSERT_TRUE(key);
  const std::string sec1 = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  write(dir_ / "sec1.pem", sec1);
  // A key file may hold other blocks first; the first key counts, later ones do not.
  write(dir_ / "combined.pem", cert_text + read_all(a_.key) + read_all(b_.key));
  const auto [rsa_cert, rsa_key] = rsa_pair();
  ASSERT_NE(rsa_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  write(dir_ / "rsa.crt.pem", rsa_cert);
  write(dir_ / "rsa.key.pem", rsa_key);

  const std::pair<fs::path, fs::path> good[] = {
      {a_.cert, a_.key},                   // PKCS#8
      {a_.cert, dir_ / "sec1.pem"},        // SEC1
      {dir_ / "rsa.crt.pem", dir_ / "rsa.key.pem"},  // PKCS#1
      {a_.cert, dir_ / "combined.pem"},
  };
  for (const auto& [cert, keyfile] : good) {
    auto config = load_tls_files(cert, keyfile);
    ASSERT_TRUE(config.has_value()) << keyfile << ": " << config.error();
    EXPECT_NE(config->native_handle(), nullptr);
  }

  // Every certificate of the file is served, in order after the server's own.
  write(dir_ / "chain.pem", cert_text + read_all(b_.cert) + "some words between blocks\n" + rsa_cert);
  auto chained = load_tls_files(dir_ / "chain.pem", a_.key);
  ASSERT_TRUE(chained.has_value()) << chained.error();
  STACK_OF(X509)* extra = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(chained->native_handle(), &extra), 1);
  ASSERT_EQ(sk_X509_num(extra), 2);
  auto subject = [](X509* x) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(subject(sk_X509_value(extra, 0)), "/CN=b.example");
  EXPECT_EQ(subject(sk_X509_value(extra, 1)), "/CN=rsa.test");
}

TEST_F(TlsFiles, EnvironmentNeedsBothVariables) {
  ::unsetenv("QUORVANE_TLS_CERT");
  ::unsetenv("QUORVANE_TLS_KEY");
  auto none = load_tls_config();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ::setenv("QUORVANE_TLS_CERT", a_.cert.c_str(), 1);
  auto only_cert = load_tls_config();
  ASSERT_TRUE(only_cert.has_value());
  EXPECT_FALSE(only_cert->has_value());

  // A name that is not UTF-8 is still the file's name, shown as text.
  ::setenv("QUORVANE_TLS_KEY", "\xFF\xFE", 1);
  auto bad_text = load_tls_config();
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error(), "private key \xEF\xBF\xBD\xEF\xBF\xBD: No such file or directory");

  ::setenv("QUORVANE_TLS_KEY", a_.key.c_str(), 1);
  auto both = load_tls_config();
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_TRUE(both->has_value());

  // Paths are taken exactly as set, blanks included.
  const std::string padded = a_.key.string() + " ";
  ::setenv("QUORVANE_TLS_KEY", padded.c_str(), 1);
  auto untrimmed = load_tls_config();
  ASSERT_FALSE(untrimmed.has_value());
  EXPECT_EQ(untrimmed.error(), "private key " + padded + ": No such file or directory");

  ::unsetenv("QUORVANE_TLS_CERT");
  ::unsetenv("QUORVANE_TLS_KEY");
}

// ---- channel binding over a real handshake in memory ----

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct Connection {
  SslPtr client;
  SslPtr server;
};

// Runs client and server against each other over a BIO pair; the client
// checks the server's certificate for "localhost".
Connection handshake(const TlsConfig& config, const fs::path& trusted, int client_max_version) {
  std::unique_ptr<SSL_CTX, CtxFree> cctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(cctx.get(), trusted.c_str(), nullptr), 1);
  SSL_CTX_set_max_proto_version(cctx.get(), client_max_version);

  Connection c{SslPtr(SSL_new(cctx.get())), SslPtr(SSL_new(config.native_handle()))};
  SSL_set1_host(c.client.get(), "localhost");
  static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(c.client.get(), alpn, sizeof alpn);
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
  SSL_set_bio(c.client.get(), client_bio, client_bio);
  SSL_set_bio(c.server.get(), server_bio, server_bio);
  SSL_set_connect_state(c.client.get());
  SSL_set_accept_state(c.server.get());

  bool client_done = false, server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{c.client.get(), &client_done}, std::pair{c.server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        EXPECT_TRUE(err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) << "handshake error " << err;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return c;
      }
    }
  }
  EXPECT_TRUE(client_done && server_done);
  return c;
}

// What a client computes on its side, without the server's helper.
ChannelBinding client_binding(SSL* ssl) {
  ChannelBinding out{};
  const char label[] = "EXPORTER-quorvane-server-identity";
  EXPECT_EQ(SSL_export_keying_material(ssl, out.data(), out.size(), label, sizeof label - 1, nullptr, 0, 0), 1);
  return out;
}

TEST_F(TlsFiles, BothSidesOfAConnectionShareOneBindingThatNoOtherConnectionHas) {
  auto config = load_tls_files(a_.cert, a_.key);
  ASSERT_TRUE(config.has_value()) << config.error();

  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    Connection first = handshake(*config, a_.cert, version);
    Connection second = handshake(*config, a_.cert, version);
    ASSERT_EQ(SSL_version(first.server.get()), version);

    // No application protocol is announced, whatever the client offers.
    const unsigned char* selected = nullptr;
    unsigned int selected_len = 0;
    SSL_get0_alpn_selected(first.client.get(), &selected, &selected_len);
    EXPECT_EQ(selected_len, 0u);

    const auto server_first = export_channel_binding(first.server.get());
    const auto server_second = export_channel_binding(second.server.get());
    ASSERT_TRUE(server_first && server_second);
    EXPECT_EQ(*server_first, client_binding(first.client.get()));
    EXPECT_EQ(*server_second, client_binding(second.client.get()));
    EXPECT_NE(*server_first, *server_second);

    // The proof a server gives on one connection verifies only with that connection's binding.
    auto key = identity::ServerIdentityKey::load_or_create(dir_ / "identity.key");
    ASSERT_TRUE(key.has_value());
    auto proof = key->prove({.name = "client", .nonce = "AAAA"}, *server_first);
    auto other = key->prove({.name = "client", .nonce = "AAAA"}, *server_second);
    ASSERT_TRUE(proof && other);
    EXPECT_NE(proof->signature, other->signature);
  }
}

TEST_F(TlsFiles, NoBindingBeforeTheHandshakeHasFinished) {
  auto config = load_tls_files(a_.cert, a_.key);
  ASSERT_TRUE(config.has_value());
  SslPtr fresh(SSL_new(config->native_handle()));
  EXPECT_FALSE(export_channel_binding(fresh.get()).has_value());
  EXPECT_FALSE(export_channel_binding(nullptr).has_value());
}

}  // namespace
}  // namespace tls
