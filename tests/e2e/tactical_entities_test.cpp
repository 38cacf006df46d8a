// Board entities against the real binary: removals and their cascades, zone
// edits, routes and their progress, orders and alerts, graphics, layouts,
// links and wings, roster links and the working layers, each change seen live
// by another member.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "tactical_fixture.hpp"

using json = nlohmann::json;

namespace tactical_entities_test {

using support::at;

// Pairs each call's reply with the frames another member receives. Rows that a test needs only as
// a starting point are written by SQL, which sends no frames and so keeps the expected event lists
// short.
class TacticalEntities : public e2e::TacticalSuite {
 protected:
  // An ASSERT leaves only the function it stands in, which must return void. A failed statement
  // marks the test as failed, but the test itself runs on.
  static void sql(const std::string& text) { ASSERT_EQ(e2e::sqlite_exec(db(), text), ""); }
  static std::vector<std::string> rows(const std::string& text) { return e2e::sqlite_rows(db(), text.c_str()); }
  // The events of the frames that reached `m`, each as "<type>:<actorId>".
  static std::vector<std::string> seen(support::Member& m) {
    // An event without an actorId shows as "-", one with an empty actorId as nothing after the
    // colon. Events that follow from another change come out as "removeEntity:", the one the
    // member asked for ends in its id.
    std::vector<std::string> out;
    for (const json& f : m.settle("tacticalEvent"))
      out.push_back(at(f, "/event/op/type").get<std::string>() + ":" + f["event"]["op"].value("actorId", "-"));
    return out;
  }
  // Only the id and the status matter to the route tests; the rest is filler the waypoint has to
  // carry.
  static json waypoint(const std::string& id, const std::string& status) {
    return {{"id", id}, {"x", 1}, {"y", 2}, {"label", ""}, {"type", "regular"}, {"status", status}, {"notes", ""}};
  }
};

// One removal can produce several events, and the caller's reply is the last of them. The test
// checks their order, their actors and the rows they leave.
TEST_F(TacticalEntities, RemovingAUnitCascadesInOrderAndRemovalsOfWingsAndZonesReplyTheLastEvent) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u = unit(*a, id, "Viper"), w = wing(*a, id, "Red");
  // Two routes, so that the cascade must remove each route of the unit and not just the first.
  for (int i = 0; i < 2; ++i)
    call(*a, "createRoute", {{"boardId", id}, {"unitId", u}, {"kind", "k"}, {"waypoints", json::array()}, {"color", ""}});
  EXPECT_EQ(call(*a, "assignUnitWing", {{"boardId", id}, {"wingId", w}, {"unitId", u}}), 1);
  // The objective and the incident are both assigned to the unit. The incident's zone id names no
  // zone, which must not stop the cascade.
  sql("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
      "assigned_unit_id) VALUES ('obj-e2e', '" + id + "', 'o', 'active', 1, 't', 't', 1, '" + u + "');"
      "INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
      "assigned_wing_id, zone_id, notes, reported_at, resolved_at, updated_at, revision) VALUES ('inc-e2e', '" + id +
      "', 'casualty', 'l', 'minor', 1, 'assigned', '" + u + "', '', 'zone-gone', '', 't', '', 't', 1)");
  // Kept to show that the wing loses its member without a new revision. No upsertWing event is
  // sent for it either.
  const std::vector<std::string> wing_before = rows("SELECT revision FROM tactical_wings WHERE id = '" + w + "'");
  // The sequence number of the newest event. The cascade takes the next seven: two routes, two
  // events for the objective, two for the incident and the unit itself, so the reply carries n +
  // 7.
  const std::uint64_t n = call(*a, "history", {{"boardId", id}, {"after", 0}}).back()["seq"];
  // Empties b's queue, so that the list below holds the cascade alone.
  b->settle("tacticalEvent");

