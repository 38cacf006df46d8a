#pragma once
// How many times this process's connections began to wait for another
// connection's lock: a test that lets a lock go while someone waits for it
// watches this to know the wait has begun.

#include <cstdint>

namespace common::sqlite {

// Waits begun so far by every connection of the process (each wait counts
// once, however many turns its busy handler takes).
std::uint64_t lock_waits_begun() noexcept;

}  // namespace common::sqlite
