#pragma once
// Records of the session and query methods: what they read from params and
// what their results hold. Results are written as values, so their keys come
// out in ascending byte order whatever the declared order.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace records {

// One live session of the caller's account, as "auth.sessions.list" shows it.
struct SessionView {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string created_at;
  std::string last_seen_at;  // "" for a session never seen
  std::string expires_at;
  bool remembered = false;
  bool current = false;  // the session that asked
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

struct RoleInfo {
  std::string id;
  std::string name;
  std::string color;
  std::int64_t position = 0;
  bool is_protected = false;
  std::vector<std::string> permissions;
  friend bool operator==(const RoleInfo&, const RoleInfo&) = default;
};

// One member as listed to clients; password data stays in the auth service.
struct MemberInfo {
  std::string id;
  std::string username;
  bool disabled = false;
  std::vector<std::string> role_ids;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// An account id with the name to show for it.
struct ResolvedUser {
  std::string user_id;
  std::string display_name;
  friend bool operator==(const ResolvedUser&, const ResolvedUser&) = default;
};

// Parameters of "user.resolve".
struct UserResolveParams {
  std::vector<std::string> user_ids;
  friend bool operator==(const UserResolveParams&, const UserResolveParams&) = default;
};

}  // namespace records

template <>
struct wire::Schema<records::SessionView> {
  using R = records::SessionView;
  static constexpr std::string_view name = "SessionView";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("deviceId", &R::device_id),
      wire::field("deviceName", &R::device_name),
      wire::field("platform", &R::platform),
      wire::field("createdAt", &R::created_at),
      wire::field("lastSeenAt", &R::last_seen_at),
      wire::field("expiresAt", &R::expires_at),
      wire::field("remembered", &R::remembered),
      wire::field("current", &R::current),
  };
};

template <>
struct wire::Schema<records::RoleInfo> {
  using R = records::RoleInfo;
  static constexpr std::string_view name = "RoleInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("color", &R::color),
      wire::field("position", &R::position),
      wire::field("protected", &R::is_protected),
      wire::field("permissions", &R::permissions),
  };
};

template <>
struct wire::Schema<records::MemberInfo> {
  using R = records::MemberInfo;
  static constexpr std::string_view name = "MemberInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("username", &R::username),
      wire::field("disabled", &R::disabled),
      wire::field("roleIds", &R::role_ids),
  };
};

template <>
struct wire::Schema<records::ResolvedUser> {
  using R = records::ResolvedUser;
  static constexpr std::string_view name = "ResolvedUser";
  static constexpr auto fields = std::tuple{
      wire::field("userId", &R::user_id),
      wire::field("displayName", &R::display_name),
  };
};

template <>
struct wire::Schema<records::UserResolveParams> {
  static constexpr std::string_view name = "UserResolveParams";
  static constexpr auto fields = std::tuple{wire::field("userIds", &records::UserResolveParams::user_ids)};
};
