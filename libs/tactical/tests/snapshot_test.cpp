// Whole-board snapshots on a real tactical.db: the live read, saved copies,
// restoring a board to one and making a new board from one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/history.hpp"
#include "tactical/json.hpp"
#include "tactical/operations.hpp"
#include "tactical/snapshots.hpp"
#include "tactical/store.hpp"
#include "tactical/workflow.hpp"

namespace {

using namespace tactical;

using board_fixture::kLater;
using board_fixture::kNow;

std::string op_type(const TacticalOp& op) { return std::string(op_tag(op)); }
// Gives the empty text for a change of another kind, as the typed lookup then yields null.
std::string removed_id(const TacticalOp& op) {
  const auto* r = std::get_if<op::RemoveEntity>(&op);
  return r ? r->id : "";
}

// Shortcuts bound to the fixture's one board. They unwrap results directly, so an unexpected
// failure ends the test instead of passing on an empty value.
struct TacticalSnapshots : board_fixture::BoardFixture {
  // Reads the first column of each row through plain SQL, which shows the stored text without the
  // store's own decoding.
  std::vector<std::string> column(const std::string& text) {
    std::vector<std::string> out;
    auto st = db.prepare(text).value();
    while (st.step().value() == sql::Step::row) out.push_back(st.column_text(0));
    return out;
  }
  std::string save(std::string_view name = "s", std::string_view when = kNow) {
    // Two layers are unwrapped: the outer one reports failure, the inner one is empty when the
    // board does not exist.
    return save_snapshot(*store, board, name, when).value().value().id;
  }
  TacticalSnapshot live() { return current_snapshot(*store, board).value().value(); }
  TacticalSnapshot saved(const std::string& id) {
    return TacticalStore::load_snapshot_payload(db, board, id).value().value();
  }
};

TEST_F(TacticalSnapshots, TheLiveSnapshotCarriesTheHeadAndTheLargestRevision) {
  const std::string a = unit("A");
  ASSERT_TRUE(move_node(*store, board, "alice", a, 3, 4, kNow).has_value());
  ASSERT_TRUE(create_alert(*store, board, "alice", "threat", "bandits", kNow).has_value());
  TacticalSnapshot s = live();
  EXPECT_EQ(s.boardId, board);
  // Three changes were logged: the unit, its move and the alert. The revision is the largest held
  // by a record instead: the moved unit has 2, the alert 1.
  EXPECT_EQ(s.seq, 3u);
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.units.size(), 1u);
  EXPECT_EQ(s.alerts.size(), 1u);

  // After a restart the head comes from the stored log.
  auto fresh = TacticalStore::open(dir / "tactical.db").value();
  // Written behind the store's back, so 41 can come only from reading the rows. No event is
  // logged, hence the sequence stays at 3.
  exec("UPDATE tactical_alerts SET revision = 41");
  s = current_snapshot(*fresh, board).value().value();
  EXPECT_EQ(s.seq, 3u);
  EXPECT_EQ(s.revision, 41u);

  // An unknown board leaves no stream entry behind.
  const std::size_t entries = fresh->stream_count();
  EXPECT_FALSE(current_snapshot(*fresh, "board-nope").value().has_value());
  EXPECT_EQ(fresh->stream_count(), entries);
}

TEST_F(TacticalSnapshots, ReadyResponsesAreThoseOfTheBoardsCurrentCheck) {
  ASSERT_TRUE(set_assignment(*store, board, "alice", "lead", std::nullopt, std::nullopt, "alice", kNow).has_value());
  // A leftover answer to an earlier check on the same board. It must stay hidden twice: while
  // there is no check, and later because its check id differs from the current one.
  exec("INSERT INTO tactical_ready_responses VALUES ('" + board + "', 'rc-old', 'alice', 'ready', 't')");
  EXPECT_TRUE(live().readyResponses.empty());  // no check on the board
  const std::string check = start_ready_check(*store, board, "Go?", "", "alice", kNow).value().first.readyCheck.id;
  ASSERT_TRUE(respond_ready_check(*store, board, check, "alice", "ready", kNow).has_value());
  const TacticalSnapshot s = live();
  ASSERT_EQ(s.readyResponses.size(), 1u);
  EXPECT_EQ(s.readyResponses[0].readyCheckId, check);
  // Assignments are independent of the check and appear in full.
  EXPECT_EQ(s.assignments.size(), 1u);
}

