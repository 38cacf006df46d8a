// The authority vocabulary and the decision, and the method map.

#include <gtest/gtest.h>

#include <map>

#include "tactical/authority.hpp"

namespace {

using namespace tactical;

// Mode defaults to "grant", so a row names it just to build a revocation or an unknown mode such
// as "allow". The strings go in by position: capability, scope kind, then the id the scope refers
// to.
AccountGrant grant(std::string capability, std::string kind, std::string ref, std::string mode = "grant") {
  return {std::move(capability), std::move(kind), std::move(ref), std::move(mode)};
}

// Wing and team stay empty unless given, so object("unit-1") is a unit in no wing and no team.
// Rows whose outcome needs no object pass {} instead of calling this.
AuthorityObject object(std::optional<std::string> id, std::optional<std::string> wing = std::nullopt,
                       std::optional<std::string> team = std::nullopt) {
  return {std::move(id), std::move(wing), std::move(team)};
}

// Each row pins the outcome, the via label and the full reason text, so a reworded reason fails
// here too. The precedence under test: a matching revocation beats the owner's bundle, and beats a
// matching grant on either side of it in the list; a matching grant beats a role that lacks the
// capability; otherwise the scope in the role's bundle (global, own wing, own team, own unit)
// decides.
TEST(Decision, RulesInOrder) {
  const AuthorityAssignment wing_w1{"Lead", "w1", std::nullopt};
  const AuthorityAssignment team_t1{"Lead", std::nullopt, "t1"};
  // The board scope carries an empty ref, which is why the expected texts stop right after the
  // colon, as in "board:" and "grant(board:)".
  const AccountGrant revoke_board = grant("tactical.unit.create", "board", "", "revoke");
  const AccountGrant grant_board = grant("tactical.unit.create", "board", "");
  // Rows are filled by position, so the field order must match them; via and reason are both
  // strings, and swapping them would still compile. For the own-wing rule, assignment wing w1
  // against object wing w1 allows through role-bundle(own_wing), while w1 against no wing denies
  // and prints Some("w1") and None. A quote inside a wing id is printed escaped, as in
  // Some("w\"2").
  const struct {
    const char* name;
    std::string role;
    // Empty means the account has no assignment; an own-wing role then covers nothing, even when
    // the object does have a wing.
    std::optional<AuthorityAssignment> assignment;
    // Grants with an unknown mode, or with a scope that does not match the object, leave the
    // decision to the role: a unit grant for unit-1 allows an edit of unit-1 and does nothing for
    // unit-2.
    std::vector<AccountGrant> grants;
    std::string capability;
    AuthorityObject object;
    bool allowed;
    // On a denial via is "revoke" when a revocation decided and "none" when nothing allowed the
    // call.
    std::string via, reason;
  } cases[] = {
      {"xo lacks roles", "xo", {}, {}, "tactical.board.roles", {}, false, "none",
       "role 'xo' does not hold 'tactical.board.roles'"},
      {"xo holds the lock", "xo", {}, {}, "tactical.board.lock", {}, true, "role-bundle(global)",
       "role 'xo' holds it globally"},
      {"a revocation beats the owner", "owner", {}, {revoke_board}, "tactical.unit.create", {}, false, "revoke",
       "explicit revocation at board:"},
      {"revoke wins after a grant", "observer", {}, {grant_board, revoke_board}, "tactical.unit.create", {}, false,
       "revoke", "explicit revocation at board:"},
      {"revoke wins before a grant", "observer", {}, {revoke_board, grant_board}, "tactical.unit.create", {}, false,
       "revoke", "explicit revocation at board:"},
      {"a board grant beats the role", "observer", {}, {grant_board}, "tactical.unit.create", {}, true,
       "grant(board:)", "direct capability grant"},
      {"own wing inside", "wing_leader", wing_w1, {}, "tactical.unit.edit", object("unit-1", "w1"), true,
       "role-bundle(own_wing)", "object is in the assigned wing"},
      {"own wing, unit in no wing", "wing_leader", wing_w1, {}, "tactical.unit.edit", object("unit-1"), false,
       "none", "role 'wing_leader' holds it own-wing; assignment wing Some(\"w1\") does not cover object wing None"},
      {"own wing without an assignment", "wing_leader", {}, {}, "tactical.unit.edit", object("unit-1", "w\"2"),
       false, "none",
       "role 'wing_leader' holds it own-wing; assignment wing None does not cover object wing Some(\"w\\\"2\")"},
      {"own team with a team", "fireteam_leader", team_t1, {}, "tactical.unit.edit", object("unit-1", {}, "t1"), true,
       "role-bundle(own_team)", "object is in the assigned team"},
      {"own team without one", "fireteam_leader", team_t1, {}, "tactical.unit.edit", object("unit-1"), false, "none",
       "role 'fireteam_leader' holds it own-team; no team match"},
      {"operator own unit", "operator", {}, {}, "tactical.unit.edit", object("unit-1"), false, "none",
       "role 'operator' holds it own-unit; unit binding lands in P3"},
      {"unit grant on its target", "observer", {}, {grant("tactical.unit.edit", "unit", "unit-1")},
       "tactical.unit.edit", object("unit-1"), true, "grant(unit:unit-1)", "direct capability grant"},
      {"unit grant on another unit", "observer", {}, {grant("tactical.unit.edit", "unit", "unit-1")},
       "tactical.unit.edit", object("unit-2"), false, "none", "role 'observer' does not hold 'tactical.unit.edit'"},
      {"unknown mode changes nothing", "observer", {}, {grant("tactical.unit.create", "board", "", "allow")},
       "tactical.unit.create", {}, false, "none", "role 'observer' does not hold 'tactical.unit.create'"},
      {"unknown scope kind changes nothing", "observer", {}, {grant("tactical.unit.create", "team", "")},
       "tactical.unit.create", {}, false, "none", "role 'observer' does not hold 'tactical.unit.create'"},
      {"squad grants never reach the gate's objects", "observer", {}, {grant("tactical.unit.edit", "squad", "t1")},
       "tactical.unit.edit", object("unit-1"), false, "none", "role 'observer' does not hold 'tactical.unit.edit'"},
      {"wing grant on the object's wing", "observer", {}, {grant("tactical.route.edit", "wing", "w1")},
       "tactical.route.edit", object("route-1", "w1"), true, "grant(wing:w1)", "direct capability grant"},
      {"unknown role holds nothing", "Owner", {}, {}, "tactical.board.view", {}, false, "none",
       "role 'Owner' does not hold 'tactical.board.view'"},
  };
  for (const auto& c : cases) {
    // The row name is streamed into the checks below because a mismatch would otherwise print two
    // values without telling which row produced them.
    const AuthorityDecision d = decide_capability(c.role, c.assignment, c.grants, c.capability, c.object);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.via, c.via) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.capability, c.capability) << c.name;
    EXPECT_EQ(d.role, c.role) << c.name;
    // The count covers the grants passed in, not those that matched: the row with mode "allow"
    // expects 1 although that grant changes nothing.
    EXPECT_EQ(d.grantCount, c.grants.size()) << c.name;
    // Assignment and wing are reported separately. For team_t1 the assignment text is "Lead" while
    // the wing stays empty, so a team assignment must not be shown with a wing.
    EXPECT_EQ(d.assignment, c.assignment ? std::optional(c.assignment->assignment) : std::nullopt) << c.name;
    EXPECT_EQ(d.assignmentWing, c.assignment ? c.assignment->wingId : std::nullopt) << c.name;
  }
}

