/*
 * Ties each permission to a name and a display label through one constant table indexed by the
 * permission's numeric value, and decides whether a set of roles grants a permission. Roles hold
 * their permissions as plain strings, so roles_allow compares text, while from_name turns text
 * back into a typed value. The table and the list of all values must both follow enumeration
 * order, because a lookup is a bare index with no search.
 */
#include "auth/permission.hpp"

namespace auth {

namespace {

struct Entry {
  std::string_view name;
  std::string_view label;
};

// In enumeration order.
constexpr Entry kEntries[Permission::count] = {
    {"administrator", "Administrator (all permissions)"},
    {"manageServer", "Manage server settings"},
    {"manageChannels", "Manage channels"},
    {"manageRoles", "Manage roles"},
    {"manageMembers", "Manage members (kick / ban)"},
    {"manageInvites", "Manage invites"},
    {"manageBackups", "Manage backups"},
    {"manageVoice", "Manage voice"},
    {"moderateMessages", "Moderate messages"},
    {"manageTactical", "Manage tactical boards"},
    {"viewAuditLog", "View audit log"},
    {"manageOperations", "Manage operations (events, units, assignments)"},
    {"manageMissions", "Manage missions"},
    {"manageLogistics", "Manage logistics inventory and transfers"},
    {"approveLogistics", "Approve logistics requests"},
    {"viewDiagnostics", "View connection diagnostics"},
};

constexpr auto make_all() {
  std::array<Permission, Permission::count> out{Permission::administrator, Permission::manageServer,
                                               Permission::manageChannels, Permission::manageRoles,
                                               Permission::manageMembers, Permission::manageInvites,
                                               Permission::manageBackups, Permission::manageVoice,
                                               Permission::moderateMessages, Permission::manageTactical,
                                               Permission::viewAuditLog, Permission::manageOperations,
                                               Permission::manageMissions, Permission::manageLogistics,
                                               Permission::approveLogistics, Permission::viewDiagnostics};
  return out;
}

constexpr auto kAll = make_all();
// Catches a value added to the enumeration but not to the list: the last of the 16 entries must
// have value 15, so that 15 + 1 equals count. The order of the entries in kEntries has to be kept
// by hand.
static_assert(kAll.back() == Permission::viewDiagnostics && kAll.back().value() + 1 == Permission::count);

}  // namespace

// The match is exact and case-sensitive; text that equals no table name gives nullopt.
std::optional<Permission> Permission::from_name(std::string_view name) {
  for (Permission p : kAll)
    if (kEntries[p.value()].name == name) return p;
  return std::nullopt;
}

std::span<const Permission> Permission::all() { return kAll; }

std::string_view Permission::name() const { return kEntries[value_].name; }

std::string_view Permission::label() const { return kEntries[value_].label; }

// Keeps the order and any repeats of the input, and copies the texts into strings the caller owns.
std::vector<PermissionInfo> permission_catalogue(std::span<const Permission> permissions) {
  std::vector<PermissionInfo> out;
  out.reserve(permissions.size());
  for (Permission p : permissions) out.push_back({std::string(p.name()), std::string(p.label())});
  return out;
}

// The `true` marks both roles as protected. Member starts without permissions.
std::vector<Role> builtin_roles() {
  return {
      Role{std::string(kOwnerRoleId), "Owner", "#35e0e0", 100, true, {"administrator"}},
      Role{std::string(kMemberRoleId), "Member", "", 1, true, {}},
  };
}

// A role naming "administrator" grants every permission, whichever one is asked for. With no roles
// the answer is false.
bool roles_allow(std::span<const Role> roles, Permission permission) {
  const std::string_view wanted = permission.name();
  for (const Role& role : roles) {
    for (const std::string& name : role.permissions) {
      if (name == "administrator" || name == wanted) return true;
    }
  }
  return false;
}

}  // namespace auth
