// Evaluations, quotas, approvals, delays, retries and dry runs on a real
// automation.db.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace automation;
using namespace automation_test;

// Runs rules through their whole life on a stored database: a trigger is evaluated, its actions
// are handed out or recorded as waiting, and decisions, due times and retries move the stored rows
// on. An evaluation returns two lists: perform holds runs the caller must carry out, already
// stored as performed, and recorded holds rows that were stored but not handed out. Tests drive
// the fixture's store with explicit times, and use raw SQL on the same file to set up or inspect
// rows. Later steps find their action through the rule as it stands then, so editing or deleting a
// rule affects work still waiting.
struct Engine : StoreFixture {
  // Turns a storage error into an exception, which fails the test at once. A test that expects an
  // error calls the store directly instead.
  AutomationEvaluation evaluate(const AutomationTrigger& t, const std::string& now = kNow) {
    auto out = store.evaluate_trigger(t, now);
    if (!out) throw std::runtime_error(out.error().text());
    return *out;
  }
  // Gives entries such as "0:performed", sorted by action index. Rows of all triggers of the rule
  // are mixed, so it reads clearly only after a single firing.
  std::vector<std::string> outcomes(const std::string& rule_id) {
    return column(path, "SELECT action_index || ':' || outcome FROM au_executions WHERE rule_id = '" + rule_id +
                            "' ORDER BY action_index");
  }
  // The first value() unwraps the store's result and the second the optional row, so an unknown id
  // throws rather than giving an empty execution.
  RuleExecution execution(const std::string& id) { return store.get_execution(id).value().value(); }
};

TEST_F(Engine, AnImmediateActionIsRecordedPerformedAndHandedOut) {
  // The "in" operator takes a comma separated list, and the space after the comma does not stop a
  // match.
  auto r = make_rule("Watch orders", definition("orderIssued", {notify()}, {{"priority", "in", "high, critical"}}));
  const auto t = trigger("orderIssued", "orderIssued:ord_1", {{"priority", "high"}});
  const auto out = evaluate(t, "2026-03-01T10:00:05Z");
  ASSERT_EQ(out.perform.size(), 1u);
  // An action handed out at once appears in perform only, although its row is stored as well.
  EXPECT_TRUE(out.recorded.empty());
  const ActionRun& run = out.perform[0];
  EXPECT_EQ(run.rule_id, r.id);
  EXPECT_EQ(run.owner_id, "acct_owner");
  EXPECT_EQ(run.action_index, 0);
  EXPECT_EQ(run.action, notify());
  EXPECT_EQ(run.trigger, t);

  const auto e = execution(run.execution_id);
  EXPECT_TRUE(e.id.starts_with("exec_"));
  // The outcome is already performed and the attempt counted before the caller has done anything.
  // A caller whose run fails must report it through set_execution_outcome.
  EXPECT_EQ(e.outcome, "performed");
  EXPECT_EQ(e.attempts, 1);
  EXPECT_EQ(e.rule_revision, r.revision);
  EXPECT_EQ(e.trigger_key, "orderIssued:ord_1");
  EXPECT_EQ(e.trigger, "orderIssued");
  EXPECT_EQ(e.operation_id, "op_1");
  EXPECT_EQ(e.at, "2026-03-01T10:00:05Z");
  EXPECT_EQ(e.source, "live");
  EXPECT_EQ(e.label, action_label(notify(), t));

  // The firing is counted without a new revision or a changed updatedAt.
  const auto after = rule(r.id);
  // Only the counter and last_run_at move. Revision and updated_at belong to edits, so a firing
  // does not look like one.
  EXPECT_EQ(after.executions, 1);
  EXPECT_EQ(after.last_run_at, "2026-03-01T10:00:05Z");
  EXPECT_EQ(after.revision, r.revision);
  EXPECT_EQ(after.updated_at, r.updated_at);
}

TEST_F(Engine, WhatDoesNotFire) {
  // The one rule that could fire here; the others differ from it in status or in trigger name.
  auto enabled = make_rule("enabled", definition("orderIssued", {notify()}, {{"priority", "eq", "high"}}));
  make_rule("disabled", definition("orderIssued", {notify()}), "disabled");
  make_rule("paused", definition("orderIssued", {notify()}), "paused");
  make_rule("other trigger", definition("requestRaised", {notify()}));

  // Each attempt uses a key of its own, so none can come back empty because of de-duplication. The
  // first fails the condition, the second carries the automation source, and the third differs
  // only in the case of the trigger name.
  EXPECT_TRUE(evaluate(trigger("orderIssued", "k1", {{"priority", "low"}})).perform.empty());
  EXPECT_TRUE(evaluate(trigger("orderIssued", "k2", {{"priority", "high"}, {"source", "automation"}})).perform.empty());
  EXPECT_TRUE(evaluate(trigger("OrderIssued", "k3", {{"priority", "high"}})).perform.empty());
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_executions"), std::vector<std::string>{"0"});
  // Only the source "automation" itself is held back.
  const auto out = evaluate(trigger("orderIssued", "k4", {{"priority", "high"}, {"source", "Automation"}}));
  ASSERT_EQ(out.perform.size(), 1u);
  EXPECT_EQ(out.perform[0].rule_id, enabled.id);
}