  const json last = call(*a, "removeEntity", {{"boardId", id}, {"id", u}});
  const std::string actor = a->user_id;
  EXPECT_EQ(seen(*b), (std::vector<std::string>{"removeEntity:", "removeEntity:", "upsertObjective:",
                                                "objectiveAssignmentChanged:", "upsertIncident:",
                                                "incidentAssignmentChanged:", "removeEntity:" + actor}));
  EXPECT_EQ(last["seq"], n + 7);
  EXPECT_EQ(at(last, "/op/id"), u);
  EXPECT_EQ(rows("SELECT member_ids || ' ' || revision FROM tactical_wings WHERE id = '" + w + "'"),
            std::vector<std::string>{"[] " + wing_before.at(0)});
  EXPECT_EQ(rows("SELECT count(*) FROM tactical_routes WHERE board_id = '" + id + "'"), std::vector<std::string>{"0"});

  const std::string z = at(call(*a, "createZone", {{"boardId", id}, {"label", "L"}, {"shape", "rect"},
                                                   {"areaType", "hold"}, {"x", 0}, {"y", 0}, {"width", 5},
                                                   {"height", 5}}),
                           "/op/zone/id");
  // removeEntity takes units only: a zone that exists on this very board is still not found.
  EXPECT_EQ(a->fail("castrel.tactical.removeEntity", {{"boardId", id}, {"id", z}}), "404 no such tactical unit");
  // There is no WHERE, so this touches every incident in the database; the one inserted above is
  // the only one these tests create. It now points at a real zone and a real wing, for the two
  // removals below.
  sql("UPDATE tactical_incidents SET zone_id = '" + z + "', assigned_wing_id = '" + w + "'");
  b->settle("tacticalEvent");
  EXPECT_EQ(at(call(*a, "removeWing", {{"boardId", id}, {"id", w}}), "/op/id"), w);
  // Losing its wing changes who the incident is assigned to, hence the second event. Losing its
  // zone, below, does not, and sends only the upsert.
  EXPECT_EQ(seen(*b), (std::vector<std::string>{"upsertIncident:", "incidentAssignmentChanged:", "removeEntity:" + actor}));
  EXPECT_EQ(at(call(*a, "removeZone", {{"boardId", id}, {"id", z}}), "/op/id"), z);
  EXPECT_EQ(seen(*b), (std::vector<std::string>{"upsertIncident:", "removeEntity:" + actor}));
  EXPECT_EQ(rows("SELECT zone_id || '|' || assigned_wing_id FROM tactical_incidents WHERE id = 'inc-e2e'"),
            std::vector<std::string>{"|"});
}

// Each refusal changes one thing in an otherwise valid zone, so the answer can be put down to that
// one thing.
TEST_F(TacticalEntities, ZoneEditsRefuseStaleRevisionsAndBadGeometry) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  json zone = {{"boardId", id}, {"label", "L"}, {"shape", "rect"}, {"areaType", "hold"}, {"x", 0},
               {"y", 0},        {"width", 5},   {"height", 5}};
  zone["id"] = at(call(*a, "createZone", zone), "/op/zone/id");
  // A new zone has revision 1, so the first update passes and makes it 2. Sending the same params
  // again is then stale, and b must see no frame for it.
  zone["expectedRevision"] = 1;
  call(*a, "updateZone", zone);
  b->settle("tacticalEvent");
  EXPECT_EQ(a->fail("castrel.tactical.updateZone", zone), "409 zone changed by another editor (revision 2)");
  EXPECT_EQ(b->settle("tacticalEvent"), std::vector<json>{});

  // Without expectedRevision the edit is not compared with the stored revision, so the rest of the
  // test need not keep count.
  zone.erase("expectedRevision");
  json freeform = zone;
  freeform["shape"] = "freeform";
  // A flat list of x and y in turn: (10,20), (30,5), (15,40). The box is worked out from the
  // points and not from the x, y, width and height sent along: the smallest x is 10, and y runs
  // from 5 to 40, a height of 35.
  freeform["points"] = {10, 20, 30, 5, 15, 40};
  const json refit = call(*a, "updateZone", freeform);
  EXPECT_EQ(at(refit, "/op/zone/x"), 10.0);
  EXPECT_EQ(at(refit, "/op/zone/height"), 35.0);
  freeform["points"] = {1, 2};
  EXPECT_EQ(a->fail("castrel.tactical.updateZone", freeform), "400 invalid zone geometry");
  // Copied from the rect params, while the stored zone is a freeform by now. The width has to be
  // positive again for a rect.
  json back_to_rect = zone;
  back_to_rect["width"] = 0;
  EXPECT_EQ(a->fail("castrel.tactical.updateZone", back_to_rect), "400 invalid zone geometry");
  zone["id"] = "zone-none";
  EXPECT_EQ(a->fail("castrel.tactical.updateZone", zone), "404 no such tactical zone");
}

