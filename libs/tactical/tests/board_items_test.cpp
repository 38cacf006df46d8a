// Objectives and incidents: rows written, change records in order, the
// refusals that leave the board untouched, the undo steps and the restores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace board_items_test {

using namespace tactical;

// Three rising instants. Most set-up runs at kNow, first changes at kLater and follow-ups at
// kLatest, so a stamp in a result tells which call wrote it.
constexpr std::string_view kNow = "2026-05-06T07:08:09Z";
constexpr std::string_view kLater = "2026-05-06T07:09:00Z";
constexpr std::string_view kLatest = "2026-05-06T07:10:00Z";

// Google Test builds a new fixture for every test, so the tests share no rows. Members are
// initialised in declaration order and the order matters: the store opens its file inside dir, and
// both boards are created through the store. other_board has the same owner as board, so a refusal
// across the two comes from the board and not from the user.
struct BoardItems : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "B", "alice", kNow).value().id;
  std::string other_board = create_board(*store, "O", "alice", kNow).value().id;

  // The id is generated during creation, so it is read back from the returned change record.
  // std::get throws if that record holds another kind of op, which stops a test whose set-up went
  // wrong.
  std::string unit(const std::string& on) {
    return std::get<op::UpsertUnit>(create_unit(*store, on, "alice", "V", 1, 2, kNow).value()->op).unit.id;
  }
  std::string wing(const std::string& on) {
    return std::get<op::UpsertWing>(create_wing(*store, on, "alice", "W", "c", kNow).value()->op).wing.id;
  }
  std::string zone(const std::string& on) {
    TacticalZone z;
    z.shape = "circle";
    z.radius = 5;
    return std::get<op::UpsertZone>(create_zone(*store, on, "alice", z, kNow).value()->op).zone.id;
  }
  // Works on board alone, with a fixed label and priority, so that status is the one input a test
  // varies.
  TacticalObjective objective(std::string_view status) {
    return std::get<op::UpsertObjective>(create_objective(*store, board, "alice", "Take", status, 7, kNow).value()->op)
        .objective;
  }
  // The defaults form a valid pair: casualty goes with urgent. A caller that changes the kind must
  // pass a severity that fits it, as in resource with critical, because a mismatch is refused.
  IncidentItem incident(std::string_view kind = "casualty", std::string_view severity = "urgent") {
    return std::get<op::UpsertIncident>(
               create_incident(*store, board, "alice", kind, "hit", severity, 2, "", "", kNow).value()->op)
        .incident;
  }
  // Tests of refused calls take this number before and after; an equal value shows that no change
  // record was added to the board.
  std::uint64_t head() { return store->head_seq(board).value(); }
  // With no steps this gives an empty UndoStep, so a comparison fails in the normal way instead of
  // calling back() on an empty vector, which is undefined.
  UndoStep last_undo() {
    auto steps = store->undo_steps(board);
    return steps.empty() ? UndoStep{} : steps.back();
  }
  sql::Connection db() { return store->open_connection().value(); }
  // The first value() unwraps the outcome of the load, the second the optional row. A missing row
  // therefore throws here; tests that expect absence call load_objective themselves and check the
  // inner value.
  TacticalObjective stored_objective(const std::string& id) {
    auto c = db();
    return TacticalStore::load_objective(c, board, id).value().value();
  }
  IncidentItem stored_incident(const std::string& id) {
    auto c = db();
    return TacticalStore::load_incident(c, board, id).value().value();
  }
};

// --- objectives -----------------------------------------------------------------