TEST_F(Engine, AFailedEvaluationRecordsNothingItDidNotHandOut) {
  // Rules fire in name order, so "a" has its row inserted before the insert for "b" is refused.
  auto a = make_rule("a", definition("orderIssued", {notify()}));
  auto b = make_rule("b", definition("orderIssued", {notify()}));
  // The second rule's insert fails after the first rule has fired.
  exec(path, "CREATE TRIGGER refuse_b BEFORE INSERT ON au_executions WHEN NEW.rule_id = '" + b.id +
                 "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  const auto t = trigger("orderIssued", "k1");
  const auto failed = store.evaluate_trigger(t, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AutomationError::Kind::Storage);
  // Had the first firing stayed, its run would be lost: recorded as
  // performed, never handed out, and de-duplicated from then on.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_executions"), std::vector<std::string>{"0"});
  // The counter on the rule is undone along with the execution row, so one transaction must cover
  // both.
  EXPECT_EQ(rule(a.id).executions, 0);
  exec(path, "DROP TRIGGER refuse_b");
  // The same trigger now fires both rules, which shows that the failed attempt left no key behind.
  EXPECT_EQ(evaluate(t).perform.size(), 2u);
}

TEST_F(Engine, RulesFireInNameOrderOncePerKeyWhateverTheFirstOutcome) {
  // Created in the order b, a, c, so a result in creation order would differ from the name order
  // expected below.
  auto b = make_rule("b: approval", definition("requestRaised", {action("requestApproval")}));
  auto a = make_rule("a: notify", definition("requestRaised", {notify()}));
  auto c = make_rule("c: throttled", definition("requestRaised", {notify()}));
  // c's quota is used up by rows of other keys within the hour.
  exec(path, "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, outcome, action_index, "
             "action_kind, label_json, source) SELECT 'exec_old' || value, '" + c.id + "', 1, 'old' || value, "
             "'requestRaised', '2026-03-01T09:30:00Z', 'performed', 0, 'notifyRole', '{}', 'live' "
             "FROM json_each('[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,"
             "31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60]')");

  const auto t = trigger("requestRaised", "requestRaised:req_1");
  const auto first = evaluate(t);
  // Of the three rules only "a" hands out a run; the other two store a row that explains why they
  // did not.
  ASSERT_EQ(first.perform.size(), 1u);
  EXPECT_EQ(first.perform[0].rule_id, a.id);
  ASSERT_EQ(first.recorded.size(), 2u);
  EXPECT_EQ(first.recorded[0].rule_id, b.id);
  EXPECT_EQ(first.recorded[0].outcome, "awaitingApproval");
  EXPECT_EQ(first.recorded[1].rule_id, c.id);
  EXPECT_EQ(first.recorded[1].outcome, "throttled");

  // Rejected, throttled or performed: the same key never fires a rule again.
  ASSERT_TRUE(store.decide_execution(first.recorded[0].id, "acct_m", false, kNow));
  // Being throttled paused the rule. It must be enabled again, or its status and not the key would
  // be what holds it back.
  ASSERT_TRUE(store.set_rule_status(c.id, "enabled", "acct_m", kNow));
  // Two and a half hours after the inserted rows, the quota is free again as well. The key is then
  // the only reason left for not firing.
  const auto second = evaluate(t, "2026-03-01T12:00:00Z");
  EXPECT_TRUE(second.perform.empty());
  EXPECT_TRUE(second.recorded.empty());
  EXPECT_EQ(rule(a.id).executions, 1);
  // Asking for approval counts as an execution even though it was rejected later; being throttled,
  // as for c, does not.
  EXPECT_EQ(rule(b.id).executions, 1);
  EXPECT_EQ(rule(c.id).executions, 0);
}

TEST_F(Engine, QuotaThrottlesTheThirdKeyAndPausesTheRule) {
  auto d = definition("orderIssued", {notify()});
  // The two firings at 10:00 and 10:10 fill the quota, so the one at 10:20 finds two rows in its
  // hour and is refused.
  d.quota_per_hour = 2;
  auto r = make_rule("Quota", d);
  EXPECT_EQ(evaluate(trigger("orderIssued", "k1"), "2026-03-01T10:00:00Z").perform.size(), 1u);
  EXPECT_EQ(evaluate(trigger("orderIssued", "k2"), "2026-03-01T10:10:00Z").perform.size(), 1u);
  const auto third = evaluate(trigger("orderIssued", "k3"), "2026-03-01T10:20:00Z");
  EXPECT_TRUE(third.perform.empty());
  ASSERT_EQ(third.recorded.size(), 1u);
  const RuleExecution& t = third.recorded[0];
  EXPECT_EQ(t.outcome, "throttled");
  // The row stands for the refused firing as a whole and not for one of its actions, hence index
  // -1, an empty kind and no attempts.
  EXPECT_EQ(t.action_index, -1);
  EXPECT_EQ(t.action_kind, "");
  EXPECT_EQ(t.attempts, 0);
  EXPECT_EQ(t.label, TrelmLabel::make("aut.throttled").with_arg("quota", "2"));
  EXPECT_EQ(execution(t.id), t);

  const auto paused = rule(r.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.paused_reason, "quota of 2 executions per hour exceeded");
  EXPECT_EQ(paused.executions, 2);
  // Pausing sets updated_at, which a normal firing leaves alone, but the revision still stays as
  // it was.
  EXPECT_EQ(paused.updated_at, "2026-03-01T10:20:00Z");
  EXPECT_EQ(paused.revision, r.revision);
  // Paused, it no longer fires.
  EXPECT_TRUE(evaluate(trigger("orderIssued", "k4"), "2026-03-01T12:00:00Z").recorded.empty());
}

TEST_F(Engine, QuotaCountsOnlyLiveRowsOfTheLastHourThatDidSomething) {
  auto d = definition("orderIssued", {notify()});
  // With a quota of one, a single wrongly counted row would be enough to throttle the evaluation
  // below.
  d.quota_per_hour = 1;
  auto r = make_rule("Quota", d);
  // The key serves as both the trigger key and the end of the execution id, so each call needs a
  // different one.
  const auto insert = [&](const std::string& key, const std::string& at, const std::string& outcome,
                          const std::string& source = "live") {
    exec(path, "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, outcome, "
               "action_index, action_kind, label_json, source) VALUES ('exec_" + key + "', '" + r.id + "', 1, '" +
               key + "', 'orderIssued', '" + at + "', '" + outcome + "', 0, 'notifyRole', '{}', '" + source + "')");
  };
  // One second more than an hour before the evaluation at 10:00:00, so just outside the window.
  insert("old", "2026-03-01T08:59:59Z", "performed");
  insert("throttled", "2026-03-01T09:30:00Z", "throttled");
  insert("rejected", "2026-03-01T09:30:00Z", "rejected");
  insert("dry", "2026-03-01T09:30:00Z", "performed", "dryRun");
  // None of the four rows counts: one is too old, two have outcomes that performed nothing, and
  // one comes from a dry run.
  EXPECT_EQ(evaluate(trigger("orderIssued", "new"), "2026-03-01T10:00:00Z").perform.size(), 1u);
  // That firing uses the quota up to exactly one hour later.
  const auto next = evaluate(trigger("orderIssued", "newer"), "2026-03-01T11:00:00Z");
  // The row at 10:00:00 is exactly an hour old here and still counts, so the edge of the window is
  // inclusive.
  ASSERT_EQ(next.recorded.size(), 1u);
  EXPECT_EQ(next.recorded[0].outcome, "throttled");
  // The throttled firing paused the rule, which would otherwise stop the next evaluation whatever
  // the quota says.
  ASSERT_TRUE(store.set_rule_status(r.id, "enabled", "acct_m", kNow));
  // A fifth of a second later it lies outside the hour, although as text
  // "…10:00:00Z" sorts after "…10:00:00.2Z".
  EXPECT_EQ(evaluate(trigger("orderIssued", "later"), "2026-03-01T11:00:00.2Z").perform.size(), 1u);
}

TEST_F(Engine, AFiringMayPassTheQuotaWithAllItsActions) {
  auto d = definition("orderIssued", {notify(), notify("a"), notify("b")});
  // The quota is checked once before a firing, not before each action. With no earlier rows, all
  // three actions go out although only two are allowed per hour.
  d.quota_per_hour = 2;
  auto r = make_rule("Many", d);
  EXPECT_EQ(evaluate(trigger("orderIssued", "k1")).perform.size(), 3u);
  // One earlier firing left three rows. Counted by firings that would be 1 of 2 and would pass;
  // counted by rows it is 3 of 2 and is throttled.
  EXPECT_EQ(evaluate(trigger("orderIssued", "k2")).recorded.at(0).outcome, "throttled");
}

TEST_F(Engine, ApprovalStepHoldsTheRestUntilDecided) {
  // The approval step sits in the middle, so the test sees an action before it run and an action
  // after it wait.
  auto r = make_rule("Approve", definition("orderIssued", {notify(), action("requestApproval", "", "Go on?"),
                                                           action("addAnnotation", "", "Noted")}));
  const auto t = trigger("orderIssued", "k1");
  const auto out = evaluate(t);
  ASSERT_EQ(out.perform.size(), 1u);
  EXPECT_EQ(out.perform[0].action_index, 0);
  ASSERT_EQ(out.recorded.size(), 1u);
  EXPECT_EQ(out.recorded[0].outcome, "awaitingApproval");
  EXPECT_EQ(out.recorded[0].action_index, 1);
  // Index 2 has no row at all yet. It is stored only once the approval lets the firing continue.
  EXPECT_EQ(outcomes(r.id), (std::vector<std::string>{"0:performed", "1:awaitingApproval"}));
  EXPECT_EQ(store.list_awaiting_approval().value(), out.recorded);

  const auto approved = store.decide_execution(out.recorded[0].id, "acct_m", true, "2026-03-01T10:05:00Z").value();
  EXPECT_TRUE(approved.recorded.empty());
  // The approval step has nothing to perform itself. Its row becomes approved and the firing goes
  // on with the action after it.
  ASSERT_EQ(approved.perform.size(), 1u);
  EXPECT_EQ(approved.perform[0].action_index, 2);
  EXPECT_EQ(approved.perform[0].action.kind, "addAnnotation");
  EXPECT_EQ(approved.perform[0].owner_id, "acct_owner");
  // Rebuilt from the stored row: no subject, no facts.
  EXPECT_EQ(approved.perform[0].trigger.key, "k1");
  EXPECT_EQ(approved.perform[0].trigger.subject_id, "");
  EXPECT_TRUE(approved.perform[0].trigger.facts.empty());
  EXPECT_EQ(outcomes(r.id), (std::vector<std::string>{"0:performed", "1:approved", "2:performed"}));
  const auto decided = execution(out.recorded[0].id);
  EXPECT_EQ(decided.decided_by, "acct_m");
  EXPECT_EQ(decided.decided_at, "2026-03-01T10:05:00Z");
  EXPECT_TRUE(store.list_awaiting_approval().value().empty());

  // A rejection records nothing more.
  const auto again = evaluate(trigger("orderIssued", "k2"));
  const auto rejected = store.decide_execution(again.recorded.at(0).id, "acct_m", false, kNow).value();
  // A rejection succeeds, but with both lists empty, so the caller has nothing to carry out.
  EXPECT_EQ(rejected, AutomationEvaluation{});
  // The notify at index 0 and the rejected step at index 1; the annotation at index 2 never gets a
  // row.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_executions WHERE trigger_key = 'k2'"),
            std::vector<std::string>{"2"});
}

