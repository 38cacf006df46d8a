#pragma once
// Record ids: a caller's prefix, "_" and a version-7 UUID, so ids made by one
// process sort as text in the order they were made.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// prefix + "_" + a lower-case hyphenated version-7 UUID. Throws
// RandomUnavailable (common/uuid.hpp) where the system gives no random bytes.
std::string new_id(std::string_view prefix);

namespace detail {

// Millisecond and 42-bit counter behind new_id.
struct Uuid7Clock {
  static constexpr std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1;

  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  bool started = false;

  // Moves to the clock reading `now_ms`. A later millisecond restarts the
  // counter from `seed` (41 random bits); otherwise the millisecond is kept and
  // the counter goes up by one, moving on to the next millisecond with `seed`
  // when it would pass 42 bits.
  void advance(std::uint64_t now_ms, std::uint64_t seed);
};

// The UUID text of a millisecond, a 42-bit counter and 32 random tail bits.
std::string format_uuid7(std::uint64_t ms, std::uint64_t counter, std::uint32_t tail);

}  // namespace detail

}  // namespace common
