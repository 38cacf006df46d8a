// Ranking members for one seat over small hand-built snapshots.

#include "preflight/match.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace match_test {

using namespace preflight;
using operations::OpsError;

// Every match in these tests runs at this fixed instant, so expiry and thirty-day load have exact
// borders: a grant expiring at 12:00:00 is already expired, and the load window opens just after
// 2026-01-31T12:00:00Z.
constexpr const char* kNow = "2026-03-02T12:00:00Z";    // a Monday
// Only a start is stored; the end at 21:00 is the two-hour length an operation has without a
// usable occurrence. In minutes of the UTC day the start is 19 × 60 = 1140, the number the window
// cases are built around.
constexpr const char* kStart = "2026-03-02T19:00:00Z";  // the target's start, 19:00 to 21:00

// Holds one hand-built snapshot by value and offers helpers that append to it, so a test states
// only the rows that matter. Nothing is checked on the way in: a participation may name an
// operation or unit that does not exist, and some cases depend on that. Rows keep the order in
// which they were added, and several expectations rest on that order. After setup, `match` or
// `candidate` ranks the members without changing the world.
struct World {
  // The empty asset id is what makes this a unit seat. Limit 0 asks for the default number of
  // candidates, which is eight.
  static MatchParams unit_seat(std::string unit = "u_a", std::string role = "") {
    return MatchParams{"op_1", std::move(unit), std::move(role), "", "", 0};
  }
  // The unit stays empty here because in station mode it is taken from the asset, and a unit in
  // the request is ignored.
  static MatchParams station_seat(std::string asset, std::string station) {
    return MatchParams{"op_1", "", "", std::move(asset), std::move(station), 0};
  }

  // Tests also edit these lists directly for fields the helpers do not set, such as a rule's
  // privacy or the target's start.
  operations::OpsSnapshot ops;
  schedule::ScheduleSnapshot schedule;
  std::vector<PreflightRequirement> requirements;
  std::vector<MemberSummary> members;
  std::vector<operations::MemberProfile> profiles;

  // Adds the target first, so it is always `ops.operations[0]`; tests that move or clear its start
  // use that index. Both units belong to it and so can be asked for.
  World() {
    operation("op_1", "Target", kStart);
    unit("u_a", "op_1");
    unit("u_b", "op_1");
  }

  // The returned reference points into the vector, and the next call may reallocate it. Set extra
  // fields such as `started_at` before adding another operation.
  operations::Operation& operation(std::string id, std::string name, std::string scheduled_at,
                                   std::string status = "published") {
    operations::Operation o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.scheduled_at = std::move(scheduled_at);
    o.status = std::move(status);
    ops.operations.push_back(std::move(o));
    return ops.operations.back();
  }
  void unit(std::string id, std::string op) {
    operations::Unit u;
    u.id = std::move(id);
    u.operation_id = std::move(op);
    ops.units.push_back(std::move(u));
  }
  // The user name is derived from the id, so a member `m` without any callsign is shown as
  // `user_m`, which several tests expect.
  void member(std::string id, bool disabled = false) {
    members.push_back(MemberSummary{id, "user_" + id, disabled});
  }
  // An empty `rsvp` means joined but unanswered, which differs from having no participation at
  // all. The reference is good until the next `join`, so callers set the callsign in the same
  // statement.
  operations::Participation& join(std::string op, std::string account, std::string rsvp, std::string unit = "",
                                  std::string role = "") {
    operations::Participation p;
    p.operation_id = std::move(op);
    p.account_id = std::move(account);
    p.rsvp = std::move(rsvp);
    p.unit_id = std::move(unit);
    p.role = std::move(role);
    ops.participations.push_back(std::move(p));
    return ops.participations.back();
  }
  // As with `join`, the reference lasts only until the next profile is added.
  operations::MemberProfile& profile(std::string account, std::string callsign, std::string preferred_role) {
    operations::MemberProfile p;
    p.account_id = std::move(account);
    p.callsign = std::move(callsign);
    p.preferred_role = std::move(preferred_role);
    profiles.push_back(std::move(p));
    return profiles.back();
  }
  // An empty expiry means the grant does not run out. Several grants of one qualification may be
  // added for the same member.
  void grant(std::string account, std::string qual, std::string expires_at = "") {
    operations::MemberQualification g;
    g.account_id = std::move(account);
    g.qualification_id = std::move(qual);
    g.expires_at = std::move(expires_at);
    ops.member_qualifications.push_back(std::move(g));
  }
  // The requirement always belongs to the target. An empty station with scope `station` applies to
  // whichever station is asked for.
  void require(std::string qual, std::string scope, std::string station = "") {
    PreflightRequirement r;
    // Built before `qual` is moved from below; after the move the id could lose its suffix.
    r.id = "pfr_" + qual;
    r.operation_id = "op_1";
    r.scope = std::move(scope);
    r.station = std::move(station);
    r.qualification_id = std::move(qual);
    requirements.push_back(std::move(r));
  }
  // An empty unit makes an asset that belongs to no unit, which is still a valid seat to ask for.
  // Passing another `op` puts the asset outside the target.
  operations::EventAsset& asset(std::string id, std::string label, std::string unit,
                                std::vector<operations::CrewStation> crew, std::string op = "op_1") {
    operations::EventAsset a;
    a.id = std::move(id);
    a.operation_id = std::move(op);
    a.label = std::move(label);
    a.unit_id = std::move(unit);
    a.crew = std::move(crew);
    ops.event_assets.push_back(std::move(a));
    return ops.event_assets.back();
  }
  // Weekdays run from 1 for Monday to 7 for Sunday, and minutes count from midnight in the rule's
  // own zone. The end is exclusive: 1080 to 1140 does not hold a 19:00 start, while 1140 to 1141
  // does. The whole day is 0 to 1440.
  void window(std::string id, std::string account, std::int64_t weekday, std::int64_t from, std::int64_t to,
              std::string tz = "UTC") {
    schedule::AvailabilityRule r;
    r.id = std::move(id);
    r.account_id = std::move(account);
    r.kind = "window";
    r.weekday = weekday;
    r.start_minute = from;
    r.end_minute = to;
    r.tz = std::move(tz);
    schedule.availability.push_back(std::move(r));
  }
  // The span is half open, so an absence that ends exactly when the operation starts, or starts
  // exactly when it ends, does not overlap it.
  void absence(std::string id, std::string account, std::string starts_at, std::string ends_at,
               std::string note = "") {
    schedule::AvailabilityRule r;
    r.id = std::move(id);
    r.account_id = std::move(account);
    r.kind = "absence";
    r.starts_at = std::move(starts_at);
    r.ends_at = std::move(ends_at);
    r.note = std::move(note);
    schedule.availability.push_back(std::move(r));
  }
  // Gives an operation an explicit end in place of the default two hours.
  void occurrence(std::string op, std::string scheduled_at, std::string ends_at) {
    schedule::Occurrence o;
    // Takes the date part, giving for example `ser_1@2026-03-02`, and has to come before
    // `scheduled_at` is moved away.
    o.id = "ser_1@" + scheduled_at.substr(0, 10);
    o.operation_id = std::move(op);
    o.scheduled_at = std::move(scheduled_at);
    o.ends_at = std::move(ends_at);
    schedule.occurrences.push_back(std::move(o));
  }

