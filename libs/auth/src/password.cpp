/*
 * Turns passwords into Argon2id PHC strings and checks passwords against stored ones.
 * hash_password draws a fresh salt, runs Argon2 with the fixed costs below and writes prefix, salt
 * and hash as text. verify_password goes the other way: parse_phc takes the text apart, Argon2
 * runs again with the costs, salt and version found there, and the two results are compared. Both
 * reach the library through run_argon2, where a process-wide semaphore limits how many hashes run
 * at once and the working memory is mapped pages. Malformed strings are refused while parsing,
 * before a slot or any working memory is taken.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <semaphore>
#include <span>
#include <vector>

#include "platform/cpus.hpp"
#include "platform/pages.hpp"
#include "random.hpp"

namespace auth {

namespace {

constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;
// Spells out in text the costs that hash_password passes as numbers. Change it together with
// kMemoryKiB, kIterations and kLanes: verify_password believes the text, so a mismatch would make
// each new hash fail to verify.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";

// Limits of what a stored string may carry.
constexpr std::size_t kMinSaltBytes = 8;
// These limits count decoded bytes, not characters: a salt of 48 bytes is 64 characters of Base64.
constexpr std::size_t kMaxSaltBytes = 48;
constexpr std::size_t kMinHashBytes = 10;
constexpr std::size_t kMaxHashBytes = 64;
constexpr std::size_t kMaxKeyIdBytes = 8;
constexpr std::size_t kMaxDataBytes = 32;
constexpr std::uint32_t kMaxLanes = (1u << 24) - 1;

// Each hash holds 19 MiB and a core for a noticeable time: about one per core
// at once, whoever calls.
class HashSlot {
 public:
  // Blocks until a slot is free, with no time-out. The destructor gives the slot back on every way
  // out of the scope.
  HashSlot() { slots().acquire(); }
  ~HashSlot() { slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    // Built on the first call, so the core count is read once and stays for the life of the
    // process.
    static std::counting_semaphore<> s(static_cast<std::ptrdiff_t>(platform::usable_cpus()));
    return s;
  }
};

// ---- Base64, standard alphabet, no padding ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  // Rounds 4n/3 up to the exact length without padding: 16 bytes give 22 characters, 32 give 43.
  out.reserve((in.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    // Older bits are never cleared; they fall off the top of the unsigned value. That is harmless,
    // as at most 13 low bits are still needed and the mask below drops the rest.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(acc >> bits) & 0x3F];
    }
  }
  // Two or four bits can be left over; they move to the top of a last character with zeros below.
  // The byte 0xFF gives '/' and then, from 11 padded to 110000 (48), 'w'.
  if (bits > 0) out += kB64[(acc << (6 - bits)) & 0x3F];
  return out;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict: only the alphabet, no padding, and the unused low bits of the last
// character must be zero (the one canonical text of each byte string).
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view in) {
  // One character beyond a group of four carries 6 bits, too few for a byte. Without this test "A"
  // would pass as empty, because its bits are all zero.
  if (in.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    // Keeps just the bits not yet written out, so that after the loop acc holds the unused low
    // bits and nothing else.
    acc &= (1u << bits) - 1;
  }
  // "/w" decodes to 0xFF, while "/x" gives the same byte with a 1 left over and is refused. Empty
  // input gets here too and yields an empty vector, not a failure.
  if (acc != 0) return std::nullopt;
  return out;
}

// ---- PHC strings ----

struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::vector<std::uint8_t> data;  // associated data
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// A decimal without sign or leading zeros that fits in 32 bits.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  // "0" passes, "02" does not. A sign, a trailing character or a value such as 4294967296 is
  // caught by from_chars or the end check.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pieces are views into `s` and live only as long as its text. Empty pieces are kept: n
// separators give n + 1 pieces, and an empty text gives one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// "m=…,t=…,p=…" then optionally ",keyid=…" and ",data=…", in that order.
bool parse_params(std::string_view text, Phc& out) {
  const auto items = split(text, ',');
  if (items.size() < 3) return false;
  const auto value_of = [](std::string_view item, std::string_view key) -> std::optional<std::string_view> {
    // The length test comes first, so that reading the character after the key stays in range.
    // "m=" passes with an empty value, which parse_decimal then refuses.
    if (item.size() <= key.size() || item.substr(0, key.size()) != key || item[key.size()] != '=')
      return std::nullopt;
    return item.substr(key.size() + 1);
  };
  const auto decimal = [&](std::string_view item, std::string_view key) -> std::optional<std::uint32_t> {
    auto v = value_of(item, key);
    return v ? parse_decimal(*v) : std::nullopt;
  };
  const auto m = decimal(items[0], "m");
  const auto t = decimal(items[1], "t");
  const auto p = decimal(items[2], "p");
  if (!m || !t || !p) return false;
  out.m = *m;
  out.t = *t;
  out.p = *p;

  std::size_t i = 3;
  if (i < items.size()) {
    if (auto keyid = value_of(items[i], "keyid")) {
      // Names the server's secret key; there is none, so it only has to be well-formed.
      auto bytes = b64_decode(*keyid);
      if (!bytes || bytes->size() > kMaxKeyIdBytes) return false;
      ++i;
    }
  }
  if (i < items.size()) {
    auto data = value_of(items[i], "data");
    if (!data) return false;
    auto bytes = b64_decode(*data);
    if (!bytes || bytes->size() > kMaxDataBytes) return false;
    out.data = std::move(*bytes);
    ++i;
  }
  // Anything left over is unknown, repeated or out of order: with data before keyid, the keyid
  // item remains here and the string is refused.
  if (i != items.size()) return false;

  // What the Argon2 definition allows.
  return out.t >= 1 && out.p >= 1 && out.p <= kMaxLanes && static_cast<std::uint64_t>(out.m) >= 8ull * out.p;
}

std::optional<Phc> parse_phc(std::string_view stored) {
  const auto fields = split(stored, '$');
  // "", identifier, [version], parameters, salt, hash
  if (fields.size() < 5 || !fields[0].empty()) return std::nullopt;
  Phc phc;
  if (fields[1] == "argon2id") {
    phc.type = Argon2_id;
  } else if (fields[1] == "argon2i") {
    phc.type = Argon2_i;
  } else if (fields[1] == "argon2d") {
    phc.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  std::size_t i = 2;
  if (fields[i].starts_with("v=")) {
    const auto v = parse_decimal(fields[i].substr(2));
    // The text carries the version in decimal: 19 is 0x13 and 16 is 0x10.
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    phc.version = *v;
    ++i;
  }
  // With a version, i is 3 and there must be 6 fields; without one, 2 and 5. This also keeps the
  // reads at i + 1 and i + 2 in range.
  if (fields.size() != i + 3) return std::nullopt;
  if (!parse_params(fields[i], phc)) return std::nullopt;
  auto salt = b64_decode(fields[i + 1]);
  auto hash = b64_decode(fields[i + 2]);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return std::nullopt;
  if (!hash || hash->size() < kMinHashBytes || hash->size() > kMaxHashBytes) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

}  // namespace

namespace detail {
// Has the same costs as kPrefix, so verifying against it takes as much work as a string from
// hash_password. It must stay parseable, since verify_password returns before hashing otherwise;
// change it along with the costs.
const std::string_view kDummyPasswordHash =
    "$argon2id$v=19$m=19456,t=2,p=1$9lB4OFwTl/RWsvDjR4Mvvw$uh8Tl+OqrRS9ox7eMr+dUWjmQ69nBo03TTOM1uf1UeE";
}  // namespace detail

namespace {

// Each hash works through about 19 MiB: mapped for the call and unmapped
// after it, so a burst of sign-ins leaves no grown heap behind.
int allocate_working_area(std::uint8_t** memory, std::size_t bytes) {
  *memory = static_cast<std::uint8_t*>(platform::map_pages(bytes));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_working_area(std::uint8_t* memory, std::size_t bytes) { platform::unmap_pages(memory, bytes); }

// Runs one hash under a slot; `ctx` names the inputs, output and costs.
int run_argon2(argon2_context& ctx, argon2_type type) {
  ctx.allocate_cbk = allocate_working_area;
  ctx.free_cbk = free_working_area;
  // Taken before argon2_ctx maps the working area, so callers waiting here hold none of that
  // memory.
  HashSlot slot;
  return argon2_ctx(&ctx, type);
}

}  // namespace

// Tests the form alone; no hash is run and no slot is taken.
bool is_password_hash(std::string_view stored) { return parse_phc(stored).has_value(); }

std::expected<std::string, AuthErrorCode> hash_password(std::string_view password) {
  // Argon2 takes the length as 32 bits, so this check has to precede the narrowing cast below.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(AuthErrorCode::internal);
  const auto salt = detail::random_uuid4();
  if (!salt) return std::unexpected(AuthErrorCode::internal);
  std::uint8_t hash[kHashBytes];
  // Zeroed, which leaves the secret and the associated data as null with length 0, meaning absent.
  argon2_context ctx{};
  ctx.out = hash;
  ctx.outlen = sizeof hash;
  // Read only: the clear-password flag is not set.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt->data());
  ctx.saltlen = static_cast<std::uint32_t>(salt->size());
  ctx.t_cost = kIterations;
  ctx.m_cost = kMemoryKiB;
  ctx.lanes = kLanes;
  ctx.threads = kLanes;
  ctx.version = ARGON2_VERSION_NUMBER;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (run_argon2(ctx, Argon2_id) != ARGON2_OK) return std::unexpected(AuthErrorCode::internal);
  std::string out(kPrefix);
  out += b64_encode(*salt);
  out += '$';
  out += b64_encode(hash);
  return out;
}

bool verify_password(std::string_view password, std::string_view stored) {
  const auto phc = parse_phc(stored);
  if (!phc || password.size() > ARGON2_MAX_PWD_LENGTH) return false;
  // Sized from the stored hash because Argon2 mixes the output length into its result: a shorter
  // hash is not a prefix of a longer one.
  std::vector<std::uint8_t> computed(phc->hash.size());
  argon2_context ctx{};
  ctx.out = computed.data();
  ctx.outlen = static_cast<std::uint32_t>(computed.size());
  // Read only: the clear-password flag is not set.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(phc->salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
  ctx.ad = phc->data.empty() ? nullptr : const_cast<std::uint8_t*>(phc->data.data());
  ctx.adlen = static_cast<std::uint32_t>(phc->data.size());
  // Costs come from the string, not the constants above, so changing the constants leaves existing
  // hashes verifiable.
  ctx.t_cost = phc->t;
  ctx.m_cost = phc->m;
  // Lanes shape the result, threads only how it is computed: a stored p=4 gives the same hash on
  // one thread.
  ctx.lanes = phc->p;
  ctx.threads = 1;  // the slot stands for one core
  ctx.version = phc->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // A failed run, such as one without memory, looks like a wrong password to the caller.
  if (run_argon2(ctx, phc->type) != ARGON2_OK) return false;
  // Takes the same time wherever the first difference lies, unlike memcmp. Both buffers have the
  // same size by construction.
  return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
}

}  // namespace auth
