/*
 * Checks a certificate and key file for serving over TLS, and fetches a page over HTTPS to see how
 * the server answers. check_files gathers readable problems from both files, while prepare_probe
 * stops at the first one and otherwise yields a name with its trust anchors. Those anchors come
 * from the chain file itself, from the certificates after the first, and get accepts only a server
 * whose certificate leads to one of them. OpenSSL's per-thread error queue is state shared by
 * these functions, so it is cleared at many points to keep an old error from being reported for a
 * new failure.
 */
#include "host_core/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <charconv>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "ossl.hpp"
#include "platform/net.hpp"
#include "text.hpp"

namespace tls_probe {

using host_core::detail::openssl_error;

// Owns one reference to an OpenSSL store and gives it back once. Copying is deleted because two
// owners of the same pointer would free it twice; sharing goes through the shared_ptr made in
// chain_roots.
class TrustStore {
 public:
  // Takes over the caller's reference, so the caller must not free the store afterwards.
  explicit TrustStore(X509_STORE* s) : store(s) {}
  ~TrustStore() { X509_STORE_free(store); }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  X509_STORE* store;
};

namespace {

using host_core::detail::ascii_lower;


// The ranges are spelled out so that the answer does not depend on the locale and bytes above 127
// are refused.
bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Host-name syntax: labels of 1-63 letters, digits, "-" or "_", not starting
// or ending with "-", separated by single dots, 253 characters at most.
bool dns_name_syntax(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The test is <= so that a trailing dot is seen: for "a." the second round starts at 2, the
  // size, finds an empty label and refuses the name.
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto end = dot == std::string_view::npos ? name.size() : dot;
    const auto label = name.substr(start, end - start);
    // The empty test must stay first, because front() and back() are undefined on an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!dns_label_char(c)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

using host_core::detail::PemBlock;
using host_core::detail::read_pem_blocks;

// Returns an empty string when the certificate decodes, otherwise the reason. The decoded object
// is thrown away; code that needs it calls parse_x509.
std::string x509_parse_error(const Der& der) {
  // d2i functions advance the pointer they are given, so they get a copy and the buffer's own
  // start is kept.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr) {
    X509_free(x);
    return {};
  }
  return openssl_error("malformed certificate");
}

// Gives null when the bytes are not a certificate, so the caller has to test the result unless the
// same bytes have already passed x509_parse_error.
host_core::detail::X509Ptr parse_x509(const Der& der) {
  const unsigned char* p = der.data();
  return host_core::detail::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The private key of a PEM block in one of the three accepted forms.
host_core::detail::PkeyPtr load_key(const PemBlock& block, std::string& error) {
  // Without this, a decoding failure below could be explained by an error left over from an
  // earlier call.
  ERR_clear_error();
  const unsigned char* p = block.der.data();
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      // The conversion builds a separate key, so the PKCS#8 structure is freed whether or not it
      // worked.
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else if (block.label == "RSA PRIVATE KEY") {
    // This older form does not name its algorithm inside, so the type has to be passed in from the
    // label.
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else {
    // Any other label is taken as EC. Callers must filter labels first, as check_files does.
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  }
  // From here the smart pointer owns the key, so the refusals below free it by returning null; key
  // stays usable as a plain view until then.
  host_core::detail::PkeyPtr out(key);
  if (!out) {
    error = openssl_error("the key could not be decoded");
    return out;
  }
  // The server serves only these kinds; anything else it cannot load either.
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "ED25519")) return out;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen) == 1) {
      const std::string_view g(group, glen);
      // Each curve is listed under two names because prime256v1 and P-256 are the same curve, as
      // are secp384r1 and P-384.
      if (g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384") return out;
      error = fmt::format("unsupported elliptic curve {}", g);
    } else {
      error = "unsupported elliptic curve";
    }
    return nullptr;
  }
  error = fmt::format("unsupported key type {}", EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "?");
  return nullptr;
}

// Turns an X509_V_ERR code into a short phrase. The five issuer codes share one phrase because
// they all mean that no path to a trust anchor was found; codes not listed fall back to OpenSSL's
// own text.
std::string verify_failure(long code, const std::string& name) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH: return "certificate not valid for name " + name;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return "bad signature";
    case X509_V_ERR_INVALID_PURPOSE: return "certificate not usable for server authentication";
    default: return X509_verify_cert_error_string(code);
  }
}


}  // namespace

// Tests only that the settings are filled in; no file is opened. A name made of white space counts
// as empty.
bool TlsSetup::is_complete() const {
  return !cert_path.empty() && !key_path.empty() && !common::trim_ws(name).empty();
}

