// An operation's unit tree and its members' participations through the
// running server: who may build which part of the tree, what deleting a unit
// clears, guarded presses with their replays, and who may place or report
// for which member, with the position-sharing follow-ups.

#include <string>
#include <vector>

#include "common/time.hpp"
#include "ops_roster_fixture.hpp"

namespace {

using namespace ops_e2e;
using support::outcome;

// The record with that id (or accountId) in a snapshot list; null when none.
json find_in(const json& list, const std::string& key, const std::string& id) {
  // An entry without the key reads as "" and so matches only an empty id. The first match wins and
  // is returned as a copy.
  for (const auto& e : list)
    if (e.value(key, "") == id) return e;
  // A null result suits only an is_null() check. Calling value() on it throws a type_error, so a
  // caller that chains value() relies on the record being there.
  return nullptr;
}

// The tree is alpha, led by lead, with alpha1 below it, led by sub. The commander and the manager
// stand above both, and plain holds no post, which makes that connection a neutral observer for
// the change frames.
TEST_F(OpsRoster, UnitLeadersCommandOnlyTheUnitsBelowTheirOwn) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto cmdr = server_.register_member("cmdr");
  const auto lead = server_.register_member("lead");
  const auto sub = server_.register_member("sub");
  const auto plain = server_.register_member("plain");
  Member b(server_, boss), c(server_, cmdr), l(server_, lead), s(server_, sub), p(server_, plain);
  ASSERT_TRUE(b.welcomed && c.welcomed && l.welcomed && s.welcomed && p.welcomed);

  // Naming cmdr as commander is the only thing that gives that member authority here; no role is
  // granted. The next line relies on it, since make_unit needs an accepted call.
  const std::string op = make_op(b, {{"commanderId", cmdr.user_id}});
  const std::string alpha = make_unit(c, op, "", lead.user_id);  // the commander places a top unit
  const std::string alpha1 = make_unit(b, op, alpha, sub.user_id);
  // Reads away the frames of the set-up. The loop counts frames for each case, so any left over
  // would be charged to the first one.
  changes(p);

  struct Case {
    Member* who;
    const char* method;
    json params;
    std::string expected;
  };
  const std::string refused = "403 operations authority required";
  // The cases share one tree and run in order. Leading alpha gives lead power over alpha1 but not
  // over alpha itself, nor over a new unit directly under it. The last two belong together: once
  // alpha1 is moved to the top it no longer stands below alpha, so the same leader's rename is
  // refused.
  const Case cases[] = {
      {&l, "ops.unit.create", {{"operationId", op}, {"name", "Top"}}, refused},
      {&l, "ops.unit.create", {{"operationId", op}, {"name", "Beside"}, {"parentId", alpha}}, refused},
      {&l, "ops.unit.create", {{"operationId", op}, {"name", "Below"}, {"parentId", alpha1}}, "ok"},
      {&l, "ops.unit.update", {{"id", alpha}, {"name", "Mine"}}, refused},
      {&l, "ops.unit.delete", {{"id", alpha}}, refused},
      {&l, "ops.unit.update", {{"id", alpha1}, {"notes", "held"}}, "ok"},
      {&s, "ops.unit.update", {{"id", alpha1}, {"notes", "mine"}}, refused},
      {&p, "ops.unit.create", {{"operationId", op}, {"name", "X"}, {"parentId", alpha1}}, refused},
      {&p, "ops.unit.create", {{"operationId", op}, {"name", "X"}, {"parentId", "   "}}, refused},
      {&c, "ops.unit.create", {{"operationId", "op_none"}, {"name", "X"}}, "404 no such operation"},
      {&c, "ops.unit.update", {{"id", "unit_none"}}, "404 no such unit"},
      {&c, "ops.unit.delete", {{"id", 5}}, "400 invalid ops.unit.delete params"},
      {&c, "ops.unit.create", {{"operationId", op}, {"name", " "}}, "400 name is required"},
      // Only where the unit stands is tested: the leader may hang it anywhere.
      {&l, "ops.unit.update", {{"id", alpha1}, {"parentId", ""}}, "ok"},
      {&l, "ops.unit.update", {{"id", alpha1}, {"name", "Gone"}}, refused},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(k.who->call(k.method, k.params)), k.expected) << k.method << " " << k.params.dump();
    // Read after refused cases as well, so that an unexpected frame fails the case that caused it
    // and not the next one.
    const json seen = changes(p);
    if (k.expected == "ok")
      EXPECT_EQ(seen.size(), 2u) << k.method;  // the change, then actionsChanged
    else
      EXPECT_TRUE(seen.empty()) << k.method << " " << seen.dump();
  }
}

