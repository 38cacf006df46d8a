#pragma once
// A request whose work includes password hashing, in the steps that go to
// different pools: its store steps run on the blocking pool, the hash between
// them on the hashing pool, so that requests never wait behind a hash.

#include <functional>

namespace ws {

template <class Answer>
struct HashingSteps {
  // On the hashing pool.
  std::move_only_function<void()> hash;
  // Then on the blocking pool: the request's answer.
  std::move_only_function<Answer()> finish;
  // The answer when the hashing pool has no room; nothing was changed.
  Answer busy;
};

}  // namespace ws