TEST_F(Engine, AnActionNeedingApprovalRunsItselfOnceApproved) {
  // Here approval is a property of the action, unlike a separate requestApproval step, so a yes
  // has to run the action as well as release those after it.
  RuleAction guarded = notify();
  guarded.requires_approval = true;
  auto r = make_rule("Guarded", definition("orderIssued", {guarded, notify("next")}));
  const auto out = evaluate(trigger("orderIssued", "k1"));
  // The guarded action comes first, so nothing is handed out until the decision, not even the
  // unguarded one behind it.
  ASSERT_TRUE(out.perform.empty());
  const auto id = out.recorded.at(0).id;
  const auto approved = store.decide_execution(id, "acct_m", true, kNow).value();
  ASSERT_EQ(approved.perform.size(), 2u);
  // The waiting row is reused for the run and keeps its id; no second execution is created for the
  // same action.
  EXPECT_EQ(approved.perform[0].execution_id, id);
  EXPECT_EQ(approved.perform[0].action, guarded);
  EXPECT_EQ(approved.perform[1].action, notify("next"));
}

TEST_F(Engine, DecidingTwiceIsAConflict) {
  make_rule("Approve", definition("orderIssued", {action("requestApproval")}));
  const auto a = evaluate(trigger("orderIssued", "k1")).recorded.at(0).id;
  const auto b = evaluate(trigger("orderIssued", "k2")).recorded.at(0).id;
  ASSERT_TRUE(store.decide_execution(a, "acct_m", true, kNow));
  ASSERT_TRUE(store.decide_execution(b, "acct_m", false, kNow));
  // Both answers are refused, including one that repeats the decision already made, so a repeated
  // request is a conflict and not a silent success.
  for (bool approve : {true, false}) {
    const auto second = store.decide_execution(a, "acct_x", approve, kNow);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, AutomationError::Kind::Conflict);
    EXPECT_EQ(second.error().message, "execution is approved");
    EXPECT_EQ(store.decide_execution(b, "acct_x", approve, kNow).error().message, "execution is rejected");
  }
  // The refused attempts by acct_x leave the first decider in place.
  EXPECT_EQ(execution(a).decided_by, "acct_m");
  EXPECT_EQ(store.decide_execution("exec_nobody", "acct_m", true, kNow).error().kind, AutomationError::Kind::NotFound);
}

