// Readiness of one large operation on a busy server, all in memory: an
// operation of 150 participants in 12 units with 40 committed assets of 4
// crew stations and 30 qualification requirements, on a server of 1,000
// members, 300 operations, 5,000 participations and 2,000 availability rules.
// Milliseconds per evaluation, per what-if (the scenario applied, then the
// evaluation) and per match of a unit seat and of a crew station: median and
// 95th percentile over a bounded number of runs.
//
//   preflight_eval [RUNS]    RUNS per measurement, 1 to 2,000 (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "operations/logistics_records.hpp"
#include "operations/ops_op.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/match.hpp"
#include "preflight/records.hpp"
#include "preflight/scenario.hpp"
#include "schedule/events.hpp"

namespace {

// The evaluation's "now" and the origin for at_hours, so the data and its overlaps are the same on
// whatever day the bench runs.
constexpr const char* kNow = "2026-03-02T12:00:00Z";
// Must equal id("op", 0): World gives operation 0 the target's start time, units and participants.
constexpr const char* kTarget = "op_0000";
constexpr int kMembers = 1000;
constexpr int kOperations = 300;
constexpr int kParticipations = 5000;
constexpr int kRules = 2000;
constexpr int kTargetParticipants = 150;
constexpr int kUnits = 12;
constexpr int kAssets = 40;
constexpr int kStations = 4;
constexpr int kRequirements = 30;
constexpr int kQualifications = 40;

// Pads to four digits: id("op", 0) is "op_0000". Literal ids in main, such as "unit_0003", depend
// on this format.
std::string id(const char* prefix, int n) { return fmt::format("{}_{:04}", prefix, n); }

// A time text `hours` after now.
std::string at_hours(long long hours) {
  // Negative hours give a past time; at_hours(7) is 19:00 on the day of kNow.
  return common::ms_to_rfc3339(common::parse_time_ms(kNow) + static_cast<common::i128>(hours) * 3'600'000);
}

// Builds the whole data set once, from loop indexes and remainders instead of random numbers, so
// repeated runs measure the same work. Records refer to each other by ids made from the same
// prefix and number; changing one loop's numbering means checking the loops that point at it.
struct World {
  operations::OpsSnapshot ops;
  schedule::ScheduleSnapshot schedule;
  std::vector<preflight::PreflightRequirement> requirements;
  std::vector<preflight::MemberSummary> members;
  std::vector<operations::MemberProfile> profiles;
  operations::LogisticsCoverage logistics;
  preflight::PreflightScenario scenario;

