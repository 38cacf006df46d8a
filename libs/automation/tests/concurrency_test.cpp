// Callers that overlap on one automation.db: a rule changed between the
// engine's read and its firing, evaluations of one trigger at once, two
// decisions of one execution, overlapping due runs, retries and saves.

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace automation;
using namespace automation_test;

// Runs `body(i)` on `n` threads released together.
template <class Body>
void at_once(int n, Body body) {
  // The latch counts one arrival per thread, and the last to arrive releases them all. Without it
  // the first threads could be done before the last one starts, and the calls would hardly
  // overlap.
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop changes it while threads start; body can
      // be held by reference because the threads are joined before this function returns.
      start.arrive_and_wait();
      body(i);
    });
  // Joining here also lets callers read their counters afterwards without a lock.
  for (auto& t : threads) t.join();
}

struct Overlap : StoreFixture {};

TEST_F(Overlap, ARuleChangedAfterTheEnginesReadIsJudgedAsItIsNow) {
  auto disabled = make_rule("a: disabled meanwhile", definition("orderIssued", {notify()}));
  auto retargeted = make_rule("b: retargeted meanwhile", definition("orderIssued", {notify()}));
  auto narrowed = make_rule("c: narrowed meanwhile", definition("orderIssued", {notify()}));
  auto kept = make_rule("d: kept", definition("orderIssued", {notify()}));

  // A second store on the same file, so the changes reach the engine only through the database, as
  // they would from another caller.
  AutomationStore other(path);
  AutomationStoreOptions options;
  // The hook gets the rule as the engine listed it, and the change is made before that rule fires.
  // The engine must therefore judge the stored rule again instead of trusting its list.
  options.before_firing = [&](const AutomationRule& listed) {
    if (listed.id == disabled.id) {
      // A failed ASSERT inside the lambda leaves only the lambda, not the test; the checks below
      // still run.
      ASSERT_TRUE(other.set_rule_status(listed.id, "disabled", "acct_m", kNow));
    }
    RuleInput change;
    change.id = listed.id;
    change.name = listed.name;
    if (listed.id == retargeted.id) {
      change.definition = definition("requestRaised", {notify()});
      ASSERT_TRUE(other.upsert_rule(change, "acct_m", "acct_m", kNow));
    }
    if (listed.id == narrowed.id) {
      // The trigger below carries priority "low", so the rule matched when it was listed and no
      // longer matches with this condition.
      change.definition = definition("orderIssued", {notify()}, {{"priority", "eq", "critical"}});
      ASSERT_TRUE(other.upsert_rule(change, "acct_m", "acct_m", kNow));
    }
  };
  const AutomationStore hooked = open_store(options);

  const auto out = hooked.evaluate_trigger(trigger("orderIssued", "k1", {{"priority", "low"}}), kNow).value();
  // Only the fourth rule is left: the first is disabled, the second waits for another trigger, and
  // the third has a condition that fails.
  ASSERT_EQ(out.perform.size(), 1u);
  EXPECT_EQ(out.perform[0].rule_id, kept.id);
  const auto after = rule(disabled.id);
  EXPECT_EQ(after.status, "disabled");
  EXPECT_EQ(after.executions, 0);
  EXPECT_EQ(rule(retargeted.id).executions, 0);
  EXPECT_EQ(rule(narrowed.id).executions, 0);
  // The skipped rules must leave no execution row at all, not even one that records the skip.
  EXPECT_EQ(column(path, "SELECT rule_id FROM au_executions"), std::vector<std::string>{kept.id});
}

TEST_F(Overlap, AFiringInBetweenIsSeenByTheDeDuplication) {
  auto r = make_rule("Once", definition("orderIssued", {notify(), notify("second")}));
  const auto t = trigger("orderIssued", "k1");
  AutomationStore other(path);
  std::vector<ActionRun> inner;
  AutomationStoreOptions options;
  // The hook evaluates the same trigger through the other store, so the inner call fires the rule
  // while the outer one is still about to.
  options.before_firing = [&](const AutomationRule&) { inner = other.evaluate_trigger(t, kNow).value().perform; };
  const auto outer = open_store(options).evaluate_trigger(t, kNow).value();
  // The inner call gets both actions and the outer none. The counter then stands at 1, since it
  // counts firings of the rule and not its actions.
  EXPECT_EQ(inner.size(), 2u);
  EXPECT_TRUE(outer.perform.empty());
  EXPECT_EQ(rule(r.id).executions, 1);
}

TEST_F(Overlap, ConcurrentEvaluationsOfOneTriggerFireEachRuleOnce) {
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) ids.push_back(make_rule(name, definition("orderIssued", {notify()})).id);
  auto quota = definition("orderIssued", {notify()});
  // With a quota of one, the second trigger in the same hour goes over it. Each round uses the
  // same kNow, so the hour never moves on.
  quota.quota_per_hour = 1;
  const auto limited = make_rule("d: one an hour", quota);
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    // A new key per round makes each round a new trigger, while the eight threads within a round
    // share one key.
    const auto t = trigger("orderIssued", "k" + std::to_string(round));
    std::atomic<int> runs{0}, throttled{0}, failures{0};
    at_once(kThreads, [&](int) {
      auto out = store.evaluate_trigger(t, kNow);
      if (!out) {
        ++failures;
        return;
      }
      runs += static_cast<int>(out->perform.size());
      throttled += static_cast<int>(out->recorded.size());
    });
    EXPECT_EQ(failures.load(), 0);
    // Round 0 fires all four rules; afterwards the limited one is paused.
    EXPECT_EQ(runs.load(), round == 0 ? 4 : 3) << round;
    // In round 1 the limited rule goes over its quota, and just one of the eight threads may
    // record that. From round 2 on the rule is paused and adds nothing.
    EXPECT_EQ(throttled.load(), round == 1 ? 1 : 0) << round;
  }
  for (const auto& id : ids) EXPECT_EQ(rule(id).executions, 5);
  EXPECT_EQ(rule(limited.id).executions, 1);
  EXPECT_EQ(rule(limited.id).status, "paused");
  // Three rules x five rounds = 15 rows, plus one firing and one throttled record of the limited
  // rule, makes 17.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_executions"), std::vector<std::string>{"17"});
}

