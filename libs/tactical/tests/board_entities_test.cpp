// Board entity operations: removals with their cascades, the zone edit,
// alerts and orders, and the undo steps they record.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "board_fixture.hpp"
#include "tactical/operations.hpp"
#include "tactical/rules.hpp"
#include "tactical/store.hpp"

namespace board_entities_test {

using namespace tactical;

using board_fixture::kLater;
using board_fixture::kNow;

// Turns an op into a short label so that whole sequences can be compared as string lists. Removals
// carry the id, since several may occur in one sequence; ops without a branch here, such as
// MoveNode, become "other".
std::string type_of(const TacticalOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        // The branches must be if constexpr: o.id is compiled for the removal type alone, and op
        // types without an id member would not build otherwise.
        if constexpr (std::is_same_v<T, op::RemoveEntity>) return "removeEntity:" + o.id;
        else if constexpr (std::is_same_v<T, op::UpsertObjective>) return "upsertObjective";
        else if constexpr (std::is_same_v<T, op::ObjectiveAssignmentChanged>) return "objectiveAssignmentChanged";
        else if constexpr (std::is_same_v<T, op::UpsertIncident>) return "upsertIncident";
        else if constexpr (std::is_same_v<T, op::IncidentAssignmentChanged>) return "incidentAssignmentChanged";
        else if constexpr (std::is_same_v<T, op::UpsertUnit>) return "upsertUnit";
        else if constexpr (std::is_same_v<T, op::UpsertRoute>) return "upsertRoute";
        else if constexpr (std::is_same_v<T, op::UpsertConnection>) return "upsertConnection";
        else if constexpr (std::is_same_v<T, op::UpsertWing>) return "upsertWing";
        else if constexpr (std::is_same_v<T, op::UpsertZone>) return "upsertZone";
        else if constexpr (std::is_same_v<T, op::UpsertOrder>) return "upsertOrder";
        else if constexpr (std::is_same_v<T, op::UpsertAlert>) return "upsertAlert";
        else return "other";
      },
      op);
}

// Empty covers two situations: an op type with no actorId member, and one whose actor is unset. An
// actor that is present but blank comes back as an empty string, which the cascade checks rely on.
std::optional<std::string> actor_of(const TacticalOp& op) {
  return std::visit(
      [](const auto& o) -> std::optional<std::string> {
        // The requires test is settled at compile time for each op type. The explicit optional
        // makes the return the same whether the member is a string or already an optional.
        if constexpr (requires { o.actorId; }) return std::optional<std::string>(o.actorId);
        else return std::nullopt;
      },
      op);
}

// Adds raw-row helpers and sequence labels to the shared board fixture. Rows inserted here bypass
// the operations, so they produce no event and no undo step, and start at revision 1 with kNow as
// their time; a later rewrite therefore shows as revision 2 and kLater.
struct TacticalEntities : board_fixture::BoardFixture {
  // Rows whose methods live elsewhere go in as plain rows.
  void route(const std::string& id, const std::string& unit_id) {
    // The unit id may be blank for a route that belongs to no unit. The wing column is not set
    // here; a test that needs it updates the row afterwards.
    exec("INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
         "visibility, created_by, created_at, updated_at, revision) VALUES ('" +
         id + "', '" + board + "', '" + unit_id + "', 'ingress', 'planning', '[]', 3, 'red', '', 'all', 'alice', '" +
         std::string(kNow) + "', '" + std::string(kNow) + "', 1)");
  }
  // Takes the unit before the wing, and a blank string means unassigned. Passing both lets a test
  // see whether clearing one also clears the other.
  void objective(const std::string& id, const std::string& unit_id, const std::string& wing_id) {
    exec("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
         "started_at, completed_at, failed_at, assigned_unit_id, assigned_wing_id) VALUES ('" +
         id + "', '" + board + "', 'o', 'active', 1, '" + std::string(kNow) + "', '" + std::string(kNow) +
         "', 1, '', '', '', '" + unit_id + "', '" + wing_id + "')");
  }
  void incident(const std::string& id, const std::string& unit_id, const std::string& wing_id,
                const std::string& zone_id) {
    exec("INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
         "assigned_wing_id, zone_id, notes, reported_at, resolved_at, updated_at, revision) VALUES ('" +
         id + "', '" + board + "', 'k', 'l', 'minor', 1, 'reported', '" + unit_id + "', '" + wing_id + "', '" +
         zone_id + "', '', '" + std::string(kNow) + "', '', '" + std::string(kNow) + "', 1)");
  }
  // The ends are stored as given, so a link can point at an id with no row behind it.
  void connection(const std::string& id, const std::string& from, const std::string& to) {
    exec("INSERT INTO tactical_connections (id, board_id, from_id, to_id, kind, created_at, updated_at, revision) "
         "VALUES ('" +
         id + "', '" + board + "', '" + from + "', '" + to + "', 'link', '" + std::string(kNow) + "', '" +
         std::string(kNow) + "', 1)");
  }
  // Sequence number of the board's newest event. Comparing it before and after a call shows
  // whether the call recorded anything.
  std::uint64_t head() { return store->head_seq(board).value(); }

  // Keeps the order of the input, because the tests check the order of a cascade and not just its
  // members. The overload below does the same for an undo step.
  static std::vector<std::string> types(const std::vector<EventPtr>& events) {
    std::vector<std::string> out;
    for (const EventPtr& e : events) out.push_back(type_of(e->op));
    return out;
  }
  static std::vector<std::string> types(const UndoStep& step) {
    std::vector<std::string> out;
    for (const TacticalOp& o : step) out.push_back(type_of(o));
    return out;
  }
};

