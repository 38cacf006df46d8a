// What-if rosters applied to a copy of the operations snapshot.

#include "preflight/scenario.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scenario_test {

using namespace preflight;
using operations::CrewStation;
using operations::OpsSnapshot;
using operations::Participation;

// Each table row pairs a scenario with a callback that makes the same change by hand to a fresh
// copy of the base snapshot, and apply_scenario must return an equal snapshot. A scenario's braces
// hold assignments, station changes and answers, in that order, then a text that stays empty here.
// Whatever a callback leaves alone is thereby checked as unchanged. The callbacks address rows by
// index, so they depend on the order in which base() lists participations, assets and crew.
constexpr const char* kNow = "2026-03-02T12:00:00Z";

Participation part(std::string op, std::string account, std::string unit, std::string role, std::string rsvp) {
  Participation p;
  p.operation_id = std::move(op);
  p.account_id = std::move(account);
  p.unit_id = std::move(unit);
  p.role = std::move(role);
  p.rsvp = std::move(rsvp);
  // Reads the member, not the parameter, because account has already been moved from.
  p.callsign = "cs_" + p.account_id;
  p.operational_state = "ready";
  p.fuel_pct = 80;
  p.joined_at = "2026-02-01T00:00:00Z";
  p.revision = 3;
  return p;
}

operations::EventAsset asset(std::string id, std::string op, std::vector<CrewStation> crew) {
  operations::EventAsset a;
  a.id = std::move(id);
  a.operation_id = std::move(op);
  a.label = "Ship " + a.id;
  a.crew = std::move(crew);
  return a;
}

// Order matters here: participations[0] and [2] are the op_1 rows of acct_a and acct_b. The op_2
// row of acct_b comes before its op_1 row, so a lookup by account alone would change the wrong
// one.
OpsSnapshot base() {
  OpsSnapshot s;
  s.seq = 9;
  s.operations.resize(2);
  s.operations[0].id = "op_1";
  s.operations[1].id = "op_2";
  s.participations = {
      part("op_1", "acct_a", "u_1", "lead", "yes"),
      part("op_2", "acct_b", "u_9", "pilot", "maybe"),  // the same member elsewhere
      part("op_1", "acct_b", "u_2", "", "maybe"),
  };
  s.event_assets = {
      asset("ea_1", "op_1", {{"pilot", "acct_a"}, {"gunner", ""}}),
      asset("ea_2", "op_2", {{"pilot", "acct_b"}}),
  };
  return s;
}

// What a participation the scenario adds looks like.
Participation assumed(std::string account, std::string unit, std::string role, std::string rsvp = "yes") {
  // Unit, role and answer come from the caller, and the answer is "yes" unless the scenario also
  // gives one.
  Participation p;
  p.operation_id = "op_1";
  p.account_id = std::move(account);
  p.unit_id = std::move(unit);
  p.role = std::move(role);
  p.rsvp = std::move(rsvp);
  p.operational_state = "active";
  p.state_source = "derived";
  // Both times are the now handed to apply_scenario, while rows made by part() keep their February
  // date.
  p.joined_at = kNow;
  p.updated_at = kNow;
  // A newcomer has -1 in all three percentages, so values copied from an existing row, such as its
  // fuel of 80, would show up as a difference.
  p.fuel_pct = -1;
  p.ammo_pct = -1;
  p.hull_pct = -1;
  return p;
}