// Three kinds of links point at the deleted unit: board units, a child unit and a participation.
// Each has to lose its reference while the record holding it stays.
TEST_F(OpsRoster, DeletingAUnitClearsItsBoardLinksAndKeepsItsMembersAndChildren) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto mike = server_.register_member("mike");
  Member b(server_, boss), m(server_, mike);
  ASSERT_TRUE(b.welcomed && m.welcomed);
  const std::string board = b.ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  const std::string op = make_op(b, {{"tacticalBoardId", board}});
  const std::string alpha = make_unit(b, op);
  const std::string alpha1 = make_unit(b, op, alpha);
  join(b, m, op, alpha);
  // Two board units are tied to the same roster unit, so clearing only the first link found would
  // show below as one tacticalEvent in place of two.
  for (int i = 0; i < 2; ++i) {
    const json made = b.ok("castrel.tactical.createUnit", {{"boardId", board}, {"callsign", "c"}, {"x", i}, {"y", 0}});
    const std::string board_unit = at(made, "/op/unit/id");
    ASSERT_EQ(outcome(b.call("castrel.tactical.setUnitRoster",
                             {{"boardId", board}, {"id", board_unit}, {"rosterUnitId", alpha}})),
              "ok");
  }
  // Creating and linking the board units may have left frames waiting. They have to go before the
  // delete, because the tacticalEvent count below is exact.
  m.settle_any({"tacticalEvent", "opsEvent", "actionsChanged"});

  EXPECT_EQ(b.ok("ops.unit.delete", {{"id", alpha}}), json({{"deleted", alpha}}));
  const auto seen = m.settle_any({"tacticalEvent"});
  EXPECT_EQ(seen.size(), 2u);
  const json snap = m.ok("ops.snapshot", json::object());
  EXPECT_TRUE(find_in(snap["units"], "id", alpha).is_null());
  // The "?" default tells a missing field from an empty one: "" comes back only when parentId is
  // there and cleared. The child thus becomes a top unit. The unitId check below works the same
  // way.
  EXPECT_EQ(find_in(snap["units"], "id", alpha1).value("parentId", "?"), "");
  const json part = find_in(snap["participations"], "accountId", mike.user_id);
  EXPECT_EQ(part.value("unitId", "?"), "");
  EXPECT_EQ(part.value("rsvp", ""), "yes");
}

// Covers the two guards on a press, the idempotency key and the expected revision. The revision
// moves only on an applied press, so the numbers passed below also show that replays and refusals
// left it alone.
TEST_F(OpsRoster, AParticipationPressIsAppliedOnce) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto mike = server_.register_member("mike");
  Member b(server_, boss), m(server_, mike);
  ASSERT_TRUE(b.welcomed && m.welcomed);
  const std::string op = make_op(b);
  changes(m);

  // Built by hand with a fixed key, because press() makes a new key on each call and could not
  // send a replay. Revision 0 stands for a member who has not answered yet.
  const json first = {{"operationId", op}, {"rsvp", "yes"}, {"idempotencyKey", "k1"}, {"expectedRevision", 0}};
  const json reply = m.call("ops.participation.set", first);
  const json part = reply["result"];
  EXPECT_EQ(part["revision"], 1);
  EXPECT_EQ(part["rsvp"], "yes");
  EXPECT_EQ(part["accountId"], mike.user_id);
  EXPECT_EQ(changes(m).size(), 2u);

  // The replay still carries expectedRevision 0 although the record is now at 1. It gets the first
  // answer back, not a 409, so the key has to be looked up before the revision is compared.
  EXPECT_EQ(m.call("ops.participation.set", first)["result"].dump(), part.dump());
  EXPECT_TRUE(changes(m).empty());
  json other = first;
  other["rsvp"] = "no";
  EXPECT_EQ(m.fail("ops.participation.set", other),
            "400 idempotencyKey reused for a different request — mint a new "
            "key per press");
  // press() brings an unused key, so this request gets past the key check and fails on the
  // revision alone: 0 sent against 1 stored.
  const json stale = press(m, op, {{"rsvp", "no"}}, 0);
  EXPECT_EQ(outcome(stale),
            "409 changed by someone else (revision 1, you have "
            "0) — refresh and try again");
  EXPECT_EQ(at(stale, "/error/kind"), "stale");
  EXPECT_TRUE(changes(m).empty());

  // The stored revision is still 1 after the replay and the two refusals. A fuelPct of 150 is cut
  // to 100 and not refused, and this press moves the record to 2, the number the manager sends
  // next.
  const json full = press(m, op, {{"fuelPct", 150}, {"operationalState", "rtb"}, {"checkedIn", true}}, 1);
  EXPECT_EQ(at(full, "/result/fuelPct"), 100);
  EXPECT_EQ(at(full, "/result/stateSource"), "player");
  EXPECT_NE(at(full, "/result/checkedInAt"), "");
  // stateSource is not sent by the client. It follows from who presses: "player" when members
  // report for themselves, "commander" when the manager does it for them.
  const json by_boss = press(b, op, {{"accountId", mike.user_id}, {"operationalState", "active"}}, 2);
  EXPECT_EQ(at(by_boss, "/result/stateSource"), "commander");
}

