#pragma once
// Who may do what on a board: the 39 capabilities, the eight roles and what
// each role's bundle holds where, direct grants and revocations, and the
// decision that turns them into allow or deny with the rule that decided.
// Also the map from each tactical method to the capability it needs and to
// its class under the briefing lock. All of it is fixed in the program and
// pure.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tactical {

// In the order of every capability list the server produces.
inline constexpr std::array<std::string_view, 39> kCapabilities{
    "tactical.board.view",        "tactical.board.settings",    "tactical.board.delete",
    "tactical.board.roles",       "tactical.unit.create",       "tactical.unit.edit",
    "tactical.unit.delete",       "tactical.route.create",      "tactical.route.edit",
    "tactical.route.advance",     "tactical.route.delete",      "tactical.objective.create",
    "tactical.objective.edit",    "tactical.objective.delete",  "tactical.incident.create",
    "tactical.incident.edit",     "tactical.incident.delete",   "tactical.zone.create",
    "tactical.zone.edit",         "tactical.zone.delete",       "tactical.link.create",
    "tactical.link.delete",       "tactical.wing.manage",       "tactical.order.issue",
    "tactical.alert.raise",       "tactical.briefing.edit",     "tactical.phase.set",
    "tactical.countdown.manage",  "tactical.readycheck.manage", "tactical.board.lock",
    "tactical.broadcast.send",    "tactical.annotation.create", "tactical.annotation.delete",
    "tactical.annotation.clear",  "tactical.layout.apply",      "tactical.snapshot.manage",
    "tactical.history.undo",      "tactical.callout.send",      "tactical.ping.send"};

inline constexpr std::array<std::string_view, 8> kBoardRoles{
    "observer", "operator", "fireteam_leader", "wing_leader", "operations", "xo", "commander", "owner"};

inline constexpr std::array<std::string_view, 3> kEnforcementStages{"off", "observe", "enforce"};

// Exact, case-sensitive matches.
bool is_capability(std::string_view text);
bool is_board_role(std::string_view text);
bool is_enforcement_stage(std::string_view text);
// "wing", "unit", "object", "board", "squad", "layer", "route".
bool is_grant_scope_kind(std::string_view text);
// "grant" or "revoke".
bool is_grant_mode(std::string_view text);

// Where a role's hold on a capability applies.
enum class BundleScope { global, own_wing, own_team, own_unit };

// None when the role does not hold the capability, or either text is unknown.
std::optional<BundleScope> role_bundle_scope(std::string_view role, std::string_view capability);
// Every capability the role holds in any scope, in capability order.
std::vector<std::string> role_capabilities(std::string_view role);

// One direct grant or revocation of an account on a board.
struct AccountGrant {
  std::string capability;
  std::string scopeKind;
  std::string scopeRef;
  std::string mode;
  friend bool operator==(const AccountGrant&, const AccountGrant&) = default;
};

// The account's assignment as the decision reads it.
struct AuthorityAssignment {
  std::string assignment;
  std::optional<std::string> wingId;
  std::optional<std::string> teamRef;
};

// What a request acts on.
struct AuthorityObject {
  std::optional<std::string> objectId;
  std::optional<std::string> wingId;
  std::optional<std::string> teamRef;
};

struct AuthorityDecision {
  std::string capability;
  std::string role;
  std::string via;
  std::string reason;
  std::optional<std::string> assignment;
  std::optional<std::string> assignmentWing;
  std::size_t grantCount = 0;
  bool allowed = false;
};

bool grant_matches(std::string_view capability, const AuthorityObject& object, const AccountGrant& grant);

// Revocation first, then a direct grant, then the role's bundle.
AuthorityDecision decide_capability(std::string_view role, const std::optional<AuthorityAssignment>& assignment,
                                    std::span<const AccountGrant> grants, std::string_view capability,
                                    const AuthorityObject& object);

// The capability a method needs ("castrel.tactical." and the operation,
// compared whole); none for every other name.
std::optional<std::string_view> capability_for_method(std::string_view method);

enum class LockClass { exempt, lock_holder, locked_board_check };
LockClass briefing_lock_class(std::string_view method);

// The seven methods whose capability is enforced whatever the stage.
bool is_authority_admin_method(std::string_view method);

}  // namespace tactical
