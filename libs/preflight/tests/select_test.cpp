// Selections, member names in references and the orderings of the readiness
// checks.

#include "preflight/select.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "preflight/findings.hpp"

namespace select_test {

using namespace pf_test;
using preflight::PreflightFinding;
using preflight::PreflightRef;

// The selections are lists of pointers into the caller's rows, and the tests chain them as the
// checks do: rows are first narrowed to one operation, then by answer, unit or requirement.
// References are built from such selections together with a name lookup that draws on
// participations and the member directory. The last tests cover findings, namely how they are
// created, ranked and ordered, and the map of checks that ran. Expected lists are written in full,
// so order counts as much as content.
template <class T>
std::vector<std::string> accounts(const preflight::Selection<T>& list) {
  std::vector<std::string> out;
  for (const T* r : list) out.push_back(r->account_id);
  return out;
}

// Seven of the eight rows belong to kOp; acc_other is in op_2.
TEST(PreflightSelect, ParticipationsByAnswerAndUnit) {
  const std::vector<operations::Participation> all{
      part("acc_yes", "yes"),         part("acc_Yes", "Yes"),         part("acc_unit", "yes", "u_1"),
      part("acc_no", "no", "u_1"),    part("acc_No", "No", "u_1"),    part("acc_empty", "", "u_1"),
      part("acc_maybe", "maybe", "u_1"), part("acc_other", "yes", "", "op_2")};
  const auto mine = preflight::participations_of(all, kOp);
  ASSERT_EQ(mine.size(), 7u);
  EXPECT_EQ(mine.front(), &all.front());  // points into the list, copies nothing
  // Only the exact answer "yes" confirms, so "Yes" is left out, and acc_unit is left out because
  // it already has a unit.
  EXPECT_EQ(accounts(preflight::unassigned_confirmed(mine)), (std::vector<std::string>{"acc_yes"}));
  // Only the exact "no" declines: "No", an empty answer and "maybe" all stay, in list order.
  EXPECT_EQ(accounts(preflight::unit_members_not_declined(mine, "u_1")),
            (std::vector<std::string>{"acc_unit", "acc_No", "acc_empty", "acc_maybe"}));
  EXPECT_TRUE(preflight::unit_members_not_declined(mine, "u_2").empty());
}

TEST(PreflightSelect, UnitsReachedByARequirement) {
  const std::vector<operations::Unit> all{unit("u_1"), unit("u_2"), unit("u_3", "", "op_2")};
  const auto mine = preflight::units_of(all, kOp);
  auto reached = [&](std::string unit_id) {
    std::vector<std::string> out;
    for (const auto* u : preflight::units_for_requirement(mine, requirement("pfr", "member", "q", unit_id)))
      out.push_back(u->id);
    return out;
  };
  EXPECT_EQ(reached(""), (std::vector<std::string>{"u_1", "u_2"}));
  EXPECT_EQ(reached("u_2"), (std::vector<std::string>{"u_2"}));
  // Unit u_3 exists, but units_of has already removed it as part of op_2, so a requirement naming
  // it reaches nothing.
  EXPECT_TRUE(reached("u_3").empty());
}

// Names are tried in the order callsign, username, account id. Only the member's first
// participation in the operation is asked for a callsign: acc_a has "Later" on its second row, yet
// the username alice is used.
TEST(PreflightSelect, ParticipantIsNamedByCallsignThenUsernameThenId) {
  Bench b;
  auto first = part("acc_a", "yes");  // no callsign: the directory speaks
  auto second = part("acc_a", "yes", "u_1");
  second.callsign = "Later";
  auto elsewhere = part("acc_b", "yes", "", "op_2");
  elsewhere.callsign = "Elsewhere";
  b.ops.participations = {first, second, elsewhere};
  b.member("acc_a", "alice");
  b.member("acc_b", "bob");
  b.member("acc_blank", "");
  const auto in = b.input();
  EXPECT_EQ(preflight::participant_ref(in, kOp, "acc_a"), PreflightRef::make("participant", "acc_a", "alice"));
  // The callsign of acc_b belongs to its op_2 row, so in kOp the username bob is used, and only
  // the op_2 lookup gives "Elsewhere".
  EXPECT_EQ(preflight::participant_ref(in, kOp, "acc_b"), PreflightRef::make("participant", "acc_b", "bob"));
  EXPECT_EQ(preflight::participant_ref(in, "op_2", "acc_b"),
            PreflightRef::make("participant", "acc_b", "Elsewhere"));
  // An empty username counts as none, so the id stands in for it.
  EXPECT_EQ(preflight::participant_ref(in, kOp, "acc_blank"),
            PreflightRef::make("participant", "acc_blank", "acc_blank"));
  EXPECT_EQ(preflight::participant_ref(in, kOp, "acc_z"), PreflightRef::make("participant", "acc_z", "acc_z"));
}

TEST(PreflightSelect, ReferenceBuilders) {
  std::vector<operations::Participation> all{part("acc_a", "yes"), part("acc_b", "no")};
  all[1].callsign = "Bee";
  const auto mine = preflight::participations_of(all, kOp);
  const std::vector<preflight::MemberSummary> members{{"acc_c", "cee", false}};
  // Takes participations and directory entries together: acc_b is found as "Bee" in the first,
  // acc_c as "cee" in the second, and acc_a, without a callsign or an entry, keeps its id.
  const preflight::MemberNames names{mine, members};

  EXPECT_EQ(preflight::participant_refs(names, mine),
            (std::vector<PreflightRef>{{"participant", "acc_a", "acc_a"}, {"participant", "acc_b", "Bee"}}));
  const std::vector<std::string> lacking{"acc_c", "acc_b"};
  // The absent optional reference adds no entry. The unit comes first and the members follow in
  // the order given, acc_c before acc_b, without sorting.
  EXPECT_EQ(preflight::finding_refs(names, std::nullopt, PreflightRef::make("unit", "u_1", "One"), lacking),
            (std::vector<PreflightRef>{
                {"unit", "u_1", "One"}, {"participant", "acc_c", "cee"}, {"participant", "acc_b", "Bee"}}));

  schedule::AvailabilityRule rule;
  rule.id = "avl_1";
  rule.note = "holiday";
  const std::vector<const schedule::AvailabilityRule*> rules{&rule};
  // The label stays empty although the rule has a note, so "holiday" does not reach the reference.
  EXPECT_EQ(preflight::availability_refs(rules), (std::vector<PreflightRef>{{"availability", "avl_1", ""}}));

  const std::vector<preflight::PreflightRequirement> reqs{requirement("pfr_1", "leader", "q")};
  const auto copies = preflight::copy_requirements(preflight::requirements_of(reqs, kOp));
  EXPECT_EQ(copies, reqs);
}

TEST(PreflightSelect, FindingsSortBySeverityRankThenIdBytes) {
  auto finding = [](std::string id, std::string severity) {
    PreflightFinding f;
    f.id = std::move(id);
    f.severity = std::move(severity);
    return f;
  };
  // The order is blocker, warning, suggestion, info, then any other text, so "Blocker" with a
  // capital comes last. Among the blockers, x precedes its extensions, then Z (0x5A), z (0x7A) and
  // the byte 0xC3 follow.
  std::vector<PreflightFinding> list{finding("a", "warning"),      finding("b", "Blocker"),
                                     finding("c", "info"),         finding("x:\xc3\xa9", "blocker"),
                                     finding("x:z", "blocker"),    finding("x:Z", "blocker"),
                                     finding("x", "blocker"),      finding("d", "suggestion"),
                                     finding("dup", "info"),       finding("dup", "info")};
  // The two dup findings are equal in severity and id; their check is the only mark that shows
  // whether they kept their input order.
  list[8].check = "first";
  list[9].check = "second";
  preflight::sort_findings(list);
  std::vector<std::string> got;
  for (const auto& f : list) got.push_back(f.id + "/" + f.severity + (f.check.empty() ? "" : "/" + f.check));
  EXPECT_EQ(got, (std::vector<std::string>{"x/blocker", "x:Z/blocker", "x:z/blocker", "x:\xc3\xa9/blocker",
                                           "a/warning", "d/suggestion", "c/info", "dup/info/first",
                                           "dup/info/second", "b/Blocker"}));
  // Severities are not trimmed, so a leading blank gives the rank of an unknown one.
  EXPECT_EQ(preflight::severity_rank(" blocker"), 9);
  EXPECT_EQ(preflight::severity_rank(""), 9);
}

TEST(PreflightSelect, ChecksRanHasEveryDistinctNameOnce) {
  const std::string_view names[] = {"roster", "commander", "roster"};
  EXPECT_EQ(preflight::checks_ran(names),
            (std::map<std::string, std::string>{{"commander", "ran"}, {"roster", "ran"}}));
  // Ten entries also means that kCheckNames repeats no name, since a repeat would fall together in
  // the map.
  EXPECT_EQ(preflight::checks_ran(preflight::kCheckNames).size(), 10u);
}

// The hint is passed as a plain key and becomes a label without arguments; an empty key gives a
// default label. The message label is passed ready-made and may carry arguments.
TEST(PreflightSelect, PushFindingMakesTheHintFromItsKey) {
  std::vector<PreflightFinding> list;
  preflight::push_finding(list, "roster:op_1:nobody", "roster", "blocker", common::TrelmLabel::make("pfl.roster.nobody"),
                          "pfl.roster.nobody.hint", {}, "derived", "");
  preflight::push_finding(list, "health:op_1:server", "health", "info",
                          common::TrelmLabel::make("pfl.health.server").with_arg("voice", "on"), "", {}, "derived",
                          kNow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hint, common::TrelmLabel::make("pfl.roster.nobody.hint"));
  EXPECT_EQ(list[1].hint, common::TrelmLabel{});
  EXPECT_EQ(list[1].observed_at, kNow);
  EXPECT_FALSE(list[1].override_record);
  // The empty hint is written out as a label with an empty key and no arguments.
  EXPECT_NE(wire::write_text(list[1]).find(R"("hint":{"key":"","args":{}})"), std::string::npos);
}

}  // namespace select_test
