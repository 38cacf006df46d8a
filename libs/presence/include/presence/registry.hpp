#pragma once
// Who is online, idle or away, with custom status and game activity, for every
// member seen since the server started ("presence lock"). Memory only.
//
// A member counts as online while at least one connection key is open; the
// key is the session's device id, so two connections of one device count once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "presence/records.hpp"

namespace presence {

inline constexpr std::int64_t kActivityMinIntervalMs = 2'000;
inline constexpr std::int64_t kTypingExpiryMs = 6'000;

// One reading of the clock in both forms the registry stores.
struct Instant {
  std::int64_t unix_ms = 0;
  std::string text;  // RFC 3339
};

enum class ActivityOutcome : std::uint8_t { Changed, Unchanged, TooSoon };

struct ActivityResult {
  ActivityOutcome outcome = ActivityOutcome::Unchanged;
  PresenceView view;
};

class PresenceRegistry {
 public:
  using Clock = std::function<Instant()>;

  // Tests pass their own clock; the default reads the system clock.
  explicit PresenceRegistry(Clock clock = {});

  // Adds the connection key (again: no change); "offline" becomes "online",
  // "idle" and "away" stay.
  PresenceView connect(std::string_view member_id, std::string_view connection_key);
  // Removes the key; with none left the member is "offline" without custom
  // status or activity. A member never seen reads as offline and stays unknown.
  PresenceView disconnect(std::string_view member_id, std::string_view connection_key);
  // Every member seen so far, online or not, ordered by member id.
  std::vector<PresenceView> snapshot() const;
  // The member's view (offline at the current time when never seen).
  PresenceView view(std::string_view member_id) const;

  // Only for a connected member, and never to "offline".
  PresenceView set_state(std::string_view member_id, PresenceState state);
  // Only for a connected member; none clears the status. Texts are not checked.
  PresenceView set_custom_status(std::string_view member_id, std::optional<CustomStatus> status);
  // At most one accepted change per kActivityMinIntervalMs; the same game under
  // a new name keeps its start time. Does not touch lastSeen.
  ActivityResult set_activity(std::string_view member_id, std::optional<ActivityClaim> claim);

  // Marks the member as typing in the channel until kTypingExpiryMs from now.
  void typing_start(std::string_view member_id, std::string_view channel_id);
  void typing_stop(std::string_view member_id, std::string_view channel_id);
  // True while a typing mark is set and not expired.
  bool is_typing(std::string_view member_id, std::string_view channel_id) const;

 private:
  struct Entry {
    std::vector<std::string> connections;
    PresenceState state = PresenceState::offline;
    std::optional<CustomStatus> custom_status;
    std::optional<Activity> activity;
    std::string last_seen;
    std::int64_t activity_changed_ms = 0;
  };

  static PresenceView view_of(const std::string& id, const Entry& e);
  PresenceView unknown_view(std::string_view member_id) const;
  Entry* find(std::string_view member_id);
  void prune_typing(std::int64_t now_ms);

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::pair<std::string, std::string>, std::int64_t, std::less<>> typing_;
};

}  // namespace presence
