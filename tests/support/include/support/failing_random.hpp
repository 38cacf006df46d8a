#pragma once
// A random source that fails on demand, for the callers of the TLS library's
// generators: what they do where no random bytes can be had.

#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method is the only way to make RAND_bytes fail
#include <openssl/rand.h>

namespace support {

// While alive, every RAND_bytes call in the process fails.
class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandom() { RAND_set_rand_method(saved_); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  static int fail_bytes(unsigned char*, int) { return 0; }
  static int ok_status() { return 1; }
  static constexpr RAND_METHOD kFailing = {nullptr, fail_bytes, nullptr, nullptr, fail_bytes, ok_status};
  const RAND_METHOD* saved_;
};

}  // namespace support