  World() {
    const char* roles[] = {"lead", "pilot", "gunner", "medic", "engineer", ""};
    const char* answers[] = {"yes", "yes", "maybe", "no", ""};
    const char* stations[] = {"pilot", "copilot", "gunner", "engineer"};

    for (int m = 0; m < kMembers; ++m) {
      members.push_back(preflight::MemberSummary{id("acct", m), id("user", m), m % 97 == 0});
      operations::MemberProfile p;
      p.account_id = id("acct", m);
      p.callsign = m % 3 == 0 ? "" : id("Call", m);
      p.preferred_role = roles[m % 6];
      profiles.push_back(std::move(p));
    }

    // The target starts this evening; the others are spread over two months
    // either side, a few of them overlapping it.
    for (int o = 0; o < kOperations; ++o) {
      operations::Operation op;
      op.id = id("op", o);
      op.name = id("Operation", o);
      op.status = o % 10 == 9 ? "completed" : "published";
      // Operations other than the target cycle through days -60 to 59 around now, with 0 to 4
      // hours added. For o = 61 that is 1 * 24 + 1, or 25 hours ahead.
      op.scheduled_at = o == 0 ? at_hours(7) : at_hours((o % 120 - 60) * 24 + (o % 5));
      if (o % 4 == 1) op.started_at = op.scheduled_at;
      op.commander_id = id("acct", o % kMembers);
      ops.operations.push_back(std::move(op));
      if (o % 3 == 0) {
        schedule::Occurrence occ;
        // op has been moved from by now, so its fields are read back through ops.operations. The
        // first ten characters of the time are the date, giving "ser_0000@2026-03-02" for the
        // target.
        occ.id = id("ser", o) + "@" + ops.operations.back().scheduled_at.substr(0, 10);
        occ.operation_id = ops.operations.back().id;
        occ.scheduled_at = ops.operations.back().scheduled_at;
        occ.ends_at = common::ms_to_rfc3339(common::parse_time_ms(occ.scheduled_at) + 3 * 3'600'000);
        schedule.occurrences.push_back(std::move(occ));
      }
    }
    for (int u = 0; u < kUnits; ++u) {
      operations::Unit unit;
      unit.id = id("unit", u);
      unit.operation_id = kTarget;
      unit.name = id("Unit", u);
      // Leaders are accounts 0 to 110 in steps of ten, all among the target's 150 participants.
      unit.leader_id = id("acct", u * 10);
      unit.position = u;
      ops.units.push_back(std::move(unit));
    }
    // Starts at 1 because the target has its units already. The unit shares its operation's
    // number, which lets the participations below derive its id from o.
    for (int o = 1; o < kOperations; ++o) {
      operations::Unit unit;
      unit.id = id("ounit", o);
      unit.operation_id = id("op", o);
      ops.units.push_back(std::move(unit));
    }

    // 150 in the target, the rest spread over the other operations.
    for (int i = 0; i < kParticipations; ++i) {
      operations::Participation p;
      const bool target = i < kTargetParticipants;
      // 1 + i % 299 stays within 1 to 299, so the later rows never land in the target.
      const int o = target ? 0 : 1 + i % (kOperations - 1);
      // Rows of the same other operation are 299 apart, which moves the member by 2,093, or 93
      // modulo 1,000. With at most 16 such steps the member never repeats, so nobody joins one
      // operation twice.
      const int m = target ? i : (i * 7) % kMembers;
      p.operation_id = id("op", o);
      p.account_id = id("acct", m);
      // In the target, six participants (24, 49, 74, 99, 124 and 149) have no unit; the others are
      // dealt round the 12 units.
      p.unit_id = target ? (i % 25 == 24 ? "" : id("unit", i % kUnits)) : (i % 4 == 0 ? "" : id("ounit", o));
      // The first 12 participants fall in units 0 to 11 in turn, so each unit of the target has at
      // least one "lead".
      p.role = target && i < kUnits ? "lead" : roles[i % 6];
      p.callsign = i % 2 == 0 ? id("Cs", m) : "";
      // "yes" is listed twice, so the target gets 60 yes, 30 maybe, 30 no and 30 empty answers.
      p.rsvp = answers[i % 5];
      p.operational_state = "ready";
      // Every seventh row holds -1, outside the percentage range; the others run from 20 to 99.
      p.fuel_pct = i % 7 == 0 ? -1 : 20 + i % 80;
      p.ammo_pct = i % 11 == 0 ? -1 : 10 + i % 90;
      p.hull_pct = 30 + i % 70;
      p.joined_at = kNow;
      ops.participations.push_back(std::move(p));
    }

    for (int a = 0; a < kAssets; ++a) {
      operations::EventAsset asset;
      asset.id = id("ea", a);
      asset.operation_id = kTarget;
      asset.owned_asset_id = id("own", a);
      asset.label = id("Ship", a);
      asset.unit_id = id("unit", a % kUnits);
      // Assets 12, 25 and 38 are retired, the other 37 committed.
      asset.status = a % 13 == 12 ? "retired" : "committed";
      for (int s = 0; s < kStations; ++s) {
        // Three of four stations manned, by members of the target.
        const int m = (a * kStations + s) % kTargetParticipants;
        // The last station stays empty for the scenario to fill. Numbers wrap at 150, so some
        // members crew two ships: acct_0000 sits on ea_0000 and again on ea_0037, where (37 * 4 +
        // 2) % 150 is 0.
        asset.crew.push_back(operations::CrewStation{stations[s], s == 3 ? "" : id("acct", m)});
      }
      ops.event_assets.push_back(std::move(asset));
    }

    for (int q = 0; q < kQualifications; ++q) {
      operations::Qualification qual;
      qual.id = id("qual", q);
      qual.name = id("Qualification", q);
      ops.qualifications.push_back(std::move(qual));
    }
    for (int m = 0; m < kMembers; ++m) {
      for (int k = 0; k < 3; ++k) {
        operations::MemberQualification g;
        g.account_id = id("acct", m);
        // Steps of 13 modulo 40 give each member three different qualifications: acct_0000 gets 0,
        // 13 and 26.
        g.qualification_id = id("qual", (m + k * 13) % kQualifications);
        // A ninth or so of the grants expired a day before now; the rest carry no expiry.
        g.expires_at = (m + k) % 9 == 0 ? at_hours(-24) : "";
        ops.member_qualifications.push_back(std::move(g));
      }
    }

    const char* scopes[] = {"member", "leader", "station"};
    for (int r = 0; r < kRequirements; ++r) {
      preflight::PreflightRequirement req;
      req.id = id("pfr", r);
      req.operation_id = kTarget;
      req.scope = scopes[r % 3];
      req.unit_id = r % 2 == 0 ? "" : id("unit", r % kUnits);
      // Reads the scope set just above. r = 2 asks for "gunner" and r = 5 for "copilot", while r =
      // 8 has station scope but names no station.
      req.station = req.scope == "station" && r % 4 != 0 ? stations[r % kStations] : "";
      req.qualification_id = id("qual", r % kQualifications);
      // Runs from 0 to 4, so requirements with a minimum of zero are part of the load.
      req.min_count = r % 5;
      requirements.push_back(std::move(req));
    }

    // Rules by account, then weekday and start, as the snapshot lists them.
    for (int i = 0; i < kRules; ++i) {
      schedule::AvailabilityRule rule;
      rule.id = id("avl", i);
      // Two rules in a row per account, so 2,000 rules cover all 1,000 members.
      rule.account_id = id("acct", i / 2);
      // Of ten rules, eight are windows, one preferred and one an absence. The last two share an
      // account, so every fifth member, starting with acct_0004, has no window.
      rule.kind = i % 10 == 9 ? "absence" : i % 10 == 8 ? "preferred" : "window";
      rule.weekday = 1 + i % 7;
      rule.start_minute = 17 * 60;
      rule.end_minute = 23 * 60;
      rule.tz = i % 3 == 0 ? "Europe/Berlin" : "UTC";
      if (rule.kind == "absence") {
        // Absences last 20 hours. With i % 40 at 9 they span hours -11 to 9 and cover the target's
        // start at hour 7; at 39 they span 19 to 39 and miss it.
        rule.starts_at = at_hours(i % 40 - 20);
        rule.ends_at = at_hours(i % 40);
        rule.note = "away";
      }
      schedule.availability.push_back(std::move(rule));
    }

    logistics.operation_id = kTarget;
    for (int r = 0; r < 10; ++r) {
      operations::RequirementStatus row;
      row.requirement.id = id("lreq", r);
      row.requirement.operation_id = kTarget;
      row.requirement.label = id("Supply", r);
      row.requirement.quantity = 10;
      // Rows 0, 3, 6 and 9 are delivered in full; the other six lack 6 of 10.
      row.delivered = r % 3 == 0 ? 10 : 4;
      row.missing = 10 - row.delivered;
      row.state = r % 3 == 0 ? "delivered" : "partial";
      logistics.rows.push_back(std::move(row));
    }
    // Set directly; it isn't computed from the rows above.
    logistics.ratio = 0.6;

    // A planner's roster change: some members moved, newcomers seated, answers changed.
    for (int i = 0; i < 10; ++i) {
      // Accounts run from 140 to 167 in steps of three: the first four already take part in the
      // target, the other six are newcomers.
      scenario.assign.push_back(preflight::ScenarioAssignment{id("acct", 140 + i * 3), id("unit", i), "pilot"});
    }
    for (int i = 0; i < 8; ++i) {
      // Fills the station left empty above on eight ships, with accounts 160 to 167 from outside
      // the target's participants.
      scenario.stations.push_back(preflight::ScenarioStation{id("ea", i * 5), stations[3], id("acct", 160 + i)});
    }
    // Accounts 0 and 36 had answered yes already; 9, 18 and 27 change from empty, no and maybe.
    for (int i = 0; i < 5; ++i) scenario.rsvp.push_back(preflight::ScenarioRsvp{id("acct", i * 9), "yes"});
    scenario.label = "bench";
  }

