// The mission board through the running server: who may post, attach, lead,
// join and progress a mission, guarded status presses, and paging through
// the finished missions.

#include <string>

#include "ops_roster_fixture.hpp"

namespace {

using namespace ops_e2e;
using support::outcome;

// One mission goes through its whole life here, from posting to deletion, so each step relies on
// the team, leader and revision left by the one before.
TEST_F(OpsRoster, MissionsAreLedByTheirLeaderCreatorOrManagers) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto pia = server_.register_member("pia");
  const auto tom = server_.register_member("tom");
  const auto out = server_.register_member("outsider");
  Member b(server_, boss), p(server_, pia), t(server_, tom), o(server_, out);
  ASSERT_TRUE(b.welcomed && p.welcomed && t.welcomed && o.welcomed);

  // A plain member posts a mission of their own, led by themselves.
  const json mission = p.ok("ops.mission.create", {{"title", "Escort"}, {"teamSlots", 2}});
  const std::string id = mission.value("id", "");
  EXPECT_EQ(mission["leaderId"], pia.user_id);
  EXPECT_EQ(mission["status"], "available");
  ASSERT_EQ(mission["members"].size(), 1u);
  EXPECT_EQ(at(mission, "/members/0/accountId"), pia.user_id);
  EXPECT_EQ(at(mission, "/members/0/role"), "leader");
  // A change reaches a member outside the mission as two frames. Reading them also empties the
  // queue, which the bare calls of this helper further down rely on.
  EXPECT_EQ(changes(o).size(), 2u);