TEST_F(TacticalSnapshots, SavedCopiesCarrySeqZeroAndAreListedNewestFirst) {
  unit("A");
  // The times differ by half a second and also by the form of their fraction; the later one must
  // be listed first.
  const std::string first = save("first", "2026-05-06T07:08:09.5Z");
  const std::string second = save("second", "2026-05-06T07:08:10Z");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("snap-"));
  const auto payload = column("SELECT payload FROM tactical_board_snapshots WHERE id = '" + first + "'");
  ASSERT_EQ(payload.size(), 1u);
  // The board had already logged one change when this copy was saved, so the zero is set by saving
  // and is not the live position. The revision below keeps its real value, 1.
  EXPECT_NE(payload[0].find("\"seq\":0,"), std::string::npos);
  EXPECT_EQ(saved(first).revision, 1u);
  EXPECT_EQ(saved(first).units.size(), 1u);

  const auto list = store->list_snapshots(board).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second);
  EXPECT_EQ(list[1].name, "first");
  EXPECT_TRUE(store->list_snapshots("board-nope").value().empty());
  // An unknown board is not an error: the call succeeds and the optional inside is empty.
  EXPECT_FALSE(save_snapshot(*store, "board-nope", "x", kNow).value().has_value());
}

// A removal committed by another connection between two list reads of the
// same snapshot shows in all of it or in none of it.
TEST_F(TacticalSnapshots, ASnapshotNeverShowsHalfOfAConcurrentChange) {
  const std::string a = unit("A");
  const std::string w = wing("W");
  // The wing membership and the route tie the unit to three tables, so a mixed read of old and new
  // rows becomes visible.
  ASSERT_TRUE(assign_unit_wing(*store, board, "alice", w, a, kNow).has_value());
  ASSERT_TRUE(create_route(*store, board, a, std::nullopt, "ingress", {}, "red", "alice", kNow).has_value());
  int removals = 0;
  // Runs in the middle of a snapshot read and commits from a second connection. Any failed step
  // returns early without counting, and the transaction is not committed, so a blocked writer
  // shows up in the final count.
  store->set_snapshot_read_hook([&] {
    auto other = sql::Connection::open(dir / "tactical.db").value();
    (void)other.exec("PRAGMA busy_timeout = 50");
    auto tx = sql::Transaction::begin(other);
    if (!tx) return;
    if (!other.exec("DELETE FROM tactical_routes WHERE unit_id = '" + a + "'")) return;
    if (!other.exec("UPDATE tactical_wings SET member_ids = '[]'")) return;
    if (!other.exec("DELETE FROM tactical_units WHERE id = '" + a + "'")) return;
    if (tx->commit()) ++removals;
  });
  // The unit's presence tells which state was read; the route and the wing membership must agree
  // with it, one of each or none. The wing row itself is never deleted, so the first wing can be
  // read in both states.
  const auto consistent = [&](const TacticalSnapshot& s, const char* what) {
    const bool has_unit = !s.units.empty();
    EXPECT_EQ(s.routes.size(), has_unit ? 1u : 0u) << what;
    EXPECT_EQ(s.wings.at(0).memberIds.size(), has_unit ? 1u : 0u) << what;
  };
  consistent(live(), "live");
  // By now the first run has removed the unit, so this read should find none. The hook still
  // commits its statements, which match no rows to delete, and brings the count to two.
  consistent(saved(save()), "saved");
  // Cleared before the last read, which would otherwise raise the count again; the hook also
  // refers to locals of this test by reference.
  store->set_snapshot_read_hook({});
  // The readers held their state until done, and the writes meanwhile went
  // through (the file is in write-ahead mode).
  EXPECT_EQ(removals, 2);
  EXPECT_TRUE(live().units.empty());
}