TEST_F(TacticalEntities, RemovingAUnitTakesItsRoutesLinksMembershipsAndAssignmentsInOneStep) {
  const std::string u = unit("viper"), other = unit("cobra"), w = wing("alpha");
  // Listed twice: both entries go in one rewrite that keeps the wing's revision.
  exec("UPDATE tactical_wings SET member_ids = '[\"" + u + "\",\"" + other + "\",\"" + u + "\"]'");
  // Two routes for the unit being removed and one for another, so the test sees both that the
  // cascade takes several rows and that it stops at the right unit.
  route("route-1", u);
  route("route-2", u);
  route("route-3", other);
  // conn-1 touches the removed unit and must go; conn-2 does not, and must stay even though its
  // far end names no unit row.
  connection("conn-1", u, other);
  connection("conn-2", other, "unit-elsewhere");
  // Assigned to the unit and to the wing at once, to show that removing the unit clears both
  // halves.
  objective("obj-1", u, w);
  incident("inc-1", u, "", "");
  incident("inc-2", other, "", "");
  // Read after the setup, since creating the units and the wing records events of its own.
  const std::uint64_t n = head();

  auto removed = remove_entity(*store, board, "bob", u, kLater);
  ASSERT_TRUE(removed.has_value());
  // Dependents come first and the unit itself last. The deleted link and the rewritten wing have
  // no event in this list; they appear just in the stored rows and in the undo step checked below.
  EXPECT_EQ(types(*removed), (std::vector<std::string>{"removeEntity:route-1", "removeEntity:route-2",
                                                       "upsertObjective", "objectiveAssignmentChanged",
                                                       "upsertIncident", "incidentAssignmentChanged",
                                                       "removeEntity:" + u}));
  for (std::size_t i = 0; i < removed->size(); ++i) {
    // The seven events take the numbers n+1 to n+7 without a gap.
    EXPECT_EQ((*removed)[i]->seq, n + 1 + i);
    // The removal of the unit carries the caller's name; the six cascade events before it carry a
    // blank actor, which is not the same as none.
    EXPECT_EQ(actor_of((*removed)[i]->op), i + 1 == removed->size() ? "bob" : "") << i;
  }
  // The change event names just the side that was removed: the objective also belonged to the
  // wing, yet fromWingId is blank.
  const auto& changed = std::get<op::ObjectiveAssignmentChanged>((*removed)[3]->op);
  EXPECT_EQ(std::tuple(changed.fromUnitId, changed.fromWingId), std::tuple(u, std::string()));
  // One rewrite clears both assignments, so the revision goes from 1 to 2 once.
  const auto& cleared = std::get<op::UpsertObjective>((*removed)[2]->op).objective;
  EXPECT_EQ(std::tuple(cleared.assignedUnitId, cleared.assignedWingId, cleared.revision, cleared.updatedAt),
            std::tuple(std::string(), std::string(), 2u, std::string(kLater)));

  const TacticalWing after = TacticalStore::load_wing(db, board, w).value().value();
  EXPECT_EQ(after.memberIds, std::vector<std::string>{other});
  EXPECT_EQ(after.revision, 1u);
  const auto connections = TacticalStore::list_connections(db, board).value();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].id, "conn-2");
  EXPECT_EQ(TacticalStore::list_routes(db, board).value().size(), 1u);
  EXPECT_EQ(TacticalStore::load_incident(db, board, "inc-2").value()->assignedUnitId, other);

  // The undo step holds seven ops for the whole cascade, the unit first and what refers to it
  // after. Unlike the events it includes the link and the wing, and the index lookups below depend
  // on this order.
  const UndoStep step = store->undo_steps(board).back();
  EXPECT_EQ(types(step), (std::vector<std::string>{"upsertUnit", "upsertRoute", "upsertRoute", "upsertConnection",
                                                   "upsertWing", "upsertObjective", "upsertIncident"}));
  // Undo ops are stored without an actor.
  for (const TacticalOp& o : step) EXPECT_EQ(actor_of(o), std::nullopt);
  // The old member list is kept exactly, duplicate entry and order included, so undoing does not
  // tidy it.
  EXPECT_EQ(std::get<op::UpsertWing>(step[4]).wing.memberIds, (std::vector<std::string>{u, other, u}));
  EXPECT_EQ(std::get<op::UpsertObjective>(step[5]).objective.assignedWingId, w);
  // The link comes back through its write-back, one revision up.
  auto back = TacticalStore::upsert_connection(db, std::get<op::UpsertConnection>(step[3]).connection, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 2u);
  EXPECT_EQ(TacticalStore::list_connections(db, board).value().size(), 2u);
}

