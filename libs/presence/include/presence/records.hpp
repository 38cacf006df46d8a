#pragma once
// Presence records as they cross the wire: the view every presence operation
// returns and clients receive, and the parameter records of the presence
// methods.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <wire/schema.hpp>

namespace presence {

enum class PresenceState : std::uint8_t { online, idle, away, offline };

// A member's custom status; "emoji" is written as null when there is none.
struct CustomStatus {
  std::optional<std::string> emoji;
  std::string text;
  friend bool operator==(const CustomStatus&, const CustomStatus&) = default;
};

// The game a member is playing, with the time they started it.
struct Activity {
  std::string game_id;
  std::string name;
  std::string started_at;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// What a member sends to announce a game.
struct ActivityClaim {
  std::string game_id;
  std::string name;
  friend bool operator==(const ActivityClaim&, const ActivityClaim&) = default;
};

// One member's presence; customStatus and activity are written as null when
// absent.
struct PresenceView {
  std::string user_id;
  PresenceState state = PresenceState::offline;
  std::string last_seen;
  std::optional<CustomStatus> custom_status;
  std::optional<Activity> activity;
  friend bool operator==(const PresenceView&, const PresenceView&) = default;
};

// Parameters of "presence.set".
struct PresenceUpdate {
  PresenceState state = PresenceState::online;
  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// Parameters of "presence.setStatus"; none (absent or null) clears the status.
struct CustomStatusParams {
  std::optional<CustomStatus> custom_status;
  friend bool operator==(const CustomStatusParams&, const CustomStatusParams&) = default;
};

// Parameters of "presence.setActivity"; none (absent or null) clears it.
struct ActivityParams {
  std::optional<ActivityClaim> activity;
  friend bool operator==(const ActivityParams&, const ActivityParams&) = default;
};

}  // namespace presence

template <>
struct wire::Schema<presence::PresenceState> {
  static constexpr std::string_view name = "PresenceState";
  static constexpr std::array<std::string_view, 4> names{"online", "idle", "away", "offline"};
};

template <>
struct wire::Schema<presence::CustomStatus> {
  using R = presence::CustomStatus;
  static constexpr std::string_view name = "CustomStatus";
  static constexpr auto fields = std::tuple{
      wire::field("emoji", &R::emoji, wire::optional),
      wire::field("text", &R::text),
  };
};

template <>
struct wire::Schema<presence::Activity> {
  using R = presence::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = std::tuple{
      wire::field("gameId", &R::game_id),
      wire::field("name", &R::name),
      wire::field("startedAt", &R::started_at),
  };
};

template <>
struct wire::Schema<presence::ActivityClaim> {
  using R = presence::ActivityClaim;
  static constexpr std::string_view name = "ActivityClaim";
  static constexpr auto fields = std::tuple{
      wire::field("gameId", &R::game_id),
      wire::field("name", &R::name),
  };
};

template <>
struct wire::Schema<presence::PresenceView> {
  using R = presence::PresenceView;
  static constexpr std::string_view name = "PresenceView";
  static constexpr auto fields = std::tuple{
      wire::field("userId", &R::user_id),
      wire::field("state", &R::state),
      wire::field("lastSeen", &R::last_seen),
      wire::field("customStatus", &R::custom_status, wire::optional),
      wire::field("activity", &R::activity, wire::optional),
  };
};

template <>
struct wire::Schema<presence::PresenceUpdate> {
  using R = presence::PresenceUpdate;
  static constexpr std::string_view name = "PresenceUpdate";
  static constexpr auto fields = std::tuple{wire::field("state", &R::state)};
};

template <>
struct wire::Schema<presence::CustomStatusParams> {
  using R = presence::CustomStatusParams;
  static constexpr std::string_view name = "CustomStatusParams";
  static constexpr auto fields = std::tuple{wire::field("customStatus", &R::custom_status, wire::optional)};
};

template <>
struct wire::Schema<presence::ActivityParams> {
  using R = presence::ActivityParams;
  static constexpr std::string_view name = "ActivityParams";
  static constexpr auto fields = std::tuple{wire::field("activity", &R::activity, wire::optional)};
};