TEST_F(Engine, ADeletedRulesExecutionsWait) {
  auto r = make_rule("Gone", definition("orderIssued", {action("requestApproval")}));
  auto delayed = notify();
  // Gives the second rule a scheduled row, so that both kinds of waiting work are covered: one by
  // decision, one by time.
  delayed.delay_minutes = 5;
  auto s = make_rule("Gone too", definition("orderIssued", {delayed}));
  const auto out = evaluate(trigger("orderIssued", "k1"));
  // By name order, "Gone" supplies the first row and "Gone too" the second.
  ASSERT_EQ(out.recorded.size(), 2u);
  // Deleting a rule keeps its executions, which can still be read by id afterwards.
  ASSERT_TRUE(store.delete_rule(r.id));
  ASSERT_TRUE(store.delete_rule(s.id));
  EXPECT_EQ(store.decide_execution(out.recorded[0].id, "acct_m", true, kNow).error().kind,
            AutomationError::Kind::NotFound);
  // The row was due at 10:05, but its rule is gone. It is passed over and stays scheduled, unlike
  // a row whose rule was changed, which is marked failed.
  EXPECT_TRUE(store.due_runs("2026-03-01T11:00:00Z").value().empty());
  EXPECT_EQ(execution(out.recorded[1].id).outcome, "scheduled");
}

