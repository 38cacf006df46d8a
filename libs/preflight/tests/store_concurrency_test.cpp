// Writers of the readiness store started together on one preflight.db: each
// read-then-write runs under the write lock, so nothing is lost or doubled.

#include <algorithm>
#include <atomic>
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

}  // namespace