TEST_F(TacticalSnapshots, RestoreRemovesWhatTheSavedStateLacksAndRewritesEveryRecord) {
  const std::string a = unit("A");
  const std::string w = wing("W");
  ASSERT_TRUE(create_order(*store, board, "alice", "hold", kNow).has_value());
  // A saved revision of 17 must not come back on restore, which gives every record a new one.
  exec("UPDATE tactical_units SET revision = 17");
  const std::string snap = save();
  const std::string added = unit("Late");
  // Makes 41 the largest revision on the live board. The restore must go past it, so all records
  // it writes get 42, including the unit saved at 17.
  exec("UPDATE tactical_wings SET revision = 41, name = 'changed'");
  // The assignment, the countdown and the briefing are made after the save. They lie outside what
  // a restore replaces, so they must still be there afterwards.
  ASSERT_TRUE(set_assignment(*store, board, "carol", "pilot", std::nullopt, std::nullopt, "alice", kNow).has_value());
  ASSERT_TRUE(create_countdown(*store, board, "T", 60000, "alice", kNow).has_value());
  ASSERT_TRUE(set_briefing(*store, board, "kept", kNow).has_value());

  const auto events = restore_snapshot(*store, board, snap, "bob", kLater).value();
  std::vector<std::string> types;
  for (const EventPtr& e : events) types.push_back(op_type(e->op));
  // The removal of the late unit comes first, then the saved records. Listeners that apply the
  // events in this order end with the saved state.
  EXPECT_EQ(types, (std::vector<std::string>{"removeEntity", "upsertUnit", "upsertWing", "upsertOrder"}));
  EXPECT_EQ(removed_id(events[0]->op), added);
  const TacticalSnapshot s = live();
  for (const auto& u : s.units) EXPECT_EQ(u.revision, 42u);
  EXPECT_EQ(s.wings.at(0).name, "W");
  EXPECT_EQ(s.wings.at(0).revision, 42u);
  // The time is that of the restore, not the one held in the saved copy.
  EXPECT_EQ(s.wings.at(0).updatedAt, kLater);
  EXPECT_EQ(s.orders.at(0).revision, 42u);
  EXPECT_EQ(s.units.size(), 1u);
  EXPECT_EQ(s.board.briefing, "kept");
  EXPECT_EQ(s.assignments.size(), 1u);
  EXPECT_EQ(s.countdowns.size(), 1u);
  // The restore ends the history.
  EXPECT_TRUE(undo(*store, board, "bob", kLater).value().empty());
  EXPECT_TRUE(redo(*store, board, "bob", kLater).value().empty());

  // Restoring an unchanged board still rewrites every record.
  const auto again = restore_snapshot(*store, board, snap, "bob", kLater).value();
  // Nothing is left to remove, so there is one event each for the unit, the wing and the order.
  // Their revision rises from 42 to 43.
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(live().units.at(0).revision, 43u);
  (void)w;
  (void)a;
}

TEST_F(TacticalSnapshots, MissingOrUnreadableSnapshotsRestoreAndCloneNothing) {
  unit("A");
  const std::string snap = save();
  const std::string other = create_board(*store, "Other", "alice", kNow).value().id;
  // A readable snapshot, but of another board: the lookup has to match the board as well as the
  // snapshot id.
  const std::string foreign = save_snapshot(*store, other, "theirs", kNow).value().value().id;
  const std::string broken = save("broken");
  const std::string trailing = save("trailing");
  // One payload is cut off in the middle; the other is complete JSON with extra text after it,
  // which must be refused too.
  exec("UPDATE tactical_board_snapshots SET payload = '{\"boardId\":' WHERE id = '" + broken + "'");
  exec("UPDATE tactical_board_snapshots SET payload = payload || ' x' WHERE id = '" + trailing + "'");
  // A second step beside the one from creating the unit, so the later count of two proves that a
  // refused restore leaves the history alone.
  store->push_undo_step(board, {op::RemoveEntity{"unit-x", std::nullopt}});
  // Counted after the second board exists, so any rise comes from a clone that should not have
  // happened.
  const std::size_t boards = store->list_boards().value().size();

  struct Case {
    std::string board_id;
    std::string snapshot_id;
  };
  // The last case is the mirror image of the foreign one: a good snapshot asked for under a board
  // that does not exist.
  for (const Case& c : {Case{board, "snap-nope"}, Case{board, foreign}, Case{board, broken}, Case{board, trailing},
                        Case{"board-nope", snap}}) {
    auto restored = restore_snapshot(*store, c.board_id, c.snapshot_id, "bob", kLater);
    ASSERT_FALSE(restored.has_value()) << c.snapshot_id;
    EXPECT_EQ(restored.error().kind, TacticalError::Kind::not_found) << c.snapshot_id;
    auto cloned = clone_snapshot(*store, c.board_id, c.snapshot_id, "copy", "bob", kLater);
    ASSERT_FALSE(cloned.has_value()) << c.snapshot_id;
    EXPECT_EQ(cloned.error().kind, TacticalError::Kind::not_found) << c.snapshot_id;
  }
  EXPECT_EQ(store->list_boards().value().size(), boards);
  EXPECT_EQ(store->undo_steps(board).size(), 2u);  // history kept
  // Creating the unit is the one logged change; the refused calls added no event.
  EXPECT_EQ(live().seq, 1u);
}