  // The snapshot is a parameter so that the what-if can pass its changed one while everything else
  // stays the same.
  preflight::ReadinessInput input(const operations::OpsSnapshot& snapshot) const {
    return preflight::ReadinessInput{kNow,    snapshot, schedule, requirements, {}, members, logistics,
                                     40,      55,       true};
  }
};

struct Stats {
  double median = 0;
  double p95 = 0;
};

// runs must be at least 1, because the percentiles index into the samples; main clamps it. An
// exception from work ends the measurement and passes to the caller.
Stats measure(int runs, const std::function<void()>& work) {
  work();  // warm-up
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Truncates to an index in the sorted samples: for 200 runs the median is index 100 and p95
  // index 190. With one run both are that sample.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return Stats{at(0.5), at(0.95)};
}

void report(const char* what, int runs, const Stats& s) {
  std::printf("%-16s %5d runs   median %8.3f ms   p95 %8.3f ms\n", what, runs, s.median, s.p95);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  // Text that isn't a number becomes 0 in atoi and is raised to 1.
  if (argc > 1) runs = std::clamp(std::atoi(argv[1]), 1, 2000);

  try {
    const World w;
    // Adds up result sizes, warm-up calls included, and is printed at the end, so the measured
    // results are used.
    std::size_t sink = 0;

    report("evaluate", runs, measure(runs, [&] {
             const auto r = preflight::evaluate(w.input(w.ops), kTarget, "manual", "acct_0001", std::nullopt);
             if (!r) throw std::runtime_error("evaluate: " + r.error().text());
             sink += r->findings.size();
           }));

    report("what-if", runs, measure(runs, [&] {
             // Inside the timed work on purpose: a what-if costs the scenario plus the evaluation.
             // w is const, so each run starts from the same unchanged snapshot.
             const auto changed = preflight::apply_scenario(w.ops, kTarget, w.scenario, kNow);
             const auto r = preflight::evaluate(w.input(changed), kTarget, "whatIf", "acct_0001", w.scenario);
             if (!r) throw std::runtime_error("what-if: " + r.error().text());
             sink += r->findings.size();
           }));

    const preflight::MatchPolicy policy;
    // Shared by both match measurements; building the context is part of the time.
    const auto match = [&](const preflight::MatchParams& params) {
      const preflight::MatchContext context{kNow, w.ops, w.schedule, w.requirements, w.members, w.profiles};
      const auto r = preflight::match_candidates(context, params, policy);
      if (!r) throw std::runtime_error("match: " + r.error().text());
      sink += r->considered;
    };
    // A unit seat names a unit and role and leaves the asset and station empty; the station match
    // below does the reverse.
    report("match unit seat", runs,
           measure(runs, [&] { match(preflight::MatchParams{kTarget, "unit_0003", "lead", "", "", 8}); }));
    // This seat is taken: (7 * 4 + 2) % 150 puts acct_0030 there as gunner.
    report("match station", runs,
           measure(runs, [&] { match(preflight::MatchParams{kTarget, "", "", "ea_0007", "gunner", 8}); }));

    std::printf("(%zu findings and candidates seen)\n", sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preflight_eval: %s\n", e.what());
    return 1;
  }
  return 0;
}
