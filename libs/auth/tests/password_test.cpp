/*
 * Checks password hashing and verification against the Argon2 reference library. The RealHash
 * suite runs hash_password at its real cost, then takes the stored text apart with split and unb64
 * and has the library verify it too. Other costs, variants and versions are tested with strings
 * that the reference encoder builds cheaply, and with_data calls the library's context interface
 * for strings that carry associated data. Most malformed cases are made by damaging one part of a
 * string that is first shown to verify, so a refusal points to that change.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using auth::hash_password;
using auth::verify_password;

// Base64 without padding, as PHC strings use it. Bits gather at the low end of acc and leave six
// at a time from the top. Older bits shifted out of the 32-bit word have already been written, so
// the overflow loses nothing.
std::string b64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // One to five leftover bits become the high bits of a last character whose low bits are zero.
  // Sixteen bytes are 128 bits: 21 full characters, then 2 bits left over, giving 22 characters.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Reverses b64 for text that uses its alphabet; there is no check for other characters. Leftover
// bits are dropped, so 22 characters (132 bits) give 16 bytes and 4 ignored bits.
std::vector<std::uint8_t> unb64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  // Starting with one empty field means n separators give n + 1 fields. A PHC string begins with
  // '$', so its field 0 is empty and the identifier is field 1.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A PHC string from the reference encoder, at low cost.
std::string reference(const char* password, argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                      std::uint32_t p, std::size_t hash_len, std::size_t salt_len = 16) {
  std::vector<std::uint8_t> salt(salt_len);
  // The salt depends on the index alone (11, 48, 85, ...), so equal arguments give equal strings
  // and two calls can differ in just the version.
  for (std::size_t i = 0; i < salt_len; ++i) salt[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // argon2_encodedlen counts the terminating NUL, so the buffer is longer than the text and is cut
  // back to the C string's length before it is returned.
  std::string encoded(argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt_len),
                                        static_cast<std::uint32_t>(hash_len), type),
                      '\0');
  // The null pointer stands for the raw hash output: the library then writes the encoded form
  // alone.
  const int rc = argon2_hash(t, m, p, password, std::strlen(password), salt.data(), salt.size(), nullptr, hash_len,
                             encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// A hash computed with associated data, which the reference encoder cannot write.
std::string with_data(const char* password, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> salt(16, 0x5A), out(32);
  // Zeroing the context leaves its flags clear, so the library does not wipe the password buffer,
  // which may be a string literal reached through the const_cast below.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password));
  ctx.pwdlen = static_cast<std::uint32_t>(std::strlen(password));
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.ad = const_cast<std::uint8_t*>(data.data());
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = 2;
  ctx.m_cost = 64;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  EXPECT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  // The header is written by hand and has to repeat the costs set in the context: 64 blocks of
  // memory, 2 passes, 1 lane, version 0x13, which is 19 in decimal.
  return "$argon2id$v=19$m=64,t=2,p=1,data=" + b64(data) + "$" + b64(salt) + "$" + b64(out);
}

// ---- The real parameters, hashed once for the suite ----

class RealHash : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here with stored_ still null, which is why each test of the suite
  // checks the pointer before using it.
  static void SetUpTestSuite() {
    auto h = hash_password("correct horse");
    ASSERT_TRUE(h.has_value());
    stored_ = new std::string(*h);
  }
  static void TearDownTestSuite() {
    delete stored_;
    stored_ = nullptr;
  }
  static std::string* stored_;
};
std::string* RealHash::stored_ = nullptr;

TEST_F(RealHash, WritesTheFixedFormWithAVersionFourUuidSalt) {
  ASSERT_NE(stored_, nullptr);
  const std::string& s = *stored_;
  // The 97 characters are a 31-character header including its last '$', 22 for the salt, one
  // separator and 43 for the hash.
  EXPECT_EQ(s.size(), 97u);
  EXPECT_TRUE(s.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << s;
  const auto fields = split(s, '$');
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[4].size(), 22u);
  // 32 bytes are 256 bits: 42 full characters and one more that carries the last 4 bits.
  EXPECT_EQ(fields[5].size(), 43u);
  const auto salt = unb64(fields[4]);
  ASSERT_EQ(salt.size(), 16u);
  // A UUID keeps its version in the high half of byte 6 and its variant, binary 10, in the top two
  // bits of byte 8.
  EXPECT_EQ(salt[6] >> 4, 4) << "version nibble";
  EXPECT_EQ(salt[8] >> 6, 2) << "variant bits";
  // The library's own verifier agrees with the hash we computed.
  EXPECT_EQ(argon2id_verify(s.c_str(), "correct horse", 13), ARGON2_OK);
}

TEST_F(RealHash, VerifiesOnlyTheExactPassword) {
  ASSERT_NE(stored_, nullptr);
  EXPECT_TRUE(verify_password("correct horse", *stored_));
  // Near misses: one character short, one changed, other letter case, and added white space.
  // Passwords are compared as given, with no trimming or case folding.
  for (const char* wrong : {"correct hors", "correct horsf", "Correct horse", "CORRECT HORSE", " correct horse",
                            "correct horse ", "correct horse\n", ""}) {
    EXPECT_FALSE(verify_password(wrong, *stored_)) << '"' << wrong << '"';
  }
}

TEST_F(RealHash, ANewSaltEveryTimeAndTheEmptyPasswordWorks) {
  ASSERT_NE(stored_, nullptr);
  auto again = hash_password("correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *stored_);
  EXPECT_TRUE(verify_password("correct horse", *again));

  auto empty = hash_password("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(verify_password("", *empty));
  EXPECT_FALSE(verify_password(" ", *empty));
}

TEST(VerifyPassword, TheDummyHashIsComputedAtFullCost) {
  // Were it malformed, an unknown username would be answered at once.
  EXPECT_TRUE(auth::is_password_hash(auth::detail::kDummyPasswordHash));
  EXPECT_TRUE(auth::detail::kDummyPasswordHash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(auth::detail::kDummyPasswordHash.size(), 97u);
  // The header is right and the fields are too short, so is_password_hash has to look past the
  // prefix.
  EXPECT_FALSE(auth::is_password_hash("$argon2id$v=19$m=19456,t=2,p=1$short$short"));
}

TEST(HashPassword, FailsWhenTheRandomSourceFails) {
  // This must exist before the call, because hash_password draws its salt from the random source.
  auth_test::FailingRandom failing;
  auto h = hash_password("correct horse");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), auth::AuthErrorCode::internal);
}

// ---- Stored strings of other costs, variants and forms ----

struct Accepted {
  const char* what;
  argon2_type type;
  std::uint32_t version;
  std::uint32_t m, t, p;
  std::size_t hash_len;
  std::size_t salt_len;
};

TEST(VerifyPassword, AcceptsOtherCostsVariantsAndLengths) {
  const Accepted cases[] = {
      {"argon2id t=3", Argon2_id, ARGON2_VERSION_13, 64, 3, 1, 32, 16},
      {"argon2i", Argon2_i, ARGON2_VERSION_13, 64, 1, 1, 32, 16},
      {"argon2d", Argon2_d, ARGON2_VERSION_13, 64, 2, 1, 32, 16},
      {"version 16", Argon2_id, ARGON2_VERSION_10, 64, 2, 1, 32, 16},
      {"four lanes, 64-byte hash", Argon2_id, ARGON2_VERSION_13, 256, 2, 4, 64, 16},
      {"10-byte hash", Argon2_id, ARGON2_VERSION_13, 64, 2, 1, 10, 16},
      {"8-byte salt", Argon2_i, ARGON2_VERSION_13, 32, 1, 1, 32, 8},
  };
  // Each string is tried with the right password and with one that differs in its last character,
  // so a verifier that accepted everything would fail too.
  for (const auto& c : cases) {
    const std::string stored = reference("hunter22", c.type, c.version, c.m, c.t, c.p, c.hash_len, c.salt_len);
    EXPECT_TRUE(verify_password("hunter22", stored)) << c.what << ": " << stored;
    EXPECT_FALSE(verify_password("hunter23", stored)) << c.what << ": " << stored;
  }
}

TEST(VerifyPassword, AMissingVersionMeansNineteen) {
  const std::string v19 = reference("hunter22", Argon2_id, ARGON2_VERSION_13, 64, 2, 1, 32);
  const std::string v16 = reference("hunter22", Argon2_id, ARGON2_VERSION_10, 64, 2, 1, 32);
  // Cuts from "v=" through the next '$'. In "$argon2id$v=19$m=64" these are at 10 and 14, so 14 -
  // 10 + 1 = 5 characters go and "$argon2id$m=64" remains.
  const auto drop_version = [](std::string s) { return s.replace(s.find("v="), s.find('$', s.find("v=")) - s.find("v=") + 1, ""); };
  ASSERT_EQ(drop_version(v19).find("v="), std::string::npos);
  EXPECT_TRUE(verify_password("hunter22", drop_version(v19)));
  // Read as version 19, a version-16 hash no longer matches.
  EXPECT_FALSE(verify_password("hunter22", drop_version(v16)));
}

TEST(VerifyPassword, AssociatedDataAndKeyIdComeFromTheString) {
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
  const std::string stored = with_data("hunter22", data);
  EXPECT_TRUE(verify_password("hunter22", stored)) << stored;
  // Without the data the computation differs.
  std::string no_data = stored;
  // Seven data bytes encode to 10 characters, so 16 are erased with ",data=", and the '$' before
  // the salt stays.
  no_data.erase(no_data.find(",data="), std::string(",data=").size() + b64(data).size());
  EXPECT_FALSE(verify_password("hunter22", no_data)) << no_data;

  // A key id names a key and is not part of the computation.
  std::string good = reference("hunter22", Argon2_id, ARGON2_VERSION_13, 64, 2, 1, 32);
  std::string keyed = good;
  keyed.insert(keyed.find("p=1") + 3, ",keyid=AAECAw");
  EXPECT_TRUE(verify_password("hunter22", keyed)) << keyed;
  std::string long_key = good;
  // Nine bytes make a key id of 12 characters. It is refused although a key id does not enter the
  // computation, so its length is limited by itself.
  long_key.insert(long_key.find("p=1") + 3, ",keyid=" + b64(std::vector<std::uint8_t>(9, 7)));
  EXPECT_FALSE(verify_password("hunter22", long_key)) << long_key;
}

TEST(VerifyPassword, RefusesMalformedStrings) {
  const std::string good = reference("hunter22", Argon2_id, ARGON2_VERSION_13, 64, 2, 1, 32);
  // Without this control, the refusals below could pass merely because the starting string was
  // bad.
  ASSERT_TRUE(verify_password("hunter22", good));
  const auto fields = split(good, '$');  // "", id, v, params, salt, hash
  ASSERT_EQ(fields.size(), 6u);
  // The reverse of split: a '$' goes before each field but the first, and the empty field 0 gives
  // back the leading '$'.
  const auto join = [](std::vector<std::string> f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "$" : "") + f[i];
    return out;
  };
  const auto with = [&](std::size_t index, std::string value) {
    auto f = fields;
    f[index] = std::move(value);
    return join(f);
  };
  // Sets the unused low bit of the hash's last character: same bytes, non-canonical text.
  std::string loose_tail = good;
  {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = loose_tail.back();
    // The 43rd character holds 4 hash bits above two zero bits, so its index is a multiple of 4
    // and setting bit 0 gives the next character, such as E (4) to F (5).
    last = alphabet[alphabet.find(last) | 1];
  }

  // Some cases sit right at a limit. A hash of 12 characters is 9 bytes, one under the 10 accepted
  // above; 4294967296 is one more than 32 bits hold; two lanes need 16 blocks, not 8. A hash of 20
  // characters is 15 bytes, an allowed length, but Argon2 mixes the output length into its
  // computation, so the result does not match.
  const struct {
    const char* what;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"identifier only", "$argon2id"},
      {"version 17", with(2, "v=17")},
      {"version 0x13", with(2, "v=0x13")},
      {"unknown identifier", with(1, "argon2x")},
      {"upper-case identifier", with(1, "ARGON2ID")},
      {"other scheme", with(1, "scrypt")},
      {"hash field cut off", good.substr(0, good.rfind('$'))},
      {"hash and its separator cut off", good.substr(0, good.rfind('$') + 1)},
      {"hash cut to 9 bytes", with(5, fields[5].substr(0, 12))},
      {"hash cut short", with(5, fields[5].substr(0, 20))},
      {"cut in the middle of the parameters", good.substr(0, good.find(",t="))},
      {"salt of 4 bytes", with(4, "AAAAAA")},
      {"empty salt", with(4, "")},
      {"padded hash", good + "="},
      {"non-canonical last character", loose_tail},
      {"character outside the alphabet", with(5, "." + fields[5].substr(1))},
      {"an extra field", good + "$"},
      {"text before the first separator", "x" + good},
      {"parameters out of order", with(3, "t=2,m=64,p=1")},
      {"leading zero", with(3, "m=064,t=2,p=1")},
      {"signed number", with(3, "m=+64,t=2,p=1")},
      {"missing parallelism", with(3, "m=64,t=2")},
      {"unknown parameter", with(3, "m=64,t=2,p=1,x=1")},
      {"no iterations", with(3, "m=64,t=0,p=1")},
      {"no lanes", with(3, "m=64,t=2,p=0")},
      {"memory below eight blocks per lane", with(3, "m=8,t=2,p=2")},
      {"memory beyond 32 bits", with(3, "m=4294967296,t=2,p=1")},
      {"data before keyid", with(3, "m=64,t=2,p=1,data=AQID,keyid=AQID")},
      {"data too long", with(3, "m=64,t=2,p=1,data=" + b64(std::vector<std::uint8_t>(33, 1)))},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_password("hunter22", c.stored)) << c.what << ": " << c.stored;
}

}  // namespace