TEST_F(Engine, ADelayedActionIsDueAtItsTimeAndHandedOutOnce) {
  RuleAction later = notify();
  // The delay counts from the evaluation's time: 10:00 plus 30 minutes gives the due time of 10:30
  // checked below.
  later.delay_minutes = 30;
  auto r = make_rule("Later", definition("orderIssued", {later, action("addAnnotation", "", "now")}));
  const auto out = evaluate(trigger("orderIssued", "k1"), "2026-03-01T10:00:00Z");
  ASSERT_EQ(out.recorded.size(), 1u);
  EXPECT_EQ(out.recorded[0].outcome, "scheduled");
  EXPECT_EQ(out.recorded[0].due_at, "2026-03-01T10:30:00Z");
  // Nothing has been tried yet; the attempt is counted when the run is handed out.
  EXPECT_EQ(out.recorded[0].attempts, 0);
  // The action after it is not held back.
  ASSERT_EQ(out.perform.size(), 1u);
  EXPECT_EQ(out.perform[0].action_index, 1);
  EXPECT_EQ(execution(out.perform[0].execution_id).at, "2026-03-01T10:00:00Z");

  // With a fraction of a second the check must compare times and not text, and half a second early
  // is still too early.
  EXPECT_TRUE(store.due_runs("2026-03-01T10:29:59.5Z").value().empty());
  EXPECT_TRUE(store.due_runs("2026-03-01T10:29:59Z").value().empty());
  // The due time itself is included, so a poll at exactly 10:30:00 gets the run.
  const auto due = store.due_runs("2026-03-01T10:30:00Z").value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].execution_id, out.recorded[0].id);
  EXPECT_EQ(due[0].action, later);
  EXPECT_EQ(due[0].owner_id, "acct_owner");
  EXPECT_EQ(due[0].trigger.key, "k1");
  const auto e = execution(out.recorded[0].id);
  // due_runs changes the row to performed and counts the attempt as it hands the run out. That is
  // why the two calls that follow, even one much later, return nothing.
  EXPECT_EQ(e.outcome, "performed");
  EXPECT_EQ(e.attempts, 1);
  EXPECT_TRUE(store.due_runs("2026-03-01T10:30:00Z").value().empty());
  EXPECT_TRUE(store.due_runs("2026-03-02T00:00:00Z").value().empty());
  (void)r;
}

TEST_F(Engine, DueRunsComeInTimeOrder) {
  RuleAction a = notify("a"), b = notify("b");
  a.delay_minutes = 1;
  b.delay_minutes = 1;
  make_rule("A", definition("orderIssued", {a}));
  make_rule("B", definition("orderIssued", {b}));
  // Due at …:01:05.1Z and …:01:05Z: as text the first sorts before the second.
  evaluate(trigger("orderIssued", "k1"), "2026-03-01T10:00:05.1Z");
  evaluate(trigger("orderIssued", "k2"), "2026-03-01T10:00:05Z");
  const auto due = store.due_runs("2026-03-01T10:02:00Z").value();
  // Two rules times two triggers gives four runs, all due before 10:02.
  ASSERT_EQ(due.size(), 4u);
  // k2 was evaluated second but is due a tenth of a second earlier, so its two runs come first.
  EXPECT_EQ(due[0].trigger.key, "k2");
  EXPECT_EQ(due[1].trigger.key, "k2");
  EXPECT_EQ(due[2].trigger.key, "k1");
}