TEST(Roles, BundlesListInCapabilityOrder) {
  // The method map below has 38 named capabilities; tactical.board.view, which no method there
  // maps to, brings the total to 39. Adding a capability to the bundles means changing these
  // sizes.
  EXPECT_EQ(role_capabilities("owner").size(), 39u);
  EXPECT_EQ(role_capabilities("commander").size(), 39u);
  // Two fewer than the owner; tactical.board.roles is one of the two, as the first decision row
  // shows.
  EXPECT_EQ(role_capabilities("xo").size(), 37u);
  EXPECT_EQ(role_capabilities("operations").size(), 19u);
  EXPECT_EQ(role_capabilities("observer"), std::vector<std::string>{"tactical.board.view"});
  // Role names match by exact case, and an unknown role yields an empty list, not an error.
  EXPECT_TRUE(role_capabilities("Observer").empty());
  // Vector equality compares positions too, so the order of the listing is part of what is
  // promised here, not just its content.
  EXPECT_EQ(role_capabilities("wing_leader"),
            (std::vector<std::string>{"tactical.board.view", "tactical.unit.edit", "tactical.route.edit",
                                      "tactical.route.advance", "tactical.broadcast.send",
                                      "tactical.annotation.create", "tactical.annotation.delete",
                                      "tactical.callout.send", "tactical.ping.send"}));
  EXPECT_EQ(role_capabilities("operator"),
            (std::vector<std::string>{"tactical.board.view", "tactical.unit.edit", "tactical.route.advance",
                                      "tactical.annotation.create", "tactical.callout.send", "tactical.ping.send"}));
  // No scope means the role does not hold the capability: wing_leader above has
  // tactical.annotation.delete, fireteam_leader does not. The next check shows that capability
  // names are case-sensitive as well.
  EXPECT_EQ(role_bundle_scope("fireteam_leader", "tactical.annotation.delete"), std::nullopt);
  EXPECT_EQ(role_bundle_scope("owner", "tactical.board.View"), std::nullopt);
}