  // The context is built anew on each call, so a test may change the world between calls or rank
  // the same world under several policies.
  std::expected<MatchResult, OpsError> match(MatchParams params, const MatchPolicy& policy = {}) const {
    const MatchContext context{kNow, ops, schedule, requirements, members, profiles};
    return match_candidates(context, params, policy);
  }
  // The one candidate of `account` (the limit raised so that nobody is cut).
  MatchCandidate candidate(const std::string& account, MatchParams params = unit_seat(),
                           const MatchPolicy& policy = {}) const {
    // Fifty is also the most the matcher returns, so this finds everybody only while the world has
    // at most fifty enabled members.
    params.limit = 50;
    const auto r = match(params, policy);
    // A throw ends the test as failed with the error's text, where reading the empty result would
    // be undefined.
    if (!r) throw std::runtime_error(r.error().text());
    const auto it = std::find_if(r->candidates.begin(), r->candidates.end(),
                                 [&](const MatchCandidate& c) { return c.account_id == account; });
    if (it == r->candidates.end()) throw std::runtime_error("no candidate " + account);
    // Returned as a copy because the result that holds the candidate dies with this call.
    return *it;
  }

};

// Starting at 100 keeps the ids equally wide for up to 900 members, so text order and number order
// agree.
std::string fmt_id(int i) { return "acct_" + std::to_string(100 + i); }

// The reference points into `c`. Use it within the same statement when the candidate is a
// temporary, or copy the factor; otherwise keep the candidate in a variable.
const MatchFactor& factor(const MatchCandidate& c, std::string_view key) {
  const auto it =
      std::find_if(c.factors.begin(), c.factors.end(), [&](const MatchFactor& f) { return f.key == key; });
  if (it == c.factors.end()) throw std::runtime_error("no factor " + std::string(key));
  return *it;
}

TrelmLabel label(std::string key, std::map<std::string, std::string> args = {}) {
  return TrelmLabel{std::move(key), std::move(args)};
}

// Keeps the ranking order, so comparing the list checks the order as well as who is in it.
std::vector<std::string> ids(const MatchResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.candidates) out.push_back(c.account_id);
  return out;
}

// Keeps the evidence order, which the tests treat as part of the result.
std::vector<std::string> ref_ids(const MatchFactor& f) {
  std::vector<std::string> out;
  for (const auto& e : f.evidence) out.push_back(e.id);
  return out;
}

// Gives one member something for each of the six factors and compares the whole candidate, so a
// field left at its default in `expected` is checked too; `excluded`, for instance, must stay
// false despite the overlap.
TEST(PreflightMatch, OneCandidateWithEveryFactor) {
  World w;
  w.member("acct_1");
  w.require("q_pilot", "member");
  w.require("q_medic", "member");
  // Only `q_pilot` has a catalogue entry, which is where the evidence label `Pilot` comes from.
  // `q_medic` stays unheld, so one of two gives 0.5.
  w.ops.qualifications.push_back(operations::Qualification{"q_pilot", "Pilot", "", "", "", "", 0});
  w.grant("acct_1", "q_pilot", "2026-03-01T00:00:00Z");  // expired; the next grant counts
  w.grant("acct_1", "q_pilot");
  w.join("op_1", "acct_1", "maybe", "u_a", "gunner").callsign = "Ace";
  // The blanks around the role are dropped, both for the comparison and in the label, which keeps
  // the capital letter. `Prof` goes unused since the participation has its own callsign.
  w.profile("acct_1", "Prof", "  Gunner ");
  // 1080 to 1200 holds the start minute 1140, so this window alone gives the full score. The
  // Tuesday window does not match but is still listed as evidence.
  w.window("avl_mon", "acct_1", 1, 18 * 60, 20 * 60);
  w.window("avl_tue", "acct_1", 2, 0, 1440);
  w.operation("op_2", "Night Raid", "2026-03-02T20:00:00Z");
  w.join("op_2", "acct_1", "yes", "u_x");  // overlaps, and lies ahead: no load
  // A completed operation cannot conflict, yet its unit seat counts as recent load. One such seat
  // gives a fairness score of 1 / (1 + 1) = 0.5.
  auto& past = w.operation("op_3", "Past", "2026-02-01T19:00:00Z", "completed");
  past.started_at = "2026-02-20T19:00:00Z";  // the start, not the plan, is what counts
  w.join("op_3", "acct_1", "yes", "u_y");
  // This is the requested unit seat's own operation and the request names no asset, so the crew
  // seat is only shown and adds no conflict factor.
  w.asset("ea_1", "Cutlass", "u_a", {{"pilot", "acct_1"}});

  MatchCandidate expected;
  expected.account_id = "acct_1";
  expected.callsign = "Ace";
  expected.current_unit_id = "u_a";
  expected.current_role = "gunner";
  expected.current_station = "Cutlass \u00B7 pilot";
  expected.recent_load = 1;
  // The order of these six factors is fixed; conflicts over crew seats, when there are some,
  // follow them from index 6 on.
  expected.factors = {
      {"qualification", 3.0, 0.5, label("mat.factor.qual.some", {{"held", "1"}, {"required", "2"}}),
       {PreflightRef{"qualification", "q_pilot", "Pilot"}}},
      {"availability", 2.0, 1.0, label("mat.factor.avail.inWindow"),
       {PreflightRef{"availability", "avl_mon", ""}, PreflightRef{"availability", "avl_tue", ""}}},
      {"conflict", 3.0, 0.0, label("mat.factor.conflict.overlap", {{"other", "Night Raid"}}),
       {PreflightRef{"conflict", "op_2", "Night Raid"}}},
      {"rsvp", 2.0, 0.5, label("mat.factor.rsvp.maybe"), {PreflightRef{"participant", "acct_1", "Ace"}}},
      {"preference", 1.0, 1.0, label("mat.factor.pref.match", {{"preferred", "Gunner"}}), {}},
      {"fairness", 1.0, 0.5, label("mat.factor.fair.load", {{"count", "1"}, {"days", "30"}}), {}},
  };
  // (0.5·3 + 1·2 + 0·3 + 0.5·2 + 1·1 + 0.5·1) / 12
  expected.total = 0.5;
  EXPECT_EQ(w.candidate("acct_1", World::unit_seat("u_a", "Gunner")), expected);

  const auto r = w.match(World::unit_seat("u_a", "Gunner"));
  ASSERT_TRUE(r);
  // The ids come sorted: `q_pilot` was required first but is listed second.
  EXPECT_EQ(r->required_qualifications, (std::vector<std::string>{"q_medic", "q_pilot"}));
}

