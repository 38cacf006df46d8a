/*
 * Builds an operation with its surroundings in memory, evaluates it and turns the findings into
 * text that tests can compare. A test creates a Bench, changes its public fields with the help of
 * the free builders, and calls run() or briefs(). Both assemble the input from the fields as they
 * are at that moment, and nothing is kept between calls, so a change made after one run shows in
 * the next. The evaluated operation is the one with the id kOp, which the constructor puts in
 * first. All times are fixed texts, so results do not depend on the clock.
 */
#pragma once
// Small hand-built snapshots for the readiness evaluation and a one-line form
// of a finding, so that a test states every field it expects at once.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/ops_op.hpp"
#include "preflight/evaluate.hpp"
#include "schedule/events.hpp"

namespace pf_test {

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kOp = "op_1";
inline constexpr const char* kOpUpdated = "2026-02-20T08:00:00Z";
inline constexpr const char* kStart = "2026-03-06T19:00:00Z";  // five days after kNow

inline operations::Operation operation(std::string id, std::string status = "published",
                                       std::string scheduled_at = kStart) {
  operations::Operation o;
  // The name is built before the id is moved away; in the other order it would read from a
  // moved-from string. unit() and asset() keep the same order.
  o.name = "Name of " + id;
  o.id = std::move(id);
  o.status = std::move(status);
  o.scheduled_at = std::move(scheduled_at);
  o.updated_at = kOpUpdated;
  return o;
}

inline operations::Unit unit(std::string id, std::string leader = "", std::string op = kOp) {
  operations::Unit u;
  u.name = "Unit " + id;
  u.id = std::move(id);
  u.operation_id = std::move(op);
  u.leader_id = std::move(leader);
  // Each builder stamps its own day, from 20 February for operations to 24 February for
  // requirements, so the observed time in an expected line tells which kind of record it came
  // from.
  u.updated_at = "2026-02-21T08:00:00Z";
  return u;
}

// The operation comes last, so a participation in another operation has to name a unit too, if
// only an empty one: part("acc_a", "yes", "", "op_2").
inline operations::Participation part(std::string account, std::string rsvp, std::string unit_id = "",
                                      std::string op = kOp) {
  operations::Participation p;
  p.operation_id = std::move(op);
  p.account_id = std::move(account);
  p.rsvp = std::move(rsvp);
  p.unit_id = std::move(unit_id);
  p.updated_at = "2026-02-22T08:00:00Z";
  return p;
}

inline operations::EventAsset asset(std::string id, std::vector<operations::CrewStation> crew = {},
                                    std::string status = "committed", std::string unit_id = "",
                                    std::string op = kOp) {
  operations::EventAsset a;
  a.label = "Ship " + id;
  a.id = std::move(id);
  a.operation_id = std::move(op);
  a.crew = std::move(crew);
  a.status = std::move(status);
  a.unit_id = std::move(unit_id);
  a.updated_at = "2026-02-23T08:00:00Z";
  return a;
}

// It belongs to kOp in every case; a test that needs another operation's requirement overwrites
// operation_id afterwards.
inline preflight::PreflightRequirement requirement(std::string id, std::string scope, std::string qualification,
                                                   std::string unit_id = "", std::string station = "",
                                                   std::int64_t min_count = 0) {
  preflight::PreflightRequirement r;
  r.id = std::move(id);
  r.operation_id = kOp;
  r.scope = std::move(scope);
  r.qualification_id = std::move(qualification);
  r.unit_id = std::move(unit_id);
  r.station = std::move(station);
  r.min_count = min_count;
  r.updated_at = "2026-02-24T08:00:00Z";
  return r;
}

inline preflight::PreflightOverride override_of(std::string finding, std::string op = kOp,
                                                std::string revoked_at = "") {
  // The values follow the member order of PreflightOverride. Braced initialisers are evaluated
  // from left to right, so revoked_at is tested for emptiness before the last one moves it away.
  // An active override thus has both revocation fields empty, a revoked one has both filled.
  return preflight::PreflightOverride{std::move(op), std::move(finding), "accepted", "acc_cmd",
                                      "2026-02-28T08:00:00Z", revoked_at.empty() ? "" : "acc_cmd",
                                      std::move(revoked_at)};
}

// id|severity|key{arg=value,…}|hint|kind:id:label,…|provenance|observedAt; a
// trailing "|override" when one is attached.
inline std::string brief(const preflight::PreflightFinding& f) {
  std::string args;
  for (const auto& [k, v] : f.label.args) args += fmt::format("{}{}={}", args.empty() ? "" : ",", k, v);
  std::string refs;
  for (const auto& r : f.refs) refs += fmt::format("{}{}:{}:{}", refs.empty() ? "" : ",", r.kind, r.id, r.label);
  // The one-line form has no place for arguments of the hint, so they are checked here; a hint
  // that had some would fail the test instead of going unseen.
  EXPECT_TRUE(f.hint.args.empty()) << f.id;
  // In the format text a doubled brace prints one brace, so {}{{{}}} with the key
  // pfl.avail.blackout and the argument name=Patch day gives pfl.avail.blackout{name=Patch day}.
  return fmt::format("{}|{}|{}{{{}}}|{}|{}|{}|{}{}", f.id, f.severity, f.label.key, args, f.hint.key, refs,
                     f.provenance, f.observed_at, f.override_record ? "|override" : "");
}

// An operation "op_1" ("Name of op_1", published, starting in five days) whose
// commander acc_cmd ("Boss") has said yes, a server with voice, an empty
// logistics view; tests add what they look at.
struct Bench {
  operations::OpsSnapshot ops;
  schedule::ScheduleSnapshot schedule;
  std::vector<preflight::PreflightRequirement> requirements;
  std::vector<preflight::PreflightOverride> overrides;
  std::vector<preflight::MemberSummary> members;
  // Present but empty, so the logistics check runs and finds nothing. Resetting the optional is a
  // different case: the check is skipped, and without blockers the verdict becomes unknown.
  std::optional<operations::LogisticsCoverage> logistics = operations::LogisticsCoverage{kOp, {}, 0.0};
  std::uint64_t online = 3;
  std::uint64_t connections = 4;
  bool voice = true;
  std::string now = kNow;

