// The TLS library's generators seeded from random_bytes. Its own seeding
// asks getrandom alone on newer kernels and, where a sandbox refuses it,
// never seeds: every draw of the process then fails, its handshakes'
// included. A seed source of ours, put first, takes the same fallback as
// every other random name of this program.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "platform/random.hpp"

namespace platform {

namespace {

constexpr const char* kSeedProvider = "qv-system-seed";
constexpr const char* kSeedName = "QV-SYSTEM-SEED";
constexpr const char* kSeedProperties = "provider=qv-system-seed";

// As the library's own seed source: the system's bytes are taken as full
// entropy, one request at a time.
constexpr unsigned kStrength = 1024;
constexpr std::size_t kMaxRequest = 128;

struct SeedSource {
  int state = EVP_RAND_STATE_UNINITIALISED;
};

// The library's tables hold every call under one type.
template <typename F>
void (*as_function(F* f))() {
  return reinterpret_cast<void (*)()>(f);
}

void* seed_new(void*, void* parent, const OSSL_DISPATCH*) {
  // The root of the chain: it draws from no other generator.
  if (parent != nullptr) return nullptr;
  return new (std::nothrow) SeedSource;
}

void seed_free(void* ctx) { delete static_cast<SeedSource*>(ctx); }

int seed_instantiate(void* ctx, unsigned, int, const unsigned char*, std::size_t, const OSSL_PARAM*) {
  static_cast<SeedSource*>(ctx)->state = EVP_RAND_STATE_READY;
  return 1;
}

int seed_uninstantiate(void* ctx) {
  static_cast<SeedSource*>(ctx)->state = EVP_RAND_STATE_UNINITIALISED;
  return 1;
}

int seed_generate(void* ctx, unsigned char* out, std::size_t n, unsigned strength, int, const unsigned char*,
                  std::size_t) {
  auto* source = static_cast<SeedSource*>(ctx);
  if (source->state != EVP_RAND_STATE_READY || strength > kStrength) return 0;
  // A failed read leaves the generators unseeded: their draws fail, each
  // caller fails its own operation, and a later draw asks again.
  return random_bytes(out, n) ? 1 : 0;
}

int seed_reseed(void* ctx, int, const unsigned char*, std::size_t, const unsigned char*, std::size_t) {
  return static_cast<SeedSource*>(ctx)->state == EVP_RAND_STATE_READY ? 1 : 0;
}

std::size_t seed_get_seed(void* ctx, unsigned char** out, int entropy, std::size_t min_len, std::size_t max_len,
                          int prediction_resistance, const unsigned char* adin, std::size_t adin_len) {
  std::size_t n = entropy > 0 ? (static_cast<std::size_t>(entropy) + 7) / 8 : 0;
  if (n < min_len) n = min_len;
  if (n > max_len || n == 0) return 0;
  auto* bytes = static_cast<unsigned char*>(OPENSSL_secure_malloc(n));
  if (bytes == nullptr) return 0;
  if (seed_generate(ctx, bytes, n, 0, prediction_resistance, adin, adin_len) != 1) {
    OPENSSL_secure_clear_free(bytes, n);
    return 0;
  }
  *out = bytes;
  return n;
}

void seed_clear_seed(void*, unsigned char* out, std::size_t n) { OPENSSL_secure_clear_free(out, n); }

// Every call on it makes one read of its own: nothing to lock.
int seed_enable_locking(void*) { return 1; }
int seed_lock(void*) { return 1; }
void seed_unlock(void*) {}

const OSSL_PARAM* seed_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM known[] = {OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
                                     OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
                                     OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr), OSSL_PARAM_END};
  return known;
}

int seed_get_ctx_params(void* ctx, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p != nullptr && !OSSL_PARAM_set_int(p, static_cast<SeedSource*>(ctx)->state)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, kStrength)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kMaxRequest)) return 0;
  return 1;
}

int seed_verify_zeroization(void*) { return 1; }


const OSSL_DISPATCH kSeedCalls[] = {
    {OSSL_FUNC_RAND_NEWCTX, as_function(seed_new)},
    {OSSL_FUNC_RAND_FREECTX, as_function(seed_free)},
    {OSSL_FUNC_RAND_INSTANTIATE, as_function(seed_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, as_function(seed_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, as_function(seed_generate)},
    {OSSL_FUNC_RAND_RESEED, as_function(seed_reseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, as_function(seed_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, as_function(seed_lock)},
    {OSSL_FUNC_RAND_UNLOCK, as_function(seed_unlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, as_function(seed_gettable_ctx_params)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, as_function(seed_get_ctx_params)},
    {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, as_function(seed_verify_zeroization)},
    {OSSL_FUNC_RAND_GET_SEED, as_function(seed_get_seed)},
    {OSSL_FUNC_RAND_CLEAR_SEED, as_function(seed_clear_seed)},
    {0, nullptr},
};

const OSSL_ALGORITHM kSeedAlgorithms[] = {
    {kSeedName, kSeedProperties, kSeedCalls, "the system's random source, getrandom or /dev/urandom"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* provider_query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  return operation == OSSL_OP_RAND ? kSeedAlgorithms : nullptr;
}

const OSSL_DISPATCH kProviderCalls[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, as_function(provider_query)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** ctx) {
  *out = kProviderCalls;
  *ctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

// Whether getrandom answers this process: then the library's own seeding
// works, and loading ours would cost every process the library's start
// whether it draws or not. Not yet seeded at boot, it waits as it would.
bool getrandom_answers() {
  unsigned char byte = 0;
  for (;;) {
    if (::getrandom(&byte, 1, GRND_NONBLOCK) == 1) return true;
    if (errno != EINTR) return errno == EAGAIN;
  }
}

}  // namespace

std::expected<void, std::string> seed_tls_library_from_system() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    if (getrandom_answers()) return;
    // Kept loaded for the life of the process; loading it keeps the
    // library's own providers loading as they would.
    static OSSL_PROVIDER* loaded = nullptr;
    if (OSSL_PROVIDER_add_builtin(nullptr, kSeedProvider, provider_init) != 1 ||
        (loaded = OSSL_PROVIDER_try_load(nullptr, kSeedProvider, /*retain_fallbacks=*/1)) == nullptr) {
      result = std::unexpected(std::string("the seed source could not be loaded"));
      return;
    }
    if (RAND_set_seed_source_type(nullptr, kSeedName, kSeedProperties) != 1)
      result = std::unexpected(std::string("the generators drew before the seed source was set"));
  });
  return result;
}

}  // namespace platform