// Each call names something missing, of the wrong kind or on another board, and must report
// not_found without leaving a trace in events, undo steps or rows.
TEST_F(TacticalEntities, RemovalsOfWhatIsNotThereChangeNothing) {
  const std::string u = unit("viper"), w = wing("alpha");
  // Created and then removed, so the id was valid once; removing it again must fail like an id
  // that never existed.
  auto alert = create_alert(*store, board, "alice", "threat", "SAM", kNow).value();
  const std::string alert_id = std::get<op::UpsertAlert>(alert->op).alert.id;
  ASSERT_TRUE(remove_alert(*store, board, "alice", alert_id, kNow).has_value());
  // Both baselines are taken after the setup, because creating and removing the alert recorded
  // entries too.
  const std::uint64_t n = head();
  const std::size_t steps = store->undo_steps(board).size();
  struct Case {
    const char* what;
    std::function<TacticalError()> call;
  };
  // The lambdas capture by reference and do not run until the loop below, so the baselines above
  // are already fixed when the first call is made.
  const Case cases[] = {
      {"a wing id given as a unit", [&] { return remove_entity(*store, board, "a", w, kNow).error(); }},
      {"a unit of another board", [&] { return remove_entity(*store, "board-other", "a", u, kNow).error(); }},
      {"a unit id given as a wing", [&] { return remove_wing(*store, board, "a", u, kNow).error(); }},
      {"an unknown zone", [&] { return remove_zone(*store, board, "a", "zone-x", kNow).error(); }},
      {"an alert removed twice", [&] { return remove_alert(*store, board, "a", alert_id, kNow).error(); }},
      {"an unknown order", [&] { return remove_order(*store, board, "a", "ord-x", kNow).error(); }},
      {"an unknown route", [&] { return remove_route(*store, board, "a", "route-x", kNow).error(); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call().kind, TacticalError::Kind::not_found) << c.what;
  EXPECT_EQ(head(), n);
  EXPECT_EQ(store->undo_steps(board).size(), steps);
  // The unit and the wing were each addressed as the wrong kind, and the unit through another
  // board as well; both rows must still be there.
  EXPECT_TRUE(TacticalStore::load_unit(db, board, u).value().has_value());
  EXPECT_TRUE(TacticalStore::load_wing(db, board, w).value().has_value());
}

// The counterpart of the unit removal: the objective holds unit and wing, the incident wing and
// zone, so each removal has something to clear and something it must leave to the next one.
TEST_F(TacticalEntities, RemovingAWingOrAZoneClearsTheReferencesToIt) {
  const std::string u = unit("viper"), w = wing("alpha");
  TacticalZone box;
  box.shape = "rect";
  box.width = 10;
  box.height = 10;
  const std::string z = std::get<op::UpsertZone>(create_zone(*store, board, "alice", box, kNow).value()->op).zone.id;
  objective("obj-1", u, w);
  incident("inc-1", "", w, z);
  route("route-1", "");
  // Needs no WHERE clause because route-1 is the one route in this test.
  exec("UPDATE tactical_routes SET wing_id = '" + w + "'");

  auto wing_gone = remove_wing(*store, board, "bob", w, kLater);
  ASSERT_TRUE(wing_gone.has_value());
  // Each cleared assignment gives two events, the rewritten item and the change, and the wing's
  // own removal closes the list.
  EXPECT_EQ(types(*wing_gone),
            (std::vector<std::string>{"upsertObjective", "objectiveAssignmentChanged", "upsertIncident",
                                      "incidentAssignmentChanged", "removeEntity:" + w}));
  // Mirrors the unit removal: this time the wing is named and the unit side is blank, although the
  // unit assignment is cleared as well.
  const auto& changed = std::get<op::ObjectiveAssignmentChanged>((*wing_gone)[1]->op);
  EXPECT_EQ(std::tuple(changed.fromUnitId, changed.fromWingId), std::tuple(std::string(), w));
  // The unit assignment goes with the wing's.
  EXPECT_EQ(TacticalStore::load_objective(db, board, "obj-1").value()->assignedUnitId, "");
  // Routes are outside this cascade. The route keeps the id of the removed wing, and neither the
  // events nor the undo step mention it.
  EXPECT_EQ(TacticalStore::list_routes(db, board).value()[0].wingId, std::optional<std::string>(w));
  EXPECT_EQ(types(store->undo_steps(board).back()),
            (std::vector<std::string>{"upsertWing", "upsertObjective", "upsertIncident"}));

  auto zone_gone = remove_zone(*store, board, "bob", z, kLater);
  ASSERT_TRUE(zone_gone.has_value());
  // Clearing a zone is not a change of assignment, so the incident gives a single event here where
  // the wing removal gave two.
  EXPECT_EQ(types(*zone_gone), (std::vector<std::string>{"upsertIncident", "removeEntity:" + z}));
  const IncidentItem inc = TacticalStore::load_incident(db, board, "inc-1").value().value();
  // Inserted at 1, rewritten to 2 when the wing went and to 3 when the zone went.
  EXPECT_EQ(std::tuple(inc.zoneId, inc.revision), std::tuple(std::string(), 3u));
  EXPECT_EQ(types(store->undo_steps(board).back()), (std::vector<std::string>{"upsertZone", "upsertIncident"}));
}

TEST_F(TacticalEntities, AZoneEditRefusesAStaleRevisionAndRefitsFreeformBounds) {
  TacticalZone poly;
  poly.shape = "polygon";
  poly.sides = 5;
  poly.radius = 10;
  const TacticalZone made = std::get<op::UpsertZone>(create_zone(*store, board, "alice", poly, kNow).value()->op).zone;

  // Starts from the created zone at revision 1, which is also the expected revision passed to the
  // first update.
  TacticalZone edit = made;
  edit.label = "first";
  edit.points = {1, 2, 3, 4};  // dropped: not freeform
  auto first = update_zone(*store, board, "bob", edit, 1, kLater);
  ASSERT_TRUE(first.has_value());
  const TacticalZone after = std::get<op::UpsertZone>((*first)->op).zone;
  // The caller's points are gone, the creation time is kept, and the revision moves to 2.
  EXPECT_EQ(std::tuple(after.revision, after.label, after.points.size(), after.createdAt, after.updatedAt),
            std::tuple(2u, std::string("first"), 0u, made.createdAt, std::string(kLater)));
  // The step holds the zone as it was before the edit, so undoing writes back the whole zone and
  // not a list of changed fields.
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::UpsertZone{made, std::nullopt}}));

  const std::uint64_t n = head();
  // Sends the same edit with expected revision 1 while the store is at 2. The error reports 2,
  // which gives the caller the number to reload against, and no event is recorded.
  auto stale = update_zone(*store, board, "carol", edit, 1, kLater);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, TacticalError::Kind::stale);
  EXPECT_EQ(stale.error().current_revision, 2u);
  EXPECT_EQ(head(), n);

  // Built from the zone at revision 1, two behind what this update will write; passing nullopt as
  // the expected revision turns the stale check off.
  TacticalZone freeform = made;
  freeform.shape = "freeform";
  freeform.x = 500;
  // Flat x,y pairs: (10,20), (30,5) and (15,40). X runs from 10 to 30 and y from 5 to 40, so the
  // box becomes x 10, y 5, width 20, height 35, and the x of 500 set above is replaced.
  freeform.points = {10, 20, 30, 5, 15, 40};
  auto refit = update_zone(*store, board, "bob", freeform, std::nullopt, kLater);
  ASSERT_TRUE(refit.has_value());
  const TacticalZone fitted = TacticalStore::load_zone(db, board, made.id).value().value();
  EXPECT_EQ(std::tuple(fitted.x, fitted.y, fitted.width, fitted.height, fitted.revision),
            std::tuple(10.0, 5.0, 20.0, 35.0, 3u));
  // The event carries the refitted zone, equal to the stored row, so listeners do not have to work
  // out the bounds themselves.
  EXPECT_EQ(std::get<op::UpsertZone>((*refit)->op).zone, fitted);

  TacticalZone bad = made;
  bad.shape = "freeform";
  // Two numbers make one point, too few for a freeform zone. The refusal comes back as not_found,
  // the same kind as for a zone that is not on the board.
  bad.points = {1, 2};
  EXPECT_EQ(update_zone(*store, board, "bob", bad, std::nullopt, kLater).error().kind,
            TacticalError::Kind::not_found);
  TacticalZone elsewhere = made;
  EXPECT_EQ(update_zone(*store, "board-other", "bob", elsewhere, std::nullopt, kLater).error().kind,
            TacticalError::Kind::not_found);
}

TEST_F(TacticalEntities, AlertsAndOrders) {
  // A blank message is accepted for an alert.
  auto alert = create_alert(*store, board, "alice", "threat", "", kNow);
  ASSERT_TRUE(alert.has_value());
  const TacticalAlert a = std::get<op::UpsertAlert>((*alert)->op).alert;
  EXPECT_EQ(std::tuple(a.status, a.id.size(), a.revision), std::tuple(std::string("active"), 42u, 1u));
  // The undo of a creation is the removal of the id just made, without an actor.
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::RemoveEntity{a.id, std::nullopt}}));

  auto order = create_order(*store, board, "alice", "hold", kNow);
  ASSERT_TRUE(order.has_value());
  const TacticalOrder o = std::get<op::UpsertOrder>((*order)->op).order;
  EXPECT_EQ(std::tuple(o.status, o.id.size()), std::tuple(std::string("issued"), 40u));
  // Text and status are replaced together; the revision rises to 2 and the creation time stays.
  auto updated = update_order(*store, board, "bob", o.id, "advance", "done", kLater);
  ASSERT_TRUE(updated.has_value());
  const TacticalOrder u = std::get<op::UpsertOrder>((*updated)->op).order;
  EXPECT_EQ(std::tuple(u.text, u.status, u.revision, u.createdAt), std::tuple(std::string("advance"),
                                                                              std::string("done"), 2u, o.createdAt));
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::UpsertOrder{o, std::nullopt}}));
  EXPECT_EQ(update_order(*store, board, "bob", "ord-x", "t", "s", kLater).error().kind,
            TacticalError::Kind::not_found);
  // Creating on a board that does not exist reports not_found as well, not just edits of missing
  // rows.
  EXPECT_EQ(create_order(*store, "board-x", "bob", "t", kLater).error().kind, TacticalError::Kind::not_found);

  // Removal and its write-back: the order returns one revision above.
  ASSERT_TRUE(remove_order(*store, board, "bob", o.id, kLater).has_value());
  // The order has nothing depending on it, so its removal step holds a single op: the order at
  // revision 2, the state it had when it went.
  const UndoStep step = store->undo_steps(board).back();
  ASSERT_EQ(step.size(), 1u);
  auto back = TacticalStore::upsert_order(db, std::get<op::UpsertOrder>(step[0]).order, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 3u);
  // Comparing the full list shows that the write-back restored one row and that its stored form
  // equals the returned one.
  EXPECT_EQ(TacticalStore::list_orders(db, board).value(), std::vector<TacticalOrder>{*back});
}

}  // namespace board_entities_test

