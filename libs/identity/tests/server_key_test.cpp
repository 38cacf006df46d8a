#include "identity/server_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace identity {
namespace {

constexpr const char* kNotUsable = "the server identity key file is not a usable key";

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decoded with OpenSSL's own codec, independent of the one under test.
std::vector<std::uint8_t> unbase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  std::size_t len = static_cast<std::size_t>(std::max(n, 0));
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

bool verifies(const IdentityProof& proof, const std::vector<std::uint8_t>& message) {
  const auto pub = unbase64(proof.public_key);
  const auto sig = unbase64(proof.signature);
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// RFC 8032 test 1 key pair; documents built by hand around it.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-256 of kPub, URL-safe Base64 without padding.
constexpr const char* kKeyId = "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk";
// RFC 8410 example pair.
constexpr std::string_view kOtherSeed = "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
constexpr std::string_view kOtherPub = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";

std::string doc85(std::string_view seed, std::string_view pub) {
  return "3053020101300506032b657004220420" + std::string(seed) + "a123032100" + std::string(pub);
}
std::string doc83(std::string_view seed, std::string_view pub) {
  return "3051020101300506032b657004220420" + std::string(seed) + "812100" + std::string(pub);
}

ServerIdentityKey fixed_key() {
  auto key = ServerIdentityKey::from_pkcs8(hex(doc85(kSeed, kPub)));
  EXPECT_TRUE(key.has_value());
  return *key;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- the key document ----

struct DocCase {
  const char* label;
  std::string hex;
  bool usable;
};

TEST(ServerIdentityKeyDocument, AcceptsOnlyVersion2WithTheMatchingPublicKey) {
  std::string flipped_pub(kPub);
  flipped_pub.back() = flipped_pub.back() == 'a' ? 'b' : 'a';
  const std::string v1 = "302e020100300506032b657004220420" + std::string(kSeed);
  const DocCase cases[] = {
      {"85-byte v2 with wrapped public key", doc85(kSeed, kPub), true},
      {"83-byte v2 with implicit public key", doc83(kSeed, kPub), true},
      {"v1 without public key", v1, false},
      {"v1 header with a public key", "3053020100300506032b657004220420" + std::string(kSeed) + "a123032100" +
                                          std::string(kPub), false},
      {"public key of another key", doc85(kSeed, kOtherPub), false},
      {"public key one bit off (83)", doc83(kSeed, flipped_pub), false},
      {"X25519 algorithm", "3053020101300506032b656e04220420" + std::string(kSeed) + "a123032100" +
                               std::string(kPub), false},
      {"wrapper of one layout, length of the other", "3051020101300506032b657004220420" + std::string(kSeed) +
                                                         "a123032100" + std::string(kPub), false},
      {"bit string with unused bits", doc83(kSeed, kPub).replace(2 * 50, 2, "01"), false},
      {"trailing byte", doc85(kSeed, kPub) + "00", false},
      {"truncated", doc85(kSeed, kPub).substr(0, 84 * 2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto key = ServerIdentityKey::from_pkcs8(hex(c.hex));
    if (c.usable) {
      ASSERT_TRUE(key.has_value()) << c.label;
      EXPECT_EQ(key->key_id(), kKeyId) << c.label;
      EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), hex(kPub)) << c.label;
    } else {
      ASSERT_FALSE(key.has_value()) << c.label;
      EXPECT_EQ(key.error(), kNotUsable) << c.label;
    }
  }
}

TEST(ServerIdentityKeyDocument, RefusesWhatOpenSslWritesByDefault) {
  // OpenSSL's own PKCS#8 output for Ed25519 is version 1, without the public key.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(pkey, &der);
  ASSERT_GT(len, 0);
  auto key = ServerIdentityKey::from_pkcs8({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), kNotUsable);
}

// ---- the key file ----

TEST(ServerIdentityKeyFile, FirstStartCreatesTheFolderAndASecretFileThatReloadsToTheSameKey) {
  support::TempDir dir;
  const auto path = dir / "nested/data/identity.key";

  auto created = ServerIdentityKey::load_or_create(path);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->key_id().size(), 43u);

  const std::string file = read_all(path);
  ASSERT_EQ(file.size(), 85u);
  EXPECT_EQ(file.substr(0, 5), std::string("\x30\x53\x02\x01\x01", 5));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "nested/data/identity.key.tmp"));

  auto again = ServerIdentityKey::load_or_create(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->key_id(), created->key_id());
  EXPECT_EQ(again->public_key(), created->public_key());
  EXPECT_EQ(read_all(path), file);

  // A fresh folder gets a different key.
  auto other = ServerIdentityKey::load_or_create(dir / "other/identity.key");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->key_id(), created->key_id());
}

