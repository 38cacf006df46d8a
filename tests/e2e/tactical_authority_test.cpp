// Board authority against the real binary: the gate under each enforcement
// stage, in object and array params, the briefing lock, roles, grants,
// assignments, the admin audit and the emergency override.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_rows.hpp"
#include "tactical_fixture.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

using json = nlohmann::json;

namespace tactical_authority_test {

using support::at;
using support::Member;

// Reads the server's standard error beside its replies, so that a test can check a decision the
// caller is not told about. server_ is static, so nothing here ties the log or the tables to a
// single test: a needle should carry a board or account id to pick out its own lines.
class TacticalAuthority : public e2e::TacticalSuite {
 protected:
  // Waits for a whole line on the server's standard error.
  static bool logged(const std::string& line) { return server_->process().wait_for_output(line + "\n"); }
  // Counts what has arrived so far and does not wait, so call it once a line known to come later
  // has been seen. The search resumes one character past each hit, so overlapping hits count too:
  // "aa" is found twice in "aaa".
  static std::size_t count_of(const std::string& needle) {
    const std::string err = server_->process().err();
    std::size_t n = 0;
    for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  }
};

// Returned by value, so a caller can add a field such as "predicted" to its own copy. The callsign
// is the same each time, and a board takes several units with it.
json unit_params(const std::string& board) { return {{"boardId", board}, {"callsign", "c"}, {"x", 0}, {"y", 0}}; }

// One board goes from the stage it is created with to enforce and then to off. The order matters:
// the audit and log counts further down include what the earlier stages left behind.
TEST_F(TacticalAuthority, TheStageDecidesWhetherADenialIsLoggedOrRefused) {
  auto a = member("owner");
  auto b = member("member");
  const std::string board = a->ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  // The part that the createUnit decision lines for b share, whatever the stage. The space at the
  // end closes the account id, so a longer id that starts the same way does not match.
  const std::string line_b = " method=castrel.tactical.createUnit board=" + board + " account=" + b->user_id + " ";

  // Observe: the denial is only logged.
  const json made = b->ok("castrel.tactical.createUnit", unit_params(board));
  const std::string unit = at(made, "/op/unit/id");
  // The wait is for the line with its newline, so the reason must also be the last thing on it. No
  // tactical role was set for b: "observer" is what the board gives this account by itself.
  EXPECT_TRUE(logged("[tactical-authority] LOG-ONLY" + line_b +
                     "role=observer assignment=- wing=- grants=0 cap=tactical.unit.create object=- result=DENY "
                     "via=none predicted=- match=n/a reason=role 'observer' does not hold 'tactical.unit.create'"));

  // Stage names are matched by case. This refusal leaves no trace: each member gets one
  // announcement below, and the audit holds one stage change.
  EXPECT_EQ(a->fail("castrel.tactical.setEnforcement", {{"boardId", board}, {"stage", "Enforce"}}),
            "400 invalid enforcement stage");
  EXPECT_EQ(a->ok("castrel.tactical.setEnforcement", {{"boardId", board}, {"stage", "enforce"}}), true);
  EXPECT_TRUE(logged("[tactical-authority] ENFORCEMENT-STAGE board=" + board + " stage=enforce set_by=" + a->user_id));
  // A stage change concerns everyone on the board, so accountId is "*" where a role change names
  // one account. settle yields payloads, while frame, used further down, yields the whole frame
  // with its payload inside.
  for (Member* m : {a.get(), b.get()}) {
    const auto changed = m->settle("tacticalAuthorityChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], json({{"type", "tacticalAuthorityChanged"}, {"boardId", board}, {"accountId", "*"}}));
  }

  // Enforce: refused, audited, whichever form the params take.
  const std::string long_id(129, 'b');
  // Account b lacks the capability for moveNode, yet an oversized field is answered with 400 and
  // not 403: lengths are checked before the gate. long_id is 129 bytes, one over the limit, and is
  // tried as board, as id and as prediction.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } refused[] = {
      {"createUnit", unit_params(board), "403 capability tactical.unit.create required"},
      {"moveNode", json::array({board, unit, 0, 0, nullptr}), "403 capability tactical.unit.edit required"},
      {"moveNode", json::array({long_id, unit, 0, 0, nullptr}), "400 boardId exceeds 128 bytes"},
      {"moveNode", json::array({board, long_id, 0, 0, nullptr}), "400 id exceeds 128 bytes"},
      {"moveNode", {{"boardId", board}, {"id", unit}, {"x", 0}, {"y", 0}, {"predicted", long_id}},
       "400 predicted exceeds 128 bytes"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(b->fail("castrel.tactical." + c.method, c.params), c.expected) << c.method << " " << c.params;
  // Only the two 403 answers leave a row. The 400 answers do not, nor does the denial that was
  // merely logged in the observe stage, or createUnit would be listed twice. A create names no
  // existing object, so its target is empty.
  EXPECT_EQ(
      e2e::sqlite_rows(db(), ("SELECT action || '|' || target_id FROM tactical_admin_audit WHERE kind = 'denial' AND "
                              "board_id = '" + board + "' ORDER BY id")
                                 .c_str()),
      (std::vector<std::string>{"castrel.tactical.createUnit|", "castrel.tactical.moveNode|" + unit}));
  // Pages run from the newest entry back: the moveNode denial, the createUnit denial, then the
  // stage change that came before both.
  const json audit = a->ok("castrel.tactical.adminAudit", {{"boardId", board}});
  ASSERT_EQ(audit.size(), 3u) << audit;
  EXPECT_EQ(audit[0]["action"], "castrel.tactical.moveNode");
  EXPECT_EQ(audit[0]["detail"],
            "capability tactical.unit.edit (none) \xE2\x80\x94 role 'observer' does not hold 'tactical.unit.edit'");
  EXPECT_EQ(audit[1]["detail"],
            "capability tactical.unit.create (none) \xE2\x80\x94 role 'observer' does not hold 'tactical.unit.create'");
  EXPECT_EQ(audit[1]["kind"], "denial");
  EXPECT_EQ(audit[1]["actorId"], b->user_id);
  EXPECT_EQ(audit[2]["kind"], "authority");
  EXPECT_EQ(audit[2]["detail"], "stage \xE2\x86\x92 enforce");
  EXPECT_GT(audit[0]["id"].get<std::uint64_t>(), audit[1]["id"].get<std::uint64_t>());

  // An allowed request whose prediction differs only in case.
  json predicted = unit_params(board);
  // The server's own word is "allow", so the capital alone makes a mismatch. It is reported in the
  // log and does not affect the request, which still succeeds.
  predicted["predicted"] = "Allow";
  EXPECT_EQ(support::outcome(a->call("castrel.tactical.createUnit", predicted)), "ok");
  EXPECT_TRUE(logged("[tactical-authority] PREDICTION-MISMATCH method=castrel.tactical.createUnit board=" + board +
                     " account=" + a->user_id +
                     " cap=tactical.unit.create object=- client=Allow server=allow \xE2\x80\x94 client evaluator "
                     "diverges from the server"));
  // This needle has no board id, so it holds only while no other request on this server predicts
  // "Allow". The count does not wait: it relies on the decision line being out by the time the
  // mismatch line is.
  EXPECT_EQ(count_of("result=ALLOW via=role-bundle(global) predicted=Allow match=NO"), 1u);

  // Off: not evaluated at all, except the administration methods.
  EXPECT_EQ(a->ok("castrel.tactical.setEnforcement", {{"boardId", board}, {"stage", "off"}}), true);
  // Taken after the switch to off, so the lines from the two earlier stages are in both counts and
  // cancel out.
  const std::size_t before = count_of(line_b);
  EXPECT_EQ(support::outcome(b->call("castrel.tactical.createUnit", unit_params(board))), "ok");
  // The role methods stay gated with the stage off; otherwise b could make itself owner of any
  // board that is not enforced.
  EXPECT_EQ(b->fail("castrel.tactical.setRole", {{"boardId", board}, {"accountId", b->user_id}, {"role", "owner"}}),
            "403 capability tactical.board.roles required");
  // The refusal's line comes after anything the createUnit would have written.
  EXPECT_TRUE(server_->process().wait_for_output("[tactical-authority] ENFORCE method=castrel.tactical.setRole board=" +
                                                 board + " account=" + b->user_id));
  EXPECT_EQ(count_of(line_b), before);
}

// The steps build on each other: the number of announcements and the final audit list cover
// everything done to this board from its creation on.
TEST_F(TacticalAuthority, RolesGrantsAndAssignmentsAreSetAuditedAndAnnounced) {
  auto a = member("owner");
  auto b = member("member");
  const std::string board = a->ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  const json role_params = {{"boardId", board}, {"accountId", b->user_id}, {"role", "xo"}};

  EXPECT_EQ(a->ok("castrel.tactical.setRole", role_params), true);
  const json changed = b->frame("tacticalAuthorityChanged");
  EXPECT_EQ(at(changed, "/payload"),
            json({{"type", "tacticalAuthorityChanged"}, {"boardId", board}, {"accountId", b->user_id}}));
  json owner_role = role_params;
  // Role names are matched by case too: "owner" is the role reported for a below, "Owner" is no
  // role. The refusal leaves b with the xo role set before it.
  owner_role["role"] = "Owner";
  EXPECT_EQ(a->fail("castrel.tactical.setRole", owner_role), "400 invalid tactical role");
  const json b_role = b->ok("castrel.tactical.myRole", {{"boardId", board}});
  EXPECT_EQ(b_role["role"], "xo");
  // An exact count, so a capability added to or taken from the xo role has to be reflected here.
  // The same goes for the owner's count below, which is read after a revoke.
  EXPECT_EQ(b_role["capabilities"].size(), 37u);

  // The owner revokes a capability from itself. The administration calls that follow still succeed
  // for a, so this revoke does not shut it out of them.
  const json revoke = {{"boardId", board},          {"accountId", a->user_id}, {"capability", "tactical.board.view"},
                       {"scopeKind", "board"},      {"mode", "revoke"}};
  EXPECT_EQ(a->ok("castrel.tactical.setGrant", revoke), true);
  const json mine = a->ok("castrel.tactical.myAuthority", {{"boardId", board}});
  EXPECT_EQ(mine["role"], "owner");
  EXPECT_EQ(mine["assignment"], nullptr);
  EXPECT_EQ(mine["enforcement"], "observe");
  EXPECT_EQ(mine["capabilities"].size(), 38u);
  EXPECT_EQ(mine["capabilities"][0], "tactical.board.settings");
  // No scopeRef was sent, and it is stored as an empty string. That is why the audit text at the
  // end of this test stops right after "board:".
  EXPECT_EQ(mine["grants"], json::array({{{"accountId", a->user_id},
                                          {"capability", "tactical.board.view"},
                                          {"scopeKind", "board"},
                                          {"scopeRef", ""},
                                          {"mode", "revoke"}}}));
  json team = revoke;
  team["scopeKind"] = "team";
  EXPECT_EQ(a->fail("castrel.tactical.setGrant", team), "400 invalid capability, scope kind, or mode");
  // Removing a grant that is not there answers false and is no error. As nothing changed, it is
  // neither announced nor audited.
  json absent = revoke;
  absent["capability"] = "tactical.unit.create";
  EXPECT_EQ(a->ok("castrel.tactical.removeGrant", absent), false);
  EXPECT_EQ(a->settle("tacticalAuthorityChanged").size(), 2u);  // setRole and setGrant only

  const json assign = {{"boardId", board}, {"accountId", b->user_id}, {"assignment", "Lead"}, {"wingId", "w1"}};
  // The assignment text is limited in characters and the two references in bytes. 121 and 65 are
  // each one over their limit.
  const struct {
    json params;
    std::string expected;
  } refused[] = {
      {{{"boardId", board}, {"accountId", b->user_id}, {"assignment", std::string(121, 'x')}},
       "400 assignment exceeds 120 characters"},
      {{{"boardId", board}, {"accountId", b->user_id}, {"assignment", "L"}, {"wingId", std::string(100, 'w')}},
       "400 wingId exceeds 64 bytes"},
      {{{"boardId", board}, {"accountId", b->user_id}, {"assignment", "L"}, {"teamRef", std::string(65, 't')}},
       "400 teamRef exceeds 64 bytes"},
      {{{"boardId", board}, {"accountId", "usr_nobody"}, {"assignment", "L"}}, "404 no such account"},
      // The gate answers before the handler: nobody holds a role on a board that does not exist.
      {{{"boardId", "board-none"}, {"accountId", b->user_id}, {"assignment", "L"}},
       "403 capability tactical.board.roles required"},
  };
  for (const auto& c : refused) EXPECT_EQ(a->fail("castrel.tactical.setAssignment", c.params), c.expected) << c.params;
  // Counts the whole table and not just this board's rows, so it holds only while no other test
  // leaves an assignment in this database. It also has to run before the valid assignment below.
  EXPECT_EQ(e2e::sqlite_rows(db(), "SELECT COUNT(*) FROM tactical_assignments"), std::vector<std::string>{"0"});

  const json set = a->ok("castrel.tactical.setAssignment", assign);
  EXPECT_EQ(at(set, "/op/type"), "upsertAssignment");
  EXPECT_EQ(at(set, "/op/assignment/wingId"), "w1");
  // The caller's reply and the frame sent to b are compared whole: both carry the same event.
  EXPECT_EQ(at(b->frame("tacticalEvent"), "/payload/event"), set);
  EXPECT_EQ(b->ok("castrel.tactical.myAuthority", {{"boardId", board}})["assignment"], at(set, "/op/assignment"));
  // The op is compared whole as well, so any field besides type and id would fail here.
  const json cleared = a->ok("castrel.tactical.clearAssignment", {{"boardId", board}, {"accountId", b->user_id}});
  EXPECT_EQ(at(cleared, "/op"), json({{"type", "removeEntity"}, {"id", at(set, "/op/assignment/id")}}));
  EXPECT_EQ(a->fail("castrel.tactical.clearAssignment", {{"boardId", board}, {"accountId", b->user_id}}),
            "404 no such assignment");

  // Four changes took effect and four entries are listed, newest first. The one 403 was for
  // board-none, so it could not show up under this board.
  std::vector<std::string> details;
  for (const json& e : a->ok("castrel.tactical.adminAudit", {{"boardId", board}})) details.push_back(e["detail"]);
  EXPECT_EQ(details, (std::vector<std::string>{"assignment cleared", "assignment \xE2\x86\x92 Lead (wing w1)",
                                               "revoke tactical.board.view @ board:", "role \xE2\x86\x92 xo"}));
}

TEST_F(TacticalAuthority, ALockedBoardRefusesAllButTheExemptMethodsAndTheLockHolder) {
  auto a = member("owner");
  auto b = member("member");
  const std::string board = a->ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  // With the stage off, moveNode is not evaluated for capabilities, so the refusals below can come
  // only from the lock.
  EXPECT_EQ(a->ok("castrel.tactical.setEnforcement", {{"boardId", board}, {"stage", "off"}}), true);
  // Set in the database directly, which relies on the server seeing the changed row at the next
  // request.
  ASSERT_EQ(e2e::sqlite_exec(db(), "UPDATE tactical_boards SET locked = 1 WHERE id = '" + board + "'"), "");
  // No unit-1 was created and the last array lacks most of its values, yet each form gets the
  // lock's answer: the lock is checked before the handler looks at the rest.
  for (const json& params : {json({{"boardId", board}, {"id", "unit-1"}, {"x", 0}, {"y", 0}}),
                             json::array({board, "unit-1", 0, 0, nullptr}), json::array({board})})
    EXPECT_EQ(b->fail("castrel.tactical.moveNode", params), "403 board is locked for briefing") << params;
  // Exempt from the lock but not from the gate: the answer names the capability, although the
  // stage is off. The history stays empty because neither creating the board nor changing its
  // stage is a board event.
  EXPECT_EQ(b->fail("castrel.tactical.setBriefingLock", {{"boardId", board}, {"locked", false}}),
            "403 capability tactical.board.lock required");
  EXPECT_EQ(b->ok("castrel.tactical.history", {{"boardId", board}, {"after", 0}}), json::array());
  EXPECT_EQ(b->ok("castrel.tactical.myAuthority", {{"boardId", board}})["enforcement"], "off");
  // The owner holds the lock: its request reaches the handler.
  EXPECT_EQ(support::outcome(a->call("castrel.tactical.createUnit", unit_params(board))), "ok");
}

TEST_F(TacticalAuthority, AuditPagesAreCappedAndAHugeBeforeListsFromTheNewest) {
  auto a = member("owner");
  const std::string board = a->ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  // Writes "role 1" to "role 600" in ascending order. 600 is above the cap of 500, so a capped
  // page can be told from a complete one, and the newest entry is known by its text.
  ASSERT_EQ(e2e::sqlite_exec(db(),
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                   "INSERT INTO tactical_admin_audit (board_id, kind, action, actor_id, target_id, detail, "
                   "created_at) SELECT '" +
                       board + "', 'authority', 'setRole', 'x', 'y', 'role ' || i, 't' FROM n"),
            "");
  // No limit gives 100, 1000 is cut to 500, and 0 means an empty page and not the default.
  // UINT64_MAX does not fit SQLite's signed 64-bit integers: taken bit for bit it would be -1, and
  // no entry would lie before it.
  const struct {
    json params;
    std::size_t size;
  } cases[] = {
      {{{"boardId", board}}, 100},
      {{{"boardId", board}, {"limit", 1000}}, 500},
      {{{"boardId", board}, {"limit", 0}}, 0},
      {{{"boardId", board}, {"limit", 3}, {"before", UINT64_MAX}}, 3},
  };
  for (const auto& c : cases) {
    const json page = a->ok("castrel.tactical.adminAudit", c.params);
    EXPECT_EQ(page.size(), c.size) << c.params;
    // Indexing an empty const json array is undefined, and the page for limit 0 is empty.
    if (!page.empty()) {
      EXPECT_EQ(page[0]["detail"], "role 600") << c.params;
    }
  }
}

// Needs a server of its own, since the override is handed over when the server is constructed. The
// members are declared after the server and so are destroyed before it.
TEST(TacticalOverride, AnEnforcedBoardIsObservedWhileTheOverrideSaysSo) {
  support::TestServer server({{"QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE", "observe"}}, true);
  Member a(server, server.register_member("owner"));
  Member b(server, server.register_member("member"));
  const std::string board = a.ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  // The stage is still accepted and stored under the override; only its effect changes. The log
  // line below shows both values, and b's request passes where enforce would refuse it.
  EXPECT_EQ(a.ok("castrel.tactical.setEnforcement", {{"boardId", board}, {"stage", "enforce"}}), true);
  EXPECT_EQ(support::outcome(b.call("castrel.tactical.createUnit", unit_params(board))), "ok");
  EXPECT_TRUE(server.process().wait_for_output("[tactical-authority] EMERGENCY-OVERRIDE board=" + board +
                                               " stored=enforce effective=observe "
                                               "(QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE)\n"));
  EXPECT_TRUE(server.process().wait_for_output("[tactical-authority] LOG-ONLY method=castrel.tactical.createUnit"));
}

}  // namespace tactical_authority_test