// The request fills both a unit and an asset, so it also shows that the asset decides which unit
// is reported.
TEST(PreflightMatch, ResultCopiesTheRequestAndThePolicyAsGiven) {
  World w;
  w.member("acct_1");
  w.asset("ea_1", "Cutlass", "u_b", {});
  MatchPolicy policy;
  // Weights are held to the range 0 to 5 when a factor is scored, while the policy in the result
  // keeps 9.5, so callers see what was configured.
  policy.w_conflict = 9.5;  // kept as given; the factor uses 5
  policy.revision = 4;
  const auto r = w.match(MatchParams{"op_1", "u_a", "Lead", "ea_1", "Pilot", 0}, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation_id, "op_1");
  EXPECT_EQ(r->unit_id, "u_b");  // the asset's unit, not the request's
  EXPECT_EQ(r->role, "Lead");
  EXPECT_EQ(r->event_asset_id, "ea_1");
  EXPECT_EQ(r->station, "Pilot");
  EXPECT_EQ(r->policy, policy);
  EXPECT_EQ(r->computed_at, kNow);
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(factor(r->candidates[0], "conflict").weight, 5.0);
}

// An asset is good only if it belongs to the target and its unit, when it has one, does too. All
// the failures give the same error, so the caller cannot tell which part was unknown.
TEST(PreflightMatch, UnknownOperationAssetOrUnitIsNotFound) {
  World w;
  w.member("acct_1");
  w.operation("op_2", "Other", kStart);
  w.unit("u_other", "op_2");
  w.asset("ea_other", "Other ship", "u_other", {}, "op_2");
  w.asset("ea_stray", "Stray", "u_other", {});  // of the target, but its unit is not
  w.asset("ea_free", "Free", "", {});

  struct Case {
    const char* name;
    MatchParams params;
    bool found;
  };
  const Case cases[] = {
      {"unknown operation", MatchParams{"op_404", "", "", "", "", 0}, false},
      {"unit of another operation", World::unit_seat("u_other"), false},
      {"unknown unit", World::unit_seat("u_404"), false},
      {"asset of another operation", World::station_seat("ea_other", "pilot"), false},
      {"unknown asset", World::station_seat("ea_404", "pilot"), false},
      {"asset whose unit is of another operation", World::station_seat("ea_stray", "pilot"), false},
      {"asset without unit", World::station_seat("ea_free", "pilot"), true},
      {"no unit at all", World::unit_seat(""), true},
      {"station mode ignores the unit given", MatchParams{"op_1", "u_404", "", "ea_free", "pilot", 0}, true},
  };
  for (const auto& c : cases) {
    const auto r = w.match(c.params);
    if (c.found) {
      ASSERT_TRUE(r) << c.name;
      // All three accepted cases end without a unit, including the last, where `u_404` was given
      // but the asset has none.
      EXPECT_EQ(r->unit_id, "") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), OpsError::not_found()) << c.name;
    }
  }
}

TEST(PreflightMatch, LimitIsClampedAndDisabledAccountsAreNotConsidered) {
  World w;
  // Sixty members are more than the cap of fifty, so both the cap and the default can be seen to
  // cut the list.
  for (int i = 0; i < 60; ++i) w.member(fmt_id(i));
  // A disabled account that even takes part in the operation.
  w.member("acct_off", true);
  w.join("op_1", "acct_off", "yes", "u_a");

  struct Case {
    std::uint64_t limit;
    std::size_t returned;
  };
  // Zero means the default of 8; other values are raised to at least 3 and lowered to at most 50,
  // so 2 gives 3 and 51 gives 50.
  for (const auto& c : {Case{0, 8}, Case{1, 3}, Case{2, 3}, Case{3, 3}, Case{4, 4}, Case{50, 50}, Case{51, 50},
                        Case{500, 50}}) {
    auto params = World::unit_seat();
    params.limit = c.limit;
    const auto r = w.match(params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->candidates.size(), c.returned) << "limit " << c.limit;
    // The count is taken before the list is cut and leaves out the disabled account, so it is the
    // same for each limit.
    EXPECT_EQ(r->considered, 60u) << "limit " << c.limit;
    for (const auto& cand : r->candidates) EXPECT_NE(cand.account_id, "acct_off");
  }
}