TEST(PreflightScenario, ChangesOnlyWhatTheScenarioNames) {
  struct Case {
    const char* name;
    PreflightScenario scenario;
    std::function<void(OpsSnapshot&)> expect;  // the changes to the base snapshot
  };
  // Assignments take effect before answers: acct_n is added with "yes" and its answer then makes
  // that "no". An answer alone adds nobody, which is why acct_z leaves no row.
  const Case cases[] = {
      {"empty", {}, [](OpsSnapshot&) {}},
      {"assignment of a participant, also to nothing", {{{"acct_b", "", ""}}, {}, {}, ""},
       [](OpsSnapshot& s) {
         // An empty unit or role in an assignment is a value to store, not a sign to keep the old
         // one.
         s.participations[2].unit_id = "";
         s.participations[2].role = "";
       }},
      {"assignment of a newcomer", {{{"acct_n", "u_3", "medic"}}, {}, {}, ""},
       [](OpsSnapshot& s) { s.participations.push_back(assumed("acct_n", "u_3", "medic")); }},
      {"assignment without account", {{{"", "u_3", "medic"}}, {}, {}, ""}, [](OpsSnapshot&) {}},
      {"the later assignment of one member stays",
       {{{"acct_n", "u_3", "medic"}, {"acct_a", "u_2", ""}, {"acct_n", "u_1", "pilot"}}, {}, {}, ""},
       [](OpsSnapshot& s) {
         s.participations[0].unit_id = "u_2";
         s.participations[0].role = "";
         // The two assignments of acct_n give one row with u_1 and pilot; nothing of u_3 and medic
         // remains.
         s.participations.push_back(assumed("acct_n", "u_1", "pilot"));
       }},
      {"an answer after an assignment", {{{"acct_n", "u_3", ""}}, {}, {{"acct_n", "no"}}, ""},
       [](OpsSnapshot& s) { s.participations.push_back(assumed("acct_n", "u_3", "", "no")); }},
      {"answers of participants, taken as given", {{}, {}, {{"acct_a", "Maybe"}, {"acct_b", ""}}, ""},
       [](OpsSnapshot& s) {
         // The capital letter survives, so answers are neither folded nor checked against a list.
         s.participations[0].rsvp = "Maybe";
         s.participations[2].rsvp = "";
       }},
      {"an answer of an outsider", {{}, {}, {{"acct_z", "yes"}}, ""}, [](OpsSnapshot&) {}},
      // The member who had the station keeps their participation.
      {"a taken station changes hands", {{}, {{"ea_1", "pilot", "acct_b"}}, {}, ""},
       [](OpsSnapshot& s) { s.event_assets[0].crew[0].account_id = "acct_b"; }},
      {"a station emptied", {{}, {{"ea_1", "pilot", ""}}, {}, ""},
       [](OpsSnapshot& s) { s.event_assets[0].crew[0].account_id = ""; }},
      {"a new station", {{}, {{"ea_1", "turret", "acct_a"}}, {}, ""},
       [](OpsSnapshot& s) { s.event_assets[0].crew.push_back({"turret", "acct_a"}); }},
      {"station names are exact", {{}, {{"ea_1", "Pilot", "acct_b"}}, {}, ""},
       [](OpsSnapshot& s) { s.event_assets[0].crew.push_back({"Pilot", "acct_b"}); }},
      {"two members for one station: the last stays",
       {{}, {{"ea_1", "gunner", "acct_a"}, {"ea_1", "gunner", "acct_b"}}, {}, ""},
       [](OpsSnapshot& s) { s.event_assets[0].crew[1].account_id = "acct_b"; }},
      {"an asset of another operation", {{}, {{"ea_2", "pilot", "acct_a"}}, {}, ""}, [](OpsSnapshot&) {}},
      {"an unknown asset", {{}, {{"ea_404", "pilot", "acct_a"}}, {}, ""}, [](OpsSnapshot&) {}},
  };
  for (const auto& c : cases) {
    const OpsSnapshot input = base();
    OpsSnapshot expected = base();
    c.expect(expected);
    EXPECT_EQ(apply_scenario(input, "op_1", c.scenario, kNow), expected) << c.name;
    // Compared with a third base(), so a change that reached the input would be noticed too.
    EXPECT_EQ(input, base()) << c.name;
  }
}

// Index 3 is a second op_1 row of acct_a and crew[2] a second pilot station. Assignment, answer
// and station change must each stop at the first match.
TEST(PreflightScenario, DuplicateParticipationsChangeOnlyTheFirst) {
  OpsSnapshot s = base();
  s.participations.push_back(part("op_1", "acct_a", "u_5", "second", "no"));
  s.event_assets[0].crew.push_back({"pilot", "acct_x"});
  const PreflightScenario scenario{{{"acct_a", "u_3", "medic"}}, {{"ea_1", "pilot", "acct_n"}},
                                   {{"acct_a", "maybe"}}, ""};
  const auto out = apply_scenario(s, "op_1", scenario, kNow);
  ASSERT_EQ(out.participations.size(), 4u);
  EXPECT_EQ(out.participations[0].unit_id, "u_3");
  EXPECT_EQ(out.participations[0].rsvp, "maybe");
  // The later duplicate still has u_5, "second" and "no".
  EXPECT_EQ(out.participations[3], s.participations[3]);
  EXPECT_EQ(out.event_assets[0].crew,
            (std::vector<CrewStation>{{"pilot", "acct_n"}, {"gunner", ""}, {"pilot", "acct_x"}}));
}

}  // namespace scenario_test
