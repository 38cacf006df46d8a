// The capability vocabulary, the role bundles, the decision and the method
// map.

#include "tactical/authority.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tactical {

namespace {

// The trailing dot is part of the prefix, so cutting it off leaves the bare operation:
// "castrel.tactical.setRole" becomes "setRole". The method tables below store that short form.
constexpr std::string_view kPrefix = "castrel.tactical.";

// A linear, case-sensitive search for the whole text. It needs no ordering, so the arrays passed
// to it may be listed in any order, unlike kMethodCapabilities.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// One capability in a role's bundle and how far it reaches. The view does not own its text; the
// tables below point it at string literals, which live as long as the program.
struct Held {
  std::string_view capability;
  BundleScope scope;
};

// All entries are global, so this role is decided without looking at an assignment. It has no
// "tactical.unit.edit", so moveNode, which maps to that capability, needs a direct grant.
constexpr Held kOperations[] = {
    {"tactical.board.view", BundleScope::global},        {"tactical.objective.create", BundleScope::global},
    {"tactical.objective.edit", BundleScope::global},    {"tactical.objective.delete", BundleScope::global},
    {"tactical.incident.create", BundleScope::global},   {"tactical.incident.edit", BundleScope::global},
    {"tactical.incident.delete", BundleScope::global},   {"tactical.route.create", BundleScope::global},
    {"tactical.route.edit", BundleScope::global},        {"tactical.route.delete", BundleScope::global},
    {"tactical.zone.create", BundleScope::global},       {"tactical.zone.edit", BundleScope::global},
    {"tactical.zone.delete", BundleScope::global},       {"tactical.order.issue", BundleScope::global},
    {"tactical.layout.apply", BundleScope::global},      {"tactical.annotation.create", BundleScope::global},
    {"tactical.annotation.delete", BundleScope::global}, {"tactical.callout.send", BundleScope::global},
    {"tactical.ping.send", BundleScope::global}};

// Viewing, callouts and pings work board-wide; the own_wing entries take effect only with an
// assignment that names a wing and an object in that same wing.
constexpr Held kWingLeader[] = {
    {"tactical.board.view", BundleScope::global},          {"tactical.callout.send", BundleScope::global},
    {"tactical.ping.send", BundleScope::global},           {"tactical.route.advance", BundleScope::own_wing},
    {"tactical.route.edit", BundleScope::own_wing},        {"tactical.unit.edit", BundleScope::own_wing},
    {"tactical.annotation.create", BundleScope::own_wing}, {"tactical.annotation.delete", BundleScope::own_wing},
    {"tactical.broadcast.send", BundleScope::own_wing}};

// The wing leader's set narrowed to the own team, and without "tactical.annotation.delete".
constexpr Held kFireteamLeader[] = {
    {"tactical.board.view", BundleScope::global},          {"tactical.callout.send", BundleScope::global},
    {"tactical.ping.send", BundleScope::global},           {"tactical.route.advance", BundleScope::own_team},
    {"tactical.route.edit", BundleScope::own_team},        {"tactical.unit.edit", BundleScope::own_team},
    {"tactical.annotation.create", BundleScope::own_team}, {"tactical.broadcast.send", BundleScope::own_team}};

// Drawing is scoped to the team here, not to the unit, so an annotation is allowed when the
// object's teamRef equals the assigned one.
constexpr Held kOperator[] = {{"tactical.board.view", BundleScope::global},
                              {"tactical.callout.send", BundleScope::global},
                              {"tactical.ping.send", BundleScope::global},
                              {"tactical.route.advance", BundleScope::own_unit},
                              {"tactical.unit.edit", BundleScope::own_unit},
                              {"tactical.annotation.create", BundleScope::own_team}};

constexpr Held kObserver[] = {{"tactical.board.view", BundleScope::global}};

// Gives the scope of the first entry with this name. No bundle lists a capability twice, so the
// order of entries does not matter; a second entry with another scope would be ignored.
std::optional<BundleScope> listed(std::span<const Held> bundle, std::string_view capability) {
  for (const Held& h : bundle)
    if (h.capability == capability) return h.scope;
  return std::nullopt;
}

// None, or Some("id") with the id as a quoted literal.
std::string diagnostic(const std::optional<std::string>& v) {
  // Keeps a missing id apart from a present one in the own-wing denial reason, so a reader can
  // tell "no wing assigned" from "a different wing".
  return v ? "Some(" + common::debug_quoted(*v) + ")" : std::string("None");
}

// Several methods may share one capability, as undo and redo do, but a method has one entry.
struct MethodCapability {
  std::string_view method;  // after "castrel.tactical."
  std::string_view capability;
};

// Sorted by method.
constexpr MethodCapability kMethodCapabilities[] = {
    {"adminAudit", "tactical.board.roles"},
    {"advanceRoute", "tactical.route.advance"},
    {"applyFormation", "tactical.layout.apply"},
    {"assignObjective", "tactical.objective.edit"},
    {"assignUnitWing", "tactical.wing.manage"},
    {"broadcast", "tactical.broadcast.send"},
    {"callout", "tactical.callout.send"},
    {"cancelCountdown", "tactical.countdown.manage"},
    {"cancelReadyCheck", "tactical.readycheck.manage"},
    {"clearAssignment", "tactical.board.roles"},
    {"clearCountdown", "tactical.countdown.manage"},
    {"clearStrokes", "tactical.annotation.clear"},
    {"clearWingStrokes", "tactical.annotation.clear"},
    {"cloneSnapshot", "tactical.snapshot.manage"},
    {"closeReadyCheck", "tactical.readycheck.manage"},
    {"createAlert", "tactical.alert.raise"},
    {"createConnection", "tactical.link.create"},
    {"createCountdown", "tactical.countdown.manage"},
    {"createGraphic", "tactical.annotation.create"},
    {"createIncident", "tactical.incident.create"},
    {"createObjective", "tactical.objective.create"},
    {"createOrder", "tactical.order.issue"},
    {"createRoute", "tactical.route.create"},
    {"createStroke", "tactical.annotation.create"},
    {"createUnit", "tactical.unit.create"},
    {"createWing", "tactical.wing.manage"},
    {"createWingStroke", "tactical.annotation.create"},
    {"createZone", "tactical.zone.create"},
    {"deleteBoard", "tactical.board.delete"},
    {"listGrants", "tactical.board.roles"},
    {"listRoles", "tactical.board.roles"},
    {"moveNode", "tactical.unit.edit"},
    {"pauseCountdown", "tactical.countdown.manage"},
    {"ping", "tactical.ping.send"},
    {"promoteWorkingStroke", "tactical.annotation.create"},
    {"redo", "tactical.history.undo"},
    {"removeAlert", "tactical.alert.raise"},
    {"removeConnection", "tactical.link.delete"},
    {"removeEntity", "tactical.unit.delete"},
    {"removeGrant", "tactical.board.roles"},
    {"removeGraphic", "tactical.annotation.delete"},
    {"removeIncident", "tactical.incident.delete"},
    {"removeObjective", "tactical.objective.delete"},
    {"removeOrder", "tactical.order.issue"},
    {"removeRoute", "tactical.route.delete"},
    {"removeStroke", "tactical.annotation.delete"},
    {"removeWing", "tactical.wing.manage"},
    {"removeZone", "tactical.zone.delete"},
    {"renameBoard", "tactical.board.settings"},
    {"restoreSnapshot", "tactical.snapshot.manage"},
    {"resumeCountdown", "tactical.countdown.manage"},
    {"saveSnapshot", "tactical.snapshot.manage"},
    {"setAnnotationArchive", "tactical.annotation.clear"},
    {"setAssignment", "tactical.board.roles"},
    {"setBoardStatus", "tactical.board.settings"},
    {"setBriefing", "tactical.briefing.edit"},
    {"setBriefingLock", "tactical.board.lock"},
    {"setCurrentRouteWaypoint", "tactical.route.advance"},
    {"setEnforcement", "tactical.board.roles"},
    {"setGrant", "tactical.board.roles"},
    {"setPhase", "tactical.phase.set"},
    {"setRole", "tactical.board.roles"},
    {"setRouteStatus", "tactical.route.advance"},
    {"setUnitRoster", "tactical.unit.edit"},
    {"startCountdown", "tactical.countdown.manage"},
    {"startReadyCheck", "tactical.readycheck.manage"},
    {"treeLayout", "tactical.layout.apply"},
    {"undo", "tactical.history.undo"},
    {"updateAlert", "tactical.alert.raise"},
    {"updateCountdown", "tactical.countdown.manage"},
    {"updateGraphic", "tactical.annotation.create"},
    {"updateIncident", "tactical.incident.edit"},
    {"updateObjective", "tactical.objective.edit"},
    {"updateOrder", "tactical.order.issue"},
    {"updateRoute", "tactical.route.edit"},
    {"updateUnitMeta", "tactical.unit.edit"},
    {"updateZone", "tactical.zone.edit"},
};

// Bisection on an unsorted table would miss entries without any error, so a misplaced row stops
// the build instead. The order is by character value, with a shorter name before its extensions:
// createWing, then createWingStroke. Duplicates would still pass this check, and the lookup would
// use the first of them.
static_assert(std::ranges::is_sorted(kMethodCapabilities, {}, &MethodCapability::method), "looked up by bisection");

// Consulted only by briefing_lock_class. The size is written out: one name too many fails to
// compile, while a size larger than the list would pad it with empty names, so change both
// together.
constexpr std::array<std::string_view, 14> kLockExempt{
    "resync",      "myRole",      "history",     "snapshot",    "auditLog",      "listRoles",    "listGrants",
    "listBoards",  "adminAudit",  "getViewport", "myAuthority", "setViewport", "listSnapshots", "respondReadyCheck"};

// All seven map to "tactical.board.roles" above. The reverse does not hold: listRoles and
// listGrants need the same capability but are not in this set.
constexpr std::array<std::string_view, 7> kAdminMethods{"setRole",       "setGrant",       "adminAudit",
                                                        "removeGrant",   "setAssignment",  "setEnforcement",
                                                        "clearAssignment"};

// The operation name of a tactical method; none for other names.
std::optional<std::string_view> operation_of(std::string_view method) {
  if (!method.starts_with(kPrefix)) return std::nullopt;
  // A view into the caller's text, not a copy, so it must not outlive the method string passed in.
  return method.substr(kPrefix.size());
}

}  // namespace