TEST_F(BoardItems, ObjectivesAreCreatedWithTheStampsOfTheirStatus) {
  // A new objective gets the one stamp that belongs to its status. Created as complete at kNow, it
  // has completedAt = kNow while startedAt stays empty; pending and blocked set none of the three.
  const struct {
    const char* status;
    std::string started, completed, failed;
  } cases[] = {
      {"active", std::string(kNow), "", ""},   {"complete", "", std::string(kNow), ""},
      {"failed", "", "", std::string(kNow)},   {"pending", "", "", ""},
      {"blocked", "", "", ""},
  };
  for (const auto& c : cases) {
    const TacticalObjective o = objective(c.status);
    EXPECT_EQ(o.id.size(), 40u);
    EXPECT_TRUE(o.id.starts_with("obj-"));
    EXPECT_EQ((std::vector<std::string>{o.startedAt, o.completedAt, o.failedAt}),
              (std::vector<std::string>{c.started, c.completed, c.failed}))
        << c.status;
    EXPECT_EQ(o.revision, 1u);
    EXPECT_EQ(o.createdAt, kNow);
    EXPECT_EQ(o.updatedAt, kNow);
    // Joining the two ids gives an empty string just when both are empty, so one check covers unit
    // and wing.
    EXPECT_EQ(o.assignedUnitId + o.assignedWingId, "");
    EXPECT_EQ(stored_objective(o.id), o);
    // Undoing a creation is a removal of the new id. Ops inside undo steps carry nullopt as the
    // actor, whereas change records carry the name of the user.
    EXPECT_EQ(last_undo(), (UndoStep{op::RemoveEntity{o.id, std::nullopt}}));
  }
  const std::uint64_t before = head();
  auto missing = create_objective(*store, "board-none", "alice", "x", "active", 0, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(head(), before);
}

TEST_F(BoardItems, AnUpdateRewritesEvenTheSameValuesAndAnnouncesAStatusChange) {
  const TacticalObjective created = objective("active");

  auto completed = update_objective(*store, board, created.id, "Held", "complete", 255, "bob", kLater).value();
  // The full record comes first and the status notice second; code below relies on these
  // positions.
  ASSERT_EQ(completed.size(), 2u);
  const TacticalObjective after = std::get<op::UpsertObjective>(completed[0]->op).objective;
  EXPECT_EQ(std::get<op::UpsertObjective>(completed[0]->op).actorId, "bob");
  EXPECT_EQ(after.label, "Held");
  EXPECT_EQ(after.priority, 255);
  // Completing adds its own stamp and leaves the start alone: active at kNow, then complete at
  // kLater, keeps both times.
  EXPECT_EQ(after.startedAt, kNow);
  EXPECT_EQ(after.completedAt, kLater);
  EXPECT_EQ(after.updatedAt, kLater);
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.createdAt, kNow);
  EXPECT_EQ(completed[1]->op, TacticalOp(op::ObjectiveStatusChanged{created.id, "active", "complete", "bob"}));
  // The step holds the whole record from before the update, revision 1 included, not a list of
  // changed fields.
  EXPECT_EQ(last_undo(), (UndoStep{op::UpsertObjective{created, std::nullopt}}));

  // The same status again: the time stays, the revision still rises.
  auto again = update_objective(*store, board, created.id, "Held", "complete", 255, "bob", kLatest).value();
  // The status did not move, so there is no second record, yet the row is still rewritten and goes
  // from revision 2 to 3.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<op::UpsertObjective>(again[0]->op).objective.completedAt, kLater);
  EXPECT_EQ(std::get<op::UpsertObjective>(again[0]->op).objective.revision, 3u);

  // Back to active: the completion goes, the first start stays.
  auto reopened = update_objective(*store, board, created.id, "Held", "active", 1, "bob", kLatest).value();
  EXPECT_EQ(std::get<op::UpsertObjective>(reopened[0]->op).objective.completedAt, "");
  // Reopening happens at kLatest, but a start time that is already set is not replaced.
  EXPECT_EQ(std::get<op::UpsertObjective>(reopened[0]->op).objective.startedAt, kNow);

  const std::uint64_t before = head();
  const std::size_t steps = store->undo_steps(board).size();
  // Two ways to miss: an unknown id on the right board, and a real id asked for on the other
  // board. The second shows that the lookup needs board and id to match together.
  for (const std::string& id : {std::string("obj-none"), created.id}) {
    const std::string& on = id == created.id ? other_board : board;
    auto missing = update_objective(*store, on, id, "x", "active", 0, "bob", kLatest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TacticalError::Kind::not_found);
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(store->undo_steps(board).size(), steps);
}

TEST_F(BoardItems, AssignmentsNameOneUnitOrWingOfTheBoard) {
  const TacticalObjective o = objective("pending");
  // foreign_unit is a real unit, but of the other board, so it tests membership rather than
  // existence.
  const std::string u = unit(board), w = wing(board), foreign_unit = unit(other_board);

  // In the first row both ids are valid, so the pair itself is what gets refused. A unit of
  // another board gets the same refusal as one that does not exist.
  const struct {
    std::string unit, wing;
    Refusal refusal;
  } refused[] = {
      {u, w, Refusal::both_assignees},
      {"unit-none", "", Refusal::assignee_missing},
      {foreign_unit, "", Refusal::assignee_missing},
      {"", "wing-none", Refusal::assignee_missing},
      {"", "", Refusal::same_assignment},  // clearing what is already clear
  };
  const std::uint64_t before = head();
  for (const auto& c : refused) {
    auto r = assign_objective(*store, board, o.id, c.unit, c.wing, "bob", kLater);
    ASSERT_FALSE(r) << c.unit << "/" << c.wing;
    EXPECT_EQ(r.error().refusal, c.refusal) << c.unit << "/" << c.wing;
  }
  EXPECT_EQ(head(), before);
  // An unknown objective is reported as not_found, unlike a bad assignee, which is a refusal on an
  // objective that exists.
  auto missing = assign_objective(*store, board, "obj-none", u, "", "bob", kLater);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TacticalError::Kind::not_found);

  // A wing, then a unit in its place, then nothing.
  const struct {
    // from_unit and from_wing are what the row held before the move. Assigning replaces both
    // fields at once: the second move passes u and an empty wing, so w is dropped without a
    // separate clearing call.
    std::string unit, wing, from_unit, from_wing;
  } moves[] = {{"", w, "", ""}, {u, "", "", w}, {"", "", u, ""}};
  TacticalObjective prior = o;
  for (const auto& m : moves) {
    auto events = assign_objective(*store, board, o.id, m.unit, m.wing, "bob", kLater).value();
    ASSERT_EQ(events.size(), 2u);
    const TacticalObjective after = std::get<op::UpsertObjective>(events[0]->op).objective;
    EXPECT_EQ(after.assignedUnitId, m.unit);
    EXPECT_EQ(after.assignedWingId, m.wing);
    // Each move raises the revision by one: created at 1, the objective stands at 4 after the
    // three moves.
    EXPECT_EQ(after.revision, prior.revision + 1);
    EXPECT_EQ(after.status, "pending");
    EXPECT_EQ(events[1]->op,
              TacticalOp(op::ObjectiveAssignmentChanged{o.id, m.from_unit, m.from_wing, m.unit, m.wing, "bob"}));
    // prior must be the record as it was just before this move, which is why it is advanced at the
    // end of the loop body and not earlier.
    EXPECT_EQ(last_undo(), (UndoStep{op::UpsertObjective{prior, std::nullopt}}));
    prior = after;
  }
  // The last move left the objective unassigned, so clearing it again changes nothing and is
  // refused.
  auto same = assign_objective(*store, board, o.id, "", "", "bob", kLater);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().refusal, Refusal::same_assignment);
}