// One route is taken through its life: advanced, set back, held, completed and removed. Each step
// starts from the state the step before it left.
TEST_F(TacticalEntities, RoutesAdvanceWaypointByWaypoint) {
  auto a = member("a");
  const std::string id = board(*a);
  const std::string u = unit(*a, id, "Viper");
  const json route = {{"boardId", id}, {"unitId", u}, {"kind", "ingress"}, {"color", "red"},
                      {"waypoints", {waypoint("w1", "current"), waypoint("w2", "pending"), waypoint("w3", "pending")}}};
  json elsewhere = route;
  elsewhere["unitId"] = "unit-none";
  EXPECT_EQ(a->fail("castrel.tactical.createRoute", elsewhere), "404 no such tactical unit or wing");
  const std::string r = at(call(*a, "createRoute", route), "/op/route/id");

  // The waypoint named must be the current one, which is w1. A mismatch or an unknown route
  // answers advanced false and is no error, unlike the other route methods, which answer 404.
  EXPECT_EQ(call(*a, "advanceRoute", {{"boardId", id}, {"id", r}, {"waypointId", "w2"}}), json({{"advanced", false}}));
  EXPECT_EQ(call(*a, "advanceRoute", {{"boardId", id}, {"id", "route-none"}}), json({{"advanced", false}}));
  // Without a waypointId the current waypoint is the one completed: w1 becomes complete, w2
  // becomes current and the route is moving.
  const json advanced = call(*a, "advanceRoute", {{"boardId", id}, {"id", r}});
  EXPECT_EQ(at(advanced, "/op/route/status"), "moving");
  EXPECT_EQ(at(advanced, "/op/route/waypoints/0/status"), "complete");
  EXPECT_EQ(at(advanced, "/op/route/waypoints/0/completedBy"), a->user_id);
  EXPECT_EQ(at(advanced, "/op/route/waypoints/0/completedAt"), advanced["at"]);
  EXPECT_EQ(at(advanced, "/op/route/waypoints/1/status"), "current");

  // Going back to w1 also clears who completed it. value() gives null both for a missing field and
  // for a null one, so either form passes.
  const json reopened = call(*a, "setCurrentRouteWaypoint", {{"boardId", id}, {"id", r}, {"waypointId", "w1"}});
  EXPECT_EQ(at(reopened, "/op/route/waypoints/0/status"), "current");
  EXPECT_EQ(at(reopened, "/op/route/waypoints/0").value("completedBy", json()), json()) << reopened;
  EXPECT_EQ(a->fail("castrel.tactical.setCurrentRouteWaypoint", {{"boardId", id}, {"id", r}, {"waypointId", "w9"}}),
            "404 no such tactical route or waypoint");
  const json holding = call(*a, "setRouteStatus", {{"boardId", id}, {"id", r}, {"status", "holding"}});
  // Adds one for each current waypoint. Exactly one shows that w2 gave up its place when w1 was
  // reopened, and that holding the route leaves the waypoints alone.
  int current = 0;
  for (const json& w : at(holding, "/op/route/waypoints")) current += w["status"] == "current";
  EXPECT_EQ(current, 1);
  EXPECT_EQ(a->fail("castrel.tactical.setRouteStatus", {{"boardId", id}, {"id", "route-none"}, {"status", "x"}}),
            "404 no such tactical route");

  // w1 is current again, so three advances complete w1, w2 and w3, and the third completes the
  // route. A further one finds no current waypoint and answers advanced false.
  call(*a, "advanceRoute", {{"boardId", id}, {"id", r}});
  call(*a, "advanceRoute", {{"boardId", id}, {"id", r}});
  const json done = call(*a, "advanceRoute", {{"boardId", id}, {"id", r}});
  EXPECT_EQ(at(done, "/op/route/status"), "complete");
  EXPECT_EQ(call(*a, "advanceRoute", {{"boardId", id}, {"id", r}}), json({{"advanced", false}}));
  EXPECT_EQ(at(call(*a, "removeRoute", {{"boardId", id}, {"id", r}}), "/op/type"), "removeEntity");
  EXPECT_EQ(a->fail("castrel.tactical.removeRoute", {{"boardId", id}, {"id", r}}), "404 no such tactical route");
}

