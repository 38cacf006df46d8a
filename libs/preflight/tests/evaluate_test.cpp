// The frame of a readiness evaluation: the result's fields, overrides, the
// order of findings, the counters and the verdict.

#include "preflight/evaluate.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace evaluate_test {

using namespace pf_test;
using preflight::PreflightResult;

TEST(ReadinessEvaluation, UnknownOperationIsNotFound) {
  Bench b;
  // Called directly because Bench::run fixes the operation to kOp and throws on an error. The
  // empty scenario must not hide that the operation is missing.
  auto r = preflight::evaluate(b.input(), "op_missing", "whatIf", "acc_x", preflight::PreflightScenario{});
  // Stops the test here on a success, since error() may not be read from a result that holds a
  // value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), operations::OpsError::not_found());
}

// What the server holds right after member acc_x created an operation: no
// roster, schedule, requirements, units or assets, and a server without voice.
TEST(ReadinessEvaluation, FreshOperationIsNoGo) {
  Bench b;
  b.ops.participations.clear();
  // The assignment replaces the Bench's operation as a whole, including its commander, so
  // commander_id has to be set after it. The empty third argument leaves the operation without a
  // time.
  b.op() = operation(kOp, "draft", "");
  b.op().commander_id = "acc_x";
  b.op().created_by = "acc_x";
  // acc_x is known by name but has no participation, which gives both the empty roster and the
  // absent commander shown as "xavier".
  b.member("acc_x", "xavier");
  b.voice = false;
  b.online = 1;
  b.connections = 1;

  const PreflightResult r = b.run();
  std::vector<std::string> got;
  for (const auto& f : r.findings) got.push_back(brief(f));
  // The order is one blocker, one warning, two suggestions and two info findings, by id within a
  // severity: "health" before "qualifications", then "availability" before "health".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "roster:op_1:nobody|blocker|pfl.roster.nobody{}|pfl.roster.nobody.hint|"
                     "operation:op_1:Name of op_1|derived|",
                     "commander:acc_x:absent|warning|pfl.commander.notParticipating{name=xavier}|"
                     "pfl.commander.notParticipating.hint|participant:acc_x:xavier|derived|2026-02-20T08:00:00Z",
                     "health:op_1:noVoice|suggestion|pfl.health.noVoice{}|pfl.health.noVoice.hint||derived|"
                     "2026-03-01T10:00:00Z",
                     "qualifications:op_1:none|suggestion|pfl.qual.noRequirements{}|pfl.qual.noRequirements.hint|"
                     "operation:op_1:Name of op_1|unknown|",
                     "availability:op_1:unscheduled|info|pfl.avail.unscheduled{}|pfl.avail.unscheduled.hint|"
                     "operation:op_1:Name of op_1|unknown|",
                     "health:op_1:server|info|pfl.health.server{connections=1,online=1,voice=off}|||derived|"
                     "2026-03-01T10:00:00Z",
                 }));
  EXPECT_EQ(r.verdict, "noGo");
  EXPECT_EQ(r.blockers, 1u);
  // Six findings but counters that add up to four: the two info findings are not counted anywhere.
  EXPECT_EQ(r.warnings, 1u);
  EXPECT_EQ(r.suggestions, 2u);
  EXPECT_EQ(r.overridden, 0u);

  // The same without a logistics view: the check is skipped, the blocker
  // still decides.
  b.logistics.reset();
  const PreflightResult skipped = b.run();
  // The findings stay the same, because a skipped check shows in the checks map and not as a
  // finding.
  EXPECT_EQ(ids(skipped), ids(r));
  EXPECT_EQ(skipped.verdict, "noGo");
  EXPECT_EQ(skipped.checks.at("logistics"), "skipped");
}

