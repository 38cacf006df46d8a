// Which requirements a seat carries, the rule selections matching reads and
// the order of match candidates.

#include "preflight/seat.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace seat_test {

using namespace preflight;

// Small builders make requirements, seats and candidates, and tables run them through the seat
// functions. A requirement is first matched to one seat, then a list of them is reduced to the
// qualification ids the seat needs. The rule selections return pointers into the caller's list, so
// that list has to stay in place while they are used. Candidates are sorted in place with a key
// that uses unicode_lower, whose own results are pinned just before the sorting table.
PreflightRequirement req(std::string qual, std::string scope, std::string unit = "", std::string station = "",
                         std::string op = "op_1") {
  PreflightRequirement r;
  r.id = "pfr_" + qual + "_" + scope;
  r.operation_id = std::move(op);
  r.unit_id = std::move(unit);
  r.scope = std::move(scope);
  r.station = std::move(station);
  r.qualification_id = std::move(qual);
  return r;
}

Seat unit_seat(std::string unit, std::string role) { return Seat{"op_1", std::move(unit), std::move(role), false, ""}; }
// The role stays empty; the table writes out a Seat directly where it needs a station seat with
// the role lead.
Seat station_seat(std::string unit, std::string station) {
  return Seat{"op_1", std::move(unit), "", true, std::move(station)};
}

TEST(PreflightSeat, RequirementAppliesByScopeUnitAndCase) {
  struct Case {
    const char* name;
    PreflightRequirement requirement;
    Seat seat;
    bool applies;
  };
  // Scope is compared exactly, while role and station ignore ASCII case only, and a role is not
  // trimmed. An empty unit or station in the requirement matches any seat of the fitting kind, but
  // a named unit does not match a seat without one. The "cran" literals are split because c is a
  // hex digit and would otherwise be read as part of the escape before it.
  const Case cases[] = {
      {"member on a unit seat", req("q", "member"), unit_seat("u_a", ""), true},
      {"leader, role lead", req("q", "leader"), unit_seat("u_a", "lead"), true},
      {"leader, role LEAD", req("q", "leader"), unit_seat("u_a", "LEAD"), true},
      {"leader, role leader", req("q", "leader"), unit_seat("u_a", "leader"), false},
      {"leader, role with a blank", req("q", "leader"), unit_seat("u_a", "lead "), false},
      {"leader, no role", req("q", "leader"), unit_seat("u_a", ""), false},
      {"scope in capitals", req("q", "Member"), unit_seat("u_a", ""), false},
      {"station scope on a unit seat", req("q", "station"), unit_seat("u_a", "lead"), false},
      {"member scope on a station", req("q", "member"), station_seat("u_a", "pilot"), false},
      {"leader scope on a station", req("q", "leader"), Seat{"op_1", "u_a", "lead", true, "pilot"}, false},
      {"station Pilot for pilot", req("q", "station", "", "Pilot"), station_seat("u_a", "pilot"), true},
      {"station other name", req("q", "station", "", "Pilot"), station_seat("u_a", "gunner"), false},
      {"station empty for any", req("q", "station"), station_seat("", "turret"), true},
      {"non-ASCII case is not folded", req("q", "station", "", "\xC3\x89" "cran"), station_seat("", "\xC3\xA9" "cran"),
       false},
      {"requirement of the unit", req("q", "member", "u_a"), unit_seat("u_a", ""), true},
      {"requirement of another unit", req("q", "member", "u_b"), unit_seat("u_a", ""), false},
      {"unit requirement, seat without unit", req("q", "member", "u_a"), unit_seat("", ""), false},
      {"another operation", req("q", "member", "", "", "op_2"), unit_seat("u_a", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(requirement_applies(c.requirement, c.seat), c.applies) << c.name;
}

// The role Lead brings in both member and leader requirements, so q9 applies twice and is listed
// once. Byte order puts Q1 first, as Q is 0x51 and q is 0x71, and q10 before q9, as 1 sorts before
// 9.
TEST(PreflightSeat, RequiredQualificationsAreSortedBytesWithoutRepeats) {
  const std::vector<PreflightRequirement> reqs = {
      req("q9", "member"),           req("q10", "member"), req("q9", "leader"), req("Q1", "member"),
      req("q_other", "member", "u_b"), req("q_station", "station"),
  };
  EXPECT_EQ(required_qualifications(reqs, unit_seat("u_a", "Lead")),
            (std::vector<std::string>{"Q1", "q10", "q9"}));
  // The station seat drops every member and leader requirement; q_station names no station and so
  // fits pilot.
  EXPECT_EQ(required_qualifications(reqs, station_seat("u_a", "pilot")), std::vector<std::string>{"q_station"});
  EXPECT_TRUE(required_qualifications({}, unit_seat("u_a", "")).empty());
}

TEST(PreflightSeat, RuleSelectionsKeepSnapshotOrder) {
  std::vector<schedule::AvailabilityRule> rules(5);
  const char* accounts[] = {"a", "b", "a", "a", "A"};
  const char* kinds[] = {"window", "window", "absence", "Window", "window"};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    rules[i].id = "avl_" + std::to_string(i);
    rules[i].account_id = accounts[i];
    rules[i].kind = kinds[i];
  }
  // Rule 4 belongs to "A" and is left out, since account ids are compared with case.
  const auto of_a = availability_rules_of(rules, "a");
  ASSERT_EQ(of_a.size(), 3u);
  // Comparing addresses shows that the selection refers to the caller's rules and holds no copies.
  EXPECT_EQ(of_a[0], &rules[0]);
  EXPECT_EQ(of_a[1], &rules[2]);
  EXPECT_EQ(of_a[2], &rules[3]);
  // Rule 2 is an absence and rule 3 has the kind "Window" with a capital, so only rule 0 remains.
  const auto windows = window_rules(of_a);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], &rules[0]);
  EXPECT_TRUE(availability_rules_of(rules, "c").empty());
}

