#pragma once
// The in-memory position-sharing store: per (operation, account) the member's
// share settings and, once reported, the last accepted report with what
// judges the next one (budget, order). It knows nothing of operations, roles
// or connections; callers decide who may do and see what. Nothing is stored:
// a restart forgets it all.
//
// One mutex ("position lock") guards everything; every call holds it for its
// whole run and does nothing else under it. Results are copies. Times are Unix
// milliseconds of the caller's clock.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "position/records.hpp"

namespace position {

inline constexpr std::uint64_t kLiveWindowMs = 15'000;
inline constexpr std::uint64_t kDisconnectGraceMs = 60'000;
inline constexpr std::uint64_t kMaxFutureMs = 30'000;
inline constexpr std::uint64_t kMaxAgeMs = 300'000;
inline constexpr double kReportBurst = 5.0;
inline constexpr double kReportsPerSecond = 5.0;
// Adapters whose sequence a track follows; the least recently accepted one
// is forgotten beyond this.
inline constexpr std::size_t kMaxAdaptersPerTrack = 64;

struct PositionKey {
  std::string operation_id;
  std::string account_id;
  friend bool operator==(const PositionKey&, const PositionKey&) = default;
  friend auto operator<=>(const PositionKey&, const PositionKey&) = default;
};

enum class RejectionKind : std::uint8_t {
  NotEnabled,
  Paused,
  RateLimited,
  OutOfOrder,
  TooOld,
  InFuture,
  InvalidObservation,
  BadObservedAt,
};

// Why a report was refused; `field` names the failing field of an
// InvalidObservation.
struct ReportRejection {
  RejectionKind kind;
  std::string field;
  friend bool operator==(const ReportRejection&, const ReportRejection&) = default;
};

struct ShareChange {
  PositionShareStatus status;
  bool track_removed = false;
};

struct SweepOutcome {
  std::vector<PositionKey> stale;
  std::vector<PositionKey> removed;
};

class PositionStore {
 public:
  PositionStore() = default;
  PositionStore(const PositionStore&) = delete;
  PositionStore& operator=(const PositionStore&) = delete;

  // Creates, changes or (enabled false) removes the share; turning it off
  // also removes the track. A scope other than "unit"/"operation" is ignored.
  ShareChange set_share(std::string_view operation_id, std::string_view account_id, bool enabled, bool paused,
                        std::optional<std::string_view> scope, std::string_view updated_at);
  // Without a share: disabled, unpaused, scope "operation", empty updatedAt.
  PositionShareStatus share_status(std::string_view operation_id, std::string_view account_id) const;
  // The scope of an enabled share; none without one.
  std::optional<std::string> share_scope(std::string_view operation_id, std::string_view account_id) const;

  // Checks in order: the observation's fields, observedAt readable, not more
  // than 30 s ahead, not more than 300 s old; then under the lock: sharing
  // enabled and not paused, the budget (5 in a burst, 5 a second), the order
  // (a rising sequence per adapter, observedAt never going back).
  std::expected<PositionReport, ReportRejection> report(std::string_view operation_id, std::string_view account_id,
                                                        std::string_view callsign, std::string_view unit_id,
                                                        const PositionObservation& observation, std::uint64_t now_ms,
                                                        std::string_view received_at);

  // The report with its computed state; none without a track.
  std::optional<PositionReport> member_view(std::string_view operation_id, std::string_view account_id,
                                            std::uint64_t now_ms) const;
  // Every track of the operation with computed states, accountId ascending
  // in byte order.
  std::vector<PositionReport> operation_views(std::string_view operation_id, std::uint64_t now_ms) const;
  // Operation ids with at least one track, ascending, without repeats.
  std::vector<std::string> operations_with_positions() const;

  // The keys whose disconnection mark was cleared / set.
  std::vector<PositionKey> mark_connected(std::string_view account_id);
  std::vector<PositionKey> mark_disconnected(std::string_view account_id, std::uint64_t now_ms);
  // Marks tracks silent for more than 15 s stale (once per silence) and
  // removes tracks disconnected for more than 60 s; shares stay.
  SweepOutcome sweep(std::uint64_t now_ms);

  // New callsign and unit on the stored report; none without a track.
  std::optional<PositionReport> update_labels(std::string_view operation_id, std::string_view account_id,
                                              std::string_view callsign, std::string_view unit_id);
  // Removes share and track; true when a track was removed.
  bool remove_member(std::string_view operation_id, std::string_view account_id);

  // How many adapters the track follows (0 without a track).
  std::size_t adapter_count(std::string_view operation_id, std::string_view account_id) const;

 private:
  struct Share {
    std::string scope;
    std::string updated_at;
    bool enabled = false;
    bool paused = false;
  };
  struct Track {
    PositionReport report;
    std::optional<std::uint64_t> disconnected_at;
    // Highest accepted sequence per adapter, least recently accepted first.
    std::vector<std::pair<std::string, std::uint64_t>> last_sequence;
    std::uint64_t last_received_ms = 0;
    double tokens = kReportBurst;
    std::uint64_t last_refill_ms = 0;
    std::uint64_t last_observed_ms = 0;
  };

  // Ordered by (operationId, accountId) in byte order: lookups stay
  // logarithmic whatever the ids, and one operation's tracks are a range in
  // accountId order.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.operation_id, a.account_id) <
             std::pair<std::string_view, std::string_view>(b.operation_id, b.account_id);
    }
  };
  struct KeyView {
    std::string_view operation_id;
    std::string_view account_id;
  };

  PositionReport view_locked(const Track& track, std::uint64_t now_ms) const;

  mutable std::mutex mu_;  // "position lock"
  std::map<PositionKey, Share, KeyLess> shares_;
  std::map<PositionKey, Track, KeyLess> tracks_;
};

}  // namespace position
