// The qualifications check: requirements on unit leaders, unit members and
// crew stations against the members' grants and their expiry.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace qualifications_check_test {

using namespace pf_test;

// Checks how requirements for a qualification are judged against the grants that members hold, at
// a fixed current time. Every test begins with a bench that knows the Navigation qualification,
// adds units, participations or crewed assets, then grants and one or more requirements, and
// compares the findings as lines of text or by id. Three kinds of requirement are covered: on the
// leader of a unit, on the members of a unit by number, and on the crew stations of assets. They
// share the reading of expiry times, but differ in severity and in whether a grant soon to run out
// is mentioned.
constexpr const char* kQual = "qualification:q_nav:Navigation";
constexpr const char* kReq = "requirement:pfr_1:";
constexpr const char* kFourteenDays = "2026-03-15T10:00:00Z";         // kNow + 1,209,600,000 ms
constexpr const char* kJustUnderFourteen = "2026-03-15T09:59:59.999Z";  // one millisecond less

// The other qualification is added first on purpose: code that took the first entry instead of
// looking up q_nav would print "Other" in the findings.
Bench with_navigation() {
  Bench b;
  b.qualification("q_other", "Other");
  b.qualification("q_nav", "Navigation");
  return b;
}

// The only requirement belongs to op_2, so op_1 counts as having none and gets the suggestion.
TEST(QualificationsCheck, WithoutRequirementsSuggestsSomeAndOtherOperationsDoNotCount) {
  Bench b = with_navigation();
  b.requirements = {requirement("pfr_9", "member", "q_nav")};
  b.requirements[0].operation_id = "op_2";
  EXPECT_EQ(b.briefs("qualifications"),
            (std::vector<std::string>{"qualifications:op_1:none|suggestion|pfl.qual.noRequirements{}|"
                                      "pfl.qual.noRequirements.hint|operation:op_1:Name of op_1|unknown|"}));
}

// The unit has a leader without any grant, so a requirement that was not skipped after the warning
// would add a leader finding here as well.
TEST(QualificationsCheck, RequirementOfAnUnknownQualificationIsReportedAndSkipped) {
  Bench b = with_navigation();
  b.ops.units = {unit("u_1", "acc_l")};
  b.requirements = {requirement("pfr_1", "leader", "q_gone")};
  EXPECT_EQ(b.briefs("qualifications"),
            (std::vector<std::string>{"qualifications:pfr_1:unknown|warning|pfl.qual.unknownRequirement{id=q_gone}|"
                                      "pfl.qual.unknownRequirement.hint|requirement:pfr_1:|unknown|"
                                      "2026-02-24T08:00:00Z"}));
}

