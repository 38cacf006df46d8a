// The pure board rules and the id helpers.

#include "tactical/rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <wire/parse.hpp>

#include "samples.hpp"
#include "tactical/ids.hpp"
#include "tactical/json.hpp"

namespace {

using namespace tactical;

// Matching is on the whole word, case and spaces included, so a capital, a trailing blank or a
// space in place of an underscore is refused. The empty text is not treated alike everywhere: a
// ping may have no kind, while an incident kind and an objective status must be given.
TEST(Vocabulary, ExactMatchesOnly) {
  EXPECT_TRUE(is_valid_ping_kind(""));
  EXPECT_TRUE(is_valid_ping_kind("pickup"));
  EXPECT_FALSE(is_valid_ping_kind("Look"));
  EXPECT_FALSE(is_valid_ping_kind("look "));
  EXPECT_TRUE(parse_graphic_kind("boundary"));
  EXPECT_FALSE(parse_graphic_kind("circle"));
  EXPECT_TRUE(is_valid_incident_kind("resource"));
  EXPECT_FALSE(is_valid_incident_kind(""));
  EXPECT_TRUE(parse_incident_status("in_progress"));
  EXPECT_FALSE(parse_incident_status("in progress"));
  EXPECT_FALSE(parse_incident_status("Resolved"));
  for (std::string_view status : {"pending", "active", "blocked", "complete", "failed"})
    EXPECT_TRUE(is_valid_objective_status(status)) << status;
  for (std::string_view status : {"Active", "done", " active", ""}) EXPECT_FALSE(is_valid_objective_status(status));
}

// Severity is judged together with the kind, not from one shared list: "critical" fits a resource
// but not a casualty, and "minor" the reverse. A kind with no match, such as "fire" or the empty
// text, leaves its severity invalid too.
TEST(IncidentSeverity, BelongsToItsKind) {
  const struct {
    const char* kind;
    const char* severity;
    bool valid;
  } cases[] = {
      {"casualty", "minor", true},     {"casualty", "immediate", true}, {"casualty", "deceased", true},
      {"casualty", "critical", false}, {"resource", "critical", true},  {"resource", "needed", true},
      {"resource", "minor", false},    {"resource", "Staged", false},   {"fire", "minor", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_incident_severity(c.kind, c.severity), c.valid) << c.kind << "/" << c.severity;
}

// The arguments are the new status, the three stamps held so far (started, completed, failed) and
// the current time. Each result is fed into the next call, so the steps depend on their order.
TEST(ObjectiveStamps, FollowTheStatusSequence) {
  ObjectiveStamps s = objective_lifecycle_stamps("active", "", "", "", "T1");
  EXPECT_EQ(s, (ObjectiveStamps{"T1", "", ""}));
  // A repeated status must not move its stamp: T1 stays although the call passes T1b, and T2
  // survives T2b below in the same way.
  s = objective_lifecycle_stamps("active", s.startedAt, s.completedAt, s.failedAt, "T1b");
  EXPECT_EQ(s, (ObjectiveStamps{"T1", "", ""}));
  s = objective_lifecycle_stamps("complete", s.startedAt, s.completedAt, s.failedAt, "T2");
  EXPECT_EQ(s, (ObjectiveStamps{"T1", "T2", ""}));
  s = objective_lifecycle_stamps("complete", s.startedAt, s.completedAt, s.failedAt, "T2b");
  EXPECT_EQ(s, (ObjectiveStamps{"T1", "T2", ""}));
  // Going back to active drops the completion stamp but keeps the first start, so T3 appears
  // nowhere in the result.
  s = objective_lifecycle_stamps("active", s.startedAt, s.completedAt, s.failedAt, "T3");
  EXPECT_EQ(s, (ObjectiveStamps{"T1", "", ""}));
  // Failing an objective that was never started does not invent a start time.
  EXPECT_EQ(objective_lifecycle_stamps("failed", "", "", "", "T"), (ObjectiveStamps{"", "", "T"}));
  // A status that is not an end state clears both end stamps, even when both were set, and keeps
  // the start.
  EXPECT_EQ(objective_lifecycle_stamps("blocked", "S", "C", "F", "T"), (ObjectiveStamps{"S", "", ""}));
}

// Each shape is checked by its own measures: a circle passes with zero width and height, a rect
// with zero radius. Rect sides run from 1 to 100000 with both ends allowed, polygons take 3 to 12
// sides, and a NaN or an infinity is refused.
TEST(ZoneGeometry, RangesPerShape) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> none;
  struct Case {
    const char* shape;
    double w, h, r;
    std::uint32_t sides;
    // Flat list of x and y in turn, so three points are six numbers and an odd count is refused.
    // Points on one line fail as well: 5,0 5,10 5,20 spans no width.
    std::vector<double> points;
    bool valid;
  };
  std::vector<double> many(128);
  // Fills 64 points whose numbers cycle through 0, 3, up to 18. As 7 is odd, the x and the y
  // places both see changing values, so the outline has width and height and 128 numbers pass.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i % 7) * 3;
  const Case cases[] = {
      {"rect", 1, 1, 0, 0, none, true},
      {"rect", 100000, 100000, 0, 0, none, true},
      {"rect", 0.999, 1, 0, 0, none, false},
      {"rect", 1, 100000.5, 0, 0, none, false},
      {"rect", nan, 5, 0, 0, none, false},
      {"rect", inf, 5, 0, 0, none, false},
      {"Rect", 5, 5, 0, 0, none, false},
      {"circle", 0, 0, 1, 0, none, true},
      {"circle", 5, 5, 0, 0, none, false},
      {"polygon", 0, 0, 50, 3, none, true},
      {"polygon", 0, 0, 50, 12, none, true},
      {"polygon", 0, 0, 50, 2, none, false},
      {"polygon", 0, 0, 50, 13, none, false},
      {"polygon", 0, 0, 0.5, 5, none, false},
      {"freeform", 0, 0, 0, 0, {0, 0, 10, 0, 0, 10}, true},
      {"freeform", 0, 0, 0, 0, {0, 0, 10, 0, 0}, false},
      {"freeform", 0, 0, 0, 0, {0, 0, 10, 0, 0, 10, 1}, false},
      {"freeform", 0, 0, 0, 0, {0, 0, 10, 10}, false},
      {"freeform", 0, 0, 0, 0, {5, 0, 5, 10, 5, 20}, false},
      {"freeform", 0, 0, 0, 0, {0, 0, 10, nan, 0, 10}, false},
      {"freeform", 0, 0, 0, 0, many, true},
      {"freeform", 0, 0, 0, 0, std::vector<double>(130, 1.0), false},
      {"", 5, 5, 5, 5, none, false},
  };
  // The cases have no names, so the message prints the shape, its measures and the number count to
  // identify a failing row.
  for (const auto& c : cases)
    EXPECT_EQ(zone_geometry_valid(c.shape, c.w, c.h, c.r, c.sides, c.points), c.valid)
        << c.shape << " " << c.w << "x" << c.h << " r" << c.r << " s" << c.sides << " n" << c.points.size();
}

TEST(ZoneGeometry, FreeformBoundsFollowThePoints) {
  TacticalZone z = samples::zone();
  // The points are (5,7), (1,9) and (3,2). The smallest x is 1 and the largest 5, giving width 4;
  // y runs from 2 to 9, giving height 7.
  z.points = {5, 7, 1, 9, 3, 2};
  // Stale values that match no expected result, so a field left untouched by the fit shows up.
  // Radius and sides are set for the same reason and must return to zero.
  z.x = z.y = z.width = z.height = 99;
  z.radius = 12;
  z.sides = 5;
  z.fit_freeform_bounds();
  EXPECT_EQ(z.x, 1);
  EXPECT_EQ(z.y, 2);
  EXPECT_EQ(z.width, 4);
  EXPECT_EQ(z.height, 7);
  EXPECT_EQ(z.radius, 0);
  EXPECT_EQ(z.sides, 0u);
  EXPECT_EQ(z.points, (std::vector<double>{5, 7, 1, 9, 3, 2}));
  TacticalZone rect = samples::zone();
  rect.shape = "rect";
  // The sample still carries points whose lowest y is 2.25 while its stored y is 2, so a fit that
  // ignored the shape would alter the record and break the equality.
  const TacticalZone before = rect;
  rect.fit_freeform_bounds();
  EXPECT_EQ(rect, before);
}

// Compares in order. The size check is fatal, which needs a void function, and ends the helper
// before a shorter list could be indexed past its end. The tolerance absorbs rounding in computed
// coordinates.
void expect_points(const std::vector<Point>& got, const std::vector<Point>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << "point " << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << "point " << i;
  }
}