  const std::string op = make_op(b);
  // Drops what creating the operation sent, so the loop below starts from an empty queue.
  changes(o);
  const std::string led = "403 mission leadership or manageMissions required";
  struct Case {
    Member* who;
    const char* method;
    json params;
    std::string expected;
  };
  // Rows with an unknown account or operation are sent by Pia, who does lead the mission, so it is
  // the target that is refused and not the caller. The guarded calls each have their own key, so
  // none can be answered with a replay of another.
  const Case cases[] = {
      {&p,
       "ops.mission.create",
       {{"title", "X"}, {"leaderId", tom.user_id}},
       "403 permission required: manageMissions"},
      {&p,
       "ops.mission.create",
       {{"title", "X"}, {"operationId", op}},
       "403 operation leadership required to attach a mission"},
      {&p, "ops.mission.create", {{"title", "X"}, {"operationId", "op_none"}}, "404 no such operation"},
      {&p, "ops.mission.create", {{"title", ""}}, "400 title is required"},
      {&o, "ops.mission.update", {{"id", id}, {"title", "Mine"}}, led},
      {&o, "ops.mission.delete", {{"id", id}}, led},
      {&o, "ops.mission.join", {{"id", id}, {"accountId", tom.user_id}}, led},
      {&p, "ops.mission.join", {{"id", id}, {"accountId", "usr_none"}}, "404 no such account"},
      {&p, "ops.mission.update", {{"id", id}, {"leaderId", "usr_none"}}, "404 no such account"},
      {&p,
       "ops.mission.update",
       {{"id", id}, {"operationId", op}},
       "403 operation leadership required to attach a mission"},
      {&o, "ops.mission.update", {{"id", "mis_none"}}, "404 no such mission"},
      {&o,
       "ops.mission.setStatus",
       {{"id", id}, {"status", "active"}, {"idempotencyKey", "o1"}, {"expectedRevision", 1}},
       led},
      {&o,
       "ops.mission.setProgress",
       {{"id", id}, {"progress", 5}, {"idempotencyKey", "o2"}, {"expectedRevision", 1}},
       "403 mission team membership required"},
      {&o,
       "ops.mission.setProgress",
       {{"id", "mis_none"}, {"progress", 5}, {"idempotencyKey", "o3"}, {"expectedRevision", 1}},
       "404 no such mission"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(outcome(k.who->call(k.method, k.params)), k.expected) << k.method << " " << k.params.dump();
    // Checked after every row, so a refused call that still announced something is reported next
    // to its own method.
    EXPECT_TRUE(changes(o).empty()) << k.method;
  }

  // The outsider joins on their own; the team is full after them.
  const json joined = o.ok("ops.mission.join", {{"id", id}, {"role", "gunner"}});
  EXPECT_EQ(joined["members"].size(), 2u);
  const std::uint64_t rev = joined.value("revision", 0u);
  const json full = p.call("ops.mission.join", {{"id", id}, {"accountId", tom.user_id}});
  EXPECT_EQ(outcome(full), "409 mission team is full");
  EXPECT_EQ(at(full, "/error/kind"), "conflict");

  // Uses the revision from the join; the refused third member did not raise it.
  const json active = p.call("ops.mission.setStatus",
                             {{"id", id}, {"status", "active"}, {"idempotencyKey", "s1"}, {"expectedRevision", rev}});
  // The stored result of a status press: the mission and whether it changed.
  EXPECT_EQ(at(active, "/result/mission/status"), "active") << active.dump();
  EXPECT_EQ(at(active, "/result/changed"), true);
  changes(b);
  // The same key with the same, now outdated, revision gives back the stored result, including
  // "changed" as it was the first time.
  EXPECT_EQ(p.call("ops.mission.setStatus",
                   {{"id", id}, {"status", "active"}, {"idempotencyKey", "s1"}, {"expectedRevision", rev}})["result"],
            active["result"]);
  EXPECT_TRUE(changes(b).empty());  // a replay publishes nothing

  // Any team member reports progress.
  const json progress = o.call("ops.mission.setProgress",
                               {{"id", id}, {"progress", 40}, {"idempotencyKey", "g1"}, {"expectedRevision", rev + 1}});
  EXPECT_EQ(at(progress, "/result/progress"), 40);
  EXPECT_EQ(changes(b).size(), 2u);

  // The creator, no longer its leader, still leads it: takes a member out.
  EXPECT_EQ(p.ok("ops.mission.update", {{"id", id}, {"leaderId", tom.user_id}})["leaderId"], tom.user_id);
  const json left = p.ok("ops.mission.leave", {{"id", id}, {"accountId", out.user_id}});
  for (const auto& member : left["members"]) EXPECT_NE(member["accountId"], out.user_id);
  // A manager attaches it to an operation without leading it.
  EXPECT_EQ(b.ok("ops.mission.update", {{"id", id}, {"operationId", op}})["operationId"], op);
  EXPECT_EQ(p.ok("ops.mission.delete", {{"id", id}}), json({{"deleted", id}}));
  // Deleting is not repeatable: the second call finds nothing and says so.
  EXPECT_EQ(p.fail("ops.mission.delete", {{"id", id}}), "404 no such mission");
}

// Writes the missions straight into the store and then reads them back through the server, because
// 203 of them are needed to pass the largest page.
TEST_F(OpsRoster, MissionHistoryPagesThroughFinishedMissions) {
  const auto member = server_.register_member("mike");
  // The server is stopped while the test writes to the store directly. The inner block closes that
  // store again before the restart.
  server_.stop();
  {
    auto seeded = store();
    ASSERT_TRUE(seeded);
    // Missions 0 to 201 are cancelled, which makes 202 finished ones, and the last is left open. A
    // page of 200 therefore leaves exactly 2.
    for (int i = 0; i < 203; ++i) {
      operations::MissionCreateParams p;
      p.title = "M" + std::to_string(i);
      // All missions share the same creation and cancellation times, so time alone cannot tell the
      // pages where to part.
      auto made = seeded->create_mission(p, member.user_id, "2026-03-01T10:00:00Z");
      ASSERT_TRUE(made) << made.error().text();
      if (i == 202) break;  // one stays on the board
      ASSERT_TRUE(
          seeded->set_mission_status_unkeyed(made->value.id, "cancelled", member.user_id, "2026-03-01T11:00:00Z"));
    }
  }
  server_.restart();
  Member m(server_, member);
  ASSERT_TRUE(m.welcomed);

  EXPECT_EQ(m.ok("ops.mission.history", json::object())["missions"].size(), 50u);
  // A limit above the maximum is cut down to 200 rather than refused, while without a limit the
  // page holds 50.
  const json first = m.ok("ops.mission.history", {{"limit", 1000}});
  ASSERT_EQ(first["missions"].size(), 200u);
  EXPECT_EQ(first["exhausted"], false);
  const std::string next = first.value("nextBefore", "");
  // The cursor is made of parts joined by a bar; the test passes it back unchanged and relies on
  // nothing else inside it.
  EXPECT_NE(next.find('|'), std::string::npos);
  const json rest = m.ok("ops.mission.history", {{"limit", 1000}, {"before", next}});
  ASSERT_EQ(rest["missions"].size(), 2u);
  EXPECT_EQ(rest["exhausted"], true);
  // An empty cursor goes together with "exhausted" on the last page.
  EXPECT_EQ(rest["nextBefore"], "");
  for (const auto& page : {first, rest})
    for (const auto& mission : page["missions"]) EXPECT_EQ(mission["status"], "cancelled");
  EXPECT_EQ(m.fail("ops.mission.history", {{"limit", -1}}), "400 invalid ops.mission.history params");
}

}  // namespace
