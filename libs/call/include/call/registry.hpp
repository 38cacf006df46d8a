#pragma once
// Who is in which voice call ("call lock"). Memory only: a restart empties
// every call. A call belongs to one channel and lives while it has a
// participant; a member is in at most one call. Nothing here checks channels
// or rights: callers do that before they call.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "wire/schema.hpp"

namespace call {

struct CallParticipant {
  std::string userId;
  bool muted = false;
  bool screenSharing = false;
  std::string joinedAt;

  friend bool operator==(const CallParticipant&, const CallParticipant&) = default;
};

// One call: its channel and its participants (empty: the call just ended).
struct ChannelCall {
  std::string channelId;
  std::vector<CallParticipant> participants;

  friend bool operator==(const ChannelCall&, const ChannelCall&) = default;
};

struct JoinOutcome {
  std::vector<CallParticipant> participants;  // of the joined call
  std::vector<ChannelCall> left;              // calls the member was taken out of
};

struct Totals {
  std::size_t calls = 0;
  std::size_t participants = 0;

  friend bool operator==(const Totals&, const Totals&) = default;
};

// Participant lists are sorted by user id, call lists by channel id (bytes).
class CallRegistry {
 public:
  using Clock = std::function<std::string()>;
  // Tests pass their own clock; the default is the current RFC 3339 time.
  explicit CallRegistry(Clock clock = {});

  // Leaves every other call and joins this one in one hold of the lock; a
  // member already in the call keeps its entry.
  JoinOutcome join(std::string_view channel_id, std::string_view user_id);
  std::vector<CallParticipant> leave(std::string_view channel_id, std::string_view user_id);
  std::vector<CallParticipant> set_muted(std::string_view channel_id, std::string_view user_id, bool muted);
  std::vector<CallParticipant> set_screen_sharing(std::string_view channel_id, std::string_view user_id,
                                                  bool sharing);
  std::vector<CallParticipant> participants(std::string_view channel_id) const;
  bool is_participant(std::string_view channel_id, std::string_view user_id) const;
  std::vector<ChannelCall> snapshot() const;
  std::vector<ChannelCall> remove_user_everywhere(std::string_view user_id);
  std::vector<std::pair<std::string, std::size_t>> active_channels() const;
  Totals totals() const;

 private:
  using Call = std::map<std::string, CallParticipant, std::less<>>;  // by user id: already sorted
  static std::vector<CallParticipant> list(const Call& call);
  template <class Set>
  std::vector<CallParticipant> set_flag(std::string_view channel_id, std::string_view user_id, Set set);

  Clock clock_;
  mutable std::mutex mu_;  // "call lock"
  std::map<std::string, Call, std::less<>> calls_;
};

}  // namespace call

template <>
struct wire::Schema<call::CallParticipant> {
  using R = call::CallParticipant;
  static constexpr std::string_view name = "CallParticipant";
  static constexpr auto fields =
      std::tuple{wire::field("userId", &R::userId), wire::field("muted", &R::muted),
                 wire::field("screenSharing", &R::screenSharing), wire::field("joinedAt", &R::joinedAt)};
};

template <>
struct wire::Schema<call::ChannelCall> {
  using R = call::ChannelCall;
  static constexpr std::string_view name = "ChannelCall";
  static constexpr auto fields =
      std::tuple{wire::field("channelId", &R::channelId), wire::field("participants", &R::participants)};
};