TEST(PreflightMatch, ExcludedLastThenTotalThenCallsign) {
  World w;
  // The fourth number weighs the rsvp and the rest are 0, so a candidate's total is simply its
  // rsvp score.
  MatchPolicy rsvp_only{0, 0, 0, 1, 0, 0, false, "", "", 0};
  w.member("acct_away");  // answered yes but absent: total 1, excluded
  w.join("op_1", "acct_away", "yes");
  w.absence("avl_away", "acct_away", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z");
  w.member("acct_bravo");
  w.profile("acct_bravo", "bravo", "");
  w.member("acct_no");  // declined: excluded, total 0
  w.join("op_1", "acct_no", "no");
  w.member("acct_maybe");
  w.join("op_1", "acct_maybe", "maybe");
  w.member("acct_alpha");
  w.profile("acct_alpha", "Alpha", "");

  const auto r = w.match(World::unit_seat(), rsvp_only);
  ASSERT_TRUE(r);
  // `acct_maybe` leads with 0.5. Alpha and bravo never joined and tie at 0, so the callsign puts
  // Alpha first although it was added last. The two excluded members follow by total, 1 before 0:
  // even the best total does not lift an excluded member above the others.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"acct_maybe", "acct_alpha", "acct_bravo", "acct_away", "acct_no"}));
  EXPECT_EQ(r->candidates[3].total, 1.0);
  EXPECT_TRUE(r->candidates[3].excluded);
  EXPECT_TRUE(r->candidates[4].excluded);
}

// An overlapping absence decides first and excludes the member. Otherwise the weekly windows
// decide between 1 and 0, and with no rule that applies the factor is left unscored.
TEST(PreflightMatch, AvailabilityFromAbsencesAndWeeklyWindows) {
  struct Case {
    const char* name;
    std::string scheduled_at;
    std::function<void(World&)> rules;
    // No value means the factor drops out of the mean; 0.0 means it counts and pulls the total
    // down.
    std::optional<double> score;
    TrelmLabel label;
    std::vector<std::string> evidence;
    bool excluded;
  };
  // The closures below capture these by reference, so they have to stay in scope until the loop
  // has run. Together they span the whole Monday of the target in UTC.
  const std::string kDay0 = "2026-03-02T00:00:00Z", kDay1 = "2026-03-03T00:00:00Z";
  const Case cases[] = {
      {"unscheduled", "", [](World& w) { w.window("avl_w", "m", 1, 0, 1440); }, std::nullopt,
       label("mat.factor.avail.unscheduled"), {}, false},
      {"no rules", kStart, [](World&) {}, std::nullopt, label("mat.factor.avail.unknown"), {}, false},
      {"absence with a note", kStart,
       [&](World& w) {
         w.window("avl_w", "m", 1, 0, 1440);
         // The window covers the whole day, yet the absence wins. It starts at 20:59, one minute
         // before the assumed end at 21:00, and that is enough to overlap.
         w.absence("avl_a", "m", "2026-03-02T20:59:00Z", kDay1, "dentist");
       },
       0.0, label("mat.factor.avail.absentNote", {{"note", "dentist"}}), {"avl_a"}, true},
      {"absence without a note", kStart, [&](World& w) { w.absence("avl_a", "m", kDay0, kDay1); }, 0.0,
       label("mat.factor.avail.absent", {{"note", ""}}), {"avl_a"}, true},
      {"the first overlapping absence", kStart,
       [&](World& w) {
         // Lies a month before the target, so it is passed over even though it comes first in the
         // list.
         w.absence("avl_before", "m", "2026-02-01T00:00:00Z", "2026-02-02T00:00:00Z", "old");
         w.absence("avl_a", "m", kDay0, kDay1, "one");
         // Overlaps too, but the search has already stopped at `avl_a`, so neither its note nor
         // its id appears.
         w.absence("avl_b", "m", kDay0, kDay1, "two");
       },
       0.0, label("mat.factor.avail.absentNote", {{"note", "one"}}), {"avl_a"}, true},
      {"absence ending at the start", kStart, [&](World& w) { w.absence("avl_a", "m", kDay0, kStart); },
       std::nullopt, label("mat.factor.avail.unknown"), {}, false},
      {"absence starting at the end", kStart,
       [&](World& w) { w.absence("avl_a", "m", "2026-03-02T21:00:00Z", kDay1); }, std::nullopt,
       label("mat.factor.avail.unknown"), {}, false},
      {"absence without an end", kStart, [&](World& w) { w.absence("avl_a", "m", kDay0, ""); }, std::nullopt,
       label("mat.factor.avail.unknown"), {}, false},
      {"absence with an unreadable end", kStart, [&](World& w) { w.absence("avl_a", "m", kDay0, "soon"); },
       std::nullopt, label("mat.factor.avail.unknown"), {}, false},
      {"inside a window", kStart, [](World& w) { w.window("avl_w", "m", 1, 1140, 1141); }, 1.0,
       label("mat.factor.avail.inWindow"), {"avl_w"}, false},
      {"window ends at the start minute", kStart, [](World& w) { w.window("avl_w", "m", 1, 1080, 1140); }, 0.0,
       label("mat.factor.avail.outside"), {"avl_w"}, false},
      {"window on another day; every window is evidence", kStart,
       [](World& w) {
         w.window("avl_tue", "m", 2, 0, 1440);
         w.window("avl_sun", "m", 7, 0, 1440);
       },
       0.0, label("mat.factor.avail.outside"), {"avl_tue", "avl_sun"}, false},
      {"one of several windows", kStart,
       [](World& w) {
         w.window("avl_tue", "m", 2, 0, 1440);
         w.window("avl_mon", "m", 1, 0, 1440);
       },
       1.0, label("mat.factor.avail.inWindow"), {"avl_tue", "avl_mon"}, false},
      // Sunday 23:30 in UTC is Monday 08:30 in Tokyo.
      {"window in the rule's own zone", "2026-03-01T23:30:00Z",
       [](World& w) { w.window("avl_w", "m", 1, 8 * 60, 9 * 60, "Asia/Tokyo"); }, 1.0,
       label("mat.factor.avail.inWindow"), {"avl_w"}, false},
      {"the UTC weekday does not count", "2026-03-01T23:30:00Z",
       [](World& w) { w.window("avl_w", "m", 7, 0, 1440, "Asia/Tokyo"); }, 0.0, label("mat.factor.avail.outside"),
       {"avl_w"}, false},
      {"unknown zone", kStart, [](World& w) { w.window("avl_w", "m", 1, 0, 1440, "Mars/Olympus"); }, 0.0,
       label("mat.factor.avail.outside"), {"avl_w"}, false},
      {"window whose end is not after its start", kStart, [](World& w) { w.window("avl_w", "m", 1, 1200, 1100); },
       0.0, label("mat.factor.avail.outside"), {"avl_w"}, false},
      {"start that is not a timestamp", "next monday", [](World& w) { w.window("avl_w", "m", 1, 0, 1440); }, 0.0,
       label("mat.factor.avail.outside"), {"avl_w"}, false},
      {"preferred times are not read", kStart,
       [](World& w) {
         w.window("avl_p", "m", 1, 0, 1440);
         // `window` always writes the kind `window`, so it is changed afterwards. The times would
         // match, but with this kind the rule is not read and the member counts as having no
         // rules.
         w.schedule.availability.back().kind = "preferred";
       },
       std::nullopt, label("mat.factor.avail.unknown"), {}, false},
      {"another member's rules", kStart,
       [&](World& w) {
         w.absence("avl_a", "other", kDay0, kDay1);
         w.window("avl_w", "other", 1, 0, 1440);
       },
       std::nullopt, label("mat.factor.avail.unknown"), {}, false},
  };
  for (const auto& c : cases) {
    World w;
    // Index 0 is the target added by the constructor. It must be set before `candidate` runs, as
    // the start is read then.
    w.ops.operations[0].scheduled_at = c.scheduled_at;
    w.member("m");
    w.member("other");
    c.rules(w);
    const auto cand = w.candidate("m");
    const auto& f = factor(cand, "availability");
    EXPECT_EQ(f.weight, 2.0) << c.name;
    EXPECT_EQ(f.score, c.score) << c.name;
    EXPECT_EQ(f.label, c.label) << c.name;
    EXPECT_EQ(ref_ids(f), c.evidence) << c.name;
    // Only the absence cases exclude. Being outside each window costs score but leaves the member
    // selectable.
    EXPECT_EQ(cand.excluded, c.excluded) << c.name;
  }
}

TEST(PreflightMatch, AbsenceEvidenceCarriesItsNote) {
  World w;
  w.member("m");
  w.absence("avl_a", "m", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z", "away");
  // The note becomes the label of the evidence, whereas a window's evidence has an empty label.
  // The temporary candidate lives until the end of this statement, so the reference from `factor`
  // is still good.
  EXPECT_EQ(factor(w.candidate("m"), "availability").evidence,
            (std::vector<PreflightRef>{PreflightRef{"availability", "avl_a", "away"}}));
}

TEST(PreflightMatch, UnscheduledOperationRestsOnTheOtherFactors) {
  World w;
  // Without a start there is no span to compare, so both time-based factors go unscored, and both
  // use the same label.
  w.ops.operations[0].scheduled_at = "";
  w.member("m");
  w.join("op_1", "m", "yes");
  // Starts at the target's usual time and would conflict if the target still had its start.
  w.operation("op_2", "Other", "2026-03-02T19:00:00Z");
  w.join("op_2", "m", "yes");
  const auto cand = w.candidate("m");
  for (const char* key : {"availability", "conflict"}) {
    EXPECT_EQ(factor(cand, key).score, std::nullopt) << key;
    EXPECT_EQ(factor(cand, key).label, label("mat.factor.avail.unscheduled")) << key;
    EXPECT_TRUE(factor(cand, key).evidence.empty()) << key;
  }
  // Left: rsvp 1 × 2 and fairness 1 × 1 (no requirement, no profile).
  EXPECT_EQ(cand.total, 1.0);
}

// Spans are half open and last two hours unless an occurrence gives a valid end. An operation
// counts when the member joined without declining and it has not ended.
TEST(PreflightMatch, ConflictWithOverlappingOperationsTheMemberJoined) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<std::string> evidence;
  };
  const Case cases[] = {
      {"overlap, answered yes",
       [](World& w) {
         w.operation("op_2", "Two", "2026-03-02T20:30:00Z");
         w.join("op_2", "m", "yes");
       },
       {"op_2"}},
      {"overlap, unanswered",
       [](World& w) {
         // Runs from 18:00 to 20:00 and so reaches one hour into the target. An empty answer still
         // counts as taking part.
         w.operation("op_2", "Two", "2026-03-02T18:00:00Z");
         w.join("op_2", "m", "");
       },
       {"op_2"}},
      {"overlap, declined",
       [](World& w) {
         w.operation("op_2", "Two", "2026-03-02T20:30:00Z");
         w.join("op_2", "m", "no");
       },
       {}},
      {"overlap, not joined",
       [](World& w) {
         w.operation("op_2", "Two", "2026-03-02T20:30:00Z");
         w.join("op_2", "other", "yes");
       },
       {}},
      {"ended operations do not count",
       [](World& w) {
         // Each of the four starts together with the target and was answered yes, so only its
         // status keeps it out of the conflict.
         const char* statuses[] = {"aborted", "cancelled", "completed", "archived"};
         for (int i = 0; i < 4; ++i) {
           const std::string id = "op_e" + std::to_string(i);
           w.operation(id, id, kStart, statuses[i]);
           w.join(id, "m", "yes");
         }
       },
       {}},
      {"unscheduled other",
       [](World& w) {
         w.operation("op_2", "Two", "");
         w.join("op_2", "m", "yes");
       },
       {}},
      {"touching at the end",
       [](World& w) {
         // Starts at the very moment the target ends, which is not an overlap.
         w.operation("op_2", "Two", "2026-03-02T21:00:00Z");
         w.join("op_2", "m", "yes");
       },
       {}},
      {"the target's occurrence gives its length",
       [](World& w) {
         // Stretches the target to 23:00. With the default end at 21:00, an operation at 22:00
         // would not touch it.
         w.occurrence("op_1", "2026-03-02T19:00:00Z", "2026-03-02T23:00:00Z");
         w.operation("op_2", "Two", "2026-03-02T22:00:00Z");
         w.join("op_2", "m", "yes");
       },
       {"op_2"}},
      {"the other's occurrence gives its length",
       [](World& w) {
         w.operation("op_2", "Two", "2026-03-02T14:00:00Z");
         // Lets the operation run from 14:00 to 19:30. The default length would end it at 16:00,
         // well before the target.
         w.occurrence("op_2", "2026-03-02T14:00:00Z", "2026-03-02T19:30:00Z");
         w.join("op_2", "m", "yes");
       },
       {"op_2"}},
      {"an occurrence ending before it starts leaves two hours",
       [](World& w) {
         w.operation("op_2", "Two", "2026-03-02T17:30:00Z");
         // An end before the start is set aside and two hours are used: 17:30 to 19:30 overlaps
         // the target by half an hour.
         w.occurrence("op_2", "2026-03-02T17:30:00Z", "2026-03-02T17:00:00Z");
         w.join("op_2", "m", "yes");
       },
       {"op_2"}},
      {"snapshot order, one ref per operation",
       [](World& w) {
         // `op_b` is added first and is listed first although `op_a` was joined first, so the
         // order follows the operations. `op_a` is joined twice yet appears once.
         w.operation("op_b", "Bee", "2026-03-02T20:00:00Z");
         w.operation("op_a", "Ay", "2026-03-02T18:00:00Z");
         w.join("op_a", "m", "yes");
         w.join("op_b", "m", "maybe");
         w.join("op_a", "m", "yes");
       },
       {"op_b", "op_a"}},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    w.member("other");
    c.setup(w);
    const auto cand = w.candidate("m");
    const auto& f = factor(cand, "conflict");
    EXPECT_EQ(ref_ids(f), c.evidence) << c.name;
    if (c.evidence.empty()) {
      // Having no conflict is a full score and not an unscored factor, so it raises the total.
      EXPECT_EQ(f.score, 1.0) << c.name;
      EXPECT_EQ(f.label, label("mat.factor.conflict.none")) << c.name;
    } else {
      EXPECT_EQ(f.score, 0.0) << c.name;
      // Only the first overlapping operation is named in the label; the rest are found in the
      // evidence alone.
      EXPECT_EQ(f.label, label("mat.factor.conflict.overlap", {{"other", f.evidence[0].label}})) << c.name;
    }
    // An overlap with another operation costs score but never excludes, unlike a crew seat on
    // another asset of the same operation.
    EXPECT_FALSE(cand.excluded) << c.name;
  }
}