TEST_F(Engine, RetriesUpToMaxRetries) {
  auto d = definition("orderIssued", {notify()});
  // Permits two retries after the first attempt, three attempts in all.
  d.max_retries = 2;
  make_rule("Retry twice", d);
  d.max_retries = 0;
  make_rule("Never retry", d);
  const auto out = evaluate(trigger("orderIssued", "k1"));
  ASSERT_EQ(out.perform.size(), 2u);
  const auto twice = out.perform[1].execution_id;  // by name: "Never retry" first
  const auto never = out.perform[0].execution_id;

  std::vector<std::int64_t> attempts;
  // The evaluation counted attempt 1. The first two rounds raise it to 2 and 3; in the third round
  // attempts exceed max_retries, no run comes back and the loop ends.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.set_execution_outcome(twice, "failed", "no route", "2026-03-01T10:01:00Z"));
    auto run = store.retry_execution(twice, "2026-03-01T10:02:00Z").value();
    if (!run) break;
    EXPECT_EQ(run->execution_id, twice);
    // A retry rebuilds the trigger from the stored row and gives it the time of the retry, not of
    // the original event.
    EXPECT_EQ(run->trigger.at, "2026-03-01T10:02:00Z");
    attempts.push_back(execution(twice).attempts);
  }
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{2, 3}));
  // The refused third retry leaves the row as the last failure set it.
  EXPECT_EQ(execution(twice).outcome, "failed");
  // Nobody decided this execution, so reporting the failure filled in decided_at.
  EXPECT_EQ(execution(twice).decided_at, "2026-03-01T10:01:00Z");

  ASSERT_TRUE(store.set_execution_outcome(never, "failed", "no route", kNow));
  // One attempt is already more than zero retries allow, so the first failure is final.
  EXPECT_FALSE(store.retry_execution(never, kNow).value());
  // Not failed, unknown: nothing to retry.
  ASSERT_TRUE(store.set_execution_outcome(never, "performed", "", kNow));
  EXPECT_FALSE(store.retry_execution(never, kNow).value());
  EXPECT_FALSE(store.retry_execution("exec_nobody", kNow).value());
  // Reporting an outcome for an unknown id counts as success, so a caller gets no hint that no row
  // was changed.
  EXPECT_TRUE(store.set_execution_outcome("exec_nobody", "failed", "x", kNow));
}

TEST_F(Engine, AnApprovedActionIsRetriedOnceMoreThanOneHandedOutByAnEvaluation) {
  RuleAction guarded = notify();
  guarded.requires_approval = true;
  make_rule("Guarded", definition("orderIssued", {guarded}));
  // The row is stored as awaiting approval, before any attempt has been counted.
  const auto id = evaluate(trigger("orderIssued", "k1")).recorded.at(0).id;
  ASSERT_EQ(store.decide_execution(id, "acct_m", true, "2026-03-01T10:05:00Z").value().perform.size(), 1u);
  ASSERT_TRUE(store.set_execution_outcome(id, "failed", "offline", "2026-03-01T10:06:00Z"));
  // The approval had already set decided_at, and the later failure at 10:06 does not overwrite it.
  EXPECT_EQ(execution(id).decided_at, "2026-03-01T10:05:00Z");
  ASSERT_TRUE(store.retry_execution(id, kNow).value());
  // The run handed out by the approval was not counted, so the retry raises attempts from 0 to 1.
  // An evaluation would have stored 1 straight away, which is where the extra retry comes from.
  EXPECT_EQ(execution(id).attempts, 1);
  ASSERT_TRUE(store.set_execution_outcome(id, "failed", "offline", kNow));
  EXPECT_FALSE(store.retry_execution(id, kNow).value());
}