// Orders and alerts start with a status the server sets. Afterwards an alert takes any text as its
// status, as "any" shows.
TEST_F(TacticalEntities, OrdersAlertsAndGraphics) {
  auto a = member("a");
  const std::string id = board(*a);
  const json order = call(*a, "createOrder", {{"boardId", id}, {"text", "hold"}});
  EXPECT_EQ(at(order, "/op/order/status"), "issued");
  const json updated = call(*a, "updateOrder", {{"boardId", id}, {"id", at(order, "/op/order/id")}, {"text", "go"},
                                                {"status", "done"}});
  EXPECT_EQ(at(updated, "/op/order/text"), "go");
  EXPECT_EQ(at(updated, "/op/order/status"), "done");
  const json alert = call(*a, "createAlert", {{"boardId", id}, {"category", "threat"}, {"message", "SAM"}});
  EXPECT_EQ(at(alert, "/op/alert/status"), "active");
  EXPECT_EQ(at(call(*a, "updateAlert", {{"boardId", id}, {"id", at(alert, "/op/alert/id")}, {"status", "any"}}),
               "/op/alert/status"),
            "any");

  // Graphics may refer to an objective, so one is put in place first. It serves both the refusal
  // for a boundary and the accepted marker at the end.
  sql("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision) "
      "VALUES ('obj-g', '" + id + "', 'o', 'active', 1, 't', 't', 1)");
  const json graphic = {{"boardId", id}, {"kind", "marker"}, {"points", {1, 2}}};
  // Points are flat x and y pairs, and their number depends on the kind: two points pass for a
  // boundary, while a marker takes one and is refused with two.
  const std::string boundary_id =
      at(call(*a, "createGraphic", {{"boardId", id}, {"kind", "boundary"}, {"points", {0, 0, 4, 4}}}), "/op/graphic/id");
  const std::string marker_id = at(call(*a, "createGraphic", graphic), "/op/graphic/id");
  const std::string stroke_id =
      at(call(*a, "createStroke", {{"boardId", id}, {"color", "c"}, {"points", {0, 0, 1, 1}}}), "/op/stroke/id");
  // The boundary with a refId has valid points and an existing objective, so only its kind can be
  // at fault. updateGraphic is sent no kind: one point is judged by the kind stored for that
  // graphic.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } refused[] = {
      {"updateOrder", {{"boardId", id}, {"id", "ord-x"}, {"text", ""}, {"status", ""}}, "404 no such tactical order"},
      {"updateAlert", {{"boardId", id}, {"id", "alert-x"}, {"status", ""}}, "404 no such tactical alert"},
      {"removeAlert", {{"boardId", id}, {"id", "alert-x"}}, "404 no such tactical alert"},
      {"removeOrder", {{"boardId", id}, {"id", "ord-x"}}, "404 no such tactical order"},
      {"createGraphic", json{{"boardId", id}, {"kind", "marker"}, {"points", {1, 2, 3, 4}}}, "400 invalid graphic geometry for kind"},
      {"createGraphic", {{"boardId", id}, {"kind", "boundary"}, {"points", {0, 0, 1, 1}}, {"refId", "obj-g"}},
       "400 only a marker may reference an objective"},
      {"createGraphic", {{"boardId", id}, {"kind", "line"}, {"points", {1, 2}}}, "400 invalid graphic kind"},
      {"createGraphic", {{"boardId", id}, {"kind", "marker"}, {"points", {1, 2}}, {"refId", "obj-none"}},
       "404 no such tactical board or referenced objective"},
      {"updateGraphic", {{"boardId", id}, {"id", boundary_id}, {"points", {1, 2}}},
       "404 no such tactical graphic (or invalid geometry)"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(a->fail("castrel.tactical." + c.method, c.params), c.expected) << c.method << " " << c.params;
  EXPECT_EQ(at(call(*a, "createGraphic", {{"boardId", id}, {"kind", "marker"}, {"points", {1, 2}}, {"refId", "obj-g"}}),
               "/op/graphic/refId"),
            "obj-g");
  // std::pair turns the two method names, literals of different lengths, into plain pointers. Both
  // pairs so have one type, which the braced list needs.
  for (const auto& [method, target] : {std::pair{"removeGraphic", marker_id}, std::pair{"removeStroke", stroke_id}}) {
    const json removed = call(*a, method, {{"boardId", id}, {"id", target}});
    EXPECT_EQ(at(removed, "/op/type"), "removeEntity");
    EXPECT_EQ(at(removed, "/op/id"), target);
  }
}

// The layouts are checked by exact coordinates, so the spacing and the order in which the units
// were created are both fixed here.
TEST_F(TacticalEntities, LayoutsLinksAndWings) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  std::vector<std::string> units;
  for (const char* name : {"A", "B", "C", "D", "E"}) units.push_back(unit(*a, id, name));
  b->settle("tacticalEvent");
  EXPECT_EQ(call(*a, "applyFormation", {{"boardId", id}, {"formation", "wedge"}}), 5);
  // Takes the frames waiting for b, so it gives the places of one layout only if the queue was
  // emptied before it. Frames other than moves have no x and y.
  const auto places = [&] {
    std::vector<std::pair<double, double>> out;
    for (const json& f : b->settle("tacticalEvent")) out.emplace_back(at(f, "/event/op/x"), at(f, "/event/op/y"));
    return out;
  };
  using P = std::vector<std::pair<double, double>>;
  // The first unit is the point of the wedge at (300, 200). Each pair after it goes 90 further out
  // and 90 further down: 210 and 390 at 290, then 120 and 480 at 380.
  EXPECT_EQ(places(), (P{{300, 200}, {210, 290}, {390, 290}, {120, 380}, {480, 380}}));
  // Formation names are matched by case. An unknown one is not refused but gives a row centred on
  // 300 with steps of 90: five units start at 300 - 2 * 90 = 120.
  EXPECT_EQ(call(*a, "applyFormation", {{"boardId", id}, {"formation", "Wedge"}}), 5);
  EXPECT_EQ(places(), (P{{120, 200}, {210, 200}, {300, 200}, {390, 200}, {480, 200}}));

  sql("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision) "
      "VALUES ('obj-l', '" + id + "', 'o', 'active', 1, 't', 't', 1)");
  // The objective exists on the board, but a connection needs endpoints of another sort, so it
  // counts as not found.
  EXPECT_EQ(a->fail("castrel.tactical.createConnection",
                    {{"boardId", id}, {"fromId", units[0]}, {"toId", "obj-l"}, {"kind", "k"}}),
            "404 tactical connection endpoints not found");
  // A leads to B and C, and B to D. E has no link, to show where the layout puts a loose unit.
  for (const auto& [from, to] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 3}})
    call(*a, "createConnection", {{"boardId", id}, {"fromId", units[from]}, {"toId", units[to]}, {"kind", "k"}});
  b->settle("tacticalEvent");
  EXPECT_EQ(call(*a, "treeLayout", {{"boardId", id}}), 5);
  // Each level is 120 lower, starting at 80, and its units are 150 apart around 300: B and C stand
  // at 225 and 375. D is centred on its own level and not under B, and the loose E gets a row
  // below the deepest level.
  EXPECT_EQ(places(), (P{{300, 80}, {225, 200}, {375, 200}, {300, 320}, {300, 440}}));

  const std::string wa = wing(*a, id, "A"), wb = wing(*a, id, "B");
  EXPECT_EQ(call(*a, "assignUnitWing", {{"boardId", id}, {"wingId", wa}, {"unitId", units[0]}}), 1);
  b->settle("tacticalEvent");
  // The answer is the number of wings changed. A unit belongs to one wing at a time, so moving it
  // changes both the old and the new one, and each sends an event. An unknown wing changes none
  // and gives 0, whereas an unknown unit is an error.
  EXPECT_EQ(call(*a, "assignUnitWing", {{"boardId", id}, {"wingId", wb}, {"unitId", units[0]}}), 2);
  EXPECT_EQ(seen(*b), (std::vector<std::string>{"upsertWing:" + a->user_id, "upsertWing:" + a->user_id}));
  EXPECT_EQ(call(*a, "assignUnitWing", {{"boardId", id}, {"wingId", "wing-none"}, {"unitId", units[0]}}), 0);
  EXPECT_EQ(a->fail("castrel.tactical.assignUnitWing", {{"boardId", id}, {"wingId", wa}, {"unitId", "unit-none"}}),
            "404 no such unit");

  // Revision 1 is still current although three layouts have moved this unit and two wings have
  // taken it in: none of that raises a unit's revision. Negative coordinates are accepted.
  const json moved = call(*a, "moveNode", {{"boardId", id}, {"id", units[0]}, {"x", -7}, {"y", 8}, {"expectedRevision", 1}});
  EXPECT_EQ(at(moved, "/op/type"), "moveNode");
  EXPECT_EQ(at(moved, "/op/x"), -7.0);

  // Roster links: no operation names this board.
  EXPECT_EQ(a->fail("castrel.tactical.setUnitRoster", {{"boardId", id}, {"id", units[0]}, {"rosterUnitId", "ru-1"}}),
            "409 this board is not linked to an operation, so it has no roster to link to");
  // Clearing the link needs no roster to look in, so it passes on a board without an operation.
  EXPECT_EQ(at(call(*a, "setUnitRoster", {{"boardId", id}, {"id", units[0]}, {"rosterUnitId", ""}}),
               "/op/unit/rosterUnitId"),
            "");
}

