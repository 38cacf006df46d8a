/*
 * Makes a certificate set in a folder and reads it back: a server certificate with its key, the
 * authority that signed it, and a JSON record of name and addresses. create_set prepares both
 * certificates in memory before it replaces a file, then writes key, chain and authority, has them
 * checked, and writes the record last. read_set wants all four files, so a set without its record
 * counts as none. The authority's key is dropped after one signature and not written out, so a new
 * server certificate means a new authority for members to trust.
 */
#include "host_core/certs.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "ossl.hpp"
#include "platform/file_protection.hpp"
#include "platform/net.hpp"
#include "pretty.hpp"
#include "text.hpp"

namespace certs {

using host_core::detail::openssl_error;
using host_core::detail::PkeyPtr;
using host_core::detail::X509Ptr;

namespace {

using host_core::detail::ascii_lower;

// A set's record holds its name and addresses: a few hundred bytes.
constexpr common::SizeBound sidecar_file_bound{.bytes = 64 << 10, .what = "a certificate set's record"};

// Lowercase hex, two digits a byte: 64 characters for SHA-256, 40 for SHA-1. A failed digest gives
// an empty string.
std::string digest_hex(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return {};
  return common::hex_lower(std::span<const std::uint8_t>(out, len));
}

// A PEM block with 64-character lines and CR LF line ends.
std::string pem_crlf(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = common::base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  // append stops at the end of the text, so the last line may be shorter: 100 characters make
  // lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, and it has to go back through
// OPENSSL_free. An empty result means the encoding failed.
std::vector<std::uint8_t> der_of(X509* x) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(x, &buf);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// The PEM label "PRIVATE KEY" stands for unencrypted PKCS#8, so the key is brought into that form
// first. OpenSSL's buffer is wiped before it is freed, as freeing alone may leave the key's bytes
// in memory. Empty means failure.
std::vector<std::uint8_t> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return {};
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_cleanse(buf, static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

bool usable_address(const std::string& bytes) {
  if (bytes.size() == 4) {
    if (static_cast<unsigned char>(bytes[0]) == 127) return false;
    return bytes != std::string(4, '\0');
  }
  if (bytes == std::string(16, '\0')) return false;
  return bytes != std::string(15, '\0') + '\x01';
}

// Both ends are Unix seconds at the start of a UTC day.
struct Validity {
  std::int64_t from = 0;
  std::int64_t until = 0;
};

// Ten years from the start of yesterday's UTC date; 29 February becomes the 28th.
Validity validity_from(std::int64_t now_unix) {
  using namespace std::chrono;
  // Starting a day back keeps the certificate valid for a device whose clock is some hours behind.
  // With now at 1,000,000,000 the base is 999,913,600, whose day starts at 999,907,200: from is
  // 2001-09-08 and until 2011-09-08. Times within the first day of 1970 are held at 0.
  const std::int64_t base = now_unix > 86'400 ? now_unix - 86'400 : 0;
  const year_month_day ymd{sys_days{days{base / 86'400}}};
  auto d = ymd.day();
  // Ten years after a leap year is not one, so 29 February 2028 would have no counterpart in 2038
  // and would convert to 1 March.
  if (ymd.month() == February && d > day{28}) d = day{28};
  const sys_days from{ymd.year() / ymd.month() / d};
  const sys_days until{(ymd.year() + years{10}) / ymd.month() / d};
  return {static_cast<std::int64_t>(from.time_since_epoch().count()) * 86'400,
          static_cast<std::int64_t>(until.time_since_epoch().count()) * 86'400};
}

bool random_serial(X509* x) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  // Clearing the top bit keeps the number from reading as negative, and setting the lowest bit
  // keeps the first byte from being zero: 0x80 becomes 0x01, 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  serial[0] |= 0x01;  // positive and of full length
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr) return false;
  // X509_get_serialNumber hands out the certificate's own integer, so this fills it in place.
  const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

// Builds an extension from OpenSSL's configuration syntax. Values such as "hash" and "keyid" are
// worked out from the certificates in the context, so the subject's key, and the issuer's key
// identifier, must be set before. X509V3_set_ctx takes the issuer first, the other way round from
// this function. X509_add_ext stores a copy, so the extension is freed here on success and failure
// alike.
bool add_ext(X509* subject, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// The first -1 has the length taken from the terminating zero; the second, with the 0, appends the
// entry as a name part of its own.
bool add_name(X509_NAME* n, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                    -1, 0) == 1;
}

// The common part of both certificates: version, serial, validity, subject, key.
bool start_certificate(X509* x, EVP_PKEY* key, const Validity& v) {
  // Subject and issuer names are left to the caller. The key has to be in before add_ext is asked
  // for a key identifier, which is a hash of it.
  return X509_set_version(x, X509_VERSION_3) == 1 && random_serial(x) &&
         ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(v.from)) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(v.until)) != nullptr &&
         X509_set_pubkey(x, key) == 1;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes, bool secret) {
  if (auto w = common::write_atomic(path, bytes, {.secret = secret}); !w)
    return std::unexpected(fmt::format("could not write {}: {}", common::shown(path), w.error()));
  return {};
}

// A look that fails counts as not regular. Links are followed, so a link to a regular file passes.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(EVP_sha256(), bytes); }
std::string sha1_hex(std::span<const std::uint8_t> bytes) { return digest_hex(EVP_sha1(), bytes); }

std::string sidecar_text(const SetSidecar& sidecar) {
  // An empty string means the JSON could not be laid out; create_set takes that as a failure and
  // writes no record.
  auto pretty = host_core::detail::pretty_from_compact(wire::write_text(sidecar));
  return pretty ? *pretty : std::string();
}

std::vector<std::string> present_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (auto name : {fullchain_file, key_file, ca_file, sidecar_file}) {
    std::error_code ec;
    // Asks about the entry itself, not what it links to, so a dangling link counts as present too.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / name, ec))) out.emplace_back(name);
  }
  return out;
}

// Turns a computer name into one members can type: " My-PC. " becomes "my-pc.local", while a name
// with a dot inside, such as "pc.lan", keeps its ending. A missing name, one of nothing but spaces
// and dots, or one that fails the check gives no suggestion.
std::optional<std::string> suggest_public_name(const std::optional<std::string>& computer_name) {
  if (!computer_name) return std::nullopt;
  std::string_view t = common::trim_ws(*computer_name);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  std::string name = ascii_lower(t);
  if (name.find('.') == std::string::npos) name += ".local";
  if (!tls_probe::valid_public_name(name)) return std::nullopt;
  return name;
}

// Gives nothing for any doubt about the set: a file missing, a record that does not parse, a chain
// that does not fit the authority. The caller is not told which. The key is checked for presence
// and not read.
std::optional<SetInfo> read_set(const std::filesystem::path& folder) {
  const auto chain_path = folder / fullchain_file;
  const auto key_path = folder / key_file;
  const auto ca_path = folder / ca_file;
  const auto sidecar_path = folder / sidecar_file;
  for (const auto& p : {chain_path, key_path, ca_path, sidecar_path})
    if (!is_regular(p)) return std::nullopt;
  const auto sidecar_bytes = common::read_plain_file(sidecar_path, sidecar_file_bound);
  if (!sidecar_bytes) return std::nullopt;
  auto sidecar = wire::read_text<SetSidecar>(*sidecar_bytes);
  if (!sidecar) return std::nullopt;
  const auto ca_bytes = common::read_plain_file(ca_path, tls_probe::cert_file_bound);
  if (!ca_bytes) return std::nullopt;
  const std::vector<std::uint8_t> ca(ca_bytes->begin(), ca_bytes->end());
  auto chain = tls_probe::read_chain(chain_path.string());
  // The chain's second certificate must equal the authority file byte for byte, so files left from
  // two different runs are not taken for one set.
  if (!chain || chain->size() < 2 || (*chain)[1] != ca) return std::nullopt;
  return SetInfo{chain_path.string(), key_path.string(), ca_path.string(), sha256_hex(ca), sha1_hex(ca),
                 std::move(sidecar->name), std::move(sidecar->ip_sans)};
}

// Errors up to the first write leave existing files as they were. Later ones can leave a set
// without its record, which read_set ignores and a call without replace reports as leftovers.
std::expected<CreatedSet, std::string> create_set(const std::filesystem::path& folder, std::string_view name_in,
                                                  const std::vector<std::string>& addresses, bool replace,
                                                  std::optional<std::chrono::system_clock::time_point> now) {
  // Trimmed and lowercased once here, so the certificates, the record and the returned setup carry
  // the same spelling.
  const std::string name = ascii_lower(common::trim_ws(name_in));
  if (!tls_probe::valid_public_name(name))
    return std::unexpected(fmt::format(
        "\"{}\" is not a name a certificate can be made for. Use the name members will type, such as this PC's name "
        "followed by .local (e.g. my-pc.local), not an IP address.",
        name));

  const auto chain_path = folder / fullchain_file;
  const auto key_path = folder / key_file;
  const auto ca_path = folder / ca_file;
  const auto sidecar_path = folder / sidecar_file;

  if (!replace) {
    const auto present = present_files(folder);
    // The 4 is the number of names present_files looks for and has to change with that list. All
    // four mean a complete set, one to three the remains of a run that stopped; both are refused
    // without replace.
    if (present.size() == 4)
      return std::unexpected(fmt::format(
          "A certificate already exists in {} - members who trusted it would have to trust a new one again. Use it, or "
          "choose \"Replace certificate\" to make a new one on purpose.",
          common::shown(folder)));
    if (!present.empty())
      return std::unexpected(fmt::format(
          "Leftover file(s) from an earlier attempt in {}: {}. Choose \"Replace certificate\" to make a complete new "
          "set.",
          common::shown(folder), fmt::join(present, ", ")));
  }

  // The folder holds the server's private key: it is kept to the current user.
  if (auto made = platform::create_private_dirs(folder); !made)
    return std::unexpected(fmt::format("could not create {}: {}", common::shown(folder), made.error()));

  const auto clock = now.value_or(std::chrono::system_clock::now());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
  // Held at 0 because the record stores the time unsigned.
  const std::int64_t now_unix = secs < 0 ? 0 : secs;
  const Validity validity = validity_from(now_unix);

  // OpenSSL's error queue belongs to the thread and may still hold failures of earlier calls,
  // which would then turn up in the messages below.
  ERR_clear_error();
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return std::unexpected("authority key: " + openssl_error("key generation failed"));

  X509Ptr ca(X509_new());
  {
    bool ok = ca && start_certificate(ca.get(), ca_key.get(), validity);
    // The name is a part of the certificate, not a copy, so add_name edits it in place. After a
    // first failure ok stops each later step, and the null pointer is not used.
    X509_NAME* subject = ok ? X509_get_subject_name(ca.get()) : nullptr;
    // The order matters: the subject is completed before it is copied as issuer, which makes the
    // certificate self-signed; the key identifier must exist for the server certificate to refer
    // to; and the signature comes last because it covers all the rest. With pathlen:0 this
    // authority can sign server certificates but no further authority.
    ok = ok && add_name(subject, "CN", "Quorvane Host authority for " + name) &&
         add_name(subject, "O", "Quorvane Host (made on this PC)") && X509_set_issuer_name(ca.get(), subject) == 1 &&
         add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
         X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
    if (!ok) return std::unexpected("authority certificate: " + openssl_error("could not be made"));
  }

  std::vector<std::string> ip_sans;
  for (const auto& a : addresses) {
    const auto bytes = platform::ip_bytes(a);
    // Text that is no address, or one other devices cannot use, is skipped and does not fail the
    // set.
    if (!bytes || !usable_address(*bytes)) continue;
    ip_sans.push_back(*platform::canonical_ip(a));
  }

  PkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!server_key) return std::unexpected("server key: " + openssl_error("key generation failed"));

  X509Ptr leaf(X509_new());
  if (!leaf || !start_certificate(leaf.get(), server_key.get(), validity) ||
      !add_name(X509_get_subject_name(leaf.get()), "CN", name) ||
      X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) != 1)
    return std::unexpected("server certificate parameters: " + openssl_error("could not be prepared"));
  std::string san = "DNS:" + name;
  for (const auto& ip : ip_sans) san += ",IP:" + ip;
  if (!add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san))
    return std::unexpected(fmt::format("{} is not a usable DNS name", name));
  // keyid:always makes the step fail if the authority has no key identifier, instead of leaving
  // the link out.
  if (!add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(leaf.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always"))
    return std::unexpected("server certificate parameters: " + openssl_error("could not be prepared"));
  // Signed with the authority's key, not the server's own, and after the last extension, since a
  // later change would void the signature.
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) <= 0)
    return std::unexpected("issuing the server certificate: " + openssl_error("signing failed"));
  ca_key.reset();  // the authority signs this one certificate and is gone