TEST(ServerIdentityKeyFile, AnExistingFileThatIsNotAKeyIsRefusedAndLeftAlone) {
  support::TempDir dir;
  auto good = ServerIdentityKey::load_or_create(dir / "good.key");
  ASSERT_TRUE(good.has_value());
  const std::string good_bytes = read_all(dir / "good.key");

  const std::pair<const char*, std::string> cases[] = {
      {"truncated", good_bytes.substr(0, 84)},
      {"empty", ""},
      {"foreign", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                  "-----END PRIVATE KEY-----\n"},
      {"version 1", std::string(reinterpret_cast<const char*>(hex("302e020100300506032b657004220420" +
                                                                   std::string(kSeed)).data()), 48)},
  };
  for (const auto& [label, content] : cases) {
    const auto path = dir / (std::string(label) + ".key");
    ASSERT_TRUE(common::write_atomic(path, content).has_value());
    auto key = ServerIdentityKey::load_or_create(path);
    ASSERT_FALSE(key.has_value()) << label;
    EXPECT_EQ(key.error(), kNotUsable) << label;
    EXPECT_EQ(read_all(path), content) << label;
  }
}

TEST(ServerIdentityKeyFile, AFileThatExistsButCannotBeReadIsNeverReplaced) {
  support::TempDir dir;
  // A folder in the key's place, a link that loops, a file in the folder's
  // place: none is "no such file", so none may be replaced by a new key.
  const auto folder = dir / "identity.key";
  std::filesystem::create_directory(folder);
  const auto loop = dir / "loop.key";
  std::filesystem::create_symlink(loop, loop);
  // A file where the data folder should be.
  ASSERT_TRUE(common::write_atomic(dir / "blocker", "x").has_value());
  const auto below_file = dir / "blocker/identity.key";

  for (const auto& path : {folder, loop, below_file}) {
    auto key = ServerIdentityKey::load_or_create(path);
    ASSERT_FALSE(key.has_value()) << path;
    EXPECT_TRUE(key.error().starts_with("could not read the server identity key: ")) << key.error();
    EXPECT_NE(key.error(), "could not read the server identity key: ") << "the system's text is missing";
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
  EXPECT_EQ(read_all(dir / "blocker"), "x");
}

TEST(ServerIdentityKeyFile, ReportsWhereCreationFailed) {
  support::TempDir dir;
  // The folder cannot be made: a dangling link stands where it should go.
  std::filesystem::create_symlink(dir / "nowhere/deeper", dir / "dangling");
  auto no_room = ServerIdentityKey::load_or_create(dir / "dangling/identity.key");
  ASSERT_FALSE(no_room.has_value());
  EXPECT_TRUE(no_room.error().starts_with("could not make room for the key: ")) << no_room.error();
  EXPECT_GT(no_room.error().size(), std::string("could not make room for the key: ").size());

  // The file cannot be written: its temporary name is taken by a folder.
  std::filesystem::create_directories(dir / "data/identity.key.tmp/inner");
  auto no_write = ServerIdentityKey::load_or_create(dir / "data/identity.key");
  ASSERT_FALSE(no_write.has_value());
  EXPECT_TRUE(no_write.error().starts_with("could not write the server identity key: ")) << no_write.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "data/identity.key"));
}

// ---- the identity message and the proof ----

TEST(IdentityMessage, EmptyChallengeOnAPlainConnectionIs43Bytes) {
  const auto message = identity_message({}, {}, {});
  std::vector<std::uint8_t> expected = {0, 0, 0, 27};
  for (char c : std::string_view("quorvane-server-identity-v1")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), 12, 0);
  EXPECT_EQ(message, expected);
  EXPECT_EQ(message.size(), 43u);

  auto proof = fixed_key().prove({.name = "", .nonce = ""}, {});
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(verifies(*proof, expected));
}

TEST(IdentityMessage, FieldsAreLengthPrefixedBigEndian) {
  std::vector<std::uint8_t> name(300, 'n');  // a length that needs two bytes
  const std::vector<std::uint8_t> nonce = {1, 2, 3};
  std::vector<std::uint8_t> binding(32, 0xEE);
  const auto message = identity_message(name, nonce, binding);
  ASSERT_EQ(message.size(), 43u + 300 + 3 + 32);
  std::size_t at = 4 + 27;
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + at, message.begin() + at + 4),
            (std::vector<std::uint8_t>{0, 0, 1, 44}));
  at += 4 + 300;
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + at, message.begin() + at + 7),
            (std::vector<std::uint8_t>{0, 0, 0, 3, 1, 2, 3}));
  at += 7;
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin() + at, message.begin() + at + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 32}));
}