// Changing the rule between the recording and the performing must not let
// a delayed run, a yes or a retry perform an action that was never recorded.
TEST_F(Engine, AChangedActionIsNotPerformedInPlaceOfTheRecordedOne) {
  RuleAction later = notify();
  later.delay_minutes = 10;
  RuleAction guarded = action("addAnnotation", "", "Write it down");
  guarded.requires_approval = true;
  auto r = make_rule("Changing", definition("orderIssued", {later, guarded, notify("third")}));
  // The delayed action and the guarded one are stored as waiting. The third stands behind the
  // guard and has no row.
  const auto out = evaluate(trigger("orderIssued", "k1"));
  ASSERT_EQ(out.recorded.size(), 2u);
  const auto scheduled = out.recorded[0].id;
  const auto awaiting = out.recorded[1].id;

  // Giving the id of an existing rule makes upsert_rule replace that rule instead of adding one.
  RuleInput change;
  change.id = r.id;
  change.name = r.name;
  // Delay and approval flag stay the same in both replacements, so only what the actions do tells
  // them apart from the recorded ones.
  RuleAction other_later = notify("someone else");
  other_later.delay_minutes = 10;
  RuleAction other_guarded = action("createRequest", "", "Order fuel");
  other_guarded.requires_approval = true;
  change.definition = definition("orderIssued", {other_later, other_guarded, notify("third")});
  ASSERT_TRUE(store.upsert_rule(change, "acct_owner", "acct_owner", kNow));

  // The run was due at 10:10, so it is looked at here, found to differ from the rule's present
  // action, and marked failed instead of being handed out.
  EXPECT_TRUE(store.due_runs("2026-03-01T11:00:00Z").value().empty());
  EXPECT_EQ(execution(scheduled).outcome, "failed");
  EXPECT_EQ(execution(scheduled).failure, "rule changed since the action was recorded");

  const auto approved = store.decide_execution(awaiting, "acct_m", true, kNow).value();
  // The unchanged third action is not released either: when the approved action cannot run, the
  // firing ends there.
  EXPECT_EQ(approved, AutomationEvaluation{});
  const auto e = execution(awaiting);
  EXPECT_EQ(e.outcome, "failed");
  EXPECT_EQ(e.failure, "rule changed since the action was recorded");
  // The answer is still credited to the person who gave it, although the outcome is failed and not
  // approved.
  EXPECT_EQ(e.decided_by, "acct_m");
  EXPECT_EQ(outcomes(r.id), (std::vector<std::string>{"0:failed", "1:failed"}));
  // A second yes finds it decided.
  EXPECT_EQ(store.decide_execution(awaiting, "acct_m", true, kNow).error().message, "execution is failed");

  // A retry of a failed action whose rule changed is refused as well.
  auto d = definition("requestRaised", {notify()});
  // Leaves plenty of retries, so a refusal below cannot be due to the attempt limit.
  d.max_retries = 3;
  auto retried = make_rule("Retried", d);
  const auto failed = evaluate(trigger("requestRaised", "k2")).perform.at(0).execution_id;
  ASSERT_TRUE(store.set_execution_outcome(failed, "failed", "offline", kNow));
  change.id = retried.id;
  change.name = retried.name;
  // Only the target of the notification changes, and that is enough for the retry to be refused.
  change.definition = definition("requestRaised", {notify("elsewhere")});
  change.definition.max_retries = 3;
  ASSERT_TRUE(store.upsert_rule(change, "acct_owner", "acct_owner", kNow));
  EXPECT_FALSE(store.retry_execution(failed, kNow).value());
  // The new reason replaces "offline", so the row tells why it cannot be tried again.
  EXPECT_EQ(execution(failed).failure, "rule changed since the action was recorded");

  // A rule cut short: the action at the index is gone.
  RuleAction tail = notify("tail");
  // Delayed, so that a row for index 1 is waiting when the rule shrinks to a single action at
  // index 0.
  tail.delay_minutes = 1;
  auto shortened = make_rule("Shortened", definition("preflightNoGo", {notify(), tail}));
  const auto waiting = evaluate(trigger("preflightNoGo", "k3")).recorded.at(0).id;
  change.id = shortened.id;
  change.name = shortened.name;
  change.definition = definition("preflightNoGo", {notify()});
  ASSERT_TRUE(store.upsert_rule(change, "acct_owner", "acct_owner", kNow));
  // A missing action is handled like a changed one: the due row is not handed out and ends as
  // failed.
  EXPECT_TRUE(store.due_runs("2026-03-01T11:00:00Z").value().empty());
  EXPECT_EQ(execution(waiting).outcome, "failed");
}

TEST_F(Engine, AnUnchangedActionStillRunsAfterOtherEdits) {
  RuleAction later = notify();
  later.delay_minutes = 10;
  auto r = make_rule("Edited", definition("orderIssued", {later}));
  const auto id = evaluate(trigger("orderIssued", "k1")).recorded.at(0).id;
  // Changes the name, condition, quota and owner but leaves the action as recorded. Only the
  // action decides whether waiting work may go ahead.
  RuleInput change;
  change.id = r.id;
  change.name = "Edited name";
  change.definition = definition("orderIssued", {later}, {{"priority", "eq", "high"}});
  change.definition.quota_per_hour = 5;
  ASSERT_TRUE(store.upsert_rule(change, "acct_other", "acct_other", kNow));
  const auto due = store.due_runs("2026-03-01T11:00:00Z").value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].execution_id, id);
  // The owner is read from the rule when the run is handed out, so work recorded under acct_owner
  // now runs for acct_other.
  EXPECT_EQ(due[0].owner_id, "acct_other");
}

