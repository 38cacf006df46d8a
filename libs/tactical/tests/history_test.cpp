// Undo and redo on a real tactical.db: applying steps, the two stacks, the
// revisions of records written back, failures and deleted boards.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/history.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace {

using namespace tactical;

using board_fixture::kLater;
using board_fixture::kNow;

// "type:id" of a change, "type" for the ones without an id of interest.
std::string tag_of(const TacticalOp& op) {
  // The alternatives keep their id in differently named members, so each needs its own branch,
  // picked at compile time. Types not listed, such as zones, strokes and graphics, all become
  // "other" and cannot be told apart by tag.
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::RemoveEntity>) return "removeEntity:" + o.id;
        else if constexpr (std::is_same_v<T, op::MoveNode>) return "moveNode:" + o.id;
        else if constexpr (std::is_same_v<T, op::UpsertUnit>) return "upsertUnit:" + o.unit.id;
        else if constexpr (std::is_same_v<T, op::UpsertRoute>) return "upsertRoute:" + o.route.id;
        else if constexpr (std::is_same_v<T, op::UpsertConnection>) return "upsertConnection:" + o.connection.id;
        else if constexpr (std::is_same_v<T, op::UpsertWing>) return "upsertWing:" + o.wing.id;
        else if constexpr (std::is_same_v<T, op::UpsertObjective>) return "upsertObjective:" + o.objective.id;
        else if constexpr (std::is_same_v<T, op::UpsertIncident>) return "upsertIncident:" + o.incident.id;
        else if constexpr (std::is_same_v<T, op::UpsertAssignment>) return "upsertAssignment:" + o.assignment.id;
        else return "other";
      },
      op);
}

// Overload for logged events; the one below takes the bare changes of an applied step, so both
// sides can be compared with the same strings.
std::vector<std::string> tags(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const EventPtr& e : events) out.push_back(tag_of(e->op));
  return out;
}
std::vector<std::string> tags(const std::vector<TacticalOp>& ops) {
  std::vector<std::string> out;
  for (const TacticalOp& o : ops) out.push_back(tag_of(o));
  return out;
}

// Two ways to run history: `undo` and `redo` go through the store with its stacks and event log,
// while `apply` runs one step directly on the connection. They act as bob at kLater, whereas the
// changes under test are made by alice at kNow, so a test can see whose name and time ended up in
// a record.
struct TacticalHistory : board_fixture::BoardFixture {
  std::int64_t count(const std::string& text) {
    auto st = db.prepare(text).value();
    EXPECT_TRUE(st.step().has_value());
    return st.column_int64(0);
  }
  TacticalUnit load(const std::string& id) { return TacticalStore::load_unit(db, board, id).value().value(); }
  // The namespace is spelled out because the member of the same name hides the function. value()
  // throws on an error, so a test that expects a failure calls the function itself.
  std::vector<EventPtr> undo() { return tactical::undo(*store, board, "bob", kLater).value(); }
  std::vector<EventPtr> redo() { return tactical::redo(*store, board, "bob", kLater).value(); }
  // Applies a step without touching the stacks or the log. apply_history_step works inside a
  // transaction its caller opens and commits. It returns what it did in `ops` and how to take that
  // back in `inverse`.
  AppliedStep apply(const UndoStep& step) {
    auto tx = sql::Transaction::begin(db).value();
    auto applied = apply_history_step(db, board, step, "bob", kLater);
    EXPECT_TRUE(applied.has_value());
    EXPECT_TRUE(tx.commit().has_value());
    return applied.value_or(AppliedStep{});
  }
};