TEST(PreflightMatch, RsvpScoresTheAnswerExactly) {
  struct Case {
    std::optional<std::string> rsvp;  // none: not joined
    double score;
    const char* key;
    bool excluded;
  };
  // The answer is compared exactly as written: `Yes` and `No` are taken as unanswered and give
  // 0.25, and `No` does not exclude. Not having joined gives 0, less than a missing answer.
  const Case cases[] = {
      {std::nullopt, 0.0, "mat.factor.rsvp.notJoined", false}, {"yes", 1.0, "mat.factor.rsvp.yes", false},
      {"maybe", 0.5, "mat.factor.rsvp.maybe", false},          {"no", 0.0, "mat.factor.rsvp.no", true},
      {"", 0.25, "mat.factor.rsvp.unanswered", false},         {"Yes", 0.25, "mat.factor.rsvp.unanswered", false},
      {"No", 0.25, "mat.factor.rsvp.unanswered", false},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    if (c.rsvp) w.join("op_1", "m", *c.rsvp);
    w.join("op_2", "m", "no");  // another operation's answer is not read
    const auto cand = w.candidate("m");
    const auto& f = factor(cand, "rsvp");
    const std::string name = c.rsvp.value_or("(none)");
    EXPECT_EQ(f.score, c.score) << name;
    EXPECT_EQ(f.label, label(c.key)) << name;
    // The evidence names the member even when there is no participation; its label is the shown
    // callsign, here the user name.
    EXPECT_EQ(f.evidence, (std::vector<PreflightRef>{PreflightRef{"participant", "m", "user_m"}})) << name;
    EXPECT_EQ(cand.excluded, c.excluded) << name;
  }
}