TEST_F(Engine, DryRunStoresNothing) {
  RuleAction later = notify();
  later.delay_minutes = 15;
  // dry_run takes a definition rather than a stored rule, so it can try out a rule that was never
  // saved.
  auto d = validate_definition(
               definition("orderIssued", {notify(), later, action("requestApproval"), notify("after")},
                          {{"priority", "eq", "high"}}))
               .value();
  const auto t = trigger("orderIssued", "orderIssued:ord_7", {{"priority", "high"}});
  const auto first = dry_run(d, t, kNow);
  // Three rows for four actions: the approval step ends the simulation, as it would halt a live
  // firing, so "after" does not appear.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].outcome, "dryRun");
  // With no stored rule behind it, a simulated row has an empty id, an empty rule id and revision
  // 0.
  EXPECT_EQ(first[0].id, "");
  EXPECT_EQ(first[0].rule_id, "");
  EXPECT_EQ(first[0].rule_revision, 0);
  EXPECT_EQ(first[0].source, "dryRun");
  EXPECT_EQ(first[0].trigger_key, "orderIssued:ord_7");
  EXPECT_EQ(first[0].label, action_label(notify(), t));
  EXPECT_EQ(first[1].outcome, "scheduled");
  // Fifteen minutes after kNow, which the delay is added to just as in a live evaluation.
  EXPECT_EQ(first[1].due_at, "2026-03-01T10:15:00Z");
  EXPECT_EQ(first[2].outcome, "awaitingApproval");
  // Repeating the call gives equal rows. No random id goes into them, and the key is not
  // remembered as it would be after a live firing.
  EXPECT_EQ(dry_run(d, t, kNow), first);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_executions"), std::vector<std::string>{"0"});

  // A dry run obeys the same filters as a live one: the condition, the trigger name and the ban on
  // the automation's own events.
  EXPECT_TRUE(dry_run(d, trigger("orderIssued", "k", {{"priority", "low"}}), kNow).empty());
  EXPECT_TRUE(dry_run(d, trigger("requestRaised", "k", {{"priority", "high"}}), kNow).empty());
  EXPECT_TRUE(dry_run(d, trigger("orderIssued", "k", {{"priority", "high"}, {"source", "automation"}}), kNow).empty());
}

TEST_F(Engine, ListsAreLimitedAndInTimeOrder) {
  auto r = make_rule("Listed", definition("orderIssued", {notify()}));
  // Inserts 600 rows, more than the list will return, with zero-padded ids from exec_0001 to
  // exec_0600 and one shared time.
  exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
             "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, outcome, "
             "action_index, action_kind, label_json, source) SELECT printf('exec_%04d', i), '" + r.id + "', 1, "
             "'k' || i, 'orderIssued', '2026-03-01T09:00:00Z', 'performed', 0, 'notifyRole', '{}', 'live' FROM n");
  // The limit is clamped to between 1 and 500, so zero still gives one row and the largest 64 bit
  // value gives 500.
  EXPECT_EQ(store.list_executions(r.id, 0).value().size(), 1u);
  EXPECT_EQ(store.list_executions(r.id, 10000).value().size(), 500u);
  EXPECT_EQ(store.list_executions(r.id, ~std::uint64_t{0}).value().size(), 500u);
  EXPECT_EQ(store.list_executions(r.id, 7).value().size(), 7u);
  // An unknown rule gives an empty list and not an error.
  EXPECT_TRUE(store.list_executions("rule_nobody", 10).value().empty());

  // Chronological, not textual: "…05.1Z" is after "…05Z".
  exec(path, "UPDATE au_executions SET at = '2026-03-01T10:00:05.1Z' WHERE id = 'exec_0001';"
             "UPDATE au_executions SET at = '2026-03-01T10:00:05Z' WHERE id = 'exec_0002';"
             "UPDATE au_executions SET outcome = 'awaitingApproval' WHERE id IN ('exec_0001', 'exec_0002', "
             "'exec_0003')");
  // Executions list newest first: 10:00:05.1, then 10:00:05, ahead of the rows at 09:00.
  const auto newest = store.list_executions(r.id, 2).value();
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].id, "exec_0001");
  EXPECT_EQ(newest[1].id, "exec_0002");
  // Waiting approvals list the other way round, oldest first, so exec_0003 with its 09:00 comes
  // before the two from 10:00.
  const auto awaiting = store.list_awaiting_approval().value();
  ASSERT_EQ(awaiting.size(), 3u);
  EXPECT_EQ(awaiting[0].id, "exec_0003");
  EXPECT_EQ(awaiting[1].id, "exec_0002");
  EXPECT_EQ(awaiting[2].id, "exec_0001");
}

TEST_F(Engine, StoredRowsThatNoLongerReadStillList) {
  auto r = make_rule("Damaged", definition("orderIssued", {notify()}));
  evaluate(trigger("orderIssued", "k1"));
  exec(path, "UPDATE au_executions SET label_json = 'not json', rule_revision = -2");
  // One damaged row must not make the whole list fail. The unreadable label becomes an empty one
  // and the negative revision becomes 0, while the row itself is kept.
  const auto listed = store.list_executions(r.id, 10).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].label, TrelmLabel{});
  EXPECT_EQ(listed[0].rule_revision, 0);
}

}  // namespace