TEST(ReadinessEvaluation, ResultCarriesTheOperationTheRunAndItsSources) {
  Bench b;
  b.op().status = "staging";
  b.requirements = {requirement("pfr_2", "member", "q_b"), requirement("pfr_1", "leader", "q_a")};
  // Inserting at index 1 pushes pfr_1 to index 2. The next line then gives the inserted one to
  // op_2, so the result may contain indexes 0 and 2 only.
  b.requirements.insert(b.requirements.begin() + 1, requirement("pfr_other", "member", "q_a"));
  b.requirements[1].operation_id = "op_2";
  preflight::PreflightScenario scenario;
  scenario.label = "what if";
  scenario.rsvp.push_back({"acc_a", "yes"});

  const PreflightResult r = b.run("whatIf", "acc_planner", scenario);
  EXPECT_EQ(r.operation_id, kOp);
  EXPECT_EQ(r.operation_name, "Name of op_1");
  EXPECT_EQ(r.operation_status, "staging");
  // evaluate() leaves the version at 0; it does not number the run itself.
  EXPECT_EQ(r.version, 0u);
  EXPECT_EQ(r.trigger, "whatIf");
  EXPECT_EQ(r.computed_at, kNow);
  EXPECT_EQ(r.by, "acc_planner");
  EXPECT_EQ(r.scenario, scenario);
  ASSERT_EQ(r.requirements.size(), 2u);
  // The requirements keep the order they were given in: pfr_2 stays before pfr_1 and is not sorted
  // by id.
  EXPECT_EQ(r.requirements[0], b.requirements[0]);
  EXPECT_EQ(r.requirements[1], b.requirements[2]);

  // A check that finds nothing still counts as ran, so all ten names are expected whatever the
  // findings are.
  const std::map<std::string, std::string> all_ran{
      {"assets", "ran"},  {"availability", "ran"}, {"commander", "ran"},      {"comms", "ran"},  {"health", "ran"},
      {"leaders", "ran"}, {"logistics", "ran"},    {"qualifications", "ran"}, {"roster", "ran"}, {"stations", "ran"}};
  EXPECT_EQ(r.checks, all_ran);
  // 41 and 17 are the sequence numbers of the Bench's two snapshots. Logistics is derived and
  // carries the operations' number; the server has no sequence and shows 0.
  EXPECT_EQ(r.sources, (std::vector<common::TrelmSource>{{"operations", kNow, 41, "live"},
                                                         {"schedule", kNow, 17, "live"},
                                                         {"logistics", kNow, 41, "derived"},
                                                         {"server", kNow, 0, "live"}}));

  b.logistics.reset();
  const PreflightResult without = b.run("start", "");
  EXPECT_EQ(without.trigger, "start");
  EXPECT_EQ(without.by, "");
  EXPECT_FALSE(without.scenario);
  auto expected_checks = all_ran;
  expected_checks["logistics"] = "skipped";
  EXPECT_EQ(without.checks, expected_checks);
  // The logistics source keeps its place at index 2 and changes its state to unavailable; it is
  // not left out of the list.
  EXPECT_EQ(without.sources[2], (common::TrelmSource{"logistics", kNow, 41, "unavailable"}));
}