bool is_capability(std::string_view text) { return one_of(kCapabilities, text); }
bool is_board_role(std::string_view text) { return one_of(kBoardRoles, text); }
bool is_enforcement_stage(std::string_view text) { return one_of(kEnforcementStages, text); }

// grant_matches has a branch for each of these seven kinds. A kind added only here would be
// accepted as a word but match no object, so extend both.
bool is_grant_scope_kind(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kinds{"wing", "unit", "object", "board", "squad", "layer", "route"};
  return one_of(kinds, text);
}

// decide_capability tests for exactly these two words; a grant with another mode changes no
// decision, though it still counts in grantCount.
bool is_grant_mode(std::string_view text) { return text == "grant" || text == "revoke"; }

std::optional<BundleScope> role_bundle_scope(std::string_view role, std::string_view capability) {
  // Comes before the role tests because the owner, commander and xo branches answer without a
  // table; without it they would claim to hold a misspelt capability globally.
  if (!is_capability(capability)) return std::nullopt;
  if (role == "owner" || role == "commander") return BundleScope::global;
  // Everything except managing roles and deleting the board. Through the method map, that also
  // keeps listRoles and adminAudit from an xo who has no matching grant.
  if (role == "xo") {
    if (capability == "tactical.board.roles" || capability == "tactical.board.delete") return std::nullopt;
    return BundleScope::global;
  }
  if (role == "operations") return listed(kOperations, capability);
  if (role == "wing_leader") return listed(kWingLeader, capability);
  if (role == "fireteam_leader") return listed(kFireteamLeader, capability);
  if (role == "operator") return listed(kOperator, capability);
  if (role == "observer") return listed(kObserver, capability);
  // Unknown roles hold nothing. Role names are compared exactly, so "Owner" ends up here too.
  return std::nullopt;
}