// Lead leads alpha. Alice starts in alpha1 below it, oscar in bravo outside it, nobody has said
// yes without a unit, and fresh has not answered at all, which is why fresh needs no connection
// and serves only as a target.
TEST_F(OpsRoster, OnceStagingBeginsLeadershipPlacesMembers) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto lead = server_.register_member("lead");
  const auto a = server_.register_member("alice");
  const auto o = server_.register_member("oscar");
  const auto n = server_.register_member("nobody");
  const auto fresh = server_.register_member("fresh");
  Member b(server_, boss), l(server_, lead), ma(server_, a), mo(server_, o), mn(server_, n);
  ASSERT_TRUE(b.welcomed && l.welcomed && ma.welcomed && mo.welcomed && mn.welcomed);

  const std::string op = make_op(b);
  const std::string alpha = make_unit(b, op, "", lead.user_id);
  const std::string alpha1 = make_unit(b, op, alpha);
  const std::string bravo = make_unit(b, op);
  // Before staging a member places themselves.
  ASSERT_EQ(outcome(press(ma, op, {{"rsvp", "yes"}, {"unitId", alpha1}, {"role", "pilot"}}, 0)), "ok");
  join(b, mo, op, bravo);
  join(b, mn, op);
  // Placements have to be done by now, since members lose the right to place themselves at
  // staging. The revisions stand at 1 for alice (one press), 2 for oscar (answer, then placement),
  // 1 for nobody and 0 for fresh.
  go_live(b, op);
  changes(ma);

  const std::string staged = "403 assignments are managed by leadership once staging begins";
  const std::string rsvp = "403 an RSVP is the member's own answer — set their unit or role instead";
  const std::string refused = "403 operations authority required";
  struct Case {
    Member* who;
    std::string member;  // "" for the caller
    json fields;
    std::uint64_t revision;
    std::string expected;
  };
  // The revision column follows each target through the accepted rows: alice goes 1, 2, 3, 4,
  // nobody 1, 2, 3, fresh 0, 1, and oscar stays at 2. The first row sends 2 while alice is at 1
  // and still gets the 403, so that refusal comes before the revision check. Adding or moving an
  // accepted row shifts the numbers after it.
  const Case cases[] = {
      {&ma, "", {{"role", "pilot"}}, 2, staged},  // also when unchanged
      {&ma, "", {{"rsvp", "maybe"}, {"operationalState", "rtb"}}, 1, "ok"},
      {&b, a.user_id, {{"rsvp", "no"}}, 2, rsvp},
      {&l, a.user_id, {{"operationalState", "servicing"}}, 2, "ok"},     // in the leader's branch
      {&l, o.user_id, {{"operationalState", "servicing"}}, 2, refused},  // another branch
      {&l, n.user_id, {{"operationalState", "servicing"}}, 1, "ok"},     // no unit: placeable
      {&l, a.user_id, {{"unitId", alpha}}, 3, "ok"},
      {&l, a.user_id, {{"unitId", bravo}}, 4, refused},
      {&l, o.user_id, {{"unitId", alpha1}}, 2, refused},
      {&l, n.user_id, {{"unitId", alpha1}}, 2, "ok"},
      {&l, fresh.user_id, {{"unitId", alpha1}}, 0, "ok"},
      {&mo, "", {{"unitId", alpha}}, 2, staged},
  };
  for (const auto& k : cases) {
    // Copied because the table is const. The accountId is added only for another member; leaving
    // it out makes the press the caller's own.
    json fields = k.fields;
    if (!k.member.empty()) fields["accountId"] = k.member;
    EXPECT_EQ(outcome(press(*k.who, op, fields, k.revision)), k.expected) << fields.dump();
    const json seen = changes(ma);
    // Alice hears of accepted presses on others too, so one connection is enough to watch the
    // whole table.
    EXPECT_EQ(seen.empty(), k.expected != "ok") << fields.dump();
  }

  // Removing: oneself always; another member as the assignment test says.
  EXPECT_EQ(l.fail("ops.participation.remove", {{"operationId", op}, {"accountId", o.user_id}}), refused);
  // The leader gets the same 403 for an id with no participation as for oscar, so the answer does
  // not tell whether that member takes part.
  EXPECT_EQ(l.fail("ops.participation.remove", {{"operationId", op}, {"accountId", "usr_none"}}), refused);
  EXPECT_TRUE(changes(ma).empty());
  // The manager passes the test; the store finds nothing to remove.
  EXPECT_EQ(b.fail("ops.participation.remove", {{"operationId", op}, {"accountId", "usr_none"}}), "404 not found");
  EXPECT_TRUE(changes(ma).empty());
  // Allowed because an accepted case above moved alice into alpha, the leader's own unit. Placing
  // and removing members reaches that unit itself, while editing the unit does not.
  EXPECT_EQ(l.ok("ops.participation.remove", {{"operationId", op}, {"accountId", a.user_id}}),
            json({{"removed", a.user_id}}));
  // Oscar could not change his own unit a moment ago, yet he may still leave. Without an accountId
  // the removal is for the caller.
  EXPECT_EQ(mo.ok("ops.participation.remove", {{"operationId", op}}), json({{"removed", o.user_id}}));
}