TEST(PreflightMatch, PreferenceComparesTrimmedLowerCaseRoles) {
  struct Case {
    const char* name;
    std::optional<std::string> preferred;  // none: no profile
    MatchParams params;
    std::optional<double> score;
    TrelmLabel label;
  };
  const auto pref = [](const char* key, const char* preferred) { return label(key, {{"preferred", preferred}}); };
  // A match means that one text contains the other after trimming and lower-casing, in either
  // direction; the label keeps the preference trimmed but in its own case. Another role gives
  // 0.25, no role asked gives 0.5. A station seat compares the station and never falls back to the
  // role. The literal is split after `\x89` because the following C is a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"no profile", std::nullopt, World::unit_seat("u_a", "pilot"), std::nullopt, label("mat.factor.pref.unknown")},
      {"blank preference", " \t\u3000", World::unit_seat("u_a", "pilot"), std::nullopt,
       label("mat.factor.pref.unknown")},
      {"same role, trimmed", "\u00A0 Pilot ", World::unit_seat("u_a", "pILOT"), 1.0,
       pref("mat.factor.pref.match", "Pilot")},
      {"the role contains the preference", "pilot", World::unit_seat("u_a", "Lead Pilot"), 1.0,
       pref("mat.factor.pref.match", "pilot")},
      {"the preference contains the role", "Lead Pilot", World::unit_seat("u_a", "PILOT"), 1.0,
       pref("mat.factor.pref.match", "Lead Pilot")},
      {"another role", "gunner", World::unit_seat("u_a", "pilot"), 0.25, pref("mat.factor.pref.other", "gunner")},
      {"no role asked", "gunner", World::unit_seat("u_a", ""), 0.5, pref("mat.factor.pref.other", "gunner")},
      {"Unicode letters", "\xC3\x89" "CLAIREUR", World::unit_seat("u_a", "\xC3\xA9" "claireur"), 1.0,
       pref("mat.factor.pref.match", "\xC3\x89" "CLAIREUR")},
      {"a station seat compares the station", "Gunner", MatchParams{"op_1", "", "pilot", "ea_1", "turret gunner", 0},
       1.0, pref("mat.factor.pref.match", "Gunner")},
      {"a station seat without station", "Gunner", MatchParams{"op_1", "", "gunner", "ea_1", "", 0}, 0.5,
       pref("mat.factor.pref.other", "Gunner")},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    w.asset("ea_1", "Cutlass", "", {});
    if (c.preferred) w.profile("m", "", *c.preferred);
    // Copied on purpose: the candidate is a temporary, and a reference to its factor would dangle
    // after this line.
    const auto f = factor(w.candidate("m", c.params), "preference");
    EXPECT_EQ(f.weight, 1.0) << c.name;
    EXPECT_EQ(f.score, c.score) << c.name;
    EXPECT_EQ(f.label, c.label) << c.name;
    EXPECT_TRUE(f.evidence.empty()) << c.name;
  }
}

TEST(PreflightMatch, QualificationCountsUnexpiredGrants) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> grants;  // qualification, expiry
    std::optional<double> score;
    TrelmLabel label;
    std::vector<std::string> evidence;
  };
  const auto counted = [](const char* key, const char* held) {
    return label(key, {{"held", held}, {"required", "2"}});
  };
  // Both requirements stay in force throughout, so the score is the number held divided by 2. One
  // unexpired grant is enough whatever its place among expired ones, and an expiry equal to now no
  // longer counts.
  const Case cases[] = {
      {"both held", {{"q_b", ""}, {"q_a", "2027-01-01T00:00:00Z"}}, 1.0, counted("mat.factor.qual.all", "2"),
       {"q_a", "q_b"}},
      {"an expired grant, then a valid one", {{"q_a", "2026-03-01T00:00:00Z"}, {"q_a", ""}}, 0.5,
       counted("mat.factor.qual.some", "1"), {"q_a"}},
      {"a valid grant, then an expired one", {{"q_a", ""}, {"q_a", "2026-03-01T00:00:00Z"}}, 0.5,
       counted("mat.factor.qual.some", "1"), {"q_a"}},
      {"expiring exactly now", {{"q_a", kNow}}, 0.0, counted("mat.factor.qual.none_held", "0"), {}},
      {"expired only", {{"q_a", "2026-03-01T00:00:00Z"}, {"q_b", "2020-01-01T00:00:00Z"}}, 0.0,
       counted("mat.factor.qual.none_held", "0"), {}},
      {"not required", {{"q_c", ""}}, 0.0, counted("mat.factor.qual.none_held", "0"), {}},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    w.require("q_b", "member");
    w.require("q_a", "member");
    // Asks for `q_a` a second time, yet the required count in the labels stays 2.
    w.require("q_a", "leader");
    // Only `q_a` gets a name; evidence for `q_b` falls back to its id.
    w.ops.qualifications.push_back(operations::Qualification{"q_a", "Alpha cert", "", "", "", "", 0});
    for (const auto& [q, expiry] : c.grants) w.grant("m", q, expiry);
    // Another account's grant must not fill the gap for `m`, or the cases with one held would show
    // two.
    w.grant("other", "q_b");
    const auto f = factor(w.candidate("m", World::unit_seat("u_a", "lead")), "qualification");
    EXPECT_EQ(f.weight, 3.0) << c.name;
    EXPECT_EQ(f.score, c.score) << c.name;
    EXPECT_EQ(f.label, c.label) << c.name;
    // Evidence is in the order of the sorted requirements: the first case grants `q_b` before
    // `q_a` but lists `q_a` first.
    EXPECT_EQ(ref_ids(f), c.evidence) << c.name;
    // The name from the snapshot, else the id.
    for (const auto& e : f.evidence) EXPECT_EQ(e.label, e.id == "q_a" ? "Alpha cert" : "q_b") << c.name;
  }

  World none;
  none.member("m");
  none.require("q_lead", "leader");
  // Even a role spelled `leader` does not bring in requirements of scope `leader`. Nothing is
  // required, so the factor is unscored and not a full score.
  const auto r = none.match(World::unit_seat("u_a", "leader"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->required_qualifications.empty());
  const auto& f = factor(r->candidates[0], "qualification");
  EXPECT_EQ(f.score, std::nullopt);
  EXPECT_EQ(f.label, label("mat.factor.qual.none"));
}