// Asks role_bundle_scope about each known capability, so the result follows the order of
// kCapabilities, not that of the bundle tables. The scope is dropped: a capability held only for
// the own wing is listed like a global one.
std::vector<std::string> role_capabilities(std::string_view role) {
  std::vector<std::string> out;
  for (std::string_view c : kCapabilities)
    if (role_bundle_scope(role, c)) out.emplace_back(c);
  return out;
}

bool grant_matches(std::string_view capability, const AuthorityObject& object, const AccountGrant& grant) {
  if (grant.capability != capability) return false;
  // An id the object lacks never matches, whatever scopeRef holds.
  const auto equals = [&](const std::optional<std::string>& v) { return v && *v == grant.scopeRef; };
  const std::string_view kind = grant.scopeKind;
  // Covers every object and does not compare scopeRef, so the caller has to pass only grants that
  // belong to the board in question.
  if (kind == "board") return true;
  if (kind == "wing") return equals(object.wingId);
  if (kind == "squad") return equals(object.teamRef);
  // These four kinds all compare scopeRef with the object's own id; the kind is not checked
  // against what the object is.
  if (kind == "unit" || kind == "route" || kind == "layer" || kind == "object") return equals(object.objectId);
  return false;
}

// Decides in a fixed order: revocations, then direct grants, then the role bundle. Take an
// observer with a grant of "tactical.unit.edit" at unit:u7 and a revocation of it at wing:w1. For
// object u7 in wing w1 the answer is no, with the reason "explicit revocation at wing:w1". A
// revocation binds an owner in the same way, since the role is looked at last.
AuthorityDecision decide_capability(std::string_view role, const std::optional<AuthorityAssignment>& assignment,
                                    std::span<const AccountGrant> grants, std::string_view capability,
                                    const AuthorityObject& object) {
  // The inputs are recorded before anything is decided, so a denial carries them as well as an
  // approval. grantCount is the number of grants passed in, not of those that matched.
  AuthorityDecision d;
  d.capability = capability;
  d.role = role;
  d.grantCount = grants.size();
  if (assignment) {
    d.assignment = assignment->assignment;
    d.assignmentWing = assignment->wingId;
  }
  // Fills in the shared d by reference and returns a copy of it, so each exit below sets allowed,
  // via and reason together.
  const auto decided = [&](bool allowed, std::string via, std::string reason) {
    d.allowed = allowed;
    d.via = std::move(via);
    d.reason = std::move(reason);
    return d;
  };
  // A full pass of its own, so that a revocation wins wherever it stands in the list. Merged with
  // the next loop, a grant listed earlier would win.
  for (const AccountGrant& g : grants)
    if (g.mode == "revoke" && grant_matches(capability, object, g))
      return decided(false, "revoke", fmt::format("explicit revocation at {}:{}", g.scopeKind, g.scopeRef));
  // The first matching grant is the one named in via, for example "grant(unit:u7)"; further
  // matches change nothing.
  for (const AccountGrant& g : grants)
    if (g.mode == "grant" && grant_matches(capability, object, g))
      return decided(true, fmt::format("grant({}:{})", g.scopeKind, g.scopeRef), "direct capability grant");

  // Reached only when no revocation or grant matched, so the role can neither undo a revocation
  // nor restrict a grant.
  const auto scope = role_bundle_scope(role, capability);
  if (!scope) return decided(false, "none", fmt::format("role '{}' does not hold '{}'", role, capability));
  switch (*scope) {
    case BundleScope::global:
      return decided(true, "role-bundle(global)", fmt::format("role '{}' holds it globally", role));
    case BundleScope::own_wing: {
      // No assignment and an assignment without a wing become the same empty value, and both are
      // denied below.
      const std::optional<std::string> wing = assignment ? assignment->wingId : std::nullopt;
      // Both sides must be present before they are compared. Comparing the optionals directly
      // would treat two empty ones as equal and let an unassigned member act on an object without
      // a wing.
      if (wing && object.wingId && *wing == *object.wingId)
        return decided(true, "role-bundle(own_wing)", "object is in the assigned wing");
      return decided(false, "none",
                     fmt::format("role '{}' holds it own-wing; assignment wing {} does not cover object wing {}", role,
                                 diagnostic(wing), diagnostic(object.wingId)));
    }
    case BundleScope::own_team: {
      const std::optional<std::string> team = assignment ? assignment->teamRef : std::nullopt;
      // The same presence rule as for wings. Only teamRef counts here; the wing is not compared.
      if (team && object.teamRef && *team == *object.teamRef)
        return decided(true, "role-bundle(own_team)", "object is in the assigned team");
      return decided(false, "none", fmt::format("role '{}' holds it own-team; no team match", role));
    }
    case BundleScope::own_unit: break;
  }
  return decided(false, "none", fmt::format("role '{}' holds it own-unit; unit binding lands in P3", role));
}

