/*
 * Keeps one entry per member in one map and typing marks in another, both guarded by a single
 * mutex that the public operations take first. The private helpers take no lock and rely on the
 * caller holding it, and the clock is also called under it, so a clock must not call back into the
 * registry. Only connect creates entries and nothing removes them; the setters change an entry
 * only while it has a connection key. Results are copies, usable after the lock is released.
 */
#include "presence/registry.hpp"

#include <algorithm>
#include <chrono>

#include <common/time.hpp>

namespace presence {

namespace {

// The milliseconds serve interval and expiry arithmetic, the text goes into the views.
Instant system_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Instant{static_cast<std::int64_t>(ms.count()), common::now_rfc3339()};
}

// Two absent values are equal, one absent value is a difference. The start time is left out
// because a claim carries none.
bool same_activity(const std::optional<ActivityClaim>& claim, const std::optional<Activity>& stored) {
  if (!claim || !stored) return !claim && !stored;
  return claim->game_id == stored->game_id && claim->name == stored->name;
}

}  // namespace

// An empty std::function tests false and would throw when called, so it is replaced here and
// clock_ can be called without a check.
PresenceRegistry::PresenceRegistry(Clock clock) : clock_(clock ? std::move(clock) : Clock(&system_now)) {}

PresenceView PresenceRegistry::view_of(const std::string& id, const Entry& e) {
  return PresenceView{id, e.state, e.last_seen, e.custom_status, e.activity};
}

// Adds no entry, so lastSeen is simply the time of this call and moves on with each one.
PresenceView PresenceRegistry::unknown_view(std::string_view member_id) const {
  return PresenceView{std::string(member_id), PresenceState::offline, clock_().text, std::nullopt, std::nullopt};
}

// The pointer stays valid while other members are added, because map nodes do not move; use it
// only under the lock.
PresenceRegistry::Entry* PresenceRegistry::find(std::string_view member_id) {
  const auto it = entries_.find(member_id);
  return it == entries_.end() ? nullptr : &it->second;
}

PresenceView PresenceRegistry::connect(std::string_view member_id, std::string_view connection_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(member_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(member_id), Entry{}).first;
  Entry& e = it->second;
  // A key is stored once however often it connects, so a single disconnect with that key removes
  // it.
  if (std::find(e.connections.begin(), e.connections.end(), connection_key) == e.connections.end())
    e.connections.emplace_back(connection_key);
  if (e.state == PresenceState::offline) e.state = PresenceState::online;
  e.last_seen = clock_().text;
  return view_of(it->first, e);
}

PresenceView PresenceRegistry::disconnect(std::string_view member_id, std::string_view connection_key) {
  std::lock_guard lock(mu_);
  Entry* e = find(member_id);
  if (!e) return unknown_view(member_id);
  // An unknown key removes nothing, yet lastSeen is still refreshed below.
  std::erase(e->connections, connection_key);
  // activity_changed_ms is kept, so reconnecting does not shorten the wait: after a change at
  // 10000 and a reconnect, a new game at 11000 is still TooSoon.
  if (e->connections.empty()) {
    e->state = PresenceState::offline;
    e->custom_status.reset();
    e->activity.reset();
  }
  e->last_seen = clock_().text;
  return view_of(std::string(member_id), *e);
}

std::vector<PresenceView> PresenceRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<PresenceView> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(view_of(id, e));
  return out;
}

PresenceView PresenceRegistry::view(std::string_view member_id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(member_id);
  return it == entries_.end() ? unknown_view(member_id) : view_of(it->first, it->second);
}

// A refused request is not an error: the caller gets the current view, with lastSeen unchanged.
PresenceView PresenceRegistry::set_state(std::string_view member_id, PresenceState state) {
  std::lock_guard lock(mu_);
  Entry* e = find(member_id);
  if (!e) return unknown_view(member_id);
  // A connected member cannot make itself offline.
  if (!e->connections.empty() && state != PresenceState::offline) {
    e->state = state;
    e->last_seen = clock_().text;
  }
  return view_of(std::string(member_id), *e);
}

PresenceView PresenceRegistry::set_custom_status(std::string_view member_id, std::optional<CustomStatus> status) {
  std::lock_guard lock(mu_);
  Entry* e = find(member_id);
  if (!e) return unknown_view(member_id);
  if (!e->connections.empty()) {
    e->custom_status = std::move(status);
    e->last_seen = clock_().text;
  }
  return view_of(std::string(member_id), *e);
}

// The checks run in a fixed order: repeating the current activity is Unchanged even inside the
// interval, and neither Unchanged nor TooSoon restarts the interval.
ActivityResult PresenceRegistry::set_activity(std::string_view member_id, std::optional<ActivityClaim> claim) {
  std::lock_guard lock(mu_);
  Entry* e = find(member_id);
  if (!e) return {ActivityOutcome::Unchanged, unknown_view(member_id)};
  const std::string id(member_id);
  if (e->connections.empty() || same_activity(claim, e->activity)) return {ActivityOutcome::Unchanged, view_of(id, *e)};

  const Instant now = clock_();
  // After a change at 10000, a different claim at 11999 is refused and one at 12000 is accepted.
  if (now.unix_ms - e->activity_changed_ms < kActivityMinIntervalMs) return {ActivityOutcome::TooSoon, view_of(id, *e)};

  if (!claim) {
    e->activity.reset();
  } else {
    // A new name for the same game keeps the time the game was started.
    std::string started_at = e->activity && e->activity->game_id == claim->game_id ? e->activity->started_at : now.text;
    // The start time has to be picked before this assignment, which replaces the stored activity
    // and empties the claim.
    e->activity = Activity{std::move(claim->game_id), std::move(claim->name), std::move(started_at)};
  }
  // Clearing counts as a change too, so a new game right after it has to wait out the interval.
  e->activity_changed_ms = now.unix_ms;
  return {ActivityOutcome::Changed, view_of(id, *e)};
}

// A mark that expires exactly now is dropped, matching is_typing, which needs an expiry later than
// now.
void PresenceRegistry::prune_typing(std::int64_t now_ms) {
  std::erase_if(typing_, [now_ms](const auto& kv) { return kv.second <= now_ms; });
}

void PresenceRegistry::typing_start(std::string_view member_id, std::string_view channel_id) {
  std::lock_guard lock(mu_);
  const std::int64_t now_ms = clock_().unix_ms;
  // Marks nobody stopped would otherwise pile up for the life of the process.
  prune_typing(now_ms);
  // Starting again replaces the expiry: a mark set at 10000 ends at 16000, and a repeat at 13000
  // moves that to 19000.
  typing_[{std::string(member_id), std::string(channel_id)}] = now_ms + kTypingExpiryMs;
}

void PresenceRegistry::typing_stop(std::string_view member_id, std::string_view channel_id) {
  std::lock_guard lock(mu_);
  typing_.erase({std::string(member_id), std::string(channel_id)});
}

// Being const, this cannot prune, so it compares the expiry itself; an expired mark may stay in
// the map until the next typing_start.
bool PresenceRegistry::is_typing(std::string_view member_id, std::string_view channel_id) const {
  std::lock_guard lock(mu_);
  const auto it = typing_.find(std::pair{std::string(member_id), std::string(channel_id)});
  return it != typing_.end() && it->second > clock_().unix_ms;
}

}  // namespace presence