// Needs at least one dot, so "localhost" is refused and "my-pc.local" passes. White space around
// the name is tolerated here, so a caller that goes on to use the name must trim it itself.
bool valid_public_name(std::string_view name) {
  const auto t = common::trim_ws(name);
  if (t.empty() || t.find('.') == std::string_view::npos) return false;
  if (platform::is_ip_address(t)) return false;
  return dns_name_syntax(t);
}

// Returns the certificates in file order, still undecoded. A successful result is never empty,
// which lets check_files call front() without a test.
std::expected<std::vector<Der>, std::string> read_chain(const std::string& path) {
  auto bytes = common::read_plain_file(path, cert_file_bound);
  // The read's words name the file: "<path>: <why>", "<path> is a named pipe, not a file".
  if (!bytes) return std::unexpected("certificate file " + bytes.error().message);
  auto blocks = read_pem_blocks(*bytes);
  if (!blocks) return std::unexpected(fmt::format("certificate file {}: {}", common::one_line(path), blocks.error()));
  std::vector<Der> certs;
  // Blocks with other labels are skipped, so a file that also holds a key still yields its
  // certificates.
  for (auto& b : *blocks)
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b.der));
  if (certs.empty()) return std::unexpected(fmt::format("certificate file {} contains no certificate", common::one_line(path)));
  return certs;
}

// Builds the trust anchors from every certificate but the first. The first is the server's own;
// leaving it out means the probe really tests that the server's certificate was issued by one of
// the others.
std::expected<TrustHandle, std::string> chain_roots(const std::vector<Der>& certificates) {
  if (certificates.size() < 2)
    return std::unexpected(std::string(
        "the certificate file holds only the server certificate: use the FULL-CHAIN file (the certificate followed by "
        "its issuing CA certificate)"));
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) return std::unexpected(openssl_error("out of memory"));
  // Ownership moves to the shared handle before the loop, so an early return frees the store and
  // what was added to it.
  auto store = std::make_shared<TrustStore>(raw);
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    ERR_clear_error();
    auto x = parse_x509(certificates[i]);
    // The store takes its own reference to the certificate, so x can be released at the end of
    // each round.
    if (!x || X509_STORE_add_cert(raw, x.get()) != 1)
      return std::unexpected(fmt::format("issuing certificate #{} in the chain cannot be used: {}", i,
                                         openssl_error("not a certificate")));
  }
  return TrustHandle(std::move(store));
}

// Reports only the first problem, in the order chain, anchors, name. The private key is not looked
// at, because a client does not need it.
std::expected<ProbeTarget, std::string> prepare_probe(const TlsSetup& setup) {
  auto chain = read_chain(setup.cert_path);
  if (!chain) return std::unexpected(chain.error());
  auto trust = chain_roots(*chain);
  if (!trust) return std::unexpected(trust.error());
  const auto name = common::trim_ws(setup.name);
  if (!valid_public_name(name)) return std::unexpected(fmt::format("\"{}\" is not a DNS name", common::one_line(name)));
  // The name is lowered once here, so the server name sent, the certificate check and the Host
  // header all use the same spelling.
  return ProbeTarget{ascii_lower(name), std::move(*trust)};
}