namespace board_entities_test {

// Sets just the id and status; the completion stamps stay empty, so a stamp seen later must come
// from the step under test.
Waypoint wp(std::string id, std::string status) {
  Waypoint w;
  w.id = std::move(id);
  w.status = std::move(status);
  return w;
}

// Joins the statuses with commas, turning a list of waypoints into one readable string such as
// "complete,current,pending".
std::string statuses(const std::vector<Waypoint>& list) {
  std::string out;
  for (const Waypoint& w : list) out += (out.empty() ? "" : ",") + w.status;
  return out;
}

// The route has no id and belongs to no board. That is enough because the step functions work on
// the route value alone and never touch the store.
OperationRoute route_with(std::string status, std::vector<Waypoint> waypoints) {
  OperationRoute r;
  r.status = std::move(status);
  r.waypoints = std::move(waypoints);
  return r;
}

// Exercises the three step functions without a store. Each returns the route's new status and a
// full new waypoint list, or nothing when there is no step to take.
TEST(TacticalRouteSteps, AdvanceStatusAndCurrentWaypointRewriteTheList) {
  struct Case {
    const char* what;
    std::function<std::optional<RouteProgress>()> step;
    std::optional<std::string> status;  // none: nothing to do
    std::string waypoints;
  };
  // The first letters of the statuses give this one its name: current, pending, pending. Its
  // "planning" status becomes "moving" when a step puts the route under way.
  const auto cpp = route_with("planning", {wp("a", "current"), wp("b", "pending"), wp("c", "pending")});
  const auto last = route_with("moving", {wp("a", "complete"), wp("b", "current")});
  // Has no current waypoint. Advancing then completes the first pending one and makes the second
  // current, and the route keeps "holding".
  const auto pp = route_with("holding", {wp("a", "pending"), wp("b", "pending")});
  const auto done = route_with("complete", {wp("a", "complete")});
  // Holds two current waypoints on purpose: setting "moving" keeps the first and turns the second
  // back to pending, so at most one is left current.
  const auto two = route_with("moving", {wp("a", "current"), wp("b", "current"), wp("c", "pending")});
  // Choosing "a" here reopens a completed waypoint, so it becomes current and both later ones
  // return to pending, the completed "c" included. Choosing a pending waypoint further on, as with
  // "c" in the first route, marks the open ones before it as skipped.
  const auto mixed = route_with("engaged", {wp("a", "complete"), wp("b", "current"), wp("c", "complete")});
  const Case cases[] = {
      {"advance from current", [&] { return advance_step(cpp, std::nullopt, "u", "t"); }, "moving",
       "complete,current,pending"},
      {"advance the last open waypoint", [&] { return advance_step(last, "b", "u", "t"); }, "complete",
       "complete,complete"},
      {"advance without current keeps holding", [&] { return advance_step(pp, std::nullopt, "u", "t"); }, "holding",
       "complete,current"},
      {"advance naming another waypoint", [&] { return advance_step(cpp, "b", "u", "t"); }, std::nullopt, ""},
      {"advance with nothing open", [&] { return advance_step(done, std::nullopt, "u", "t"); }, std::nullopt, ""},
      {"holding makes the first pending current", [&] { return std::optional(status_step(pp, "holding")); },
       "holding", "current,pending"},
      {"moving keeps only the first current", [&] { return std::optional(status_step(two, "moving")); }, "moving",
       "current,pending,pending"},
      {"an inactive status leaves none current", [&] { return std::optional(status_step(two, "")); }, "",
       "pending,pending,pending"},
      {"reopening a completed waypoint", [&] { return current_waypoint_step(mixed, "a"); }, "engaged",
       "current,pending,pending"},
      {"choosing a later waypoint skips the earlier", [&] { return current_waypoint_step(cpp, "c"); }, "moving",
       "skipped,skipped,current"},
      {"an unknown waypoint", [&] { return current_waypoint_step(cpp, "x"); }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto got = c.step();
    // Compared first and as an assertion, since the lines below read the result; rows that expect
    // nothing then leave through the continue.
    ASSERT_EQ(got.has_value(), c.status.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->status, *c.status) << c.what;
    EXPECT_EQ(statuses(got->waypoints), c.waypoints) << c.what;
  }
  // The last two arguments become the stamp on the waypoint that was just completed: who did it
  // and when.
  const auto advanced = advance_step(cpp, std::nullopt, "alice", "2026-01-01T00:00:00Z").value();
  EXPECT_EQ(std::tuple(advanced.waypoints[0].completedBy, advanced.waypoints[0].completedAt),
            std::tuple(std::optional<std::string>("alice"), std::optional<std::string>("2026-01-01T00:00:00Z")));
  // Reopening clears the stamps of the target and of what follows.
  auto stamped = mixed;
  for (Waypoint& w : stamped.waypoints) w.completedBy = "bob";
  const auto reopened = current_waypoint_step(stamped, "b").value();
  // The waypoint before the target stays complete and keeps its stamp.
  EXPECT_EQ(reopened.waypoints[0].completedBy, std::optional<std::string>("bob"));
  EXPECT_EQ(reopened.waypoints[1].completedBy, std::nullopt);
  EXPECT_EQ(reopened.waypoints[2].completedBy, std::nullopt);
}

TEST_F(TacticalEntities, RoutesAreCreatedUpdatedAndAdvancedWithTheirUndoSteps) {
  const std::string u = unit("viper");
  struct Miss {
    const char* what;
    std::string unit;
    std::optional<std::string> wing;
    std::string board;
  };
  // Each row breaks one condition and leaves the others acceptable. The last has a blank unit,
  // which is allowed, so the missing board alone must cause the refusal.
  const Miss misses[] = {{"a unit not on the board", "unit-x", std::nullopt, board},
                         {"a unknown wing", u, "wing-x", board},
                         {"no board", "", std::nullopt, "board-x"}};
  for (const Miss& m : misses)
    EXPECT_EQ(create_route(*store, m.board, m.unit, m.wing, "k", {}, "red", "alice", kNow).error().kind,
              TacticalError::Kind::not_found)
        << m.what;

  // A blank wing id is treated as no wing: the created route below has an empty wingId, not an
  // empty string.
  auto made = create_route(*store, board, u, std::string(), "ingress",
                           {wp("w1", "current"), wp("w2", "pending"), wp("w3", "pending")}, "red", "alice", kNow);
  ASSERT_TRUE(made.has_value());
  const OperationRoute route = std::get<op::UpsertRoute>((*made)->op).route;
  // Status, priority and visibility are not among the arguments, so these are the values a new
  // route starts with.
  EXPECT_EQ(std::tuple(route.status, route.priority, route.visibility, route.wingId, route.revision),
            std::tuple(std::string("planning"), std::uint8_t{3}, std::string("all"), std::optional<std::string>(),
                       1u));
  EXPECT_EQ(TacticalStore::load_route(db, board, route.id).value().value(), route);

  const std::uint64_t n = head();
  // w1 is current, so naming w2 means the caller is looking at another state of the route; the
  // call is refused instead of completing the wrong waypoint.
  EXPECT_EQ(advance_route(*store, board, route.id, "w2", "bob", kLater).error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(advance_route(*store, board, "route-x", std::nullopt, "bob", kLater).error().kind,
            TacticalError::Kind::not_found);
  EXPECT_EQ(head(), n);

  auto advanced = advance_route(*store, board, route.id, "w1", "bob", kLater);
  ASSERT_TRUE(advanced.has_value());
  const OperationRoute after = std::get<op::UpsertRoute>((*advanced)->op).route;
  EXPECT_EQ(std::tuple(after.status, statuses(after.waypoints), after.revision),
            std::tuple(std::string("moving"), std::string("complete,current,pending"), 2u));
  // The step holds the whole earlier route, waypoints included, not just the waypoint that moved.
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::UpsertRoute{route, std::nullopt}}));