TEST(PreflightMatch, RecentLoadCountsUnitSeatsOfTheLastThirtyDays) {
  World w;
  w.member("m");
  w.join("op_1", "m", "yes", "u_a");  // the target itself
  // Adds the operation and hands its id back, so each line below creates the operation and the
  // seat in it together.
  const auto recent = [&](std::string id, std::string when) {
    w.operation(id, id, std::move(when));
    return id;
  };
  w.join(recent("op_r1", "2026-02-25T19:00:00Z"), "m", "no", "u_1");    // counted, whatever the answer
  w.join(recent("op_r2", "2026-01-31T12:00:01Z"), "m", "yes", "u_2");   // 29 days, 23:59:59 ago
  w.join(recent("op_old", "2026-01-31T12:00:00Z"), "m", "yes", "u_3");  // exactly 30 days ago
  w.join(recent("op_next", "2026-03-02T12:00:01Z"), "m", "yes", "u_4"); // ahead
  w.join(recent("op_now", kNow), "m", "yes", "u_5");                    // counted
  // Recent enough, but without a unit it is no unit seat and does not count.
  w.join(recent("op_nounit", "2026-02-25T19:00:00Z"), "m", "yes", "");
  w.join(recent("op_unsched", ""), "m", "yes", "u_6");
  auto& moved = w.operation("op_moved", "Moved", "2026-01-01T19:00:00Z");
  // The plan lies two months back, outside the window; the actual start two days ago brings it in.
  moved.started_at = "2026-02-28T19:00:00Z";  // counted by its start
  w.join("op_moved", "m", "yes", "u_7");
  w.join("op_gone", "m", "yes", "u_8");  // not in the snapshot

  MatchPolicy off;
  off.fairness_enabled = false;
  // A weight well above zero shows that the switch, and not the weight, turns the factor off.
  off.w_fairness = 4.0;
  for (const auto& policy : {MatchPolicy{}, off}) {
    const auto cand = w.candidate("m", World::unit_seat(), policy);
    // The four are `op_r1`, `op_r2`, `op_now` and `op_moved`. The load is reported even when the
    // policy leaves fairness out of the score.
    EXPECT_EQ(cand.recent_load, 4u);
    const auto& f = factor(cand, "fairness");
    if (policy.fairness_enabled) {
      EXPECT_EQ(f.weight, 1.0);
      // One divided by one plus the load: 1 / (1 + 4).
      EXPECT_EQ(f.score, 0.2);
      EXPECT_EQ(f.label, label("mat.factor.fair.load", {{"count", "4"}, {"days", "30"}}));
    } else {
      EXPECT_EQ(f.weight, 0.0);
      EXPECT_EQ(f.score, std::nullopt);
      EXPECT_EQ(f.label, label("mat.factor.fair.off"));
    }
    EXPECT_TRUE(f.evidence.empty());
  }
}

TEST(PreflightMatch, TotalIsTheWeightedMeanOfScoredFactorsToThreeDecimals) {
  struct Case {
    const char* name;
    MatchPolicy policy;
    // Unscored factors leave both the sum and the divisor. When no scored factor has weight, the
    // total is 0 and no division by zero takes place.
    double total;
  };
  // The member: rsvp maybe (0.5), no window rules (availability unscored),
  // no conflict (1), no requirement and no profile (unscored), no load (1).
  const Case cases[] = {
      {"all weights zero", MatchPolicy{0, 0, 0, 0, 0, 0, true, "", "", 0}, 0.0},
      {"only unscored factors weigh", MatchPolicy{4, 4, 0, 0, 4, 0, true, "", "", 0}, 0.0},
      {"defaults", MatchPolicy{}, 0.833},           // (3 + 1 + 1) / 6
      {"two thirds round up", MatchPolicy{0, 0, 0, 2, 0, 1, true, "", "", 0}, 0.667},  // (1 + 1) / 3
      {"clamped weights", MatchPolicy{0, 0, 50, -3, 0, 0, true, "", "", 0}, 1.0},
      {"fairness off weighs nothing", MatchPolicy{0, 0, 0, 1, 0, 5, false, "", "", 0}, 0.5},
      {"a weight that is not a number weighs nothing",
       MatchPolicy{0, 0, std::numeric_limits<double>::quiet_NaN(), 1, 0, 0, true, "", "", 0}, 0.5},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    w.join("op_1", "m", "maybe");
    // In the clamped case 50 becomes 5 and -3 becomes 0, so only the conflict factor weighs: 5 × 1
    // / 5 = 1. A weight that is not a number becomes 0, since otherwise the whole total would stop
    // being a number.
    EXPECT_EQ(w.candidate("m", World::unit_seat(), c.policy).total, c.total) << c.name;
  }

  // 0.25·1 / (1 + 3) = 0.0625: the half goes away from zero.
  World w;
  w.member("m");
  w.join("op_1", "m", "");
  // A window on the wrong day makes availability a scored 0, so its weight of 3 enters the
  // divisor. Without a rule it would be unscored and the total 0.25.
  w.window("avl_tue", "m", 2, 0, 1440);
  // 0.0625 is exact in binary, so this is a true tie at the third decimal; rounding halves to even
  // would give 0.062.
  const MatchPolicy p{0, 3, 0, 1, 0, 0, false, "", "", 0};
  EXPECT_EQ(w.candidate("m", World::unit_seat(), p).total, 0.063);
}

TEST(PreflightMatch, TimesAtTheEndsOfTheRangeDoNotOverflow) {
  // Whole numbers are read as milliseconds; these are the largest and
  // smallest that read at all.
  const std::string latest = "170141183460469231731687303715884105727";
  const std::string earliest = "-170141183460469231731687303715884105728";
  World w;
  // Adding the two-hour length to this start would go past the largest signed 128-bit number, so
  // the end of the span cannot be a plain sum.
  w.ops.operations[0].scheduled_at = latest;
  w.member("m");
  w.operation("op_late", "Late", latest);
  w.join("op_late", "m", "yes", "u_1");
  w.operation("op_early", "Early", earliest);
  w.join("op_early", "m", "yes", "u_2");
  const auto cand = w.candidate("m");
  // The late operation shares the target's start and has to be found even at the edge of the
  // range; the early one, at the opposite end, must not wrap round into an overlap.
  EXPECT_EQ(ref_ids(factor(cand, "conflict")), std::vector<std::string>{"op_late"});
  // One start is far ahead and the other far older than thirty days, so neither seat is recent
  // load.
  EXPECT_EQ(cand.recent_load, 0u);
}