TEST(Formations, PointsPerGenerator) {
  // The first point is the tip; each further pair moves 90 down and 90 outwards, so the second
  // pair lies at 300 minus and plus 180, y 380.
  expect_points(wedge_points(300, 200, 90, 5), {{300, 200}, {210, 290}, {390, 290}, {120, 380}, {480, 380}});
  // Three columns centred on x 300 give 210, 300 and 390; the fourth point wraps to the next row
  // at y 290.
  expect_points(grid_points(3, 300, 200, 90, 4), {{210, 200}, {300, 200}, {390, 200}, {210, 290}});
  expect_points(circle_points(4, 100, 50, 10), {{110, 50}, {100, 60}, {90, 50}, {100, 40}});
  // The column starts 1.5 steps of 20 before 100, at 70. For four points, that puts the middle of
  // the column on 100.
  expect_points(column_points(10, 100, 1.5, 20, 4), {{10, 70}, {10, 90}, {10, 110}, {10, 130}});
  EXPECT_TRUE(wedge_points(0, 0, 1, 0).empty());
}

TEST(Ids, FreshWaypointCopiesKeepTheRouteAndResetProgress) {
  const std::vector<Waypoint> original{samples::waypoint("w1", true), samples::waypoint("w2", false)};
  // Copying the same route twice shows that ids are drawn anew per call and not derived from the
  // original.
  const auto a = fresh_waypoint_copies(original);
  const auto b = fresh_waypoint_copies(original);
  ASSERT_EQ(a.size(), 2u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Three characters of prefix plus 36 generated ones; the board id below has 6 plus 36.
    EXPECT_EQ(a[i].id.size(), 39u);
    EXPECT_EQ(a[i].id.rfind("wp-", 0), 0u);
    EXPECT_NE(a[i].id, b[i].id);
    // Checked on both waypoints, but w1 is the telling one: it was complete, with its completion
    // fields set. The estimate is part of the plan and stays, 90.5 on w1 and unset on w2.
    EXPECT_EQ(a[i].status, "pending");
    EXPECT_FALSE(a[i].completedBy.has_value());
    EXPECT_FALSE(a[i].completedAt.has_value());
    EXPECT_EQ(a[i].x, original[i].x);
    EXPECT_EQ(a[i].label, original[i].label);
    EXPECT_EQ(a[i].etaSeconds, original[i].etaSeconds);
  }
  EXPECT_TRUE(fresh_waypoint_copies({}).empty());
  EXPECT_EQ(new_tactical_id("board-").size(), 42u);
}