  Bench() {
    // The two snapshots get different sequence numbers so that a result's sources show which
    // snapshot each number was taken from.
    ops.seq = 41;
    schedule.seq = 17;
    ops.operations.push_back(operation(kOp));
    // The commander also needs the participation below: without it the evaluation warns that the
    // commander is absent, and the empty roster is a blocker.
    ops.operations.back().commander_id = "acc_cmd";
    auto boss = part("acc_cmd", "yes");
    boss.callsign = "Boss";
    ops.participations.push_back(boss);
  }

  // Tests append further operations, so the first one stays op_1. The reference must not be kept
  // across such an append, because the vector may move its elements.
  operations::Operation& op() { return ops.operations.front(); }

  // Gives an account a name to show; findings about an account without a summary or callsign show
  // its id instead.
  void member(std::string id, std::string username, bool disabled = false) {
    members.push_back(preflight::MemberSummary{std::move(id), std::move(username), disabled});
  }

  // Adds the grant alone. The qualification's definition, with its name, is a separate record
  // added through qualification().
  void grant(std::string account, std::string qualification, std::string expires_at = "") {
    operations::MemberQualification g;
    g.account_id = std::move(account);
    g.qualification_id = std::move(qualification);
    g.expires_at = std::move(expires_at);
    ops.member_qualifications.push_back(std::move(g));
  }

  void qualification(std::string id, std::string name) {
    operations::Qualification q;
    q.id = std::move(id);
    q.name = std::move(name);
    ops.qualifications.push_back(std::move(q));
  }

  preflight::ReadinessInput input() const {
    // The order has to follow ReadinessInput's members. online and connections have the same type,
    // so swapping them would compile and just give wrong numbers.
    return preflight::ReadinessInput{now,     ops,    schedule,    requirements, overrides,
                                     members, logistics, online, connections,  voice};
  }

  preflight::PreflightResult run(std::string_view trigger = "manual", std::string_view by = "acc_x",
                                 std::optional<preflight::PreflightScenario> scenario = std::nullopt) const {
    auto r = preflight::evaluate(input(), kOp, trigger, by, std::move(scenario));
    // An evaluation error becomes an exception so that tests can use the result directly. A test
    // that expects an error calls preflight::evaluate itself.
    if (!r) throw std::runtime_error("evaluation failed: " + r.error().text());
    return std::move(*r);
  }

  // The findings of one check in result order, in their one-line form.
  std::vector<std::string> briefs(std::string_view check) const {
    // Each call runs the complete evaluation and then keeps one check's findings, so comparing two
    // checks evaluates twice.
    std::vector<std::string> out;
    for (const auto& f : run().findings)
      if (f.check == check) out.push_back(brief(f));
    return out;
  }
};

inline std::vector<std::string> ids(const preflight::PreflightResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(f.id);
  return out;
}

}  // namespace pf_test