  OperationRoute edit = after;
  edit.color = "green";
  edit.priority = 9;
  // Carol makes the edit, yet createdBy stays alice. No expected revision is passed for routes;
  // the store just counts on to 3.
  auto updated = update_route(*store, board, "carol", edit, kLater);
  ASSERT_TRUE(updated.has_value());
  const OperationRoute kept = std::get<op::UpsertRoute>((*updated)->op).route;
  EXPECT_EQ(std::tuple(kept.color, kept.priority, kept.createdBy, kept.unitId, kept.revision),
            std::tuple(std::string("green"), std::uint8_t{9}, std::string("alice"), u, 3u));
  edit.id = "route-x";
  EXPECT_EQ(update_route(*store, board, "carol", edit, kLater).error().kind, TacticalError::Kind::not_found);

  // The list already has one current waypoint, so the change to "holding" leaves the waypoints as
  // they were.
  auto holding = set_route_status(*store, board, "bob", route.id, "holding", kLater);
  ASSERT_TRUE(holding.has_value());
  EXPECT_EQ(statuses(std::get<op::UpsertRoute>((*holding)->op).route.waypoints), "complete,current,pending");
  // Reopens the completed w1: it becomes current, its completion time is cleared, w2 returns to
  // pending, and the route's "holding" is kept.
  auto reopened = set_current_route_waypoint(*store, board, "bob", route.id, "w1", kLater);
  ASSERT_TRUE(reopened.has_value());
  const OperationRoute r = std::get<op::UpsertRoute>((*reopened)->op).route;
  EXPECT_EQ(std::tuple(r.status, statuses(r.waypoints), r.waypoints[0].completedAt),
            std::tuple(std::string("holding"), std::string("current,pending,pending"), std::optional<std::string>()));
  EXPECT_EQ(set_current_route_waypoint(*store, board, "bob", route.id, "w9", kLater).error().kind,
            TacticalError::Kind::not_found);

  // The write-back puts the whole route back above the stored revision.
  auto back = TacticalStore::upsert_route(db, route, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::tuple(back->revision, statuses(back->waypoints)), std::tuple(6u, std::string("current,pending,pending")));
}

// Progress reads the route inside the frame: an edit that commits between
// two advances is kept by the next advance and is what its undo restores.
TEST_F(TacticalEntities, RouteProgressNeverOverwritesAConcurrentEdit) {
  // Forty waypoints against twenty advances, so the route cannot run out of open waypoints and a
  // failed advance always points to a real error.
  std::vector<Waypoint> list;
  for (int i = 0; i < 40; ++i) list.push_back(wp("w" + std::to_string(i), "pending"));
  const OperationRoute route = std::get<op::UpsertRoute>(
      create_route(*store, board, "", std::nullopt, "k", list, "c0", "alice", kNow).value()->op).route;
  // Atomic because both threads write it. The editor thread reports through this flag, leaving the
  // assertion to the main thread.
  std::atomic<bool> failed = false;
  std::thread editor([&] {
    for (int i = 1; i <= 20; ++i) {
      // The editor reads and writes in two separate calls, so advances can commit in between; its
      // edit then replaces the waypoint list, which is intended here.
      auto stored = TacticalStore::load_route(db, board, route.id);
      if (!stored || !*stored) { failed = true; return; }
      OperationRoute edit = **stored;
      // Each edit gets a colour of its own. An advance never sets a colour, so one that wrote back
      // an outdated route would show up as an older colour.
      edit.color = "c" + std::to_string(i);
      edit.waypoints = route.waypoints;  // an editor's own list
      if (!update_route(*store, board, "carol", edit, kLater)) failed = true;
    }
  });
  // 41 events in all: within the undo list's 50.
  for (int i = 0; i < 20; ++i)
    if (!advance_route(*store, board, route.id, std::nullopt, "bob", kLater)) failed = true;
  // Joined before the assertion: ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the program.
  editor.join();
  ASSERT_FALSE(failed);

  const auto events = store->recent_events(board, 0);
  const auto steps = store->undo_steps(board);
  // One undo step per event, so index i means the same change in both lists. If the undo list had
  // dropped old steps, the pairs below would no longer line up.
  ASSERT_EQ(events.size(), steps.size());
  // Starts at 1 because each event is compared with the one before it; event 0 is the creation.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto& ev = std::get<op::UpsertRoute>(events[i]->op);
    // Carol's edits are skipped, since they replace the colour by design.
    if (ev.actorId != "bob") continue;
    const OperationRoute& previous = std::get<op::UpsertRoute>(events[i - 1]->op).route;
    EXPECT_EQ(ev.route.color, previous.color) << i;
    // The undo of an advance must equal the route in the preceding event, even when that event was
    // the editor's. If c4 was committed just before, restoring c3 would lose that edit.
    EXPECT_EQ(steps[i], (UndoStep{op::UpsertRoute{previous, std::nullopt}})) << i;
  }
}