TEST_F(TacticalSnapshots, ACloneCopiesTheRecordsUnderNewIdsAndRewritesTheirReferences) {
  const std::string a = unit("A");
  const std::string b = unit("B");
  const std::string w = wing("W");
  const std::string gone_wing = wing("Gone");
  ASSERT_TRUE(assign_unit_wing(*store, board, "alice", w, a, kNow).has_value());
  ASSERT_TRUE(create_connection(*store, board, "alice", a, b, "link", kNow).has_value());
  const std::string alert =
      std::get<op::UpsertAlert>(create_alert(*store, board, "alice", "threat", "x", kNow).value()->op).alert.id;
  const std::string t = std::string(kNow);
  // A connection that ends at an alert. Alerts are not copied, so this end has no new id and the
  // whole connection is dropped.
  exec("INSERT INTO tactical_connections VALUES ('conn-2', '" + board + "', '" + a + "', '" + alert +
       "', 'link', '" + t + "', '" + t + "', 1)");
  // One member is copied and one is unknown. The copy's list must hold the new id of A alone.
  exec("UPDATE tactical_wings SET member_ids = '[\"" + a + "\",\"unit-stranger\"]' WHERE id = '" + w + "'");
  exec("UPDATE tactical_units SET roster_unit_id = 'ru-1' WHERE id = '" + a + "'");
  // Mixes a reference that cannot be mapped with one that can: the unknown unit is emptied, the
  // wing gets its new id. The start stamp and revision 5 are there to be reset.
  exec("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
       "started_at, assigned_unit_id, assigned_wing_id) VALUES ('obj-1', '" + board + "', 'o', 'active', 1, '" + t +
       "', '" + t + "', 5, 's', 'unit-stranger', '" + w + "')");
  // Points to a zone that does not exist and carries a resolved time. The copy keeps the status
  // but empties both fields.
  exec("INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, zone_id, reported_at, "
       "resolved_at, updated_at, revision) VALUES ('inc-1', '" + board +
       "', 'casualty', 'l', 'low', 1, 'resolved', 'zone-x', 't', 'done', 't', 3)");
  exec("INSERT INTO tactical_strokes VALUES ('stroke-1', '" + board + "', 'red', '[0,0,1,1]', '" + t + "', '" + t +
       "', 1)");
  // A finished waypoint with all its fields set, as a JSON array already wrapped in SQL quotes for
  // the inserts below.
  const std::string wp =
      "'[{\"id\":\"wp-a\",\"x\":1,\"y\":2,\"label\":\"L\",\"type\":\"nav\",\"status\":\"complete\",\"notes\":\"n\","
      "\"etaSeconds\":5,\"completedBy\":\"alice\",\"completedAt\":\"" + t + "\"}]'";
  // One stored route with its expected fate. A route stays if it names no unit or wing, or if at
  // least one that it names was copied; a unit that was not copied is emptied.
  struct RouteCase {
    const char* id;
    std::string unit_id;
    std::string wing_id;  // empty: NULL
    bool kept;
    std::string unit_after;  // "mapped": the copy of A
  };
  const std::vector<RouteCase> routes = {
      {"route-1", a, "", true, "mapped"},
      {"route-2", "unit-stranger", "", false, ""},
      {"route-3", "unit-stranger", w, true, ""},  // its wing is copied
      {"route-4", "", "", true, ""},
      {"route-5", "", gone_wing, false, ""},  // the wing's removal left the reference
  };
  for (const RouteCase& r : routes)
    exec("INSERT INTO tactical_routes VALUES ('" + std::string(r.id) + "', '" + board + "', '" + r.unit_id +
         "', 'ingress', 'active', " + wp + ", 3, 'red', '', 'all', 'alice', '" + t + "', '" + t + "', 4, " +
         (r.wing_id.empty() ? std::string("NULL") : "'" + r.wing_id + "'") + ")");
  // Must follow the inserts, so that route-5 still names the wing when it goes, and precede the
  // save, so that the saved copy lacks it.
  ASSERT_TRUE(remove_wing(*store, board, "alice", gone_wing, kNow).has_value());
  const std::string snap = save();

  const TacticalBoard copy = clone_snapshot(*store, board, snap, "Copy", "bob", kLater).value();
  EXPECT_TRUE(copy.id.starts_with("board-"));
  EXPECT_EQ(copy.name, "Copy");
  EXPECT_EQ(copy.revision, 1u);
  // The account that makes the clone owns it; roles on the source board do not carry over as
  // ownership.
  EXPECT_EQ(TacticalStore::board_role(db, copy.id, "bob").value(), "owner");
  EXPECT_EQ(TacticalStore::board_role(db, copy.id, "alice").value(), "observer");
  // The fixture's shortcuts read the original board, so the copy is saved and its payload loaded
  // to inspect it.
  const TacticalSnapshot s = TacticalStore::load_snapshot_payload(db, copy.id, save_snapshot(*store, copy.id, "c", kLater).value()->id)
                                 .value()
                                 .value();
  ASSERT_EQ(s.units.size(), 2u);
  // Callsigns survive copying while ids do not, so they lead to the new ids. The callsign must
  // exist, as the search result is used without a check.
  const auto new_id = [&](std::string_view callsign) {
    return std::ranges::find(s.units, callsign, &TacticalUnit::callsign)->id;
  };
  const std::string na = new_id("A");
  const std::string nb = new_id("B");
  EXPECT_TRUE(na.starts_with("unit-"));
  EXPECT_NE(na, a);
  EXPECT_EQ(s.units[0].rosterUnitId, "");
  // Every copied record starts again at 1, although the source had an objective at 5 and routes at
  // 4.
  EXPECT_EQ(s.revision, 1u);
  ASSERT_EQ(s.wings.size(), 1u);
  EXPECT_EQ(s.wings[0].memberIds, std::vector<std::string>{na});
  ASSERT_EQ(s.connections.size(), 1u);  // the one to the alert is left out
  EXPECT_EQ(std::pair(s.connections[0].fromId, s.connections[0].toId), std::pair(na, nb));
  ASSERT_EQ(s.objectives.size(), 1u);
  EXPECT_EQ(s.objectives[0].assignedUnitId, "");
  EXPECT_EQ(s.objectives[0].assignedWingId, s.wings[0].id);
  EXPECT_EQ(s.objectives[0].startedAt, "");
  ASSERT_EQ(s.incidents.size(), 1u);
  EXPECT_EQ(s.incidents[0].status, "resolved");
  EXPECT_EQ(s.incidents[0].resolvedAt, "");
  EXPECT_EQ(s.incidents[0].zoneId, "");
  // The source had an alert and a stroke, so the empty lists show that these kinds are left out.
  EXPECT_TRUE(s.alerts.empty());
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_TRUE(s.assignments.empty());

  std::vector<std::string> kept_units;
  for (const OperationRoute& r : s.routes) {
    // The generated id cannot be known beforehand, so it is replaced by the word used in the table
    // of cases.
    kept_units.push_back(r.unitId == na ? "mapped" : r.unitId);
    // The source routes were active and their waypoint complete; a copy is a plan not yet carried
    // out. Notes belong to the plan and stay.
    EXPECT_EQ(r.status, "planning");
    EXPECT_EQ(r.revision, 1u);
    ASSERT_EQ(r.waypoints.size(), 1u);
    EXPECT_TRUE(r.waypoints[0].id.starts_with("wp-"));
    EXPECT_NE(r.waypoints[0].id, "wp-a");
    EXPECT_EQ(r.waypoints[0].status, "pending");
    EXPECT_FALSE(r.waypoints[0].completedAt.has_value());
    EXPECT_EQ(r.waypoints[0].notes, "n");
  }
  std::vector<std::string> expected_units;
  for (const RouteCase& r : routes)
    if (r.kept) expected_units.push_back(r.unit_after);
  // Compares order as well as content: routes 1, 3 and 4 remain, giving "mapped" and two empty
  // texts.
  EXPECT_EQ(kept_units, expected_units);
  EXPECT_FALSE(s.routes.at(2).wingId.has_value());  // no wing stays NULL

  // Nothing happened on the new board yet.
  EXPECT_EQ(store->head_seq(copy.id).value(), 0u);
  EXPECT_TRUE(store->undo_steps(copy.id).empty());
}

}  // namespace
