// Board history and snapshots against the real binary: undo and redo seen
// live by another member, the snapshot and resync reads, saved snapshots,
// restore and clone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "tactical_fixture.hpp"

using json = nlohmann::json;

namespace {

using support::at;

// Drives one board through several members and compares what a call returns with the ops another
// member receives and with what a later read or the database shows. The expected frames are exact,
// so a test drains a member with settle or ops before the step it measures; otherwise leftovers
// would be counted with the next step. History belongs to the board, not to a member: one member
// can undo what another did.
class TacticalHistory : public e2e::TacticalSuite {};

TEST_F(TacticalHistory, UndoAndRedoReachEveryMember) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u = unit(*a, id, "V");
  call(*a, "renameBoard", {{"boardId", id}, {"name", "Renamed"}});
  call(*a, "setRole", {{"boardId", id}, {"accountId", b->user_id}, {"role", "commander"}});
  a->settle("tacticalEvent");
  b->settle("tacticalEvent");

  // The rename is not a step: undo takes back the unit's creation.
  EXPECT_EQ(call(*b, "undo", {{"boardId", id}}), 1);
  auto seen = ops(*a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "removeEntity");
  EXPECT_EQ(seen[0]["id"], u);
  EXPECT_EQ(seen[0]["actorId"], b->user_id);
  // The unit's creation was the one step on the board, so 0 ops come back. The role change, like
  // the rename, cannot be undone this way.
  EXPECT_EQ(call(*a, "undo", {{"boardId", id}}), 0);
  // Drops the removal frame, so that the next read of b holds the redo alone.
  b->settle("tacticalEvent");

  EXPECT_EQ(call(*a, "redo", {{"boardId", id}}), 1);
  seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "upsertUnit");
  // The unit returns at revision 2: a redo counts as a further change of the unit and does not
  // bring back the old number.
  EXPECT_EQ(at(seen[0], "/unit/revision"), 2);
  EXPECT_EQ(call(*a, "redo", {{"boardId", id}}), 0);
  EXPECT_EQ(at(call(*a, "snapshot", {{"boardId", id}}), "/board/name"), "Renamed");

  // The lock stops an observer from moving the history either way, while the owner's undo below
  // still works.
  call(*a, "setBriefingLock", {{"boardId", id}, {"locked", true}});
  auto c = member("c");  // an observer
  EXPECT_EQ(fail(*c, "undo", {{"boardId", id}}), "403 board is locked for briefing");
  EXPECT_EQ(fail(*c, "redo", {{"boardId", id}}), "403 board is locked for briefing");
  // The redone creation is a step again, so there is one op to undo.
  EXPECT_EQ(call(*a, "undo", {{"boardId", id}}), 1);
}

TEST_F(TacticalHistory, SnapshotsAreReadSavedRestoredAndCloned) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  unit(*a, id, "A");
  call(*a, "createAlert", {{"boardId", id}, {"category", "threat"}, {"message", "m"}});

  const json snap = call(*b, "snapshot", {{"boardId", id}});
  EXPECT_EQ(snap, call(*b, "resync", {{"boardId", id}}));
  EXPECT_EQ(snap.size(), 18u);
  // The unit and the alert each took a sequence number, while the board's own revision stays at 1.
  EXPECT_EQ(snap["seq"], 2);
  EXPECT_EQ(snap["revision"], 1);
  EXPECT_EQ(fail(*b, "resync", {{"boardId", "board-nope"}}), "404 no such tactical board");
  EXPECT_EQ(fail(*b, "snapshot", {{"boardId", std::string(300, 'x')}}), "404 no such tactical board");
  // The key is "board" instead of "boardId". Both reads name their params "snapshot", so a bad
  // resync gets that word too.
  EXPECT_EQ(fail(*b, "resync", {{"board", id}}), "400 invalid tactical snapshot params");

  const json saved = call(*a, "saveSnapshot", {{"boardId", id}, {"name", "Before"}});
  EXPECT_TRUE(saved["id"].get<std::string>().starts_with("snap-"));
  EXPECT_EQ(saved["boardId"], id);
  EXPECT_EQ(saved["name"], "Before");
  EXPECT_EQ(saved.size(), 4u);
  const json later = call(*a, "saveSnapshot", {{"boardId", id}, {"name", "Later"}});
  const json list = call(*b, "listSnapshots", {{"boardId", id}});
  ASSERT_EQ(list.size(), 2u);
  // The newest snapshot is listed first.
  EXPECT_EQ(list[0], later);
  EXPECT_EQ(list[1], saved);
  EXPECT_EQ(fail(*a, "saveSnapshot", {{"boardId", "board-nope"}, {"name", "x"}}), "404 no such tactical board");
  const auto payload = e2e::sqlite_rows(
      db(), ("SELECT payload FROM tactical_board_snapshots WHERE id = '" + saved["id"].get<std::string>() + "'").c_str());
  ASSERT_EQ(payload.size(), 1u);
  // The stored payload carries seq 0 although the board had reached 2 when it was saved.
  EXPECT_NE(payload[0].find("\"seq\":0"), std::string::npos);

  const std::string added = unit(*a, id, "Late");
  b->settle("tacticalEvent");
  const json restored = call(*a, "restoreSnapshot", {{"boardId", id}, {"snapshotId", saved["id"]}});
  auto seen = ops(*b);
  // The call returns the number of ops it sent: one removal for the unit added since, then one
  // upsert each for the saved unit and alert.
  ASSERT_EQ(restored, seen.size());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["type"], "removeEntity");
  EXPECT_EQ(seen[0]["id"], added);
  EXPECT_EQ(seen[1]["type"], "upsertUnit");
  EXPECT_EQ(at(seen[1], "/unit/revision"), 2);
  EXPECT_EQ(seen[2]["type"], "upsertAlert");
  // A restore empties the undo history: even the late unit's creation can no longer be undone, and
  // the restore itself is not a step.
  EXPECT_EQ(call(*a, "undo", {{"boardId", id}}), 0);

  // Cuts the stored JSON short, to show that an unreadable snapshot is answered just like an
  // unknown id.
  EXPECT_EQ(e2e::sqlite_exec(db(), "UPDATE tactical_board_snapshots SET payload = '[1' WHERE id = '" +
                                       later["id"].get<std::string>() + "'"),
            "");
  for (const json& snapshot_id : {later["id"], json("snap-nope")})
    EXPECT_EQ(fail(*a, "restoreSnapshot", {{"boardId", id}, {"snapshotId", snapshot_id}}),
              "404 no such tactical snapshot");

  const json copy = call(*a, "cloneSnapshot", {{"boardId", id}, {"snapshotId", saved["id"]}, {"name", "Copy"}});
  EXPECT_TRUE(copy["id"].get<std::string>().starts_with("board-"));
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["name"], "Copy");
  // Cloning sends no board op to other members.
  EXPECT_TRUE(ops(*b).empty());
  const json copied = call(*a, "snapshot", {{"boardId", copy["id"]}});
  // The copy starts its own sequence at 0 and keeps the unit. The alert is left out, though the
  // same snapshot brought it back on restore.
  EXPECT_EQ(copied["seq"], 0);
  EXPECT_EQ(copied["units"].size(), 1u);
  EXPECT_TRUE(copied["alerts"].empty());
  EXPECT_EQ(call(*a, "myRole", {{"boardId", copy["id"]}})["role"], "owner");
  EXPECT_EQ(fail(*a, "cloneSnapshot", {{"boardId", id}, {"snapshotId", "snap-nope"}, {"name", "x"}}),
            "404 no such tactical snapshot");
}

}  // namespace