  std::error_code ec;
  // Asked before the first write: if the old record turned out to be fixed in place only at its
  // removal below, the new key would already stand beside the old chain.
  if (std::filesystem::exists(std::filesystem::symlink_status(sidecar_path, ec))) {
    if (auto can = platform::can_replace_entries(folder); !can)
      return std::unexpected(fmt::format("could not replace the old {}: {}", common::shown(sidecar_path), can.error()));
  }

  const auto key_der = pkcs8_of(server_key.get());
  if (key_der.empty()) return std::unexpected("server key: " + openssl_error("could not be encoded"));
  if (auto w = write_file(key_path, pem_crlf("PRIVATE KEY", key_der), true); !w) return std::unexpected(w.error());

  // remove also returns false when there was nothing to remove, so the error code decides. With
  // the record gone, read_set finds no set until the new one is written, and a half-replaced chain
  // and authority are not taken for one.
  if (!std::filesystem::remove(sidecar_path, ec) && ec)
    return std::unexpected(fmt::format("could not replace the old {}: {}", common::shown(sidecar_path), ec.message()));

  const auto leaf_der = der_of(leaf.get());
  const auto ca_der = der_of(ca.get());
  // The server's certificate goes first and its issuer second, the order TLS sends them in and the
  // place where read_set looks for the authority.
  if (auto w = write_file(chain_path, pem_crlf("CERTIFICATE", leaf_der) + pem_crlf("CERTIFICATE", ca_der), false); !w)
    return std::unexpected(w.error());
  // Written as bare DER, not PEM, which is what read_set compares with the chain.
  if (auto w = write_file(ca_path, std::string_view(reinterpret_cast<const char*>(ca_der.data()), ca_der.size()), false);
      !w)
    return std::unexpected(w.error());

  // Checks the files as they are on disk, before the record declares the set complete.
  const tls_probe::TlsSetup tls{chain_path.string(), key_path.string(), name};
  if (const auto problems = tls_probe::check_files(tls); !problems.empty())
    return std::unexpected(
        fmt::format("the created certificate does not pass the Host's own check: {}", fmt::join(problems, " ")));

  // Records the addresses that got into the certificate, not those asked for. The list is copied
  // because the result below moves it away.
  const SetSidecar sidecar{name, ip_sans, static_cast<std::uint64_t>(now_unix)};
  std::string sidecar_json;
  // Turns a throw from the JSON writing into the error result this function reports by.
  try {
    sidecar_json = sidecar_text(sidecar);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("sidecar: {}", e.what()));
  }
  if (sidecar_json.empty()) return std::unexpected(std::string("sidecar: could not be written as JSON"));
  if (auto w = write_file(sidecar_path, sidecar_json, false); !w) return std::unexpected(w.error());

  // The fingerprints are taken over the same DER bytes as the authority file holds, so read_set
  // later gives the same values.
  return CreatedSet{tls, ca_path.string(), sha256_hex(ca_der), sha1_hex(ca_der), std::move(ip_sans)};
}

}  // namespace certs
