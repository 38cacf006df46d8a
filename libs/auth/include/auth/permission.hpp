#pragma once
// Permissions and the role rules that grant them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/records.hpp"

namespace auth {

class Permission {
 public:
  enum Value : std::uint8_t {
    administrator,  // grants every permission
    manageServer,
    manageChannels,
    manageRoles,
    manageMembers,
    manageInvites,
    manageBackups,
    manageVoice,
    moderateMessages,
    manageTactical,
    viewAuditLog,
    manageOperations,
    manageMissions,
    manageLogistics,
    approveLogistics,
    viewDiagnostics,
  };
  static constexpr std::size_t count = 16;

  constexpr Permission(Value value) : value_(value) {}  // NOLINT: a Permission is its value

  // Exact, case-sensitive match of a name; none for anything else.
  static std::optional<Permission> from_name(std::string_view name);
  // All sixteen, in enumeration order.
  static std::span<const Permission> all();

  std::string_view name() const;   // "manageChannels"
  std::string_view label() const;  // "Manage channels"
  constexpr Value value() const { return value_; }

  friend constexpr bool operator==(Permission, Permission) = default;

 private:
  Value value_;
};

// One entry of the permission catalogue: the name as "token" and its label.
struct PermissionInfo {
  std::string token;
  std::string label;

  friend bool operator==(const PermissionInfo&, const PermissionInfo&) = default;
};

// One entry per permission, in the list's order.
std::vector<PermissionInfo> permission_catalogue(std::span<const Permission> permissions);

inline constexpr std::string_view kOwnerRoleId = "role_owner";
inline constexpr std::string_view kMemberRoleId = "role_member";

// Owner (position 100, ["administrator"]) and Member (position 1, no
// permissions), both protected, in that order.
std::vector<Role> builtin_roles();

// True when some role lists "administrator" or the permission's exact name.
bool roles_allow(std::span<const Role> roles, Permission permission);

}  // namespace auth