TEST_F(TacticalEntities, UnitsMoveChangeMetaAndChangeWings) {
  const std::string u = unit("viper"), a = wing("alpha"), b = wing("bravo");
  // A far negative coordinate is stored unchanged, so moves are not clamped to some visible area.
  auto moved = move_node(*store, board, "bob", u, -5e9, 7.5, kLater);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(std::get<op::MoveNode>((*moved)->op), (op::MoveNode{u, -5e9, 7.5, 2, "bob"}));
  // The fixture places units at (1, 2) with revision 1; that position is what the undo puts back.
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::MoveNode{u, 1, 2, 1, std::nullopt}}));
  // A wing id is no unit, so it is not_found, whereas the NaN coordinate in the next check is
  // refused as invalid.
  EXPECT_EQ(move_node(*store, board, "bob", a, 1, 1, kLater).error().kind, TacticalError::Kind::not_found);
  EXPECT_EQ(move_node(*store, board, "bob", u, std::numeric_limits<double>::quiet_NaN(), 1, kLater).error().kind,
            TacticalError::Kind::invalid);

  // A blank role is a value and is written; it does not mean "leave the role as it is".
  auto meta = update_unit_meta(*store, board, "bob", u, "", "engaged", kLater);
  ASSERT_TRUE(meta.has_value());
  const TacticalUnit unit_after = std::get<op::UpsertUnit>((*meta)->op).unit;
  EXPECT_EQ(std::tuple(unit_after.role, unit_after.status, unit_after.revision),
            std::tuple(std::string(), std::string("engaged"), 3u));

  // The first assignment changes one wing and gives one event. Repeating it succeeds with no
  // events, so callers must not read an empty list as a failure.
  ASSERT_EQ(assign_unit_wing(*store, board, "bob", a, u, kLater).value().size(), 1u);
  EXPECT_TRUE(assign_unit_wing(*store, board, "bob", a, u, kLater).value().empty());
  const std::size_t steps = store->undo_steps(board).size();
  auto moved_wing = assign_unit_wing(*store, board, "bob", b, u, kLater);
  ASSERT_TRUE(moved_wing.has_value());
  ASSERT_EQ(moved_wing->size(), 2u);
  // The wing that loses the unit is reported first, then the one that gains it.
  EXPECT_EQ(std::get<op::UpsertWing>((*moved_wing)[0]->op).wing.memberIds, std::vector<std::string>{});
  EXPECT_EQ(std::get<op::UpsertWing>((*moved_wing)[1]->op).wing.memberIds, std::vector<std::string>{u});
  const UndoStep step = store->undo_steps(board).back();
  // Both wings are changed under one undo step, so a single undo cannot leave the unit in two
  // wings or in none.
  EXPECT_EQ(store->undo_steps(board).size(), steps + 1);
  ASSERT_EQ(step.size(), 2u);
  // bravo had no members before the move, so the entry that lists the unit must be the earlier
  // state of alpha.
  EXPECT_EQ(std::get<op::UpsertWing>(step[0]).wing.memberIds, std::vector<std::string>{u});
  // An unknown wing succeeds with no events, in contrast to an unknown unit, which is an error.
  EXPECT_TRUE(assign_unit_wing(*store, board, "bob", "wing-x", u, kLater).value().empty());
  EXPECT_EQ(assign_unit_wing(*store, board, "bob", b, "unit-x", kLater).error().kind, TacticalError::Kind::not_found);
}

}  // namespace board_entities_test

namespace board_entities_test {

// std::get throws for an op that is not a move, so this also checks that a layout produced nothing
// but moves.
std::vector<std::pair<double, double>> places_of(const std::vector<EventPtr>& events) {
  std::vector<std::pair<double, double>> out;
  for (const EventPtr& e : events) {
    const auto& m = std::get<op::MoveNode>(e->op);
    out.emplace_back(m.x, m.y);
  }
  return out;
}

using Places = std::vector<std::pair<double, double>>;

TEST(TacticalLayoutRules, FormationsAndTreeRows) {
  struct Case {
    const char* formation;
    std::size_t n;
    Places expected;
  };
  // Points are 90 apart around (300, 200). A wedge puts the first unit at the tip and each further
  // pair one row lower and one step wider: 210 and 390 at y 290, then 120 and 480 at y 380.
  // "Wedge" with a capital is not recognised and gives a plain row. A circle of one lands at 390,
  // a radius of 90 to the right of the centre.
  const Case cases[] = {
      {"wedge", 5, {{300, 200}, {210, 290}, {390, 290}, {120, 380}, {480, 380}}},
      {"Wedge", 3, {{210, 200}, {300, 200}, {390, 200}}},
      {"column", 3, {{300, 110}, {300, 200}, {300, 290}}},
      {"grid", 4, {{255, 200}, {345, 200}, {255, 290}, {345, 290}}},
      {"circle", 1, {{390, 200}}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    const auto got = formation_points(c.formation, c.n);
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(got.size(), c.expected.size()) << c.formation;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Compared with a tolerance because points such as those on a circle may not come out as
      // exact decimals.
      EXPECT_NEAR(got[i].first, c.expected[i].first, 1e-9) << c.formation << i;
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-9) << c.formation << i;
    }
  }
  // A cycle that no root leads into goes to the last row; a link to a
  // non-unit makes its unit a root.
  const auto cycle = tree_places({"a", "b", "c"}, {{"a", "b"}, {"b", "a"}, {"c", "obj-1"}});
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(std::tuple(cycle[0].unit, cycle[0].y), std::tuple(2u, 80.0));
  EXPECT_EQ(std::tuple(cycle[1].unit, cycle[1].x, cycle[1].y), std::tuple(0u, 225.0, 200.0));
  // With no links there is no root either, so both units go to the last row at y 200, centred on
  // 300 and 150 apart, and the root row at 80 stays empty.
  const auto flat = tree_places({"a", "b"}, {});
  EXPECT_EQ(std::tuple(flat[0].x, flat[0].y, flat[1].x), std::tuple(225.0, 200.0, 375.0));
}

TEST_F(TacticalEntities, LayoutsMoveEveryUnitWithOneUndoStep) {
  // An empty board is not an error: the call succeeds with no events, and it must not add an empty
  // undo step.
  EXPECT_TRUE(apply_formation(*store, board, "bob", "wedge", kNow).value().empty());
  EXPECT_TRUE(store->undo_steps(board).empty());
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D", "E"}) ids.push_back(unit(name));
  auto wedge = apply_formation(*store, board, "bob", "wedge", kLater);
  ASSERT_TRUE(wedge.has_value());
  EXPECT_EQ(places_of(*wedge), (Places{{300, 200}, {210, 290}, {390, 290}, {120, 380}, {480, 380}}));
  const UndoStep step = store->undo_steps(board).back();
  // Five moves give five events but one undo step, so a single undo takes back the whole
  // formation.
  ASSERT_EQ(step.size(), 5u);
  EXPECT_EQ(std::get<op::MoveNode>(step[1]), (op::MoveNode{ids[1], 1, 2, 1, std::nullopt}));

  // The links make A the root with B and C below it and D below B. E has no link, which puts it in
  // a row of its own at the bottom, y 440.
  connection("c1", ids[0], ids[1]);
  connection("c2", ids[0], ids[2]);
  connection("c3", ids[1], ids[3]);
  auto tree = tree_layout(*store, board, "bob", kLater);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(places_of(*tree), (Places{{300, 80}, {225, 200}, {375, 200}, {300, 320}, {300, 440}}));
  EXPECT_EQ(std::get<op::MoveNode>((*tree)[4]->op).id, ids[4]);
  // Created at 1, moved by the wedge to 2 and by the tree to 3.
  EXPECT_EQ(std::get<op::MoveNode>((*tree)[4]->op).revision, 3u);
  EXPECT_EQ(TacticalStore::load_unit(db, board, ids[3]).value()->y, 320.0);
  // Asking for a layout on an unknown board gives an empty success, the same answer as for a board
  // without units.
  EXPECT_TRUE(tree_layout(*store, "board-x", "bob", kLater).value().empty());
}