TEST(PreflightMatch, PrivateRulesMissingFromTheSnapshotDoNotCount) {
  // What the requester's snapshot holds decides: another member's private
  // absence is left out of it, so that member is neither absent nor excluded.
  World seen_by_owner;
  seen_by_owner.member("m");
  seen_by_owner.absence("avl_private", "m", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z", "secret");
  // The matcher does not filter by privacy: a private absence that is in the snapshot excludes as
  // any other does. Leaving it out is up to whoever builds the snapshot.
  seen_by_owner.schedule.availability.back().privacy = "private";
  EXPECT_TRUE(seen_by_owner.candidate("m").excluded);

  // A full copy, so clearing its rules leaves the first world as it was.
  World seen_by_other = seen_by_owner;
  seen_by_other.schedule.availability.clear();
  const auto cand = seen_by_other.candidate("m");
  EXPECT_FALSE(cand.excluded);
  // The label is the one for a member without rules, so nothing in the result hints at the
  // absence.
  EXPECT_EQ(factor(cand, "availability").label, label("mat.factor.avail.unknown"));
}

TEST(PreflightMatch, StationSeatsAndTheirConflicts) {
  World w;
  // Written `Gunner` while the request says `gunner`: station names are compared without regard to
  // case.
  w.require("q_gun", "station", "Gunner");
  w.require("q_any", "station");
  // Requirements of scope `member` do not apply to a station seat, so this one is missing from the
  // list expected below.
  w.require("q_member", "member");
  w.member("m_here");
  w.member("m_there");
  w.member("m_both");
  w.member("m_free");
  w.asset("ea_1", "Cutlass", "u_b", {{"pilot", "m_here"}, {"gunner", "m_both"}, {"spare", "m_here"}});
  w.asset("ea_2", "Hornet", "", {{"pilot", "m_there"}, {"pilot", "m_both"}});
  w.asset("ea_3", "Vulture", "u_a", {{"salvage", "m_both"}});
  w.asset("ea_x", "Elsewhere", "", {{"pilot", "m_free"}}, "op_2");  // another operation's

  const auto r = w.match(MatchParams{"op_1", "", "", "ea_1", "gunner", 50});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unit_id, "u_b");
  EXPECT_EQ(r->required_qualifications, (std::vector<std::string>{"q_any", "q_gun"}));
  // Dereferences the search result without a check, so it may only be called with a member known
  // to be among the candidates. All four are, as the limit is 50.
  const auto of = [&](const std::string& id) {
    return *std::find_if(r->candidates.begin(), r->candidates.end(),
                         [&](const MatchCandidate& c) { return c.account_id == id; });
  };

  // Seated on the requested asset: no conflict, the first seat there shown.
  const auto here = of("m_here");
  EXPECT_FALSE(here.excluded);
  EXPECT_EQ(here.current_station, "Cutlass \u00B7 pilot");
  EXPECT_EQ(here.factors.size(), 6u);

  const auto other_station = [](const char* text, const char* id, const char* asset) {
    return MatchFactor{"conflict", 3.0, 0.0, label("mat.factor.conflict.otherStation", {{"station", text}}),
                       {PreflightRef{"eventAsset", id, asset}}};
  };
  const auto there = of("m_there");
  // A seat on another asset of the same operation excludes the member, and its conflict factor
  // comes on top of the ordinary one.
  EXPECT_TRUE(there.excluded);
  ASSERT_EQ(there.factors.size(), 7u);
  EXPECT_EQ(there.factors[6], other_station("Hornet \u00B7 pilot", "ea_2", "Hornet"));

  // One factor per other asset; the last seat walked is the current one.
  const auto both = of("m_both");
  EXPECT_TRUE(both.excluded);
  ASSERT_EQ(both.factors.size(), 8u);
  EXPECT_EQ(both.factors[6], other_station("Hornet \u00B7 pilot", "ea_2", "Hornet"));
  EXPECT_EQ(both.factors[7], other_station("Vulture \u00B7 salvage", "ea_3", "Vulture"));
  EXPECT_EQ(both.current_station, "Vulture \u00B7 salvage");

  const auto free = of("m_free");
  EXPECT_FALSE(free.excluded);
  EXPECT_EQ(free.current_station, "");
  // Each extra factor adds weight 3 at score 0. Both excluded members have 3 for no overlap and 1
  // for fairness, so `m_there` gets 4 / 12 = 0.333 and `m_both` 4 / 15 = 0.267. On a tie the
  // callsign would have put `m_both` first.
  EXPECT_EQ(r->candidates.back().account_id, "m_both");  // excluded, with two seats held against it

  // In unit mode a crew seat elsewhere is shown but costs nothing.
  const auto unit_mode = w.candidate("m_both", World::unit_seat("u_a"));
  EXPECT_FALSE(unit_mode.excluded);
  EXPECT_EQ(unit_mode.factors.size(), 6u);
  EXPECT_EQ(unit_mode.current_station, "Vulture \u00B7 salvage");
}

TEST(PreflightMatch, CallsignAndCurrentSeatComeFromTheFirstParticipation) {
  struct Case {
    const char* name;
    // Null and the empty string differ here: null adds no participation, while an empty callsign
    // adds one that has a seat but no name to show.
    const char* participation_callsign;  // null: not joined
    const char* profile_callsign;        // null: no profile
    const char* expected;
  };
  const Case cases[] = {
      {"participation first", "Ace", "Prof", "Ace"},
      {"then the profile", "", "Prof", "Prof"},
      {"then the user name", "", "", "user_m"},
      {"no participation", nullptr, "Prof", "Prof"},
      {"nothing", nullptr, nullptr, "user_m"},
  };
  for (const auto& c : cases) {
    World w;
    w.member("m");
    // Stands first in the list but belongs to another operation, so neither its callsign nor its
    // unit and role may appear.
    w.join("op_2", "m", "yes", "u_x", "other").callsign = "Elsewhere";
    if (c.participation_callsign) {
      w.join("op_1", "m", "yes", "u_b", "lead").callsign = c.participation_callsign;
      // A second participation in the target, there to show that only the first one is read.
      w.join("op_1", "m", "no", "u_a", "second").callsign = "Second";
    }
    if (c.profile_callsign) w.profile("m", c.profile_callsign, "");
    const auto cand = w.candidate("m");
    EXPECT_EQ(cand.callsign, c.expected) << c.name;
    // Without a participation in the target the seat stays empty, even though the member holds
    // `u_x` in `op_2`.
    EXPECT_EQ(cand.current_unit_id, c.participation_callsign ? "u_b" : "") << c.name;
    EXPECT_EQ(cand.current_role, c.participation_callsign ? "lead" : "") << c.name;
    EXPECT_EQ(cand.excluded, false) << c.name;  // the second participation's "no" is not read
  }
}

}  // namespace match_test