TEST(IdentityProof, AFixedKeyAndChallengeGiveAFixedSignature) {
  const ServerIdentityKey key = fixed_key();
  std::vector<std::uint8_t> binding;
  for (int i = 0xA0; i < 0xC0; ++i) binding.push_back(static_cast<std::uint8_t>(i));
  const ServerIdentityChallenge challenge{.name = "ops-console \xC3\xA9", .nonce = "AAECAwQFBgcICQoLDA0ODw=="};

  auto proof = key.prove(challenge, binding);
  ASSERT_TRUE(proof.has_value()) << proof.error();
  EXPECT_EQ(proof->key_id, kKeyId);
  EXPECT_EQ(proof->public_key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // Computed independently (the same message signed with the openssl tool).
  EXPECT_EQ(proof->signature,
            "yevm/4WlcWZUMYR6udZ7iE2P/w/LraQov3TJ9NS0yFyKKHFkVF3587RzaozsPGrMF7IapOy3KM8NZYB/5uh2CA==");

  std::vector<std::uint8_t> nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<std::uint8_t>(i));
  const auto message = identity_message(bytes(challenge.name), nonce, binding);
  EXPECT_EQ(message.size(), 105u);
  EXPECT_TRUE(verifies(*proof, message));

  // The proof is tied to the connection: another binding, or none, signs something else.
  std::vector<std::uint8_t> other_binding(binding);
  other_binding[31] ^= 1;
  auto other = key.prove(challenge, other_binding);
  auto plain = key.prove(challenge, {});
  ASSERT_TRUE(other.has_value() && plain.has_value());
  EXPECT_NE(other->signature, proof->signature);
  EXPECT_NE(plain->signature, proof->signature);
  EXPECT_FALSE(verifies(*other, message));
  EXPECT_TRUE(verifies(*plain, identity_message(bytes(challenge.name), nonce, {})));
}

TEST(IdentityProof, NonceMustBeCanonicalStandardBase64) {
  const ServerIdentityKey key = fixed_key();
  const std::pair<const char*, std::vector<std::uint8_t>> accepted[] = {
      {"", {}},
      {"AA==", {0}},
      {"AAE=", {0, 1}},
      {"+/8=", {0xFB, 0xFF}},
      {"AAECAwQF", {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& [nonce, decoded] : accepted) {
    auto proof = key.prove({.name = "n", .nonce = nonce}, {});
    ASSERT_TRUE(proof.has_value()) << nonce;
    EXPECT_TRUE(verifies(*proof, identity_message(bytes("n"), decoded, {}))) << nonce;
  }

  const char* refused[] = {
      "AA",        "AAE",      "AA=",       "AAECAwQFBgcICQoLDA0ODw",  // padding missing or short
      "-_8=",      "AAEC-w==", "AAEC_w==",                          // URL-safe alphabet
      " AA==",     "AA==\n",   "AA ==",     "AA\r\n==",             // white space
      "AB==",      "AAF=",                                          // unused bits set
      "AA==AA==",  "=AAA",     "====",      "A===",                 // padding out of place
      "not base64!", "AA\xC3\xA9",
  };
  for (const char* nonce : refused) {
    auto proof = key.prove({.name = "n", .nonce = nonce}, {});
    ASSERT_FALSE(proof.has_value()) << nonce;
    EXPECT_EQ(proof.error(), "the nonce is not base64") << nonce;
  }
  // An embedded NUL is part of the text, not its end.
  auto nul = key.prove({.name = "n", .nonce = std::string("AA==\0\0\0\0", 8)}, {});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "the nonce is not base64");
}

TEST(IdentityProof, RefusesABindingThatIsNeither32BytesNorEmpty) {
  const std::vector<std::uint8_t> short_binding(31, 1);
  auto proof = fixed_key().prove({.name = "n", .nonce = ""}, short_binding);
  EXPECT_FALSE(proof.has_value());
}

TEST(IdentityProof, CopiesShareOneKeyAndSignFromManyThreads) {
  const ServerIdentityKey key = fixed_key();
  std::vector<std::thread> threads;
  std::array<bool, 8> ok{};
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([copy = key, &ok, t] {
      const std::vector<std::uint8_t> binding(32, static_cast<std::uint8_t>(t));
      const std::vector<std::uint8_t> nonce = {0, 0, 0};
      bool all = true;
      for (int i = 0; i < 50; ++i) {
        auto proof = copy.prove({.name = "client", .nonce = "AAAA"}, binding);
        all = all && proof && verifies(*proof, identity_message(bytes("client"), nonce, binding));
      }
      ok[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace identity