std::optional<std::string_view> capability_for_method(std::string_view method) {
  const auto op = operation_of(method);
  if (!op) return std::nullopt;
  // Finds the first entry not less than the name, which need not be the name itself: "setRoll"
  // lands on setRouteStatus. Hence the equality test that follows.
  const auto it = std::ranges::lower_bound(kMethodCapabilities, *op, {}, &MethodCapability::method);
  // The end test must come first, as a name sorting after updateZone leaves nothing to
  // dereference. An empty result covers both a name without the prefix and a tactical method that
  // has no entry, such as respondReadyCheck, so callers must not read it as permission.
  if (it == std::end(kMethodCapabilities) || it->method != *op) return std::nullopt;
  return it->capability;
}

LockClass briefing_lock_class(std::string_view method) {
  const auto op = operation_of(method);
  if (op && one_of(kLockExempt, *op)) return LockClass::exempt;
  if (op && *op == "setBriefingLock") return LockClass::lock_holder;
  // The default for whatever is not named above, including names without the prefix, so a newly
  // added method is subject to the lock check until it is listed as exempt.
  return LockClass::locked_board_check;
}

bool is_authority_admin_method(std::string_view method) {
  const auto op = operation_of(method);
  // The test of op guards the dereference; a method outside the prefix is simply not an admin
  // method.
  return op && one_of(kAdminMethods, *op);
}

}  // namespace tactical