// Collects problems instead of stopping, so one run can report a bad name, a bad certificate file
// and a bad key file together. An empty result means that nothing was found.
std::vector<std::string> check_files(const TlsSetup& setup) {
  std::vector<std::string> problems;
  const auto name = common::trim_ws(setup.name);
  if (!valid_public_name(name))
    problems.push_back(fmt::format(
        "Secure sharing: \"{}\" is not a DNS name. Use the name members will type, e.g. my-pc.local (not an IP "
        "address).",
        common::one_line(name)));

  std::vector<Der> chain;
  bool chain_good = false;
  // Each step relies on the one before it, so only the first failure of the certificate file is
  // listed. chain_roots is called just for its checks; the anchors it builds are dropped.
  if (auto read = read_chain(setup.cert_path); !read) {
    problems.push_back("Secure sharing: " + read.error());
  } else if (auto bad = x509_parse_error(read->front()); !bad.empty()) {
    problems.push_back(fmt::format("Secure sharing: the server certificate (first in {}) cannot be read: {}",
                                   common::one_line(setup.cert_path), bad));
  } else if (auto roots = chain_roots(*read); !roots) {
    problems.push_back("Secure sharing: " + roots.error());
  } else {
    chain = std::move(*read);
    chain_good = true;
  }

  std::optional<PemBlock> key_block;
  if (auto bytes = common::read_plain_file(setup.key_path, key_file_bound); !bytes) {
    problems.push_back("Secure sharing: key file " + bytes.error().message);
  } else if (auto blocks = read_pem_blocks(*bytes); !blocks) {
    problems.push_back(fmt::format("Secure sharing: key file {}: {}", common::one_line(setup.key_path), blocks.error()));
  } else {
    // The first private key wins and later ones are ignored. Other blocks in front of it, such as
    // "EC PARAMETERS", are passed over.
    for (auto& b : *blocks) {
      if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
        key_block = std::move(b);
        break;
      }
    }
    if (!key_block)
      problems.push_back(fmt::format("Secure sharing: key file {} contains no private key", common::one_line(setup.key_path)));
  }

  // The pair is compared only when both files were usable; otherwise a fault already listed would
  // bring a second, misleading message.
  if (chain_good && key_block) {
    std::string error;
    auto key = load_key(*key_block, error);
    if (!key) {
      problems.push_back(fmt::format(
          "Secure sharing: the key file could not be loaded ({}). Use a PKCS#8 RSA, ECDSA P-256/P-384 or Ed25519 key.",
          error));
    } else {
      auto first = parse_x509(chain.front());
      ERR_clear_error();
      if (X509_check_private_key(first.get(), key.get()) != 1) {
        // The text is taken now because the ERR_clear_error below would wipe the reason for the
        // mismatch.
        const auto mismatch = openssl_error("the key does not belong to the certificate");
        // If the key fits the last certificate, the file was probably written issuer first: [CA,
        // server] with the server's key lands here. A server certificate in the middle gets the
        // general message instead.
        auto last = parse_x509(chain.back());
        ERR_clear_error();
        if (last && X509_check_private_key(last.get(), key.get()) == 1) {
          problems.push_back(fmt::format(
              "Secure sharing: the certificate file {} is in the wrong order: the server certificate must come first, "
              "followed by its issuing CA certificate(s).",
              common::one_line(setup.cert_path)));
        } else {
          problems.push_back(fmt::format(
              "Secure sharing: this certificate and key do not go together ({}). Use the key that was made with this "
              "certificate.",
              mismatch));
        }
        // A failed key check leaves errors in the queue, and they must not leak into later OpenSSL
        // calls on this thread.
        ERR_clear_error();
      }
    }
  }
  return problems;
}

// Never fails: whatever cannot be read keeps its default in the reply. For "HTTP/1.1 200 OK" the
// scan leaves i at 9 and j at 12, which gives status 200.
ProbeReply parse_reply(std::string_view raw) {
  const std::string text = host_core::detail::lossy_utf8(raw);
  ProbeReply reply;
  // The second white-space separated word is the status.
  std::size_t i = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size() && is_space(text[i])) ++i;
  while (i < text.size() && !is_space(text[i])) ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !is_space(text[j])) ++j;
  if (j > i + 1 && text[i] == '+' && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;  // one leading "+"
  if (j > i) {
    std::uint16_t status = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, status);
    // The whole word has to be a number that fits 16 bits, so "200x" and "70000" both leave the
    // status untouched.
    if (ec == std::errc() && end == text.data() + j) reply.status = status;
  }
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string_view rest(text);
  rest.remove_prefix(head_end + 4);
  for (;;) {
    const auto cut = rest.find("\r\n\r\n");
    if (cut == std::string_view::npos) {
      reply.body.append(rest);
      break;
    }
    reply.body.append(rest.substr(0, cut));
    rest.remove_prefix(cut + 4);
  }
  return reply;
}

