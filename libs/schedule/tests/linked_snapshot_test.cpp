// The snapshot with only the occurrences of some operations, as the
// readiness checks, the member match, the overview and the onboarding
// checklist read it: the same occurrences in the same order as the whole
// snapshot holds for those operations, the same answers from the staffing
// report and the conflicts, and statement steps that follow the operations
// asked for, not the whole schedule.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "operations/ops_op.hpp"
#include "schedule/rows.hpp"
#include "schedule/staffing.hpp"
#include "support/sort_probe.hpp"

namespace {

using namespace schedule;
using namespace schedule_test;

// Operations in every state; "op_done" is over but its occurrence runs four
// hours, long enough to meet "op_live" three hours after its start.
operations::OpsSnapshot picture() {
  operations::OpsSnapshot ops;
  ops.operations = {picture_operation("op_done", "2026-03-06T19:00:00Z", "completed"),
                    picture_operation("op_live", "2026-03-06T22:00:00Z", "live"),
                    picture_operation("op_next", "2026-03-06T19:30:00.5Z", "published"),
                    picture_operation("op_off", "2026-03-06T19:00:00Z", "cancelled"),
                    picture_operation("op_draft", "2026-03-06T21:00:00+01:00", "draft")};
  for (const char* account : {"acc_a", "acc_b"})
    for (const char* op : {"op_done", "op_live", "op_next"}) {
      operations::Participation p;
      p.operation_id = op;
      p.account_id = account;
      p.rsvp = "yes";
      ops.participations.push_back(p);
    }
  return ops;
}

struct LinkedSnapshot : support::Probed, StoreFixture {
  // Occurrences of the operations above (two of "op_next", tied on their
  // instant in different texts), then `unlinked` of no operation of them.
  void seed(int unlinked) {
    struct Linked {
      const char* id;
      const char* op;
      const char* at;
      const char* ends;
    };
    const Linked linked[] = {{"occ_done", "op_done", "2026-03-06T19:00:00Z", "2026-03-06T23:00:00Z"},
                             {"occ_live", "op_live", "2026-03-06T22:00:00Z", "2026-03-07T00:00:00Z"},
                             {"occ_next_b", "op_next", "2026-03-06T19:30:00.5Z", "2026-03-06T20:30:00Z"},
                             {"occ_next_a", "op_next", "2026-03-06T20:30:00.5+01:00", "2026-03-06T23:30:00Z"},
                             {"occ_off", "op_off", "not a time", "2026-03-06T21:00:00Z"},
                             {"occ_draft", "op_draft", "2026-03-06T20:00:00Z", "2026-03-06T20:45:00.25Z"}};
    auto db = sql::Connection::open(path);
    ASSERT_TRUE(db && db->exec("BEGIN"));
    const auto put = [&](std::string id, std::string op, std::string at, std::string ends) {
      Occurrence o;
      o.id = std::move(id);
      o.series_id = "ser_x";
      o.local_date = "2026-03-06";
      o.scheduled_at = std::move(at);
      o.ends_at = std::move(ends);
      o.status = op.empty() ? "planned" : "materialized";
      o.operation_id = std::move(op);
      o.updated_at = kNow;
      ASSERT_TRUE(put_occurrence(*db, o));
    };
    for (const auto& l : linked) put(l.id, l.op, l.at, l.ends);
    for (int i = 0; i < unlinked; ++i)
      put("occ_other_" + std::to_string(i), i % 2 == 0 ? "" : "op_elsewhere_" + std::to_string(i),
          "2026-03-06T19:" + std::to_string(10 + i % 50) + ":00Z", "2026-03-06T23:00:00Z");
    ASSERT_TRUE(db->exec("COMMIT"));
  }
};

TEST_F(LinkedSnapshot, HoldsTheWholeSnapshotsOccurrencesOfThoseOperationsInItsOrder) {
  seed(40);
  const std::vector<std::string> wanted = {"op_next", "op_off", "op_done", "op_unknown"};
  const auto whole = store->snapshot("acc_a", kNow).value();
  auto linked = store->snapshot_linked("acc_a", kNow, wanted).value();

  std::vector<Occurrence> expected;
  for (const auto& o : whole.occurrences)
    if (std::find(wanted.begin(), wanted.end(), o.operation_id) != wanted.end()) expected.push_back(o);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(linked.occurrences, expected);
  // Everything else is the whole snapshot's.
  linked.occurrences = whole.occurrences;
  EXPECT_EQ(linked, whole);

  EXPECT_TRUE(store->snapshot_linked("acc_a", kNow, {}).value().occurrences.empty());
}

class LinkedAnswers : public LinkedSnapshot, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkedAnswers, TheReportAndTheConflictsOfAnyOperationAreTheWholeSnapshots) {
  seed(40);
  const auto ops = picture();
  const std::string target = GetParam();
  const auto whole = store->snapshot("acc_a", kNow).value();
  const auto linked = store->snapshot_linked("acc_a", kNow, operations_in_play(ops, {target})).value();
  const std::vector<std::string> members = {"acc_a", "acc_b"};
  EXPECT_EQ(staffing_report(linked, ops, target, members, kNow), staffing_report(whole, ops, target, members, kNow));
  const auto conflicts = conflicts_for(linked, ops, target);
  EXPECT_EQ(conflicts, conflicts_for(whole, ops, target));
  if (target == "op_done") EXPECT_FALSE(conflicts.empty()) << "its four hours meet op_live";
}