TEST(Ids, LinkedUnitsAndChildren) {
  const IdSet units{"u1", "u2", "u3"};
  const ConnectionEnds conns{{"u1", "obj-1"}, {"u1", "u2"}, {"u1", "u2"}, {"x", "u3"}};
  // Either end counts if it is a known unit, so u3 is found although its other end "x" is not one.
  // obj-1 is dropped, and the repeated connection adds nothing to the set.
  EXPECT_EQ(linked_unit_ids(conns, units), (IdSet{"u1", "u2", "u3"}));
  // A child is the target of a connection whose two ends are both units: u1 to u2 qualifies, x to
  // u3 does not.
  EXPECT_EQ(linked_child_unit_ids(conns, units), (IdSet{"u2"}));
  EXPECT_TRUE(linked_child_unit_ids({{"u1", "obj-1"}}, units).empty());
  // Starts filled to show that the ids are added to the set and the earlier content stays.
  IdSet wings{"w0"};
  collect_wing_ids({samples::wing()}, wings);
  EXPECT_EQ(wings, (IdSet{"w0", "wing-1"}));
}

TEST(Ids, BoardEntitiesInVisitingOrder) {
  TacticalSnapshot s;
  // Filled out of order on purpose of the check: the unit still comes out first. Assignments,
  // countdowns and ready responses contribute no id.
  s.graphics = {samples::graphic()};
  s.units = {samples::unit()};
  s.assignments = {samples::assignment()};
  s.countdowns = {samples::named_countdown()};
  s.readyResponses = {samples::ready_response()};
  EXPECT_EQ(collect_board_entity_ids(s), (std::vector<std::string>{"unit-1", "graphic-1"}));
  const auto all = collect_board_entity_ids(samples::snapshot());
  EXPECT_EQ(all, (std::vector<std::string>{"unit-1", "obj-1", "inc-1", "conn-1", "wing-1", "zone-1", "ord-1", "alert-1",
                                           "stroke-1", "route-1", "graphic-1"}));
  EXPECT_EQ(collect_board_entity_id_set(samples::snapshot()), IdSet(all.begin(), all.end()));
}