TEST(PreflightSeat, UnicodeLowerIsFullAndContextual) {
  EXPECT_EQ(unicode_lower("Alpha-7"), "alpha-7");
  EXPECT_EQ(unicode_lower("\xC3\x89TOILE"), "\xC3\xA9toile");                      // ÉTOILE
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ → σας
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ → i + dot above
  EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");                                // a broken byte
}

MatchCandidate cand(std::string callsign, double total, bool excluded = false) {
  MatchCandidate c;
  // Has to come before the next line, which moves callsign away.
  c.account_id = "acct_" + callsign;
  c.callsign = std::move(callsign);
  c.total = total;
  c.excluded = excluded;
  return c;
}

std::vector<std::string> callsigns(const std::vector<MatchCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.callsign);
  return out;
}

TEST(PreflightSeat, CandidatesSortExcludedLastThenTotalThenLowerCaseCallsign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<MatchCandidate> in;
    std::vector<std::string> out;
  };
  // Comparing raw bytes would put Beta before alpha, since B is 0x42 and a is 0x61; lowered, alpha
  // leads. Callsigns equal after lowering keep their input order, so the sort must be stable. The
  // NaN totals n and m tie with each other below 0.0, and their callsigns then decide, giving m
  // before n.
  const Case cases[] = {
      {"higher total first", {cand("a", 4.0), cand("b", 7.5)}, {"b", "a"}},
      {"excluded last whatever its total", {cand("top", 9.0, true), cand("a", 4.0), cand("b", 7.5)},
       {"b", "a", "top"}},
      {"lower-case callsigns", {cand("bravo", 0.5), cand("Alpha", 0.5)}, {"Alpha", "bravo"}},
      {"alpha before Beta", {cand("Beta", 1.0), cand("alpha", 1.0)}, {"alpha", "Beta"}},
      {"a proper prefix first", {cand("ab", 1.0), cand("A", 1.0)}, {"A", "ab"}},
      {"bytes, not letters", {cand("\xC3\xA9", 1.0), cand("z", 1.0)}, {"z", "\xC3\xA9"}},
      // ΑΣ lowers to ας with the final sigma, which sorts before ασ.
      {"final sigma", {cand("\xCE\xB1\xCF\x83", 1.0), cand("\xCE\x91\xCE\xA3", 1.0)},
       {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"}},
      {"full ties keep their order", {cand("Same", 1.0), cand("sAME", 1.0), cand("same", 1.0)},
       {"Same", "sAME", "same"}},
      {"excluded among themselves by total", {cand("x", 0.1, true), cand("y", 0.9, true)}, {"y", "x"}},
      {"a total that is not a number sorts below numbers", {cand("n", nan), cand("z", 0.0), cand("m", nan)},
       {"z", "m", "n"}},
  };
  for (const auto& c : cases) {
    // The sort works in place and the cases are const, so each row is sorted as a copy.
    auto v = c.in;
    sort_candidates(v);
    EXPECT_EQ(callsigns(v), c.out) << c.name;
  }
}

}  // namespace seat_test
