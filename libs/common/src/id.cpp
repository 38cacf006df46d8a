#include "common/id.hpp"

#include "common/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

namespace common {

namespace detail {

void Uuid7Clock::advance(std::uint64_t now_ms, std::uint64_t seed) {
  if (!started || now_ms > ms) {
    started = true;
    ms = now_ms;
    counter = seed;
    return;
  }
  // Same or earlier millisecond (the clock may step back): keep counting.
  if (counter < counter_max) {
    ++counter;
  } else {
    ++ms;
    counter = seed;
  }
}

std::string format_uuid7(std::uint64_t ms, std::uint64_t counter, std::uint32_t tail) {
  Uuid b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((counter >> 38) & 0x0F));  // version 7
  b[7] = static_cast<unsigned char>(counter >> 30);
  b[8] = static_cast<unsigned char>(0x80 | ((counter >> 24) & 0x3F));  // variant 10
  b[9] = static_cast<unsigned char>(counter >> 16);
  b[10] = static_cast<unsigned char>(counter >> 8);
  b[11] = static_cast<unsigned char>(counter);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(tail >> (24 - 8 * i));

  return uuid_text(b);
}

}  // namespace detail

namespace {

std::uint64_t clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Ids are not secrets: their random bytes are drawn in blocks per thread, so
// that one call of the generator (its locks and fork check) serves many ids.
void id_random_bytes(unsigned char* out, std::size_t n) {
  thread_local std::array<unsigned char, 640> pool;
  thread_local std::size_t used = pool.size();
  if (pool.size() - used < n) {
    // Without random bytes no id is made: one could repeat.
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      throw RandomUnavailable(detail::no_random_bytes());
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  used += n;
}

}  // namespace

std::string new_id(std::string_view prefix) {
  // Bytes 0..5 reseed the counter when needed, 6..9 are the random tail.
  unsigned char rnd[10];
  id_random_bytes(rnd, sizeof rnd);
  std::uint64_t seed = 0;
  for (int i = 0; i < 6; ++i) seed = (seed << 8) | rnd[i];
  seed &= (std::uint64_t{1} << 41) - 1;  // leaves the counter's top bit for increments
  const std::uint32_t tail = (std::uint32_t{rnd[6]} << 24) | (std::uint32_t{rnd[7]} << 16) |
                             (std::uint32_t{rnd[8]} << 8) | std::uint32_t{rnd[9]};

  static std::mutex lock;
  static detail::Uuid7Clock clock;
  std::uint64_t ms, counter;
  {
    std::lock_guard guard(lock);
    clock.advance(clock_ms(), seed);
    ms = clock.ms;
    counter = clock.counter;
  }

  std::string out;
  out.reserve(prefix.size() + 37);
  out.append(prefix);
  out += '_';
  out += detail::format_uuid7(ms & ((std::uint64_t{1} << 48) - 1), counter, tail);
  return out;
}

}  // namespace common
