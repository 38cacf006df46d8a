// Writers of the readiness store started together on one preflight.db: each
// read-then-write runs under the write lock, so nothing is lost or doubled.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace preflight;
using namespace preflight_test;

using PreflightConcurrency = StoreFixture;

TEST_F(PreflightConcurrency, ConcurrentSetsOfOneFindingLeaveOneActiveOverride) {
  // Each round races eight first sets of a finding of its own.
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    const std::string finding = "roster:op_1:" + std::to_string(round);
    run_together(8, [&](int i) {
      if (!store->set_override("op_1", finding, "reason " + std::to_string(i), "acc", kNow)) ++failures;
    });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pfl_overrides"), std::vector<std::string>{std::to_string(kRounds)});
  EXPECT_EQ(store->list_overrides("op_1", true).value().size(), static_cast<std::size_t>(kRounds));
}

TEST_F(PreflightConcurrency, ConcurrentPolicySetsEachRaiseTheRevision) {
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint64_t> revisions(2);
    run_together(2, [&](int i) {
      auto set = store->set_policy(MatchPolicy{}, "acc_" + std::to_string(i), kNow);
      revisions[static_cast<std::size_t>(i)] = set ? set->revision : 0;
    });
    std::ranges::sort(revisions);
    const std::uint64_t before = 2 * static_cast<std::uint64_t>(round);
    ASSERT_EQ(revisions, (std::vector<std::uint64_t>{before + 1, before + 2})) << "round " << round;
  }
  EXPECT_EQ(store->policy().value().revision, 2u * kRounds);
}

TEST_F(PreflightConcurrency, ConcurrentRequirementUpdatesEachRaiseTheRevision) {
  PreflightRequirement r;
  r.operation_id = "op_1";
  r.scope = "member";
  r.qualification_id = "q1";
  const auto stored = store->upsert_requirement(r, "acc", kNow).value();
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint64_t> revisions(2);
    run_together(2, [&](int i) {
      PreflightRequirement change = stored;
      change.min_count = i + 1;
      auto set = store->upsert_requirement(change, "acc", kLater);
      revisions[static_cast<std::size_t>(i)] = set ? set->revision : 0;
    });
    std::ranges::sort(revisions);
    const std::uint64_t before = 1 + 2 * static_cast<std::uint64_t>(round);
    ASSERT_EQ(revisions, (std::vector<std::uint64_t>{before + 1, before + 2})) << "round " << round;
  }
  EXPECT_EQ(store->requirement(stored.id).value().value().revision, 1u + 2 * kRounds);
}

TEST_F(PreflightConcurrency, ConcurrentRunsAndFeedbackAreAllKept) {
  std::vector<std::uint64_t> versions(8);
  run_together(8, [&](int i) {
    PreflightResult result;
    result.operation_id = "op_1";
    result.trigger = "manual";
    auto recorded = store->record_run(result);
    versions[static_cast<std::size_t>(i)] = recorded ? recorded->version : 0;
    (void)store->record_match_feedback(i % 2 == 0, kNow);
  });
  std::ranges::sort(versions);
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(store->list_runs("op_1").value().size(), 8u);
  EXPECT_EQ(store->match_stats().value(), (MatchStats{4, 4, kNow}));
}

// Runs and overrides made at once share one commit. One run is refused by a
// constraint (a trigger on its row): it answers its own error, the runs after
// it in the batch take the version it would have had, so versions stay
// gap-free, and every other write is kept.
TEST_F(PreflightConcurrency, WritesThatMeetAFailingRunAreAllKeptAndVersionsStayGapFree) {
  exec(path,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON pfl_runs WHEN NEW.by = 'acc_bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Even writes record a run of op_1 (the one of 2 by acc_bad), odd ones set an override.
  constexpr int kWrites = 8;
  std::vector<std::string> answers(kWrites);
  std::vector<std::uint64_t> versions;
  std::mutex versions_mu;
  const bool queued = support::burst_in_one_batch(
      store->path(), kWrites,
      [&](int i) {
        const std::string by = i == 2 ? "acc_bad" : "acc_" + std::to_string(i);
        if (i % 2 == 1) {
          auto set = store->set_override("op_1", "f" + std::to_string(i), "because", by, kNow);
          answers[static_cast<std::size_t>(i)] = set ? "ok" : set.error().text();
          return;
        }
        PreflightResult result;
        result.operation_id = "op_1";
        result.trigger = "manual";
        result.by = by;
        auto recorded = store->record_run(result);
        answers[static_cast<std::size_t>(i)] = recorded ? "ok" : recorded.error().text();
        if (!recorded) return;
        std::lock_guard lock(versions_mu);
        versions.push_back(recorded->version);
      });
  EXPECT_TRUE(queued);
  for (int i = 0; i < kWrites; ++i)
    EXPECT_EQ(answers[static_cast<std::size_t>(i)], i == 2 ? "storage: refused by the test" : "ok") << i;
  std::ranges::sort(versions);
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(column(path, "SELECT version || ' ' || by FROM pfl_runs ORDER BY version").size(), 3u);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pfl_runs WHERE by = 'acc_bad'"), std::vector<std::string>{"0"});
  EXPECT_EQ(store->list_overrides("op_1", false).value().size(), 4u);
}

}  // namespace