TEST_F(TacticalEntities, LinksAlertStatusGraphicsAndStrokeRemoval) {
  const std::string a = unit("a"), b = unit("b"), w = wing("w");
  objective("obj-1", "", "");
  // Both ends of a link must be units; an objective on the same board is refused as not_found.
  EXPECT_EQ(create_connection(*store, board, "bob", a, "obj-1", "k", kNow).error().kind,
            TacticalError::Kind::not_found);
  // A unit may be linked to itself, and a blank kind is accepted.
  auto linked = create_connection(*store, board, "bob", a, a, "", kNow);
  ASSERT_TRUE(linked.has_value());
  const std::string conn = std::get<op::UpsertConnection>((*linked)->op).connection.id;
  EXPECT_EQ(conn.size(), 41u);
  ASSERT_TRUE(remove_connection(*store, board, "bob", conn, kNow).has_value());
  EXPECT_EQ(std::get<op::UpsertConnection>(store->undo_steps(board).back()[0]).connection.id, conn);
  EXPECT_EQ(remove_connection(*store, board, "bob", conn, kNow).error().kind, TacticalError::Kind::not_found);

  const TacticalAlert alert =
      std::get<op::UpsertAlert>(create_alert(*store, board, "alice", "c", "m", kNow).value()->op).alert;
  // Changes the status alone; the undo step below still holds the complete earlier alert.
  auto status = update_alert_status(*store, board, "bob", alert.id, "acknowledged", kLater);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(std::get<op::UpsertAlert>((*status)->op).alert.status, "acknowledged");
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::UpsertAlert{alert, std::nullopt}}));
  EXPECT_EQ(update_alert_status(*store, board, "bob", "alert-x", "s", kLater).error().kind,
            TacticalError::Kind::not_found);

  struct Refused {
    const char* kind;
    std::vector<double> points;
    const char* ref;
  };
  // The refusals include a marker with two points, a boundary that names an objective, a marker
  // whose objective does not exist, and a boundary with an odd count of numbers, which cannot be
  // split into x,y pairs.
  const Refused refused[] = {{"marker", {1, 2, 3, 4}, ""}, {"boundary", {1, 2, 3, 4}, "obj-1"},
                             {"line", {1, 2}, ""},          {"marker", {1, 2}, "obj-x"},
                             {"boundary", {1, 2, 3}, ""}};
  for (const Refused& r : refused)
    EXPECT_EQ(create_graphic(*store, board, "bob", r.kind, r.points, "", "", r.ref, kNow).error().kind,
              TacticalError::Kind::not_found)
        << r.kind << " " << r.ref;
  // A marker takes exactly one point here and may refer to an existing objective.
  auto marker = create_graphic(*store, board, "bob", "marker", {1, 2}, "L", "red", "obj-1", kNow);
  ASSERT_TRUE(marker.has_value());
  const TacticalGraphic g = std::get<op::UpsertGraphic>((*marker)->op).graphic;
  EXPECT_EQ(TacticalStore::load_graphic(db, board, g.id).value().value(), g);
  auto boundary = create_graphic(*store, board, "bob", "boundary", {0, 0, 5, 5}, "", "", "", kNow);
  ASSERT_TRUE(boundary.has_value());
  const TacticalGraphic bg = std::get<op::UpsertGraphic>((*boundary)->op).graphic;
  // The point rule of the stored kind also holds on update: one point is not enough for a
  // boundary, and the refusal leaves it at revision 1.
  EXPECT_EQ(update_graphic(*store, board, "bob", bg.id, {1, 2}, "", "", kLater).error().kind,
            TacticalError::Kind::not_found);
  // Going from two points to three is allowed; the kind is not an argument and stays "boundary".
  auto moved = update_graphic(*store, board, "bob", bg.id, {0, 0, 9, 9, 4, 4}, "", "", kLater);
  ASSERT_TRUE(moved.has_value());
  const TacticalGraphic after = std::get<op::UpsertGraphic>((*moved)->op).graphic;
  EXPECT_EQ(std::tuple(after.points.size(), after.revision, after.kind), std::tuple(6u, 2u, std::string("boundary")));
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::UpsertGraphic{bg, std::nullopt}}));
  auto removed = remove_graphic(*store, board, "bob", g.id, kLater);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(std::get<op::RemoveEntity>((*removed)->op).id, g.id);
  // The removed graphic was at revision 1, so it returns at 2, as the link and the order did in
  // their tests.
  auto back = TacticalStore::upsert_graphic(db, g, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 2u);

  const TacticalStroke s =
      std::get<op::UpsertStroke>(create_stroke(*store, board, "bob", "red", {0, 0, 1, 1}, kNow).value()->op).stroke;
  ASSERT_TRUE(remove_stroke(*store, board, "bob", s.id, kLater).has_value());
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::UpsertStroke{s, std::nullopt}}));
  EXPECT_EQ(remove_stroke(*store, board, "bob", s.id, kLater).error().kind, TacticalError::Kind::not_found);
  (void)b;
  (void)w;
}

