/*
 * Keeps, per operation and account, a sharing setting in shares_ and the last accepted position in
 * tracks_, both guarded by mu_. Sharing must be enabled through set_share before report accepts
 * anything; report then applies its time, share, budget and order checks and stores the
 * observation. Readers get copies whose state view_locked works out from the clock, while sweep
 * records silence in the stored state and drops tracks that stay disconnected. Disabling a share
 * removes its track as well, but a swept track leaves its share in place.
 */
#include "position/store.hpp"

#include <algorithm>

#include "position/observation.hpp"

namespace position {

namespace {

constexpr std::string_view kScopeUnit = "unit";
constexpr std::string_view kScopeOperation = "operation";

// Clamped at zero because the clock can go back and the unsigned difference would wrap: now 5 and
// then 8 give 0.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

ReportRejection rejected(RejectionKind kind) { return {kind, {}}; }

}  // namespace

ShareChange PositionStore::set_share(std::string_view operation_id, std::string_view account_id, bool enabled,
                                     bool paused, std::optional<std::string_view> scope,
                                     std::string_view updated_at) {
  const KeyView key{operation_id, account_id};
  std::lock_guard lock(mu_);
  auto it = shares_.find(key);
  // The lookup works on views; owned key strings are built just when a new entry is needed.
  if (it == shares_.end()) it = shares_.emplace(PositionKey{std::string(operation_id), std::string(account_id)}, Share{}).first;
  Share& share = it->second;
  // An unknown scope is ignored rather than refused, so an existing entry keeps the one it had. A
  // new entry has none yet and gets the default below.
  if (scope && (*scope == kScopeUnit || *scope == kScopeOperation)) share.scope = *scope;
  if (share.scope.empty()) share.scope = kScopeOperation;
  share.enabled = enabled;
  share.paused = enabled && paused;
  share.updated_at = updated_at;

  // The status is copied out before the erase below, because share refers into the map entry that
  // disappears when sharing is disabled.
  ShareChange change{{std::string(operation_id), share.enabled, share.paused, share.scope, share.updated_at}, false};
  if (!enabled) {
    if (auto t = tracks_.find(key); t != tracks_.end()) {
      tracks_.erase(t);
      change.track_removed = true;
    }
    shares_.erase(it);
  }
  return change;
}

PositionShareStatus PositionStore::share_status(std::string_view operation_id, std::string_view account_id) const {
  std::lock_guard lock(mu_);
  const auto it = shares_.find(KeyView{operation_id, account_id});
  // Disabling erases the entry, so a member who stopped sharing looks the same as one who never
  // started.
  if (it == shares_.end()) return {std::string(operation_id), false, false, std::string(kScopeOperation), {}};
  const Share& s = it->second;
  return {std::string(operation_id), s.enabled, s.paused, s.scope, s.updated_at};
}

std::optional<std::string> PositionStore::share_scope(std::string_view operation_id,
                                                      std::string_view account_id) const {
  std::lock_guard lock(mu_);
  const auto it = shares_.find(KeyView{operation_id, account_id});
  if (it == shares_.end() || !it->second.enabled) return std::nullopt;
  return it->second.scope;
}

std::expected<PositionReport, ReportRejection> PositionStore::report(std::string_view operation_id,
                                                                     std::string_view account_id,
                                                                     std::string_view callsign,
                                                                     std::string_view unit_id,
                                                                     const PositionObservation& observation,
                                                                     std::uint64_t now_ms,
                                                                     std::string_view received_at) {
  // These checks touch no shared state and so run before the lock. Their order decides which
  // reason the caller gets when several apply.
  if (auto field = observation.validate())
    return std::unexpected(ReportRejection{RejectionKind::InvalidObservation, std::string(*field)});
  const auto observed = parse_rfc3339_ms(observation.observed_at);
  if (!observed) return std::unexpected(rejected(RejectionKind::BadObservedAt));
  // The first comparison guards the unsigned subtraction, which would wrap for an observation from
  // the past.
  if (*observed > now_ms && *observed - now_ms > kMaxFutureMs)
    return std::unexpected(rejected(RejectionKind::InFuture));
  if (elapsed(now_ms, *observed) > kMaxAgeMs) return std::unexpected(rejected(RejectionKind::TooOld));

  const KeyView key{operation_id, account_id};
  // One lock spans the share check and the track update, so sharing cannot be disabled in between
  // and leave a track behind.
  std::lock_guard lock(mu_);
  const auto share = shares_.find(key);
  if (share == shares_.end() || !share->second.enabled) return std::unexpected(rejected(RejectionKind::NotEnabled));
  if (share->second.paused) return std::unexpected(rejected(RejectionKind::Paused));

  auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    Track fresh;
    fresh.report = {std::string(operation_id), std::string(account_id), std::string(callsign), std::string(unit_id),
                    observation, std::string(received_at), std::string(kStateLive)};
    // Starting at the present makes the refill just below add nothing for a new track.
    fresh.last_refill_ms = now_ms;
    it = tracks_.emplace(PositionKey{std::string(operation_id), std::string(account_id)}, std::move(fresh)).first;
  }
  Track& track = it->second;