// The base bench gives one suggestion (no requirements) and one info finding
// (the server); each row adds blockers and overrides.
TEST(ReadinessEvaluation, VerdictFollowsBlockersOverridesAndSkippedChecks) {
  struct Row {
    const char* name;
    std::function<void(Bench&)> setup;
    const char* verdict;
    // The four numbers that end each row, in this order. Overridden blockers stay in the blockers
    // count, so "2, 1" means two blockers of which one is still open.
    std::uint64_t blockers, overridden, warnings, suggestions;
  };
  // Without a commander the finding "commander:op_1" is a blocker. The participation that said yes
  // remains, so the roster is not empty and this is the single blocker.
  auto no_commander = [](Bench& b) { b.op().commander_id.clear(); };
  // The commander's no leaves nobody: two blockers.
  auto two_blockers = [](Bench& b) {
    b.op().commander_id.clear();
    // Index 0 is the commander's participation that the Bench constructor added, the only one
    // there is, so its "no" adds "roster:op_1:nobody".
    b.ops.participations[0].rsvp = "no";
  };
  // One open blocker is enough for noGo. With all of them overridden the verdict is
  // goWithOverrides, even when logistics was skipped; the skipped check leads to unknown only when
  // there is no blocker. Overrides on suggestions and info findings change neither the verdict nor
  // the overridden count.
  const Row rows[] = {
      {"only a suggestion and an info finding", [](Bench&) {}, "go", 0, 0, 0, 1},
      {"no logistics view", [](Bench& b) { b.logistics.reset(); }, "unknown", 0, 0, 0, 1},
      {"a blocker", no_commander, "noGo", 1, 0, 0, 1},
      {"a blocker overridden",
       [&](Bench& b) {
         no_commander(b);
         b.overrides = {override_of("commander:op_1")};
       },
       "goWithOverrides", 1, 1, 0, 1},
      {"a blocker overridden without a logistics view",
       [&](Bench& b) {
         no_commander(b);
         b.overrides = {override_of("commander:op_1")};
         b.logistics.reset();
       },
       "goWithOverrides", 1, 1, 0, 1},
      {"one of two blockers overridden",
       [&](Bench& b) {
         two_blockers(b);
         b.overrides = {override_of("roster:op_1:nobody")};
       },
       "noGo", 2, 1, 0, 1},
      {"both blockers overridden",
       [&](Bench& b) {
         two_blockers(b);
         b.overrides = {override_of("roster:op_1:nobody"), override_of("commander:op_1")};
       },
       "goWithOverrides", 2, 2, 0, 1},
      {"a revoked override counts for nothing",
       [&](Bench& b) {
         no_commander(b);
         // The third argument fills revoked_at, which is what ends the override; operation and
         // finding still match.
         b.overrides = {override_of("commander:op_1", kOp, "2026-02-28T09:00:00Z")};
       },
       "noGo", 1, 0, 0, 1},
      {"an override of another operation counts for nothing",
       [&](Bench& b) {
         no_commander(b);
         b.overrides = {override_of("commander:op_1", "op_2")};
       },
       "noGo", 1, 0, 0, 1},
      {"overrides on a suggestion and an info finding count nowhere",
       [](Bench& b) {
         b.overrides = {override_of("qualifications:op_1:none"), override_of("health:op_1:server")};
       },
       "go", 0, 0, 0, 1},
      {"warnings never change the verdict",
       [](Bench& b) { b.ops.participations.clear(); b.ops.participations.push_back(part("acc_a", "maybe")); },
       "go", 0, 0, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    const PreflightResult r = b.run();
    EXPECT_EQ(r.verdict, row.verdict);
    EXPECT_EQ(r.blockers, row.blockers);
    EXPECT_EQ(r.overridden, row.overridden);
    EXPECT_EQ(r.warnings, row.warnings);
    EXPECT_EQ(r.suggestions, row.suggestions);
  }
}

TEST(ReadinessEvaluation, OverridesAttachToEveryMatchingFindingAsTheFirstActiveOne) {
  Bench b;
  b.op().commander_id.clear();
  // This one and the override for op_2 stand before the active one in the list below, so a match
  // by finding id alone would pick the wrong record.
  const auto revoked = override_of("commander:op_1", kOp, "2026-02-28T09:00:00Z");
  auto active = override_of("commander:op_1");
  active.reason = "the second one";
  auto later = override_of("commander:op_1");
  // Two active overrides fit the same finding. The reasons differ, so the comparison below can
  // tell which one was attached.
  later.reason = "the third one";
  // The last entry names a finding that this Bench does not produce, since the participant who
  // said yes remains; it must end up nowhere.
  b.overrides = {override_of("commander:op_1", "op_2"), revoked, active, later,
                 override_of("health:op_1:server"), override_of("roster:op_1:nobody")};

  const PreflightResult r = b.run();
  for (const auto& f : r.findings) {
    SCOPED_TRACE(f.id);
    if (f.id == "commander:op_1") {
      EXPECT_EQ(f.override_record, active);
    } else if (f.id == "health:op_1:server") {
      // Index 4 is the override of the server finding. An info finding carries its record too,
      // although it is not counted.
      EXPECT_EQ(f.override_record, b.overrides[4]);
    } else {
      // Walking through all findings also proves that no record ends up on a finding it does not
      // name.
      EXPECT_FALSE(f.override_record);
    }
  }
  // Two findings carry an override, but only the one on the blocker is counted.
  EXPECT_EQ(r.overridden, 1u);
}

TEST(ReadinessEvaluation, FindingsAreOrderedBySeverityThenIdBytes) {
  Bench b;
  // "leaders:u_1" (no leader) and "leaders:u_1x:absent" are both warnings; the
  // shorter id that begins the other comes first. "Z" sorts before "a".
  b.ops.units = {unit("u_1x", "acc_gone"), unit("u_1"), unit("Zulu")};
  // Puts one member who said yes into each unit. The commander from the Bench has no unit, which
  // is where "roster:op_1:unassigned" comes from.
  for (const char* u : {"u_1x", "u_1", "Zulu"}) b.ops.participations.push_back(part(std::string("acc_") + u, "yes", u));
  const PreflightResult r = b.run();
  // Within the warnings, Z (byte 90) comes before u (byte 117). "health:op_1:server" would be
  // first by id but is last, because an info finding ranks below warnings and suggestions.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"leaders:Zulu", "leaders:u_1", "leaders:u_1x:absent",
                                               "assets:op_1:none", "comms:op_1:none", "qualifications:op_1:none",
                                               "roster:op_1:unassigned", "health:op_1:server"}));
}

}  // namespace evaluate_test