// The method map as the authority table gives it, by capability.
const std::map<std::string, std::vector<std::string>> kByCapability{
    {"tactical.board.settings", {"renameBoard", "setBoardStatus"}},
    {"tactical.board.delete", {"deleteBoard"}},
    {"tactical.board.roles",
     {"setRole", "setGrant", "removeGrant", "listRoles", "listGrants", "adminAudit", "setAssignment",
      "clearAssignment", "setEnforcement"}},
    {"tactical.board.lock", {"setBriefingLock"}},
    {"tactical.unit.create", {"createUnit"}},
    {"tactical.unit.edit", {"moveNode", "updateUnitMeta", "setUnitRoster"}},
    {"tactical.unit.delete", {"removeEntity"}},
    {"tactical.route.create", {"createRoute"}},
    {"tactical.route.edit", {"updateRoute"}},
    {"tactical.route.delete", {"removeRoute"}},
    {"tactical.route.advance", {"advanceRoute", "setRouteStatus", "setCurrentRouteWaypoint"}},
    {"tactical.zone.create", {"createZone"}},
    {"tactical.zone.edit", {"updateZone"}},
    {"tactical.zone.delete", {"removeZone"}},
    {"tactical.order.issue", {"createOrder", "updateOrder", "removeOrder"}},
    {"tactical.alert.raise", {"createAlert", "updateAlert", "removeAlert"}},
    {"tactical.objective.create", {"createObjective"}},
    {"tactical.objective.edit", {"updateObjective", "assignObjective"}},
    {"tactical.objective.delete", {"removeObjective"}},
    {"tactical.incident.create", {"createIncident"}},
    {"tactical.incident.edit", {"updateIncident"}},
    {"tactical.incident.delete", {"removeIncident"}},
    {"tactical.link.create", {"createConnection"}},
    {"tactical.link.delete", {"removeConnection"}},
    {"tactical.wing.manage", {"createWing", "removeWing", "assignUnitWing"}},
    {"tactical.layout.apply", {"treeLayout", "applyFormation"}},
    {"tactical.annotation.create",
     {"createStroke", "createGraphic", "updateGraphic", "createWingStroke", "promoteWorkingStroke"}},
    {"tactical.annotation.delete", {"removeStroke", "removeGraphic"}},
    {"tactical.annotation.clear", {"clearStrokes", "clearWingStrokes", "setAnnotationArchive"}},
    {"tactical.briefing.edit", {"setBriefing"}},
    {"tactical.phase.set", {"setPhase"}},
    {"tactical.countdown.manage",
     {"startCountdown", "pauseCountdown", "resumeCountdown", "cancelCountdown", "createCountdown", "updateCountdown",
      "clearCountdown"}},
    {"tactical.readycheck.manage", {"startReadyCheck", "closeReadyCheck", "cancelReadyCheck"}},
    {"tactical.snapshot.manage", {"saveSnapshot", "cloneSnapshot", "restoreSnapshot"}},
    {"tactical.history.undo", {"undo", "redo"}},
    {"tactical.callout.send", {"callout"}},
    {"tactical.ping.send", {"ping"}},
    {"tactical.broadcast.send", {"broadcast"}},
    {"", {"myRole", "myAuthority", "resync", "history", "snapshot", "auditLog", "listBoards", "createBoard",
          "listSnapshots", "setViewport", "getViewport", "workingStrokes", "respondReadyCheck",
          "createPersonalStroke", "clearPersonalStrokes", "removeWorkingStroke"}},
};