  // The refill stays whatever the outcome below.
  track.tokens = std::min(kReportBurst, track.tokens + static_cast<double>(elapsed(now_ms, track.last_refill_ms)) *
                                                           kReportsPerSecond / 1000.0);
  track.last_refill_ms = now_ms;
  if (track.tokens < 1.0) return std::unexpected(rejected(RejectionKind::RateLimited));

  auto adapter = std::ranges::find(track.last_sequence, observation.adapter_id,
                                   &std::pair<std::string, std::uint64_t>::first);
  // Sequences must rise strictly within one adapter, while a different adapter may repeat a
  // number.
  if (adapter != track.last_sequence.end() && observation.sequence <= adapter->second)
    return std::unexpected(rejected(RejectionKind::OutOfOrder));
  // Observation times may not go back even across adapters, but an equal time passes.
  if (track.last_received_ms != 0 && *observed < track.last_observed_ms)
    return std::unexpected(rejected(RejectionKind::OutOfOrder));

  // Nothing after this point refuses, so a token is spent on accepted reports alone.
  track.tokens -= 1.0;
  // The accepted adapter becomes the most recent; the least recent goes
  // when the track follows too many.
  if (adapter != track.last_sequence.end()) track.last_sequence.erase(adapter);
  track.last_sequence.emplace_back(observation.adapter_id, observation.sequence);
  // Dropping an adapter drops its sequence too, so its next report skips the sequence check.
  if (track.last_sequence.size() > kMaxAdaptersPerTrack) track.last_sequence.erase(track.last_sequence.begin());
  track.last_observed_ms = *observed;
  track.last_received_ms = now_ms;
  track.disconnected_at.reset();
  track.report.callsign = callsign;
  track.report.unit_id = unit_id;
  track.report.observation = observation;
  track.report.received_at = received_at;
  track.report.state = kStateLive;
  return track.report;
}

// The caller must hold mu_, since shares_ is read here and track refers into tracks_. Disconnected
// wins over paused, and paused wins over age, so a paused member silent for a long time still
// shows as paused. The computed state goes into the copy and leaves the stored one alone.
PositionReport PositionStore::view_locked(const Track& track, std::uint64_t now_ms) const {
  PositionReport view = track.report;
  if (track.disconnected_at) {
    view.state = kStateDisconnected;
  } else if (const auto share = shares_.find(track.report); share != shares_.end() && share->second.paused) {
    view.state = kStatePaused;
  } else {
    view.state = elapsed(now_ms, track.last_received_ms) <= kLiveWindowMs ? kStateLive : kStateStale;
  }
  return view;
}

std::optional<PositionReport> PositionStore::member_view(std::string_view operation_id, std::string_view account_id,
                                                         std::uint64_t now_ms) const {
  std::lock_guard lock(mu_);
  const auto it = tracks_.find(KeyView{operation_id, account_id});
  if (it == tracks_.end()) return std::nullopt;
  return view_locked(it->second, now_ms);
}