TEST_F(TacticalHistory, UndoOfAUnitCreationTakesItsLinksAndRedoBringsThemBack) {
  const std::string a = unit("A");
  const std::string b = unit("B");
  const std::string w = wing("W");
  ASSERT_TRUE(assign_unit_wing(*store, board, "alice", w, a, kNow).has_value());
  const std::string c =
      std::get<op::UpsertConnection>(create_connection(*store, board, "alice", a, b, "link", kNow).value()->op)
          .connection.id;
  const std::string r = std::get<op::UpsertRoute>(
                            create_route(*store, board, a, std::nullopt, "ingress", {}, "red", "alice", kNow).value()->op)
                            .route.id;

  // The step the creation of A recorded, applied now.
  const AppliedStep taken = apply({op::RemoveEntity{a, std::nullopt}});
  // Only the route and the unit are reported as removed. The connection and the wing membership go
  // along silently, so the inverse is the only place here that names them.
  EXPECT_EQ(tags(taken.ops), (std::vector<std::string>{"removeEntity:" + r, "removeEntity:" + a}));
  EXPECT_EQ(tags(taken.inverse), (std::vector<std::string>{"upsertWing:" + w, "upsertConnection:" + c,
                                                           "upsertRoute:" + r, "upsertUnit:" + a}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tactical_connections"), 0);
  EXPECT_EQ(TacticalStore::load_wing(db, board, w).value()->memberIds, std::vector<std::string>{});

  // The inverse puts the wing and the connection back before the unit they name, so this works
  // only while applying a change does not insist on that unit being there.
  const AppliedStep back = apply(taken.inverse);
  EXPECT_EQ(tags(back.ops), tags(taken.inverse));
  // The unit was deleted at revision 1 and returns with 2, not with its old number.
  EXPECT_EQ(load(a).revision, 2u);
  EXPECT_EQ(TacticalStore::load_route(db, board, r).value()->revision, 2u);
  EXPECT_EQ(TacticalStore::load_connection(db, board, c).value()->revision, 2u);
  const TacticalWing wing = TacticalStore::load_wing(db, board, w).value().value();
  EXPECT_EQ(wing.memberIds, std::vector<std::string>{a});
  EXPECT_EQ(wing.revision, 3u);  // one above the membership change's revision 2
  // Putting them back is taken back by removing them again.
  EXPECT_EQ(tags(back.inverse), (std::vector<std::string>{"removeEntity:" + a, "removeEntity:" + r,
                                                          "removeEntity:" + c, "upsertWing:" + w}));
}

TEST_F(TacticalHistory, UndoAndRedoMoveStepsBetweenTheStacks) {
  const std::string a = unit("A");
  auto undone = undo();
  ASSERT_EQ(tags(undone), std::vector<std::string>{"removeEntity:" + a});
  // The event names who undid the change, not alice, who created the unit.
  EXPECT_EQ(std::get<op::RemoveEntity>(undone[0]->op).actorId, "bob");
  // Undo appends to the log and erases nothing: creation is seq 1, its undo seq 2.
  EXPECT_EQ(undone[0]->seq, 2u);
  EXPECT_TRUE(undo().empty());  // nothing left to undo

  auto redone = redo();
  ASSERT_EQ(tags(redone), std::vector<std::string>{"upsertUnit:" + a});
  // The row was gone, so the revision comes from the record in the step: 1 + 1.
  EXPECT_EQ(std::get<op::UpsertUnit>(redone[0]->op).unit.revision, 2u);
  EXPECT_EQ(load(a).updatedAt, kLater);
  EXPECT_TRUE(redo().empty());

  // Undo, then a new change: the redo list is gone.
  ASSERT_EQ(undo().size(), 1u);
  // A new change forks the history. The step waiting for redo no longer fits and is dropped, and
  // just B's own step is left to undo.
  unit("B");
  EXPECT_TRUE(redo().empty());
  EXPECT_EQ(store->undo_steps(board).size(), 1u);
}

TEST_F(TacticalHistory, FiftyStepsAreKeptAndRedoKeepsTheLimit) {
  for (int i = 0; i < 51; ++i) unit("U" + std::to_string(i));
  // 51 changes were made but only fifty steps kept, so the unit that remains at the end is U0, the
  // oldest.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(undo().size(), 1u) << i;
  EXPECT_TRUE(undo().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tactical_units"), 1);  // the first change fell off

  // A step given to a full undo stack drops the oldest and leaves redo alone.
  store->forget_undo(board);
  for (int i = 0; i < 50; ++i) store->push_undo_step(board, {op::RemoveEntity{"unit-" + std::to_string(i), {}}});
  // Given after the fifty pushes, so that the check at the end concerns only the step given to the
  // full undo stack.
  store->give_history_step(board, TacticalStore::History::redo, {op::RemoveEntity{"unit-r", {}}});
  store->give_history_step(board, TacticalStore::History::undo, {op::RemoveEntity{"unit-top", {}}});
  const auto steps = store->undo_steps(board);
  ASSERT_EQ(steps.size(), 50u);
  // unit-0 was the oldest and made room; unit-1 is now at the bottom and the given step on top.
  EXPECT_EQ(tag_of(steps.front()[0]), "removeEntity:unit-1");
  EXPECT_EQ(tag_of(steps.back()[0]), "removeEntity:unit-top");
  EXPECT_EQ(store->redo_steps(board).size(), 1u);
}

TEST_F(TacticalHistory, AMoveIsTakenBackAndPutBackWithFreshRevisions) {
  const std::string a = unit("A", 10, 20);
  ASSERT_TRUE(move_node(*store, board, "alice", a, 30, 40, kNow).has_value());
  auto undone = undo();
  ASSERT_EQ(undone.size(), 1u);
  const auto& back = std::get<op::MoveNode>(undone[0]->op);
  EXPECT_EQ(std::pair(back.x, back.y), std::pair(10.0, 20.0));
  // Position goes back, revision does not: created at 1, moved at 2, undone at 3, redone at 4. A
  // client that keeps the higher revision thus accepts the undo.
  EXPECT_EQ(back.revision, 3u);
  auto redone = redo();
  ASSERT_EQ(redone.size(), 1u);
  const auto& again = std::get<op::MoveNode>(redone[0]->op);
  EXPECT_EQ(std::pair(again.x, again.y), std::pair(30.0, 40.0));
  EXPECT_EQ(again.revision, 4u);
  EXPECT_EQ(load(a).revision, 4u);
}

// Steps whose changes find nothing to do commit nothing and are used up.
TEST_F(TacticalHistory, StepsThatChangeNothingAreUsedUp) {
  const std::string gone = unit("Gone");
  ASSERT_TRUE(remove_entity(*store, board, "alice", gone, kNow).has_value());
  // A board change, an id that is not on the board, a move of a removed unit and a missing zone:
  // each has nothing to act on for its own reason, and none may count as an error.
  const std::vector<UndoStep> steps = {
      {op::UpsertBoard{TacticalBoard{}}},
      {op::RemoveEntity{"wp-1", std::nullopt}},
      {op::MoveNode{gone, 5, 5, 1, std::nullopt}},
      {op::RemoveEntity{"zone-missing", std::nullopt}},
  };
  for (const UndoStep& step : steps) {
    // Drops the steps that creating and removing the unit left behind, and those of the round
    // before, so the undo below meets only this one.
    store->forget_undo(board);
    store->push_undo_step(board, step);
    EXPECT_TRUE(undo().empty()) << tag_of(step[0]);
    EXPECT_TRUE(store->undo_steps(board).empty());
    // Nothing was changed, so there is nothing to redo, and the step must not come back on either
    // stack.
    EXPECT_TRUE(store->redo_steps(board).empty());
  }
}

TEST_F(TacticalHistory, WrittenBackRecordsGetARevisionAboveBoth) {
  const std::string a = unit("A");
  exec("UPDATE tactical_units SET revision = 7 WHERE id = '" + a + "'");
  TacticalUnit carried = load(a);
  struct Case {
    std::uint64_t carried;
    std::uint64_t stored;  // 0: no row
    std::uint64_t written;
  };
  // The rule is the larger of the two plus one: 3 against 7 gives 8, 9 against 2 gives 10, and 4
  // without a row gives 5.
  for (const Case c : {Case{3, 7, 8}, Case{9, 2, 10}, Case{4, 0, 5}}) {
    exec("DELETE FROM tactical_units");
    if (c.stored) {
      // Written in plain SQL because an operation would choose the revision itself, and the case
      // needs a given one.
      exec("INSERT INTO tactical_units (id, board_id, callsign, x, y, created_at, updated_at, revision) VALUES ('" +
           a + "', '" + board + "', 'A', 0, 0, 't', 't', " + std::to_string(c.stored) + ")");
    }
    carried.revision = c.carried;
    const AppliedStep done = apply({op::UpsertUnit{carried, std::nullopt}});
    EXPECT_EQ(load(a).revision, c.written) << c.carried << "/" << c.stored;
    // The inverse depends on what was there before: an existing row is written back as it was, a
    // row that was missing is removed again.
    EXPECT_EQ(tag_of(done.inverse.at(0)), c.stored ? "upsertUnit:" + a : "removeEntity:" + a);
  }
  // A connection counts its own revision only.
  const std::string b = unit("B");
  TacticalConnection conn =
      std::get<op::UpsertConnection>(create_connection(*store, board, "alice", a, b, "link", kNow).value()->op)
          .connection;
  exec("UPDATE tactical_connections SET revision = 7");
  // Stored 7, carried 3: the result is 4, below the stored number. Taking the larger of both here,
  // as for units, would give 8.
  conn.revision = 3;
  apply({op::UpsertConnection{conn, std::nullopt}});
  EXPECT_EQ(TacticalStore::load_connection(db, board, conn.id).value()->revision, 4u);
}

TEST_F(TacticalHistory, UndoOfAUnitRemovalRestoresItsLinksAndAssignments) {
  const std::string a = unit("A");
  const std::string b = unit("B");
  const std::string w = wing("W");
  ASSERT_TRUE(assign_unit_wing(*store, board, "alice", w, a, kNow).has_value());
  // This time A is the far end of the connection, where the test above had it as the near end;
  // removal has to find it on either side.
  const std::string c =
      std::get<op::UpsertConnection>(create_connection(*store, board, "alice", b, a, "link", kNow).value()->op)
          .connection.id;
  const std::string r = std::get<op::UpsertRoute>(
                            create_route(*store, board, a, std::nullopt, "ingress", {}, "red", "alice", kNow).value()->op)
                            .route.id;
  // Inserted by hand with chosen revisions, 1 for the objective and 4 for the incident, so that
  // the two later raises can be counted.
  exec("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
       "assigned_unit_id) VALUES ('obj-1', '" + board + "', 'o', 'active', 1, 't', 't', 1, '" + a + "')");
  exec("INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
       "reported_at, updated_at, revision) VALUES ('inc-1', '" + board + "', 'k', 'l', 'low', 1, 'open', '" + a +
       "', 'r', 't', 4)");
  exec("UPDATE tactical_units SET roster_unit_id = 'ru-9' WHERE id = '" + a + "'");
  ASSERT_TRUE(remove_entity(*store, board, "alice", a, kNow).has_value());
  // Removing the unit keeps the objective and only empties its assignment, so undo has to write
  // the objective too, not just the unit.
  ASSERT_EQ(TacticalStore::load_objective(db, board, "obj-1").value()->assignedUnitId, "");

  const auto events = undo();
  // The step recorded by the removal starts with the unit and then restores what refers to it.
  EXPECT_EQ(tags(events), (std::vector<std::string>{"upsertUnit:" + a, "upsertRoute:" + r, "upsertConnection:" + c,
                                                    "upsertWing:" + w, "upsertObjective:obj-1", "upsertIncident:inc-1"}));
  EXPECT_EQ(load(a).rosterUnitId, "ru-9");
  EXPECT_EQ(TacticalStore::load_route(db, board, r).value()->unitId, a);
  EXPECT_EQ(TacticalStore::load_connection(db, board, c).value()->toId, a);
  EXPECT_EQ(TacticalStore::load_wing(db, board, w).value()->memberIds, std::vector<std::string>{a});
  const TacticalObjective o = TacticalStore::load_objective(db, board, "obj-1").value().value();
  EXPECT_EQ(o.assignedUnitId, a);
  // Raised twice: the removal cleared the assignment, 1 to 2, and the undo set it again, 2 to 3.
  // The incident goes from 4 to 6 the same way.
  EXPECT_EQ(o.revision, 3u);
  const IncidentItem i = TacticalStore::load_incident(db, board, "inc-1").value().value();
  EXPECT_EQ(i.assignedUnitId, a);
  // The time of the report is part of the record and must not be replaced by the time of the undo.
  EXPECT_EQ(i.reportedAt, "r");
  EXPECT_EQ(i.revision, 6u);
}

TEST_F(TacticalHistory, ObjectivesAndIncidentsComeBackAsTheyWere) {
  const TacticalObjective o =
      std::get<op::UpsertObjective>(create_objective(*store, board, "alice", "Take", "active", 2, kNow).value()->op)
          .objective;
  std::vector<std::string> graphics;
  for (int i = 0; i < 2; ++i)
    graphics.push_back(std::get<op::UpsertGraphic>(create_graphic(*store, board, "alice", "marker", {1.0, 2.0 + i},
                                                                  "g", "red", o.id, kNow)
                                                       .value()
                                                       ->op)
                           .graphic.id);
  const IncidentItem i =
      std::get<op::UpsertIncident>(
          create_incident(*store, board, "alice", "casualty", "hit", "minor", 2, "", "", kNow).value()->op)
          .incident;
  ASSERT_TRUE(update_objective(*store, board, o.id, "Renamed", "active", 2, "alice", kNow).has_value());
  ASSERT_TRUE(remove_objective(*store, board, "alice", o.id, kNow).has_value());
  ASSERT_TRUE(remove_incident(*store, board, "alice", i.id, kNow).has_value());
  // Reads the reference afresh from the table on each call, so the checks below follow the
  // graphics through undo and redo.
  const auto ref = [&](const std::string& g) { return TacticalStore::load_graphic(db, board, g).value()->refId; };
  // Removing an objective keeps its graphics and empties their reference, which is why its undo
  // touches three records.
  ASSERT_EQ(ref(graphics[0]), "");

  // Undo runs backwards through the removals and the rename: the incident first, since it was
  // removed last, then the objective, then its label.
  ASSERT_EQ(undo().size(), 1u);  // the incident
  EXPECT_EQ(TacticalStore::load_incident(db, board, i.id).value()->label, "hit");
  EXPECT_EQ(undo().size(), 3u);  // the objective and both graphics
  EXPECT_EQ(TacticalStore::load_objective(db, board, o.id).value()->label, "Renamed");
  EXPECT_EQ(ref(graphics[0]), o.id);
  EXPECT_EQ(ref(graphics[1]), o.id);
  ASSERT_EQ(undo().size(), 1u);  // the rename
  EXPECT_EQ(TacticalStore::load_objective(db, board, o.id).value()->label, "Take");

  // Redo walks the same way forward: rename, then the removal with its graphics.
  ASSERT_EQ(redo().size(), 1u);
  // The removal is redone as one step with three events. The inverse built during undo must
  // therefore cover the graphics as well as the objective.
  const auto removed = redo();
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_FALSE(TacticalStore::load_objective(db, board, o.id).value().has_value());
  EXPECT_EQ(ref(graphics[1]), "");
}

TEST_F(TacticalHistory, UndoOfAClearedAssignmentKeepsItsIdAndCreationTime) {
  const TacticalAssignment made =
      std::get<op::UpsertAssignment>(
          set_assignment(*store, board, "carol", "pilot", std::nullopt, std::nullopt, "alice", kNow).value()->op)
          .assignment;
  ASSERT_TRUE(clear_assignment(*store, board, "carol", "alice", kNow).has_value());
  const auto events = undo();
  ASSERT_EQ(events.size(), 1u);
  // Assignments are looked up by person, not by id, so a restored row with a new id would still be
  // found. The id has to be compared on its own.
  const TacticalAssignment back = TacticalStore::load_assignment(db, board, "carol").value().value();
  EXPECT_EQ(back.id, made.id);
  EXPECT_EQ(back.createdAt, made.createdAt);
  // Id and creation time are kept, but the revision still goes up by one, as with the other
  // records written back.
  EXPECT_EQ(back.revision, made.revision + 1);
  EXPECT_EQ(std::get<op::UpsertAssignment>(events[0]->op).assignment, back);
}

TEST_F(TacticalHistory, AFailedUndoPutsItsStepBackOnTop) {
  const std::string a = unit("A");
  // Makes each insert into the log fail, so the undo breaks inside its transaction. The removal of
  // the unit must then not survive without its event.
  exec("CREATE TRIGGER no_events BEFORE INSERT ON tactical_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Called directly instead of through the helper, whose value() would throw before the error
  // could be looked at.
  auto failed = tactical::undo(*store, board, "bob", kLater);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, TacticalError::Kind::storage);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tactical_units"), 1);  // rolled back
  // The step was taken off the stack before the write, so a failure has to return it. Without
  // that, one storage error would cost the user the undo for good.
  ASSERT_EQ(store->undo_steps(board).size(), 1u);
  EXPECT_TRUE(store->redo_steps(board).empty());
  exec("DROP TRIGGER no_events");
  const auto events = undo();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->seq, 2u);  // the failure used no number
}

TEST_F(TacticalHistory, AStepTakenBeforeItsBoardWasDeletedWritesNothing) {
  const std::string a = unit("A");
  ASSERT_TRUE(remove_entity(*store, board, "alice", a, kNow).has_value());
  // Copied before the deletion, because deleting a board also drops its stacks. Pushing it again
  // plays the undo that had already taken its step when the board went away.
  const UndoStep step = store->undo_steps(board).back();  // would put the unit back
  ASSERT_TRUE(delete_board(*store, board).value());
  store->push_undo_step(board, step);
  // An empty success, not an error. Writing the unit back would leave a row and an event for a
  // board that is no longer there.
  EXPECT_TRUE(undo().empty());
  for (const char* table : {"tactical_units", "tactical_events", "tactical_boards"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  // The step is used up and put on neither stack, so it cannot be tried again against the missing
  // board.
  EXPECT_TRUE(store->redo_steps(board).empty());
  EXPECT_TRUE(store->undo_steps(board).empty());
}

}  // namespace
