/*
 * Keeps all calls in one map from channel to participants, guarded by a single mutex that each
 * public operation holds while it reads or changes the map. Results are copies, so callers can use
 * them after the lock is released. A call is in the map only while somebody is in it: join creates
 * the entry, and the operations that remove a member erase it together with the last one. Join
 * also takes the member out of other calls, which keeps a member in at most one.
 */
#include "call/registry.hpp"

#include "common/time.hpp"

namespace call {

// The test must look at clock_, since the parameter has been moved from. Calling an empty
// std::function would throw, so the default is set here once.
CallRegistry::CallRegistry(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return common::now_rfc3339(); };
}

// Takes no lock itself: callers hold mu_ while it walks the map. The map's key order gives the
// sorted result.
std::vector<CallParticipant> CallRegistry::list(const Call& call) {
  std::vector<CallParticipant> out;
  out.reserve(call.size());
  for (const auto& [id, p] : call) out.push_back(p);
  return out;
}

JoinOutcome CallRegistry::join(std::string_view channel_id, std::string_view user_id) {
  // Read before locking, so a supplied clock never runs while the mutex is held. A repeated join
  // reads the clock too and drops the value.
  const std::string now = clock_();
  std::lock_guard lock(mu_);
  JoinOutcome out;
  for (auto it = calls_.begin(); it != calls_.end();) {
    auto member = it->second.find(user_id);
    // Skipping the joined channel lets a repeated join keep its flags and join time.
    if (it->first == channel_id || member == it->second.end()) {
      ++it;
      continue;
    }
    it->second.erase(member);
    // Must come after the member is erased and before the call may be: the list then lacks the
    // member, and it->first is still valid. A call that ended is reported with an empty list.
    out.left.push_back({it->first, list(it->second)});
    it = it->second.empty() ? calls_.erase(it) : std::next(it);
  }
  auto call_it = calls_.find(channel_id);
  // The new call is empty only until the member is added below, under the same lock, so no other
  // thread sees it empty.
  if (call_it == calls_.end()) call_it = calls_.emplace(std::string(channel_id), Call{}).first;
  if (call_it->second.find(user_id) == call_it->second.end())
    call_it->second.emplace(std::string(user_id), CallParticipant{std::string(user_id), false, false, now});
  out.participants = list(call_it->second);
  return out;
}

std::vector<CallParticipant> CallRegistry::leave(std::string_view channel_id, std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(channel_id);
  // An unknown channel gives the same empty list as a call that has just ended.
  if (it == calls_.end()) return {};
  if (auto member = it->second.find(user_id); member != it->second.end()) it->second.erase(member);
  std::vector<CallParticipant> out = list(it->second);
  if (it->second.empty()) calls_.erase(it);
  return out;
}

// The setter runs under the lock and must not call back into the registry, because std::mutex
// can't be locked twice by one thread. An unknown channel or user changes nothing and creates no
// entry.
template <class Set>
std::vector<CallParticipant> CallRegistry::set_flag(std::string_view channel_id, std::string_view user_id, Set set) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(channel_id);
  if (it == calls_.end()) return {};
  if (auto member = it->second.find(user_id); member != it->second.end()) set(member->second);
  return list(it->second);
}

std::vector<CallParticipant> CallRegistry::set_muted(std::string_view channel_id, std::string_view user_id,
                                                     bool muted) {
  return set_flag(channel_id, user_id, [muted](CallParticipant& p) { p.muted = muted; });
}

std::vector<CallParticipant> CallRegistry::set_screen_sharing(std::string_view channel_id, std::string_view user_id,
                                                              bool sharing) {
  return set_flag(channel_id, user_id, [sharing](CallParticipant& p) { p.screenSharing = sharing; });
}

std::vector<CallParticipant> CallRegistry::participants(std::string_view channel_id) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(channel_id);
  return it == calls_.end() ? std::vector<CallParticipant>{} : list(it->second);
}

bool CallRegistry::is_participant(std::string_view channel_id, std::string_view user_id) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(channel_id);
  return it != calls_.end() && it->second.find(user_id) != it->second.end();
}

std::vector<ChannelCall> CallRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<ChannelCall> out;
  for (const auto& [channel, call] : calls_)
    if (!call.empty()) out.push_back({channel, list(call)});
  return out;
}

// The same walk as in join, but with no channel exempt. Only calls the user was in are returned,
// so an unknown user gives an empty list.
std::vector<ChannelCall> CallRegistry::remove_user_everywhere(std::string_view user_id) {
  std::lock_guard lock(mu_);
  std::vector<ChannelCall> out;
  for (auto it = calls_.begin(); it != calls_.end();) {
    auto member = it->second.find(user_id);
    if (member == it->second.end()) {
      ++it;
      continue;
    }
    it->second.erase(member);
    out.push_back({it->first, list(it->second)});
    it = it->second.empty() ? calls_.erase(it) : std::next(it);
  }
  return out;
}

std::vector<std::pair<std::string, std::size_t>> CallRegistry::active_channels() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& [channel, call] : calls_) out.emplace_back(channel, call.size());
  return out;
}

// Both numbers are taken in one hold of the lock, so they describe the same moment.
Totals CallRegistry::totals() const {
  std::lock_guard lock(mu_);
  Totals t;
  for (const auto& [channel, call] : calls_) {
    ++t.calls;
    t.participants += call.size();
  }
  return t;
}

}  // namespace call