TEST_F(BoardItems, RemovingAnObjectiveClearsTheGraphicsThatPointAtIt) {
  const TacticalObjective o = objective("active");
  // A second objective whose marker must survive the removal. It is used again at the end as an
  // existing id asked for on the wrong board.
  const TacticalObjective kept = objective("active");
  // Graphics go in creation order; made a second apart so their ids do not decide it.
  const auto marker = [&](const std::string& ref, std::string_view at) {
    return std::get<op::UpsertGraphic>(
               create_graphic(*store, board, "alice", "marker", {1, 2}, "m", "c", ref, at).value()->op)
        .graphic;
  };
  // The marker of the kept objective is created between the two that will be cleared, so a removal
  // that touched neighbouring graphics would show up.
  const TacticalGraphic first = marker(o.id, "2026-05-06T07:08:10Z");
  const TacticalGraphic other = marker(kept.id, "2026-05-06T07:08:11Z");
  const TacticalGraphic second = marker(o.id, "2026-05-06T07:08:12Z");

  auto events = remove_objective(*store, board, "bob", o.id, kLater).value();
  // One record for each of the two cleared graphics, in creation order, then the removal itself.
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& cleared = std::get<op::UpsertGraphic>(events[i]->op);
    const TacticalGraphic& was = i == 0 ? first : second;
    // The clearing is a consequence of the removal and names no actor; bob appears on the
    // RemoveEntity record.
    EXPECT_EQ(cleared.actorId, "");
    // Starting from the original and changing three fields makes the equality check cover the rest
    // too: position, label and colour must come through unchanged.
    TacticalGraphic expected = was;
    expected.refId = "";
    expected.updatedAt = kLater;
    expected.revision = was.revision + 1;
    EXPECT_EQ(cleared.graphic, expected);
    auto c = db();
    // The stored row must equal the announced one, so that readers of the table and readers of the
    // change records agree.
    EXPECT_EQ(TacticalStore::load_graphic(c, board, was.id).value().value(), expected);
  }
  EXPECT_EQ(events[2]->op, TacticalOp(op::RemoveEntity{o.id, "bob"}));
  // A single step undoes the whole removal. The objective comes first, so when the ops are applied
  // in order it exists again before the graphics that refer to it. The graphics are kept with
  // their old refId.
  EXPECT_EQ(last_undo(), (UndoStep{op::UpsertObjective{o, std::nullopt}, op::UpsertGraphic{first, std::nullopt},
                                   op::UpsertGraphic{second, std::nullopt}}));
  {
    auto c = db();
    // Full equality includes the revision and update time, so even a rewrite with the same values
    // would fail here.
    EXPECT_EQ(TacticalStore::load_graphic(c, board, other.id).value().value(), other);
    EXPECT_FALSE(TacticalStore::load_objective(c, board, o.id).value());
  }

  // No graphic points at this objective, so the removal is the sole record.
  auto alone = remove_objective(*store, board, "bob", objective("failed").id, kLater).value();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<op::RemoveEntity>(alone[0]->op));
  auto again = remove_objective(*store, board, "bob", o.id, kLater);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TacticalError::Kind::not_found);
  auto elsewhere = remove_objective(*store, other_board, "bob", kept.id, kLater);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, TacticalError::Kind::not_found);
}