INSTANTIATE_TEST_SUITE_P(Schedule, LinkedAnswers,
                         ::testing::Values("op_done", "op_live", "op_next", "op_off", "op_draft"));

// An empty id names no operation, whoever asks with it (a method's missing
// id, a card or a waiting entry of none): it selects nothing beside the ids
// that name one, though every occurrence of no operation has that very id.
TEST_F(LinkedSnapshot, AnEmptyIdSelectsNoOccurrence) {
  seed(40);
  const auto ids = [](const std::vector<Occurrence>& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o.id);
    return out;
  };
  const std::vector<std::string> next = {"occ_next_a", "occ_next_b"};
  EXPECT_EQ(ids(store->snapshot_linked("acc_a", kNow, {"", "op_next", ""}).value().occurrences), next);
  EXPECT_EQ(ids(store->snapshot_linked("acc_a", kNow, {""}).value().occurrences), std::vector<std::string>{});
  EXPECT_EQ(ids(store->full_snapshot_linked(kNow, {""}).value().occurrences), std::vector<std::string>{});
  OccurrenceScope scope;
  scope.operations = {"", "op_next"};
  EXPECT_EQ(ids(store->occurrences_in(scope).value().occurrences), next);
}

TEST_F(LinkedSnapshot, ReadsTheOccurrencesOfItsOperationsNotTheWholeTable) {
  const auto ops = picture();
  // The target, and what its operations in play hold: an empty target adds
  // none of its own.
  const struct {
    const char* target;
    std::size_t occurrences;
  } cases[] = {{"op_done", 5}, {"", 4}};
  const auto steps = [&](const char* target, std::size_t occurrences) {
    probe.clear();
    EXPECT_EQ(store->snapshot_linked("acc_a", kNow, operations_in_play(ops, {target})).value().occurrences.size(),
              occurrences);
    return probe.steps_of("sched_occurrences");
  };
  seed(0);
  std::vector<int> few;
  for (const auto& c : cases) {
    few.push_back(steps(c.target, c.occurrences));
    ASSERT_GT(few.back(), 0) << c.target;
  }
  seed(20'000);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_LT(steps(cases[i].target, cases[i].occurrences), 2 * few[i])
        << "'" << cases[i].target << "' beside 20,000 other occurrences; " << few[i] << " alone";
}

}  // namespace