std::vector<PositionReport> PositionStore::operation_views(std::string_view operation_id,
                                                           std::uint64_t now_ms) const {
  std::vector<PositionReport> views;
  std::lock_guard lock(mu_);
  // An empty account sorts before any other, so the search lands on the operation's first track
  // and the walk stops at the next operation.
  for (auto it = tracks_.lower_bound(KeyView{operation_id, {}});
       it != tracks_.end() && it->first.operation_id == operation_id; ++it)
    views.push_back(view_locked(it->second, now_ms));
  return views;
}

std::vector<std::string> PositionStore::operations_with_positions() const {
  std::vector<std::string> ids;
  std::lock_guard lock(mu_);
  // Keys are ordered by operation first, so equal ids are neighbours and comparing with the last
  // one added removes duplicates.
  for (const auto& [key, track] : tracks_)
    if (ids.empty() || ids.back() != key.operation_id) ids.push_back(key.operation_id);
  return ids;
}

std::vector<PositionKey> PositionStore::mark_connected(std::string_view account_id) {
  std::vector<PositionKey> changed;
  std::lock_guard lock(mu_);
  // The account is the second part of the key and may appear under several operations, so the
  // whole map is scanned.
  for (auto& [key, track] : tracks_) {
    if (key.account_id != account_id || !track.disconnected_at) continue;
    track.disconnected_at.reset();
    changed.push_back(key);
  }
  return changed;
}

std::vector<PositionKey> PositionStore::mark_disconnected(std::string_view account_id, std::uint64_t now_ms) {
  std::vector<PositionKey> changed;
  std::lock_guard lock(mu_);
  for (auto& [key, track] : tracks_) {
    // Skipping marked tracks keeps the first disconnection time, so repeated calls do not extend
    // the grace period.
    if (key.account_id != account_id || track.disconnected_at) continue;
    track.disconnected_at = now_ms;
    changed.push_back(key);
  }
  return changed;
}

SweepOutcome PositionStore::sweep(std::uint64_t now_ms) {
  SweepOutcome out;
  std::lock_guard lock(mu_);
  for (auto& [key, track] : tracks_) {
    if (track.disconnected_at) {
      // Keys are collected and erased after the loop, because erasing the current entry would
      // invalidate the iterator of the range loop.
      if (elapsed(now_ms, *track.disconnected_at) > kDisconnectGraceMs) out.removed.push_back(key);
      continue;
    }
    // The stored state doubles as the mark that this silence was already listed. An accepted
    // report sets it back to live, which lets the next silence be listed.
    if (elapsed(now_ms, track.last_received_ms) <= kLiveWindowMs || track.report.state == kStateStale) continue;
    track.report.state = kStateStale;
    out.stale.push_back(key);
  }
  for (const auto& key : out.removed) tracks_.erase(key);
  return out;
}

std::optional<PositionReport> PositionStore::update_labels(std::string_view operation_id,
                                                           std::string_view account_id, std::string_view callsign,
                                                           std::string_view unit_id) {
  std::lock_guard lock(mu_);
  const auto it = tracks_.find(KeyView{operation_id, account_id});
  if (it == tracks_.end()) return std::nullopt;
  it->second.report.callsign = callsign;
  it->second.report.unit_id = unit_id;
  // The report leaves with its stored state, since there is no clock value here to compute one
  // from.
  return it->second.report;
}

bool PositionStore::remove_member(std::string_view operation_id, std::string_view account_id) {
  const KeyView key{operation_id, account_id};
  std::lock_guard lock(mu_);
  // The share is removed as well, but the result tells whether a track was there: a share alone
  // gives false.
  if (auto s = shares_.find(key); s != shares_.end()) shares_.erase(s);
  const auto t = tracks_.find(key);
  if (t == tracks_.end()) return false;
  tracks_.erase(t);
  return true;
}

std::size_t PositionStore::adapter_count(std::string_view operation_id, std::string_view account_id) const {
  std::lock_guard lock(mu_);
  const auto it = tracks_.find(KeyView{operation_id, account_id});
  return it == tracks_.end() ? 0 : it->second.last_sequence.size();
}

}  // namespace position