// --- incidents ---------------------------------------------------------------------

TEST_F(BoardItems, IncidentsAreReportedOnTheBoardAndInAZoneOfIt) {
  // One zone on each board: z must be accepted below and foreign_zone refused.
  const std::string z = zone(board), foreign_zone = zone(other_board);
  const IncidentItem i = incident("resource", "critical");
  EXPECT_EQ(i.id.size(), 40u);
  EXPECT_TRUE(i.id.starts_with("inc-"));
  EXPECT_EQ(i.status, "reported");
  // Four optional fields checked at once: the joined string is empty just when all of them are.
  EXPECT_EQ(i.assignedUnitId + i.assignedWingId + i.resolvedAt + i.zoneId, "");
  EXPECT_EQ(i.reportedAt, kNow);
  EXPECT_EQ(i.updatedAt, kNow);
  EXPECT_EQ(i.revision, 1u);
  EXPECT_EQ(i.count, 2u);
  EXPECT_EQ(stored_incident(i.id), i);
  EXPECT_EQ(last_undo(), (UndoStep{op::RemoveEntity{i.id, std::nullopt}}));

  // An empty label is accepted, and the zone belongs to the same board.
  auto zoned = create_incident(*store, board, "bob", "casualty", "", "minor", 1, z, "n", kNow).value();
  EXPECT_EQ(std::get<op::UpsertIncident>(zoned->op).incident.zoneId, z);
  EXPECT_EQ(std::get<op::UpsertIncident>(zoned->op).actorId, "bob");
  const std::uint64_t before = head();
  // A zone of another board is answered with not_found here, the same kind as an unknown board. An
  // update that names an unknown zone is answered differently, with a refusal.
  for (const auto& [on, zone_id] : {std::pair{board, foreign_zone}, std::pair{std::string("board-none"), std::string()}}) {
    auto r = create_incident(*store, on, "bob", "casualty", "", "minor", 1, zone_id, "", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TacticalError::Kind::not_found);
  }
  EXPECT_EQ(head(), before);
}

