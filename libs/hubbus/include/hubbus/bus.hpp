#pragma once
// The hub event bus ("hubbus lock"): keeps the last published HubState, turns
// each new one into numbered events by comparing it with the last, and keeps
// the newest events in a bounded ring for history requests.
//
// Every call takes the lock for its whole run, so two concurrent publishes get
// disjoint, consecutive seq numbers and each compares against the state the
// other left. Callers get copies.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "hubbus/records.hpp"

namespace hubbus {

// The events that turn `old_state` into `new_state`, numbered from `first_seq`,
// each stamped with `at`. Modules only in `old_state` produce nothing;
// `overall` and `generatedAt` produce nothing.
std::vector<HubEvent> diff_states(const HubState& old_state, const HubState& new_state, std::uint64_t first_seq,
                                  const std::string& at);

class HubBus {
 public:
  static constexpr std::size_t kDefaultRingLimit = 256;

  // Empty picture (no modules, overall "unknown", empty generatedAt), seq 0.
  explicit HubBus(std::size_t ring_limit = kDefaultRingLimit);

  // Stores `state` as the picture, seq back to 0, ring emptied; no events.
  void reset(HubState state);

  // Compares `state` with the stored picture, numbers the events after the
  // current seq, appends them to the ring, stores `state`, and returns them.
  std::vector<HubEvent> publish(HubState state, const std::string& at);

  HubSnapshot snapshot() const;

  // The newest `n` events of the ring (all when it holds fewer), oldest first.
  std::vector<HubEvent> history(std::uint64_t n) const;

  std::size_t ring_limit() const { return ring_limit_; }

 private:
  mutable std::mutex mu_;
  HubState state_;
  std::deque<HubEvent> ring_;
  std::uint64_t seq_ = 0;
  const std::size_t ring_limit_;
};

}  // namespace hubbus