TEST_F(TacticalEntities, WorkingLayersAreSeenByTheirOwnerAndWingOnly) {
  // Alice and bob share wing w1 and carol is in w2. Dave gets no row, so he can stand for an
  // account without an assignment.
  exec("INSERT INTO tactical_assignments (id, board_id, account_id, assignment, wing_id, created_at, updated_at, "
       "revision) VALUES ('as-1', '" + board + "', 'alice', 'lead', 'w1', '" + std::string(kNow) + "', '" +
       std::string(kNow) + "', 1), ('as-2', '" + board + "', 'bob', 'wing', 'w1', '" + std::string(kNow) + "', '" +
       std::string(kNow) + "', 1), ('as-3', '" + board + "', 'carol', 'wing', 'w2', '" + std::string(kNow) + "', '" +
       std::string(kNow) + "', 1)");
  EXPECT_EQ(store->assigned_wing(board, "alice").value(), std::optional<std::string>("w1"));
  // Having no assignment is a successful, empty answer, not an error.
  EXPECT_EQ(store->assigned_wing(board, "dave").value(), std::nullopt);
  // The id is passed blank and filled in on creation, as the prefix check below shows.
  const auto sketch = [&](std::string layer, std::string owner, std::string wing_id, std::vector<double> points) {
    return create_working_stroke(*store, {"", board, std::move(layer), std::move(owner), std::move(wing_id), "red",
                                          std::move(points), std::string(kNow)});
  };
  const WorkingStroke mine = sketch("personal", "alice", "", {0, 0, 1, 1}).value();
  // A sketch with one point may be stored as a working stroke; the limit of two points applies
  // when it is promoted.
  const WorkingStroke short_one = sketch("personal", "alice", "", {0, 0}).value();
  const WorkingStroke wing_one = sketch("wing", "alice", "w1", {0, 0, 2, 2}).value();
  EXPECT_EQ(mine.id.rfind("wstk-", 0), 0u);
  EXPECT_EQ(create_working_stroke(*store, {"", "board-x", "personal", "alice", "", "red", {}, std::string(kNow)})
                .error()
                .kind,
            TacticalError::Kind::not_found);

  const auto ids = [&](std::string_view account) {
    std::vector<std::string> out;
    // Held in a named variable because, before C++23, looping directly over .value() of a
    // temporary would read a list that is already destroyed.
    const auto listed = list_working_strokes(*store, board, account).value();
    for (const WorkingStroke& w : listed) out.push_back(w.id);
    std::ranges::sort(out);  // one time: ordered by id
    return out;
  };
  std::vector<std::string> alices{mine.id, short_one.id, wing_one.id};
  std::ranges::sort(alices);
  EXPECT_EQ(ids("alice"), alices);
  // Bob sees the stroke alice drew on their shared wing but not her personal ones; carol, in
  // another wing, sees neither.
  EXPECT_EQ(ids("bob"), std::vector<std::string>{wing_one.id});
  EXPECT_TRUE(ids("carol").empty());

  // Promotion: own sketches and one's own wing's; at least two points.
  EXPECT_EQ(promote_working_stroke(*store, board, "alice", short_one.id, kLater).error().kind,
            TacticalError::Kind::not_found);
  EXPECT_EQ(promote_working_stroke(*store, board, "bob", mine.id, kLater).error().kind,
            TacticalError::Kind::not_found);
  EXPECT_EQ(promote_working_stroke(*store, board, "carol", wing_one.id, kLater).error().kind,
            TacticalError::Kind::not_found);
  // Bob may promote alice's wing stroke because he is in that wing, and he becomes the actor of
  // the new board stroke.
  auto promoted = promote_working_stroke(*store, board, "bob", wing_one.id, kLater);
  ASSERT_TRUE(promoted.has_value());
  const auto& up = std::get<op::UpsertStroke>((*promoted)->op);
  EXPECT_EQ(std::tuple(up.stroke.points, up.actorId), std::tuple(wing_one.points, std::optional<std::string>("bob")));
  EXPECT_EQ((store->undo_steps(board).back()), (UndoStep{op::RemoveEntity{up.stroke.id, std::nullopt}}));
  // Promotion copies: the working stroke is still listed afterwards, and the undo above removes
  // just the board stroke.
  EXPECT_EQ(ids("bob"), std::vector<std::string>{wing_one.id});

  // Removal answers with a flag instead of an error: false for an account that does not own the
  // stroke, true for the owner.
  EXPECT_FALSE(remove_working_stroke(*store, board, mine.id, "bob").value());
  EXPECT_TRUE(remove_working_stroke(*store, board, mine.id, "alice").value());
  // The clear calls return how many strokes went. Bob has no personal ones, and alice's are not
  // touched by his call.
  EXPECT_EQ(store->clear_personal_working_strokes(board, "bob").value(), 0);
  EXPECT_EQ(store->clear_wing_working_strokes(board, "w1").value(), 1);
  // One left to count: "mine" was removed above, so the short stroke remains.
  EXPECT_EQ(store->clear_personal_working_strokes(board, "alice").value(), 1);
  EXPECT_TRUE(ids("alice").empty());
}

TEST_F(TacticalEntities, TheAnnotationArchiveIsSetAndClearedWithoutUndo) {
  // Clearing an archive that is not set is refused as stale, which tells the caller that its view
  // of the board is out of date.
  EXPECT_EQ(set_annotation_archive(*store, board, false, "bob", kNow).error().kind, TacticalError::Kind::stale);
  EXPECT_EQ(set_annotation_archive(*store, "board-x", true, "bob", kNow).error().kind, TacticalError::Kind::not_found);
  auto set = set_annotation_archive(*store, board, true, "bob", kLater);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(std::get<op::AnnotationArchiveSet>((*set)->op),
            (op::AnnotationArchiveSet{std::string(kLater), "bob", std::string(kLater), "bob"}));
  auto cleared = set_annotation_archive(*store, board, false, "carol", kLater);
  ASSERT_TRUE(cleared.has_value());
  // Clearing blanks the first three fields but still names the account that did it.
  EXPECT_EQ(std::get<op::AnnotationArchiveSet>((*cleared)->op), (op::AnnotationArchiveSet{"", "", "", "carol"}));
  const TacticalBoard b = TacticalStore::load_board(db, board).value().value();
  // Set and clear each raise the revision, 1 to 3; the refused first call did not count.
  EXPECT_EQ(std::tuple(b.annotationsArchivedThrough, b.revision), std::tuple(std::string(), 3u));
  EXPECT_TRUE(store->undo_steps(board).empty());
}

TEST_F(TacticalEntities, RosterLinksAreSetAndClearedOnEveryBoard) {
  const std::string u = unit("a"), v = unit("b");
  const std::string other = create_board(*store, "O", "alice", kNow).value().id;
  const std::string elsewhere = std::get<op::UpsertUnit>(
      create_unit(*store, other, "alice", "c", 0, 0, kNow).value()->op).unit.id;
  // Puts one roster id on three units across two boards, so the unlink below has to look beyond a
  // single board.
  for (const auto& [b, id] : {std::pair{board, u}, std::pair{board, v}, std::pair{other, elsewhere}})
    ASSERT_TRUE(set_unit_roster(*store, b, "bob", id, "ru-1", kNow).has_value());
  EXPECT_EQ(set_unit_roster(*store, board, "bob", "unit-x", "", kNow).error().kind, TacticalError::Kind::not_found);
  const TacticalUnit linked = TacticalStore::load_unit(db, board, u).value().value();
  EXPECT_EQ(std::tuple(linked.rosterUnitId, linked.revision), std::tuple(std::string("ru-1"), 2u));

  // Takes no board: it finds the linked units wherever they are and gives one event for each.
  auto events = unlink_roster_unit(*store, "ru-1", kLater);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  for (const EventPtr& e : *events) {
    const auto& up = std::get<op::UpsertUnit>(e->op);
    // The third revision follows creation and linking. The actor is present but blank, as in the
    // removal cascades, because no account is passed in.
    EXPECT_EQ(std::tuple(up.unit.rosterUnitId, up.unit.revision, up.actorId),
              std::tuple(std::string(), 3u, std::optional<std::string>("")));
  }
  // The other board gets an undo step in its own list, holding its unit with the link still set.
  EXPECT_EQ(std::get<op::UpsertUnit>(store->undo_steps(other).back()[0]).unit.rosterUnitId, "ru-1");
  // With the links gone a second call finds nothing and succeeds with an empty list, so it can be
  // repeated.
  EXPECT_TRUE(unlink_roster_unit(*store, "ru-1", kLater).value().empty());
}

}  // namespace board_entities_test