TEST(AllFinite, FindsAnyNonFiniteFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(all_finite(samples::snapshot()));
  for (const auto& change : samples::every_change()) EXPECT_TRUE(all_finite(change)) << op_tag(change);
  TacticalZone z = samples::zone();
  // One bad number deep inside a record must be found, and found again when the record is wrapped
  // in a change.
  z.points[3] = nan;
  EXPECT_FALSE(all_finite(z));
  EXPECT_FALSE(all_finite(TacticalOp{op::UpsertZone{z, std::nullopt}}));
  OperationRoute r = samples::route();
  // The second sample waypoint has no estimate, so this sets an optional that was empty; a set
  // optional is examined like a plain number.
  r.waypoints[1].etaSeconds = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(all_finite(r));
  TacticalSnapshot s = samples::snapshot();
  s.units[0].y = -std::numeric_limits<double>::infinity();
  EXPECT_FALSE(all_finite(s));
  EXPECT_FALSE(all_finite(TacticalOp{op::MoveNode{"u", nan, 0, 1, std::nullopt}}));
  EXPECT_FALSE(all_finite(TacticalEvent{"tactical", "b", 1, "t", op::MoveNode{"u", 0, nan, 1, std::nullopt}}));
}

}  // namespace

namespace {

TEST(MissionPhase, NamesAndParsedValues) {
  using tactical::MissionPhase;
  EXPECT_EQ(tactical::mission_phase_name(MissionPhase::formingUp), "formingUp");
  EXPECT_EQ(tactical::mission_phase_from_name("debrief"), MissionPhase::debrief);
  EXPECT_EQ(tactical::mission_phase_from_name("FormingUp"), std::nullopt);
  EXPECT_EQ(tactical::mission_phase_from_name("forming_up"), std::nullopt);
  // Folds success and failure into one text, the phase name or the error message, so both are
  // compared alike. The input must be valid JSON, as the parse result is unwrapped without a
  // check.
  const auto read = [](std::string_view text) {
    auto r = tactical::read_mission_phase(wire::parse_json(text).value());
    return r ? std::string(tactical::mission_phase_name(*r)) : r.error().message;
  };
  EXPECT_EQ(read(R"("formingUp")"), "formingUp");
  // A phase may also be an object with the name as its one key and null as the value. Any other
  // value, no key or two keys is an error.
  EXPECT_EQ(read(R"({"formingUp":null})"), "formingUp");
  EXPECT_EQ(read(R"({"formingUp":true})"), "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(read("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"planning":null,"briefing":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read("null"), "invalid type: null, expected string or map");
}

}  // namespace