// Sends one GET over a fresh, verified TLS connection and reads until the peer closes. Any HTTP
// status counts as success here; the error side is for connection, TLS and read failures.
std::expected<ProbeReply, std::string> get(const std::string& address, std::string_view path, const ProbeTarget& target,
                                           std::chrono::milliseconds timeout) {
  // The clock starts before connecting, so time spent there is taken from what the handshake and
  // the reply may use.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ERR_clear_error();
  // The context must be fully configured before SSL_new, which copies settings such as the
  // protocol range and the verify mode into the connection.
  host_core::detail::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return std::unexpected("TLS setup: " + openssl_error("could not create the configuration"));
  if (!target.trust) return std::unexpected(std::string("TLS setup: no trust anchors"));
  // The issuers of the chain file are the only anchors: no system store.
  SSL_CTX_set1_cert_store(ctx.get(), target.trust->store);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (!valid_public_name(target.name))
    return std::unexpected(fmt::format("TLS name {}: invalid DNS name", common::one_line(target.name)));

  host_core::detail::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return std::unexpected("TLS: " + openssl_error("could not create the connection"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An issuer from the chain file is an anchor even when it is an intermediate.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // A wildcard must fill the whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both calls are needed. The first tells the server which name is wanted; the second makes
  // verification compare that name with the certificate, without which any certificate from a
  // trusted issuer would pass.
  if (SSL_set_tlsext_host_name(ssl.get(), target.name.c_str()) != 1 || SSL_set1_host(ssl.get(), target.name.c_str()) != 1)
    return std::unexpected("TLS: " + openssl_error("could not set the server name"));

  auto stream = platform::TcpStream::connect(address, timeout);
  if (!stream) {
    switch (stream.error().kind) {
      case platform::ConnectError::Kind::bad_address:
        return std::unexpected(fmt::format("bad address {}: {}", common::one_line(address), stream.error().text));
      case platform::ConnectError::Kind::unresolvable:
        return std::unexpected(fmt::format("unresolvable address {}", common::one_line(address)));
      case platform::ConnectError::Kind::connect: return std::unexpected("connect: " + stream.error().text);
    }
  }
  // The stream still owns the socket: SSL_set_fd does not make OpenSSL close it.
  if (SSL_set_fd(ssl.get(), stream->fd()) != 1) return std::unexpected("TLS: " + openssl_error("socket"));

  // Drives one TLS call to completion within the deadline.
  const auto drive = [&](auto&& call, std::string& failure) -> int {
    // Returns the positive result of the call, or a negative number. A timeout gives -1, which
    // equals -SSL_ERROR_SSL, so callers must look at failure before they interpret the code.
    for (;;) {
      // SSL_get_error also inspects the error queue, so a stale entry would make a mere wait look
      // like a fatal error.
      ERR_clear_error();
      const int rc = call();
      if (rc > 0) return rc;
      const int err = SSL_get_error(ssl.get(), rc);
      // The wait follows what TLS asks for, not the kind of call: a write may have to read first,
      // and a read may have to write.
      if (err == SSL_ERROR_WANT_READ) {
        if (!stream->wait_readable(deadline)) return failure = "timed out", -1;
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!stream->wait_writable(deadline)) return failure = "timed out", -1;
        continue;
      }
      return -err;
    }
  };

  std::string failure;
  const auto tls_failure = [&](int code) -> std::string {
    if (!failure.empty()) return "TLS: " + failure;
    // A rejected certificate also shows up as a plain handshake error, so the verify result is
    // asked first for the more useful reason.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) return "TLS: invalid peer certificate: " + verify_failure(verify, target.name);
    if (code == -SSL_ERROR_SYSCALL) return "TLS: " + openssl_error("connection closed during the handshake");
    return "TLS: " + openssl_error("handshake failed");
  };

  if (const int rc = drive([&] { return SSL_connect(ssl.get()); }, failure); rc < 0)
    return std::unexpected(tls_failure(rc));
  // "Connection: close" matters because the read loop below takes the end of the connection as the
  // end of the reply and does not look at a length header.
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, target.name);
  std::size_t sent = 0;
  // While drive retries, sent does not change, so the same pointer and length are passed again, as
  // OpenSSL requires for a repeated write.
  while (sent < request.size()) {
    const int rc = drive(
        [&] { return SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent)); }, failure);
    if (rc < 0) return std::unexpected(tls_failure(rc));
    sent += static_cast<std::size_t>(rc);
  }

  std::string raw;
  char buf[8192];
  for (;;) {
    const int rc = drive([&] { return SSL_read(ssl.get(), buf, sizeof buf); }, failure);
    if (rc > 0) {
      raw.append(buf, static_cast<std::size_t>(rc));
      // Checked after each append, so raw can pass the limit by at most one buffer before the
      // reply is refused; a reply of exactly the limit is accepted.
      if (raw.size() > max_reply_bytes)
        return std::unexpected(fmt::format("TLS: reply larger than {} bytes", max_reply_bytes));
      continue;
    }
    // The peer sent its closing alert, the regular end of the reply.
    if (rc == -SSL_ERROR_ZERO_RETURN) break;
    if (!failure.empty()) return std::unexpected("TLS: " + failure);
    // A peer that closes without the closing alert still ends a reply that has begun.
    const unsigned long e = ERR_peek_last_error();
    // OpenSSL can report a missing closing alert in two ways, as a system call error or as a
    // library error with its own reason, so both are tested.
    const bool unexpected_eof = rc == -SSL_ERROR_SYSCALL ||
                                (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (unexpected_eof && !raw.empty()) break;
    return std::unexpected("TLS: " + openssl_error(unexpected_eof ? "unexpected end of file" : "read failed"));
  }
  return parse_reply(raw);
}

}  // namespace tls_probe
