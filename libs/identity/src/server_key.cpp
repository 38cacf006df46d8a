/*
 * Loads or creates the server's Ed25519 identity key and signs client challenges with it. Both a
 * key read from disk and one just generated pass through from_pkcs8, which checks the document and
 * derives the public key and key id. load_or_create generates a key only after load has reported
 * that no file exists. prove frames its input with identity_message and signs the result. Local
 * buffers that hold the secret seed are wiped as they leave scope.
 */
#include "identity/server_key.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/base64.hpp"
#include "common/fs.hpp"

namespace identity {

namespace {

// One text serves each refusal in from_pkcs8, so a caller learns that the document is unusable but
// not which check it failed.
constexpr std::string_view kNotUsable = "the server identity key file is not a usable key";
// Goes first into each signed message, so a proof cannot be taken for a signature over some other
// kind of data made with the same key.
constexpr std::string_view kDomain = "quorvane-server-identity-v1";

// The two encodings of a version 2 Ed25519 document that we read. Only these
// are accepted, so matching the fixed bytes around the key material is a
// complete DER check.
//
// Written by us (85 bytes): the public key as [1] { BIT STRING }.
//   30 53  02 01 01  30 05 06 03 2b 65 70  04 22 04 20 <seed>  a1 23 03 21 00 <public>
// As RFC 8410 lays it out (83 bytes): publicKey [1] IMPLICIT BIT STRING.
//   30 51  02 01 01  30 05 06 03 2b 65 70  04 22 04 20 <seed>  81 21 00 <public>
constexpr std::size_t kKeyLen = 32;
// Both layouts share these bytes between their two-byte start and the seed, so one table serves
// for reading either and for writing.
constexpr std::array<std::uint8_t, 14> kHeadTail = {0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03,
                                                    0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 2> kHead85 = {0x30, 0x53};
constexpr std::array<std::uint8_t, 2> kHead83 = {0x30, 0x51};
constexpr std::array<std::uint8_t, 5> kPub85 = {0xa1, 0x23, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 3> kPub83 = {0x81, 0x21, 0x00};
constexpr std::size_t kSeedAt = 2 + kHeadTail.size();  // 16
// 16 + 32 + 5 + 32 = 85. The shorter form below has a three-byte piece before the public key,
// which gives 83. The static_assert stops the build if a table changes size.
constexpr std::size_t kLen85 = kSeedAt + kKeyLen + kPub85.size() + kKeyLen;
constexpr std::size_t kLen83 = kSeedAt + kKeyLen + kPub83.size() + kKeyLen;
// A key file is under a hundred bytes; one far bigger is not read at all.
constexpr common::SizeBound kKeyFileBound{.bytes = 1 << 20, .what = "an identity key"};
static_assert(kLen85 == 85 && kLen83 == 83);

// Compares by subtraction after checking the offset, so no sum can wrap around. With 85 bytes,
// offset 48 and five wanted bytes, 5 is at most 37 and the comparison runs; an offset past the end
// gives false.
bool bytes_at(std::span<const std::uint8_t> doc, std::size_t at, std::span<const std::uint8_t> want) {
  return at <= doc.size() && want.size() <= doc.size() - at && std::equal(want.begin(), want.end(), doc.begin() + at);
}

// Writes only the 85-byte form; the other one is accepted for reading alone. The fixed span sizes
// make a seed or public key of another length a compile error.
std::vector<std::uint8_t> encode_pkcs8_v2(std::span<const std::uint8_t, kKeyLen> seed,
                                          std::span<const std::uint8_t, kKeyLen> pub) {
  std::vector<std::uint8_t> out;
  // Reserving the full length matters for secrecy too: a vector that grew after the seed was added
  // would leave a copy of it in freed memory, out of reach of the caller's wipe.
  out.reserve(kLen85);
  out.insert(out.end(), kHead85.begin(), kHead85.end());
  out.insert(out.end(), kHeadTail.begin(), kHeadTail.end());
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), kPub85.begin(), kPub85.end());
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The length in front keeps field boundaries part of what is signed: "ab" then "c" gives other
// bytes than "a" then "bc". For the 27 bytes of kDomain the prefix is 00 00 00 1b.
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A view of the same memory, not a copy: the characters must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Wipes a secret buffer when it goes out of scope.
template <typename Buffer>
struct Cleanse {
  // A reference, so the guard must be declared after its buffer. It is then destroyed first, while
  // the memory is still valid.
  Buffer& buf;
  ~Cleanse() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <typename Buffer>
Cleanse(Buffer&) -> Cleanse<Buffer>;

}  // namespace

std::vector<std::uint8_t> identity_message(std::span<const std::uint8_t> name, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> binding) {
  std::vector<std::uint8_t> out;
  // 16 is the four length prefixes of four bytes each. An empty binding still gets its prefix of
  // zero, so a message always has four fields.
  out.reserve(16 + kDomain.size() + name.size() + nonce.size() + binding.size());
  put_field(out, as_bytes(kDomain));
  put_field(out, name);
  put_field(out, nonce);
  put_field(out, binding);
  return out;
}

std::expected<ServerIdentityKey, std::string> ServerIdentityKey::from_pkcs8(std::span<const std::uint8_t> der) {
  const auto refuse = [] { return std::unexpected(std::string(kNotUsable)); };

  std::size_t pub_at = 0;
  // The exact size is checked before the fixed bytes, so extra bytes at the end are refused. Only
  // the position of the stored public key differs between the two forms; the seed starts at 16 in
  // both.
  if (der.size() == kLen85 && bytes_at(der, 0, kHead85) && bytes_at(der, 2, kHeadTail) &&
      bytes_at(der, kSeedAt + kKeyLen, kPub85)) {
    pub_at = kSeedAt + kKeyLen + kPub85.size();
  } else if (der.size() == kLen83 && bytes_at(der, 0, kHead83) && bytes_at(der, 2, kHeadTail) &&
             bytes_at(der, kSeedAt + kKeyLen, kPub83)) {
    pub_at = kSeedAt + kKeyLen + kPub83.size();
  } else {
    return refuse();
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + kSeedAt, kKeyLen));
  if (!pkey) return refuse();

  ServerIdentityKey key;
  std::size_t pub_len = key.public_key_.size();
  // The public key kept in the object is computed from the seed. The stored copy serves only for
  // the comparison below.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &pub_len) != 1 || pub_len != kKeyLen) {
    return refuse();
  }
  // The stored public key must be the one the private key yields; a document
  // that disagrees with itself is damaged or forged.
  if (CRYPTO_memcmp(key.public_key_.data(), der.data() + pub_at, kKeyLen) != 0) return refuse();

  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  if (SHA256(key.public_key_.data(), key.public_key_.size(), digest.data()) == nullptr) return refuse();
  key.key_id_ = common::base64url_encode(digest);
  // The last step hands ownership to a shared pointer with the same deleter. Until then the unique
  // pointer frees the key on each early return.
  key.key_ = std::shared_ptr<evp_pkey_st>(pkey.release(), PkeyFree{});
  return key;
}

std::expected<std::optional<ServerIdentityKey>, ServerIdentityKey::LoadError> ServerIdentityKey::load(
    const std::filesystem::path& path) {
  auto existing = common::read_plain_file(path, kKeyFileBound);
  if (!existing) {
    // Only a file that is not there is none: any other read failure must not
    // change the server's identity.
    if (existing.error().code == ENOENT) return std::nullopt;
    // unread is false for a file over the size bound and for an error without a system code, and
    // true for other codes such as EACCES, where the contents remain unknown.
    return std::unexpected(LoadError{"could not read the server identity key: " + existing.error().message,
                                     existing.error().code != EFBIG && existing.error().code != 0});
  }
  // The text just read contains the seed. The guard wipes it on both the success and the failure
  // path, after from_pkcs8 has built its own key object.
  Cleanse wipe{*existing};
  auto key = from_pkcs8(as_bytes(*existing));
  // unread keeps its default of false: the file was read, and its contents are what was refused.
  if (!key) return std::unexpected(LoadError{std::move(key.error())});
  return std::optional<ServerIdentityKey>(std::move(*key));
}

std::expected<ServerIdentityKey, std::string> ServerIdentityKey::load_or_create(const std::filesystem::path& path) {
  {
    auto existing = load(path);
    // Any load error ends here. Going on would replace a key file that exists but could not be
    // read or used, and clients would then see a different identity.
    if (!existing) return std::unexpected(std::move(existing.error().message));
    if (*existing) return std::move(**existing);
  }

  std::array<std::uint8_t, kKeyLen> seed{};
  // Set up before the random bytes arrive, so each return below wipes the seed.
  Cleanse wipe_seed{seed};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected(std::string("could not generate a server identity key"));
  }
  std::array<std::uint8_t, kKeyLen> pub{};
  {
    // This key object is needed just to derive the public half, so it is freed at the end of the
    // block.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::size_t pub_len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
      return std::unexpected(std::string("could not generate a server identity key"));
    }
  }
  std::vector<std::uint8_t> doc = encode_pkcs8_v2(seed, pub);
  Cleanse wipe_doc{doc};

  // A bare file name has no parent, and there is no folder to create. A folder that already exists
  // is not an error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("could not make room for the key: " + ec.message());
  }
  const std::string_view text(reinterpret_cast<const char*>(doc.data()), doc.size());
  if (auto written = common::write_atomic(path, text, {.secret = true}); !written) {
    return std::unexpected("could not write the server identity key: " + written.error());
  }
  // Parses the document it has just written, so a new key meets the same checks as a stored one
  // and gets the same key id as a later load of the file. A failed write returns earlier, so a key
  // that was not stored is never handed out.
  return from_pkcs8(doc);
}