TEST_F(Overlap, TwoApprovalsOfOneExecutionGiveOneRunAndOneConflict) {
  RuleAction guarded = notify();
  // The first action waits for approval and holds back the one after it, so the evaluation records
  // an execution that can be decided.
  guarded.requires_approval = true;
  make_rule("Guarded", definition("orderIssued", {guarded, notify("after")}));
  for (int round = 0; round < 10; ++round) {
    const auto id = store.evaluate_trigger(trigger("orderIssued", "k" + std::to_string(round)), kNow)
                        .value()
                        .recorded.at(0)
                        .id;
    std::atomic<int> runs{0}, conflicts{0}, other{0};
    at_once(2, [&](int i) {
      auto decided = store.decide_execution(id, "acct_" + std::to_string(i), true, kNow);
      if (decided) {
        runs += static_cast<int>(decided->perform.size());
      } else if (decided.error().kind == AutomationError::Kind::Conflict &&
                 decided.error().message == "execution is approved") {
        ++conflicts;
      } else {
        ++other;
      }
    });
    EXPECT_EQ(runs.load(), 2) << round;  // the approved action and the one after it
    EXPECT_EQ(conflicts.load(), 1) << round;
    EXPECT_EQ(other.load(), 0) << round;
  }
}

TEST_F(Overlap, OverlappingDueRunsAndRetriesHandEachOut) {
  RuleAction later = notify();
  // The delay keeps the actions from being run at once, so they are stored and wait for due_runs.
  later.delay_minutes = 1;
  auto d = definition("orderIssued", {later});
  d.max_retries = 3;
  make_rule("Later", d);
  constexpr int kRows = 40;
  for (int i = 0; i < kRows; ++i)
    ASSERT_TRUE(store.evaluate_trigger(trigger("orderIssued", "k" + std::to_string(i)), kNow));

  std::mutex mutex;
  // A multiset keeps repeats. A size of 40 here and 40 distinct ids in the set below together show
  // that no row was missed and none was handed out twice.
  std::multiset<std::string> handed;
  at_once(4, [&](int) {
    // The time passed has to lie at least a minute after kNow, or the delayed rows would not be
    // due yet.
    auto runs = store.due_runs("2026-03-01T11:00:00Z");
    ASSERT_TRUE(runs) << runs.error().text();
    std::lock_guard lock(mutex);
    for (const auto& r : *runs) handed.insert(r.execution_id);
  });
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), static_cast<std::size_t>(kRows));

  const std::string id = *handed.begin();
  // Puts the execution into the failed state, so that the four overlapping retries have something
  // to retry.
  ASSERT_TRUE(store.set_execution_outcome(id, "failed", "offline", kNow));
  std::atomic<int> retried{0};
  at_once(4, [&](int) {
    auto run = store.retry_execution(id, kNow);
    ASSERT_TRUE(run) << run.error().text();
    // All four calls succeed, but only one may carry a run; the others return an empty optional.
    if (*run) ++retried;
  });
  EXPECT_EQ(retried.load(), 1);
  // The due run is the first attempt and the single retry the second. A higher number would mean
  // that more than one retry had counted.
  EXPECT_EQ(store.get_execution(id).value()->attempts, 2);
}

TEST_F(Overlap, ConcurrentSavesNumberEveryRevisionOnce) {
  // Created as disabled, the rule is still at revision 1 when the threads start.
  auto r = make_rule("Saved", definition("orderIssued", {notify()}), "disabled");
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  at_once(kThreads, [&](int i) {
    const std::string by = "acct_" + std::to_string(i);
    if (!store.set_rule_status(r.id, i % 2 == 0 ? "enabled" : "paused", by, kNow)) ++failures;
    RuleInput change;
    change.id = r.id;
    change.name = "Saved by " + by;
    change.definition = definition("orderIssued", {notify()});
    if (!store.upsert_rule(change, by, by, kNow)) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  // Each of the six threads saves twice, once the status and once the definition: 1 + 2 x 6 = 13.
  EXPECT_EQ(rule(r.id).revision, 1 + 2 * kThreads);
  const auto revisions = store.list_revisions(r.id).value();
  ASSERT_EQ(revisions.size(), static_cast<std::size_t>(1 + 2 * kThreads));
  std::multiset<std::string> savers;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    // Row 0 must be revision 1, row 1 revision 2 and so on up to 13, so a gap or a lost number
    // fails here.
    EXPECT_EQ(revisions[i].revision, static_cast<std::int64_t>(i + 1));
    // The first revision comes from make_rule and not from one of the threads, so it is left out
    // of the count.
    if (i > 0) savers.insert(revisions[i].by);
  }
  // Every save kept its own revision row: two per saver.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(savers.count("acct_" + std::to_string(i)), 2u) << i;
}

}  // namespace