TEST_F(BoardItems, AnIncidentUpdateReplacesEveryFieldAndAnnouncesWhatMoved) {
  const IncidentItem i = incident();
  const std::string u = unit(board), w = wing(board), z = zone(board);

  // status to notes are the complete values wanted after the step, not changes to apply, so an
  // empty string means cleared. types lists the expected record tags in order, and at is the time
  // passed to the call.
  struct Step {
    const char* what;
    std::string status, unit, wing, zone, notes;
    std::vector<std::string> types;
    std::string resolved_at;  // expected afterwards
    std::string at;
  };
  const std::string upsert = "upsertIncident", status = "incidentStatusChanged", assign = "incidentAssignmentChanged";
  // The upsert comes first, then the status notice, then the assignment notice, the last two when
  // those values moved. A zone or notes change has no notice of its own. "resolved kept" runs at
  // kLatest but must still show kLater, because the incident was already resolved; reopening
  // empties that time.
  const Step steps[] = {
      {"notes only", "reported", "", "", "", "n1", {upsert}, "", std::string(kLater)},
      {"status and unit", "assigned", u, "", z, "n1", {upsert, status, assign}, "", std::string(kLater)},
      {"unit to wing", "assigned", "", w, z, "n1", {upsert, assign}, "", std::string(kLater)},
      {"resolved", "resolved", "", w, z, "n1", {upsert, status}, std::string(kLater), std::string(kLater)},
      {"resolved kept", "resolved", "", w, z, "n2", {upsert}, std::string(kLater), std::string(kLatest)},
      {"reopened, assignee omitted", "in_progress", "", "", "", "n2", {upsert, status, assign}, "",
       std::string(kLatest)},
  };
  // The steps form a chain: each starts from the record the one before returned, so their order in
  // the table cannot be changed freely.
  IncidentItem prior = i;
  for (const Step& s : steps) {
    IncidentItem wanted = prior;
    wanted.status = s.status;
    wanted.assignedUnitId = s.unit;
    wanted.assignedWingId = s.wing;
    wanted.zoneId = s.zone;
    wanted.notes = s.notes;
    auto events = update_incident(*store, board, wanted, "bob", s.at);
    ASSERT_TRUE(events) << s.what;
    std::vector<std::string> types;
    for (const EventPtr& e : *events) types.push_back(std::string(op_tag(e->op)));
    EXPECT_EQ(types, s.types) << s.what;
    const IncidentItem after = std::get<op::UpsertIncident>(events->front()->op).incident;
    EXPECT_EQ(after.resolvedAt, s.resolved_at) << s.what;
    // Six updates take the incident from revision 1 to 7.
    EXPECT_EQ(after.revision, prior.revision + 1) << s.what;
    EXPECT_EQ(after.reportedAt, kNow);
    EXPECT_EQ(after.kind, "casualty");
    EXPECT_EQ(after, stored_incident(i.id)) << s.what;
    // These details are compared where a notice is present. One that is missing or extra is
    // already caught by the comparison of types above.
    for (const EventPtr& e : *events) {
      if (const auto* a = std::get_if<op::IncidentAssignmentChanged>(&e->op)) {
        EXPECT_EQ(*a, (op::IncidentAssignmentChanged{i.id, prior.assignedUnitId, prior.assignedWingId, s.unit, s.wing,
                                                     "bob"}))
            << s.what;
      }
      if (const auto* c = std::get_if<op::IncidentStatusChanged>(&e->op)) {
        EXPECT_EQ(*c, (op::IncidentStatusChanged{i.id, prior.status, s.status, "bob"})) << s.what;
      }
    }
    EXPECT_EQ(last_undo(), (UndoStep{op::UpsertIncident{prior, std::nullopt}})) << s.what;
    prior = after;
  }

  // Copies the stored record and applies one change, so a refused case differs from the stored row
  // in just what its lambda sets. At this point prior has no assignee and no zone.
  const auto with = [&](auto change) {
    IncidentItem wanted = prior;
    change(wanted);
    return wanted;
  };
  // An unknown zone shares the refusal used for units and wings. The last row carries a real
  // change, so it cannot be taken for same_incident_state; the board passed to the call decides,
  // and the outcome is not_found with no refusal.
  const struct {
    const char* what;
    IncidentItem wanted;
    std::string board_id;
    TacticalError::Kind kind;
    Refusal refusal;
  } refused[] = {
      {"every value as stored", prior, board, TacticalError::Kind::refused, Refusal::same_incident_state},
      {"unit and wing", with([&](IncidentItem& x) { x.assignedUnitId = u, x.assignedWingId = w; }), board,
       TacticalError::Kind::refused, Refusal::both_assignees},
      {"resource severity on a casualty", with([](IncidentItem& x) { x.severity = "critical"; }), board,
       TacticalError::Kind::refused, Refusal::severity_mismatch},
      {"unknown unit", with([](IncidentItem& x) { x.assignedUnitId = "unit-none"; }), board,
       TacticalError::Kind::refused, Refusal::assignee_missing},
      {"unknown wing", with([](IncidentItem& x) { x.assignedWingId = "wing-none"; }), board,
       TacticalError::Kind::refused, Refusal::assignee_missing},
      {"unknown zone", with([](IncidentItem& x) { x.zoneId = "zone-none"; }), board, TacticalError::Kind::refused,
       Refusal::assignee_missing},
      {"another board's incident", with([](IncidentItem& x) { x.notes = "n3"; }), other_board,
       TacticalError::Kind::not_found, Refusal::none},
  };
  // Taken after the six successful updates, so the checks below concern the refused calls alone.
  const std::uint64_t before = head();
  const std::size_t undo_count = store->undo_steps(board).size();
  for (const auto& c : refused) {
    auto r = update_incident(*store, c.board_id, c.wanted, "bob", kLatest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().refusal, c.refusal) << c.what;
  }
  EXPECT_EQ(head(), before);
  EXPECT_EQ(store->undo_steps(board).size(), undo_count);
  EXPECT_EQ(stored_incident(i.id), prior);
}