std::expected<IdentityProof, std::string> ServerIdentityKey::prove(const ServerIdentityChallenge& challenge,
                                                                   std::span<const std::uint8_t> binding) const {
  // The decoded bytes are signed, not the Base64 text, so the client must build its message from
  // the raw nonce as well.
  auto nonce = common::base64_decode_canonical(challenge.nonce);
  if (!nonce) return std::unexpected(std::string("the nonce is not base64"));
  // A client can only check a proof over a binding it can export itself.
  if (!binding.empty() && binding.size() != 32) {
    return std::unexpected(std::string("the channel binding is not 32 bytes"));
  }

  const std::vector<std::uint8_t> message = identity_message(as_bytes(challenge.name), *nonce, binding);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t sig_len = signature.size();
  // Ed25519 takes no separate digest, hence the null arguments, and OpenSSL signs with it in one
  // call over the whole message. sig_len goes in as the buffer size and comes back as the length
  // written, which must be 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &sig_len, message.data(), message.size()) != 1 ||
      sig_len != signature.size()) {
    return std::unexpected(std::string("could not sign the identity proof"));
  }

  return IdentityProof{
      .key_id = key_id_,
      .public_key = common::base64_encode(public_key_),
      .signature = common::base64_encode(signature),
  };
}

}  // namespace identity