// Three views of one board: a and b share a wing, and c has none and sees only what reaches
// everyone.
TEST_F(TacticalEntities, WorkingLayersBelongToTheirOwnerAndWing) {
  auto a = member("a");
  auto b = member("b");
  auto c = member("c");
  const std::string id = board(*a);
  // Must come before the assignments below, while b has no wing. Clearing is refused as well and
  // does not answer 0.
  EXPECT_EQ(b->fail("castrel.tactical.createWingStroke", {{"boardId", id}, {"color", "c"}, {"points", {0, 0, 1, 1}}}),
            "409 no wing assignment \u2014 join a wing before sketching on its working layer");
  EXPECT_EQ(b->fail("castrel.tactical.clearWingStrokes", {{"boardId", id}}),
            "409 no wing assignment \u2014 nothing to clear on a wing working layer");
  for (support::Member* m : {a.get(), b.get()})
    call(*a, "setAssignment", {{"boardId", id}, {"accountId", m->user_id}, {"assignment", "flight"}, {"wingId", "w1"}});
  c->settle("tacticalWorkingStrokesChanged");

  const json sketch = call(*a, "createPersonalStroke", {{"boardId", id}, {"color", "c"}, {"points", {0, 0, 1, 1}}});
  const json frame = c->frame("tacticalWorkingStrokesChanged");
  // Tells which layer of which owner changed but carries no stroke. It reaches c, although c gets
  // an empty list when it asks for the strokes.
  EXPECT_EQ(frame["payload"], json({{"type", "tacticalWorkingStrokesChanged"}, {"boardId", id}, {"layer", "personal"},
                                    {"wingId", ""}, {"ownerId", a->user_id}}));
  // A single point is accepted as a working stroke. It is there for the promotion below, which
  // refuses it.
  const json short_one = call(*a, "createPersonalStroke", {{"boardId", id}, {"color", "c"}, {"points", {0, 0}}});
  const json shared = call(*b, "createWingStroke", {{"boardId", id}, {"color", "c"}, {"points", {0, 0, 2, 2}}});
  // The wing comes from b's assignment, as the params name none.
  EXPECT_EQ(shared["wingId"], "w1");
  // a sees its two personal strokes and the wing's one, b the wing's one only, and c, outside the
  // wing, nothing.
  EXPECT_EQ(call(*a, "workingStrokes", {{"boardId", id}}).size(), 3u);
  EXPECT_EQ(call(*b, "workingStrokes", {{"boardId", id}}), json::array({shared}));
  EXPECT_EQ(call(*c, "workingStrokes", {{"boardId", id}}), json::array());

  c->settle("tacticalWorkingStrokesChanged");
  // A personal stroke of another member answers false, as if there were nothing to remove, and no
  // announcement goes out.
  EXPECT_EQ(call(*b, "removeWorkingStroke", {{"boardId", id}, {"id", sketch["id"]}}), false);
  EXPECT_EQ(c->settle("tacticalWorkingStrokesChanged"), std::vector<json>{});
  EXPECT_EQ(a->fail("castrel.tactical.promoteWorkingStroke", {{"boardId", id}, {"id", short_one["id"]}}),
            "404 no such working stroke (or not promotable)");
  c->settle("tacticalEvent");
  // Promotion copies: the board gains a stroke, and the working stroke stays, so a still counts
  // three and clears two personal ones below.
  const json promoted = call(*a, "promoteWorkingStroke", {{"boardId", id}, {"id", sketch["id"]}});
  EXPECT_EQ(at(promoted, "/op/type"), "upsertStroke");
  EXPECT_EQ(c->settle("tacticalEvent").size(), 1u);
  EXPECT_EQ(call(*a, "workingStrokes", {{"boardId", id}}).size(), 3u);
  EXPECT_EQ(call(*a, "clearPersonalStrokes", {{"boardId", id}}), 2);
  // The stroke was drawn by b. Any member of the wing may clear its layer, not just the one who
  // drew on it.
  EXPECT_EQ(call(*a, "clearWingStrokes", {{"boardId", id}}), 1);

  // A new board has no archive, so clearing it is a conflict and not a silent success.
  EXPECT_EQ(a->fail("castrel.tactical.setAnnotationArchive", {{"boardId", id}, {"archived", false}}),
            "409 annotation archive already clear");
  const json archived = call(*a, "setAnnotationArchive", {{"boardId", id}, {"archived", true}});
  EXPECT_EQ(at(archived, "/op/type"), "annotationArchiveSet");
  EXPECT_EQ(at(archived, "/op/actorId"), a->user_id);
  // The archive mark takes the event's own time, so the two must be equal to the character.
  EXPECT_EQ(at(archived, "/op/archivedAt"), archived["at"]);
}

}  // namespace tactical_entities_test