// A missing or expired grant of the leader blocks; one with less than 14 days left only warns.
// Missing and expired share the finding id and the hint and differ in message key, expiredAt and
// time.
TEST(QualificationsCheck, LeaderGrantsByExpiry) {
  const std::string missing_refs = std::string("unit:u_1:Unit u_1,participant:acc_l:Lee,") + kQual + "," + kReq;
  struct Row {
    const char* name;
    // No value and empty text are different cases: without a value nothing is granted, while empty
    // text is a grant that never expires.
    std::optional<std::string> expires;  // none: no grant
    std::string want;                    // empty: no finding
  };
  // Both limits are sharp. An expiry equal to the current time has already run out, and one
  // exactly 14 days ahead is not yet worth a warning, though a millisecond less is. Text that is
  // no time counts as expired and is passed on unchanged, as "next week" shows in both the
  // parameter and the time.
  const Row rows[] = {
      {"no grant", std::nullopt,
       "qualifications:pfr_1:u_1:leader|blocker|pfl.qual.leaderMissing{expiredAt=,name=Lee,qualification=Navigation,"
       "unit=Unit u_1}|pfl.qual.leaderMissing.hint|" +
           missing_refs + "|derived|"},
      {"ran out", "2026-02-01T00:00:00Z",
       "qualifications:pfr_1:u_1:leader|blocker|pfl.qual.leaderExpired{expiredAt=2026-02-01T00:00:00Z,name=Lee,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.leaderMissing.hint|" +
           missing_refs + "|derived|2026-02-01T00:00:00Z"},
      {"runs out right now", kNow,
       "qualifications:pfr_1:u_1:leader|blocker|pfl.qual.leaderExpired{expiredAt=2026-03-01T10:00:00Z,name=Lee,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.leaderMissing.hint|" +
           missing_refs + "|derived|2026-03-01T10:00:00Z"},
      {"unreadable expiry counts as long past", "next week",
       "qualifications:pfr_1:u_1:leader|blocker|pfl.qual.leaderExpired{expiredAt=next week,name=Lee,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.leaderMissing.hint|" +
           missing_refs + "|derived|next week"},
      {"expiring within 14 days", kJustUnderFourteen,
       std::string("qualifications:pfr_1:u_1:leaderExpiring|warning|pfl.qual.expiringSoon{expiresAt=") +
           kJustUnderFourteen + ",name=Lee,qualification=Navigation}|pfl.qual.expiringSoon.hint|participant:acc_l:Lee," +
           kQual + "|derived|" + kJustUnderFourteen},
      {"expiring in exactly 14 days", kFourteenDays, ""},
      {"never expiring", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b = with_navigation();
    b.ops.units = {unit("u_1", "acc_l"), unit("u_2")};  // u_2 has no leader to examine
    auto lee = part("acc_l", "no", "u_1");              // taking part or not does not matter
    // The callsign is what the findings show as the name, both in the parameters and in the
    // participant reference.
    lee.callsign = "Lee";
    b.ops.participations.push_back(lee);
    // Neither this grant nor the next may help: the first is for another qualification, the second
    // belongs to another account.
    b.grant("acc_l", "q_other");
    b.grant("acc_x", "q_nav");
    if (row.expires) b.grant("acc_l", "q_nav", *row.expires);
    b.requirements = {requirement("pfr_1", "leader", "q_nav")};
    std::vector<std::string> want;
    // An empty text stands for no finding and must become an empty list; a list holding one empty
    // string would never match.
    if (!row.want.empty()) want.push_back(row.want);
    EXPECT_EQ(b.briefs("qualifications"), want);
  }
}

// The leader of u_1 lacks the grant too but is not reported, as pfr_1 names u_2. The second
// requirement names a unit that is not in the operation and gives nothing, not even a warning.
TEST(QualificationsCheck, LeaderRequirementOnOneUnitLooksOnlyAtThatUnit) {
  Bench b = with_navigation();
  b.ops.units = {unit("u_1", "acc_a"), unit("u_2", "acc_b")};
  b.requirements = {requirement("pfr_1", "leader", "q_nav", "u_2"), requirement("pfr_2", "leader", "q_nav", "u_9")};
  std::vector<std::string> got;
  for (const auto& f : b.run().findings)
    if (f.check == "qualifications") got.push_back(f.id);
  EXPECT_EQ(got, (std::vector<std::string>{"qualifications:pfr_1:u_2:leader"}));
}

// Unit u_1 with members acc_a, acc_b and acc_c who said yes, and acc_d who said
// no; acc_d's missing grant never matters.
TEST(QualificationsCheck, MemberRequirementCountsHoldersAgainstNeed) {
  struct Row {
    const char* name;
    std::int64_t min_count;
    std::vector<std::string> holders;  // of acc_a, acc_b, acc_c
    std::string want;                  // empty: no shortage
  };
  const std::string unit_refs = std::string("unit:u_1:Unit u_1,") + kQual;
  // Two holders of three give a warning for count 0 but a blocker for count 3. The number lacking
  // counts members without the grant, not the gap to the need: with 5 needed and 3 held it is 0,
  // and no participant is named.
  const Row rows[] = {
      {"two of three, every member needed", 0, {"acc_a", "acc_b"},
       "qualifications:pfr_1:u_1:members|warning|pfl.qual.membersShort{held=2,lacking=1,need=3,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.membersShort.hint|" +
           unit_refs + ",participant:acc_c:acc_c|derived|2026-02-21T08:00:00Z"},
      {"two of three, three asked for", 3, {"acc_a", "acc_b"},
       "qualifications:pfr_1:u_1:members|blocker|pfl.qual.membersShort{held=2,lacking=1,need=3,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.membersShort.hint|" +
           unit_refs + ",participant:acc_c:acc_c|derived|2026-02-21T08:00:00Z"},
      {"two of three, two asked for", 2, {"acc_a", "acc_b"}, ""},
      {"nobody holds it", 0, {},
       "qualifications:pfr_1:u_1:members|blocker|pfl.qual.membersShort{held=0,lacking=3,need=3,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.membersShort.hint|" +
           unit_refs + ",participant:acc_a:acc_a,participant:acc_b:acc_b,participant:acc_c:acc_c|derived|"
                       "2026-02-21T08:00:00Z"},
      {"more asked for than the unit has", 5, {"acc_a", "acc_b", "acc_c"},
       "qualifications:pfr_1:u_1:members|blocker|pfl.qual.membersShort{held=3,lacking=0,need=5,"
       "qualification=Navigation,unit=Unit u_1}|pfl.qual.membersShort.hint|" +
           unit_refs + "|derived|2026-02-21T08:00:00Z"},
      {"a negative count means every member", -2, {"acc_a", "acc_b", "acc_c"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b = with_navigation();
    // The leader acc_cmd has no grant and no participation here. He is not counted among the
    // members, or the row with a negative count would report a shortage.
    b.ops.units = {unit("u_1", "acc_cmd"), unit("u_2")};
    for (const char* m : {"acc_a", "acc_b", "acc_c"}) b.ops.participations.push_back(part(m, "yes", "u_1"));
    b.ops.participations.push_back(part("acc_d", "no", "u_1"));
    for (const auto& h : row.holders) b.grant(h, "q_nav");
    b.requirements = {requirement("pfr_1", "member", "q_nav", "", "", row.min_count)};
    std::vector<std::string> want;
    if (!row.want.empty()) want.push_back(row.want);
    // u_2 has no members and gives nothing.
    EXPECT_EQ(b.briefs("qualifications"), want);
  }
}

// The two findings are independent: a grant about to run out still counts as held, so acc_a fills
// a need of 1 and is warned about at the same time. Having answered "maybe" does not take acc_a
// out of the count.
TEST(QualificationsCheck, MembersWithGrantsRunningOutAreNamedWhetherOrNotTheUnitFallsShort) {
  Bench b = with_navigation();
  b.ops.units = {unit("u_1", "acc_cmd")};
  b.ops.participations.push_back(part("acc_a", "maybe", "u_1"));
  b.ops.participations.push_back(part("acc_b", "", "u_1"));
  b.grant("acc_a", "q_nav", kJustUnderFourteen);
  b.grant("acc_b", "q_nav", "2026-02-28T00:00:00Z");  // expired: lacking
  b.requirements = {requirement("pfr_1", "member", "q_nav", "", "", 1)};
  EXPECT_EQ(b.briefs("qualifications"),
            (std::vector<std::string>{std::string("qualifications:pfr_1:u_1:expiring:acc_a|warning|"
                                                  "pfl.qual.expiringSoon{expiresAt=") +
                                      kJustUnderFourteen +
                                      ",name=acc_a,qualification=Navigation}|pfl.qual.expiringSoon.hint|"
                                      "participant:acc_a:acc_a," +
                                      kQual + "|derived|" + kJustUnderFourteen}));

  // On the same bench, raising the need to 2 leaves one holder too few, as the grant of acc_b has
  // expired. The shortage now comes first and the warning about acc_a stays.
  b.requirements[0].min_count = 2;
  const auto r = b.run();
  std::vector<std::string> got;
  for (const auto& f : r.findings)
    if (f.check == "qualifications") got.push_back(f.id + "|" + f.severity);
  EXPECT_EQ(got, (std::vector<std::string>{"qualifications:pfr_1:u_1:members|blocker",
                                           "qualifications:pfr_1:u_1:expiring:acc_a|warning"}));
}

// Nobody holding the qualification normally blocks, but with no member left to count there is
// nothing to fall short of, so the unit is passed over.
TEST(QualificationsCheck, UnitWhoseMembersAllDeclinedGivesNothing) {
  Bench b = with_navigation();
  b.ops.units = {unit("u_1", "acc_cmd")};
  b.ops.participations.push_back(part("acc_a", "no", "u_1"));
  b.requirements = {requirement("pfr_1", "member", "q_nav")};
  EXPECT_TRUE(b.briefs("qualifications").empty());
}

// Asset ea_1 of unit u_1 crewed Pilot acc_a, gunner acc_b and an open turret.
TEST(QualificationsCheck, StationRequirementChecksMatchingCrewStations) {
  struct Row {
    const char* name;
    std::string scope, unit_id, station;
    // As in the leader test, no value means no grant and empty text a grant without end.
    std::optional<std::string> a_expires;  // acc_a's grant; acc_b has none
    std::vector<std::string> want;
  };
  const std::string pilot_refs =
      std::string("eventAsset:ea_1:Ship ea_1,participant:acc_a:acc_a,") + kQual + "," + kReq;
  const std::string gunner =
      std::string("qualifications:pfr_1:ea_1:gunner|blocker|pfl.qual.stationMissing{asset=Ship ea_1,expiredAt=,"
                  "name=acc_b,qualification=Navigation,station=gunner}|pfl.qual.stationMissing.hint|"
                  "eventAsset:ea_1:Ship ea_1,participant:acc_b:acc_b,") +
      kQual + "," + kReq + "|derived|";
  // The named station must match in full, ignoring letter case, and the finding spells it as the
  // asset does: "PILOT" is reported as Pilot, while "Pilo" matches nothing. With no station named,
  // acc_a passes through an endless grant, the open turret is ignored and only the gunner is left.
  const Row rows[] = {
      {"station named in other letter case", "station", "", "PILOT", std::nullopt,
       {"qualifications:pfr_1:ea_1:Pilot|blocker|pfl.qual.stationMissing{asset=Ship ea_1,expiredAt=,name=acc_a,"
        "qualification=Navigation,station=Pilot}|pfl.qual.stationMissing.hint|" +
        pilot_refs + "|derived|"}},
      {"expired grant", "station", "", "pilot", "2026-01-01T00:00:00Z",
       {"qualifications:pfr_1:ea_1:Pilot|blocker|pfl.qual.stationExpired{asset=Ship ea_1,"
        "expiredAt=2026-01-01T00:00:00Z,name=acc_a,qualification=Navigation,station=Pilot}|"
        "pfl.qual.stationMissing.hint|" +
        pilot_refs + "|derived|2026-01-01T00:00:00Z"}},
      {"a grant running out is still valid at a station", "station", "", "Pilot", kJustUnderFourteen, {}},
      {"every held station when none is named", "station", "", "", "", {gunner}},
      {"any scope but leader and member is a station scope", "crew", "u_1", "", "", {gunner}},
      {"only assets of the named unit", "station", "u_2", "", std::nullopt, {}},
      {"a station name that merely contains the named one", "station", "", "Pilo", std::nullopt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b = with_navigation();
    // In ea_2, acc_b is Pilot without a grant, yet no row expects a finding for it: a destroyed
    // asset is left out.
    b.ops.event_assets = {asset("ea_1", {{"Pilot", "acc_a"}, {"gunner", "acc_b"}, {"Turret", ""}}, "committed", "u_1"),
                          asset("ea_2", {{"Pilot", "acc_b"}}, "destroyed", "u_1")};
    if (row.a_expires) b.grant("acc_a", "q_nav", *row.a_expires);
    b.requirements = {requirement("pfr_1", row.scope, "q_nav", row.unit_id, row.station)};
    EXPECT_EQ(b.briefs("qualifications"), row.want);
  }
}

// Times far outside any calendar are read as numbers of milliseconds; the
// differences taken from them must neither overflow nor wrap around.
TEST(QualificationsCheck, ExtremeTimesNeitherOverflowNorWrap) {
  const std::string most = "170141183460469231731687303715884105727";  // the largest 128-bit value
  Bench b = with_navigation();
  b.now = "-" + most;
  b.ops.units = {unit("u_1", "acc_l")};
  b.grant("acc_l", "q_nav", most);
  b.requirements = {requirement("pfr_1", "leader", "q_nav")};
  // Valid for ever after such a "now": neither missing nor running out.
  EXPECT_TRUE(b.briefs("qualifications").empty());

  // The reverse case: the difference is now -(2^128 - 2), which would wrap to +2, so a grant that
  // ran out ages ago would seem to have two milliseconds left and get only the expiring warning.
  b.now = most;
  // Changes the one grant already there; adding a second would leave the far later expiry in
  // place.
  b.ops.member_qualifications[0].expires_at = "-" + most;
  const auto got = b.briefs("qualifications");
  ASSERT_EQ(got.size(), 1u);
  // Compares only the part before the parameters, which is enough to show id, severity and the
  // expired message, and spares repeating the 39-digit number.
  EXPECT_EQ(got[0].substr(0, got[0].find('{')), "qualifications:pfr_1:u_1:leader|blocker|pfl.qual.leaderExpired");
}

}  // namespace qualifications_check_test