TEST_F(BoardItems, RemovingAnIncidentKeepsItForUndo) {
  const IncidentItem i = incident();
  auto removed = remove_incident(*store, board, "bob", i.id, kLater).value();
  EXPECT_EQ(removed->op, TacticalOp(op::RemoveEntity{i.id, "bob"}));
  // The step keeps the full record, as the row is gone and could not be read again.
  EXPECT_EQ(last_undo(), (UndoStep{op::UpsertIncident{i, std::nullopt}}));
  // The first pair asks for an incident that has already been removed; the second creates one on
  // board and asks for it on the other board.
  for (const auto& [on, id] : {std::pair{board, i.id}, std::pair{other_board, incident().id}}) {
    auto r = remove_incident(*store, on, "bob", id, kLater);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TacticalError::Kind::not_found);
  }
}

// --- restores -------------------------------------------------------------------------

TEST_F(BoardItems, RestoresWriteOneRevisionAboveTheLargerAndKeepTheStoredBoard) {
  const IncidentItem i = incident();
  const TacticalObjective o = objective("active");
  auto c = db();
  // Sets the stored revisions directly, above those of the records written next, so the two
  // sources of the new revision can be told apart. Without a WHERE clause it changes all rows,
  // here one in each table.
  ASSERT_TRUE(c.exec("UPDATE tactical_incidents SET revision = 7; UPDATE tactical_objectives SET revision = 7"));

  IncidentItem old_incident = i;
  old_incident.revision = 3;
  old_incident.label = "restored";
  const IncidentItem written = TacticalStore::upsert_incident(c, old_incident, kLater).value();
  // The stored 7 is larger than the record's 3, so the result is 7 + 1 = 8. Counting from the
  // record would have given 4.
  EXPECT_EQ(written.revision, 8u);
  EXPECT_EQ(written.updatedAt, kLater);
  EXPECT_EQ(TacticalStore::load_incident(c, board, i.id).value().value(), written);
  // A record naming another board finds no stored row there, but the row of
  // its id keeps its own board.
  old_incident.boardId = other_board;
  // With no row found under that board, the count starts from the record: 3 + 1 = 4, not 9.
  EXPECT_EQ(TacticalStore::upsert_incident(c, old_incident, kLater).value().revision, 4u);
  EXPECT_EQ(TacticalStore::load_incident(c, board, i.id).value().value().revision, 4u);
  EXPECT_FALSE(TacticalStore::load_incident(c, other_board, i.id).value());

  TacticalObjective old_objective = o;
  old_objective.revision = 3;
  old_objective.createdAt = "2000-01-01T00:00:00Z";  // an existing row keeps its creation time
  // No wing with this id was created. The restore writes the id as given, whereas assign_objective
  // refuses an unknown one.
  old_objective.assignedWingId = "wing-x";
  EXPECT_EQ(TacticalStore::upsert_objective(c, old_objective, kLater).value().revision, 8u);
  const TacticalObjective stored = TacticalStore::load_objective(c, board, o.id).value().value();
  EXPECT_EQ(stored.createdAt, kNow);
  EXPECT_EQ(stored.assignedWingId, "wing-x");
  EXPECT_EQ(stored.revision, 8u);

  // Missing rows come back whole, one above the record's revision.
  ASSERT_EQ(TacticalStore::delete_incident(c, board, i.id).value(), 1);
  ASSERT_EQ(TacticalStore::delete_objective(c, board, o.id).value(), 1);
  // i still has revision 1 from its creation, so it comes back at 2; old_objective carries 3 and
  // comes back at 4.
  EXPECT_EQ(TacticalStore::upsert_incident(c, i, kLater).value().revision, 2u);
  EXPECT_EQ(TacticalStore::upsert_objective(c, old_objective, kLater).value().revision, 4u);
  // With no row to take a creation time from, the record's own is written, unlike the earlier
  // restore, which kept kNow.
  EXPECT_EQ(TacticalStore::load_objective(c, board, o.id).value().value().createdAt, old_objective.createdAt);
  // Apart from the revision and the update time, the row must equal the first record, so the label
  // is "hit" again and not "restored".
  IncidentItem back = i;
  back.revision = 2;
  back.updatedAt = kLater;
  EXPECT_EQ(TacticalStore::load_incident(c, board, i.id).value().value(), back);
}

}  // namespace board_items_test