// Walks the expected table and asks for each name three ways: with its prefix, with its last
// letter in upper case, and without the prefix. Just the first may resolve.
TEST(MethodMap, EveryOperationMapsToItsCapabilityAndOnlyItsExactName) {
  std::size_t names = 0;
  for (const auto& [capability, methods] : kByCapability)
    for (const std::string& m : methods) {
      ++names;
      const std::string method = "castrel.tactical." + m;
      // The empty key stands for methods that need no capability; value_or turns their missing
      // result into "" so one comparison serves both kinds of row.
      EXPECT_EQ(capability_for_method(method).value_or(""), capability) << method;
      std::string shouted = method;
      // Changes "createUnit" into "createUniT". The cast to unsigned char is needed because
      // toupper is undefined for negative char values.
      shouted.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted.back())));
      EXPECT_EQ(capability_for_method(shouted), std::nullopt) << shouted;
      EXPECT_EQ(capability_for_method(m), std::nullopt) << m;
    }
  // 77 names with a capability plus 16 without. The total guards the table itself: std::map drops
  // a second row with the same key, and its methods would then go unchecked unnoticed.
  EXPECT_EQ(names, 93u);
  EXPECT_EQ(capability_for_method("castrel.Tactical.createUnit"), std::nullopt);
  EXPECT_EQ(capability_for_method("message.send"), std::nullopt);
}

TEST(MethodMap, BriefingLockClassesAndAdministrationMethods) {
  // The lock class does not follow from the capability: listRoles needs tactical.board.roles and
  // is exempt, while createBoard needs no capability and is still checked.
  const std::vector<std::string> exempt = {"resync",      "myRole",        "history",          "snapshot",
                                           "auditLog",    "listRoles",     "listGrants",       "listBoards",
                                           "adminAudit",  "getViewport",   "myAuthority",      "setViewport",
                                           "listSnapshots", "respondReadyCheck"};
  // Seven of the nine methods under tactical.board.roles; listRoles and listGrants read the same
  // data without counting as administration. adminAudit is in both this list and the exempt one.
  const std::vector<std::string> admin = {"setRole",       "setGrant",       "adminAudit",     "removeGrant",
                                          "setAssignment", "setEnforcement", "clearAssignment"};
  for (const auto& [capability, methods] : kByCapability)
    for (const std::string& m : methods) {
      const std::string method = "castrel.tactical." + m;
      // setBriefingLock has a class of its own, so it is tested before the list lookup; a name
      // found in neither place expects the locked-board check.
      const LockClass expected = m == "setBriefingLock" ? LockClass::lock_holder
                                 : std::ranges::find(exempt, m) != exempt.end() ? LockClass::exempt
                                                                                : LockClass::locked_board_check;
      EXPECT_EQ(briefing_lock_class(method), expected) << method;
      EXPECT_EQ(is_authority_admin_method(method), std::ranges::find(admin, m) != admin.end()) << method;
    }
  // An unknown method, or a known one in the wrong case, falls to the checked class and never to
  // exempt, so a new method is held by the lock until it is listed.
  EXPECT_EQ(briefing_lock_class("message.send"), LockClass::locked_board_check);
  EXPECT_EQ(briefing_lock_class("castrel.tactical.History"), LockClass::locked_board_check);
}

}  // namespace
