/*
 * Makes keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text. CA and
 * leaf certificates both begin in start(), which fills in serial, validity, subject and public
 * key; the caller then adds issuer name and extensions and signs last, because the signature
 * covers all of these. Failed checks throw std::runtime_error through fail(), and the unique_ptr
 * aliases free the OpenSSL objects on that path too.
 */
#include "support/test_ca.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace support {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

// A kind outside the listed ones leaves the pointer null and ends in the same exception as a
// failed generation.
Pkey gen(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::ec_p256: k = EVP_EC_gen("P-256"); break;
    case KeyKind::ec_p384: k = EVP_EC_gen("P-384"); break;
    case KeyKind::ec_p521: k = EVP_EC_gen("P-521"); break;
    case KeyKind::rsa2048: k = EVP_RSA_gen(2048); break;
    case KeyKind::ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (k == nullptr) fail("key generation");
  return Pkey(k, &EVP_PKEY_free);
}

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length while the BIO still lives.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase: the key is written as unencrypted PKCS#8.
  if (PEM_write_bio_PKCS8PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("key PEM");
  return bio_text(b.get());
}

std::string cert_pem(X509* x) {
  Bio b(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_X509(b.get(), x) != 1) fail("certificate PEM");
  return bio_text(b.get());
}

Pkey read_key(const std::string& pem) {
  // The BIO reads straight from the string without copying it, so the string must outlive the BIO.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) fail("reading a key");
  return Pkey(k, &EVP_PKEY_free);
}

// Reads the first certificate in the text; later ones are ignored.
Cert read_cert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (x == nullptr) fail("reading a certificate");
  return Cert(x, &X509_free);
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. Values such as "hash" and "keyid" are worked out from the subject and issuer
// certificates, so the subject's public key must be set beforehand.
void ext(X509* subject, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (e == nullptr) fail("extension " + value);
  const int ok = X509_add_ext(subject, e, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(e);
  if (ok != 1) fail("extension " + value);
}

// Both times are offsets in seconds from now; a negative one lies in the past.
Cert start(EVP_PKEY* key, std::string_view cn, std::chrono::seconds from, std::chrono::seconds until) {
  Cert x(X509_new(), &X509_free);
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) fail("certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  // Clearing the top bit keeps the serial within 127 bits: a first byte of 0xFF becomes 0x7F. Its
  // DER form then needs no extra zero byte in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(until.count()));
  const std::string name(cn);
  if (X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1)
    fail("subject");
  if (X509_set_pubkey(x.get(), key) != 1) fail("public key");
  return x;
}

void sign(X509* x, EVP_PKEY* key) {
  // Ed25519 hashes within the signature scheme, and OpenSSL refuses a separate digest for it. The
  // other kinds, P-384 and P-521 included, sign with SHA-256.
  const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  // X509_sign returns the signature's length, so success is any positive number, not just 1.
  if (X509_sign(x, key, md) <= 0) fail("signing");
}

PemPair ca_for(std::string_view common_name, KeyKind kind) {
  auto key = gen(kind);
  // Starting two hours back lets a clock that runs somewhat behind accept the certificate; it ends
  // 365 days from now.
  auto x = start(key.get(), common_name, -std::chrono::hours(2), std::chrono::hours(24 * 365));
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  ext(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves issued from this CA take their authority key identifier from here.
  ext(x.get(), x.get(), NID_subject_key_identifier, "hash");
  sign(x.get(), key.get());
  return {cert_pem(x.get()), key_pem(key.get())};
}

// The leaf's names and extensions; `issuer` is null for a self-signed one.
PemPair leaf_for(EVP_PKEY* issuer_key, X509* issuer, const LeafSpec& spec) {
  auto key = gen(spec.key);
  // The first DNS name doubles as the common name; a leaf with only IP addresses is called "leaf".
  const std::string cn = spec.dns.empty() ? std::string("leaf") : spec.dns.front();
  auto x = start(key.get(), cn, spec.not_before, spec.not_after);
  X509* signer = issuer != nullptr ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) ext(x.get(), signer, NID_subject_alt_name, san);
  ext(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  ext(x.get(), signer, NID_key_usage, "critical,digitalSignature");
  ext(x.get(), signer, NID_ext_key_usage, spec.server_auth ? "serverAuth" : "clientAuth");
  ext(x.get(), signer, NID_subject_key_identifier, "hash");
  // "always" makes this fail when the issuer has no subject key identifier to copy.
  if (issuer != nullptr) ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  // A null issuer key means the leaf signs itself with its own new key.
  sign(x.get(), issuer_key != nullptr ? issuer_key : key.get());
  return {cert_pem(x.get()), key_pem(key.get())};
}

}  // namespace

// The key and certificate in the pair must belong together: the signature comes from one and the
// issuer name from the other.
PemPair issue_leaf(const PemPair& ca, const LeafSpec& spec) {
  auto ca_key = read_key(ca.key);
  auto ca_cert = read_cert(ca.cert);
  return leaf_for(ca_key.get(), ca_cert.get(), spec);
}

PemPair make_self_signed(const LeafSpec& spec) { return leaf_for(nullptr, nullptr, spec); }

PemPair make_test_ca(std::string_view common_name, KeyKind kind) { return ca_for(common_name, kind); }

// The generated key is a temporary that lives until the full expression ends, so the raw pointer
// stays valid inside key_pem.
std::string make_key_pem(KeyKind kind) { return key_pem(gen(kind).get()); }

// Rewrites a key in its type's older PEM form, such as "BEGIN RSA PRIVATE KEY". Ed25519 has no
// such form, so that kind throws.
std::string traditional_key_pem(const std::string& pkcs8_pem) {
  auto k = read_key(pkcs8_pem);
  Bio b(BIO_new(BIO_s_mem()), &BIO_free);
  if (PEM_write_bio_PrivateKey_traditional(b.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("traditional key PEM");
  return bio_text(b.get());
}

std::filesystem::path write_text_file(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) fail("writing " + path.string());
  return path;
}

}  // namespace support