// Mike shares from alpha, and victor sits in alpha1 below it, so victor sees him through the unit
// scope. Moving mike to bravo breaks that link, and removing him afterwards ends it for the
// manager as well.
TEST_F(OpsRoster, MovingOrRemovingASharingMemberTellsWhoLosesSight) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto mike = server_.register_member("mike");
  const auto victor = server_.register_member("victor");
  Member b(server_, boss), m(server_, mike), v(server_, victor);
  ASSERT_TRUE(b.welcomed && m.welcomed && v.welcomed);
  const std::string op = make_op(b);
  const std::string alpha = make_unit(b, op);
  const std::string alpha1 = make_unit(b, op, alpha);
  const std::string bravo = make_unit(b, op);
  join(b, m, op, alpha);
  join(b, v, op, alpha1);
  go_live(b, op);
  for (Member* who : {&m, &v})
    ASSERT_EQ(outcome(who->call("position.share.set", {{"operationId", op}, {"enabled", true}, {"scope", "unit"}})),
              "ok");
  const json observation = {{"frameId", "space:stanton"},
                            {"x", 1},
                            {"y", 2},
                            {"z", 3},
                            {"units", "m"},
                            {"confidence", 0.5},
                            {"sequence", 1},
                            {"source", "adapter"},
                            {"adapterId", "a1"},
                            {"observedAt", common::now_rfc3339()}};
  ASSERT_EQ(outcome(m.call("position.report", {{"operationId", op}, {"observation", observation}})), "ok");
  // Victor, one unit below, sees Mike.
  ASSERT_FALSE(
      v.frame("positionUpdate", [&](const json& p) { return at(p, "/update/accountId") == mike.user_id; }).is_null());
  // All three queues are emptied once the report has arrived. The frames waited for below are also
  // positionUpdates about mike, and the earlier one would match in their place.
  m.settle("positionUpdate");
  v.settle("positionUpdate");
  b.settle("positionUpdate");

  // Mike's participation is at revision 2 after the two presses of join(). Going live and sharing
  // a position do not move it.
  ASSERT_EQ(outcome(press(b, op, {{"accountId", mike.user_id}, {"unitId", bravo}}, 2)), "ok");
  // The predicate is given the payload, so its path starts at /update. The returned value is the
  // whole frame, so the check after it starts at /payload.
  const json lost =
      v.frame("positionUpdate", [&](const json& p) { return at(p, "/update/accountId") == mike.user_id; });
  EXPECT_EQ(at(lost, "/payload/update/removed"), true);
  // The moved member gets a different message from the viewer who lost him: a resync, as his own
  // unit, and with it what he may see, has changed.
  const json resync = m.frame("positionUpdate", [](const json& p) { return at(p, "/update/resync") == true; });
  EXPECT_FALSE(resync.is_null());

  // The move may have sent the manager an update about mike too. Emptying the queue ties the frame
  // found below to the removal.
  b.settle("positionUpdate");
  EXPECT_EQ(b.ok("ops.participation.remove", {{"operationId", op}, {"accountId", mike.user_id}}),
            json({{"removed", mike.user_id}}));
  const json gone =
      b.frame("positionUpdate", [&](const json& p) { return at(p, "/update/accountId") == mike.user_id; });
  EXPECT_EQ(at(gone, "/payload/update/removed"), true);
}

}  // namespace
