// The automation runner over real auth.db, operations.db, automation.db and
// debrief.db files in a temporary folder and a real hub with a connection for
// every member: the tick's cursor over the operations journal, each action
// performed as the rule's owner, outcomes, retries, the owners' notices and
// the change frames.

#include "rpc/automation/automation_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "debrief/annotations.hpp"
#include "debrief/store.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "rpc/automation/packs_rpc.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"

namespace automation_runner_test {

using automation::ActionRun;
using automation::AutomationTrigger;
using automation::RuleAction;
using automation::RuleDefinition;
using automation::RuleExecution;
using nlohmann::json;
using rpc_test::outcome;

// The tests' own present. Ticks and firings take the time as an argument, so minutes and hours
// pass without any waiting.
constexpr const char* kT0 = "2026-03-01T10:00:00Z";

// kT0 plus the seconds, as time text.
std::string later(std::int64_t seconds) {
  // The seconds are widened before they become milliseconds. As an example, later(5 * 60) is five
  // minutes past ten on the same day.
  return common::ms_to_rfc3339(common::parse_time_ms(kT0) + common::i128{seconds} * 1000);
}

// Builds the common fields of a step; a delay or a demand for approval is set on the result by the
// tests that need one.
RuleAction action(std::string kind, std::string target = "", std::string text = "", std::string detail = "") {
  RuleAction a;
  a.kind = std::move(kind);
  a.target = std::move(target);
  a.text = std::move(text);
  a.detail = std::move(detail);
  return a;
}

// Members are named in the list `targets`, unlike the other kinds here, which use the single
// `target`.
RuleAction notify_members(std::vector<std::string> targets, std::string text) {
  RuleAction a = action("notifyMembers", "", std::move(text));
  a.targets = std::move(targets);
  return a;
}

// Quota and retries keep the defaults of RuleDefinition unless a test sets them afterwards.
RuleDefinition definition(std::string trigger, std::vector<RuleAction> actions) {
  RuleDefinition d;
  d.trigger = std::move(trigger);
  d.actions = std::move(actions);
  return d;
}

// A trigger of the given kind and key on the operation.
AutomationTrigger trigger(const std::string& kind, const std::string& key, const std::string& operation = "op_x") {
  AutomationTrigger t;
  t.kind = kind;
  // A rule takes a given key once, so a test that wants a second firing has to pass another key.
  t.key = key;
  t.at = kT0;
  t.operation_id = operation;
  t.subject_id = operation;
  return t;
}

// Members A (administrator), M (operations), G (logistics), X (logistics, but a disabled account)
// and P (plain member) all have a connection, so a test can prove both who was reached and who was
// not. Rules belong to M unless a test says otherwise. Tests drive the runner through tick(),
// fire() and perform_action() and read the results from the stores and from the queued frames.
class Runner : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first: the folder, the account store and the hub used below belong to
    // it.
    RpcFixture::SetUp();
    auto logistics = state_.auth->create_role("Logistics", "", 1, {"manageLogistics"});
    auto ops_role = state_.auth->create_role("Ops", "", 2, {"manageOperations"});
    ASSERT_TRUE(logistics && ops_role);
    ops_role_ = ops_role->id;
    // Created in this order, which is the order notices go out in.
    add_account("usr_a", "ada", {"role_owner"}, false, "2024-01-01T00:00:00Z");
    add_account("usr_m", "mara", {ops_role_}, false, "2024-01-02T00:00:00Z");
    add_account("usr_g", "gus", {logistics->id}, false, "2024-01-03T00:00:00Z");
    add_account("usr_x", "xan", {logistics->id}, true, "2024-01-04T00:00:00Z");
    add_account("usr_p", "piet", {"role_member"}, false, "2024-01-05T00:00:00Z");
    for (const char* user : {"usr_a", "usr_m", "usr_g", "usr_x", "usr_p"}) listen(user);

    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.debrief, "debrief.db"));
    // Last, because the runner is built from the state and must find the operations and debrief
    // stores in it.
    open_automation();
  }

  // A fresh automation store handle (with the seams given) and a runner over
  // it, as after a restart: no cursor.
  void open_automation(automation::AutomationStoreOptions options = {}) {
    // The same file is opened again, so rules and executions outlive a second call, while the
    // runner and its cursor are new.
    auto store = automation::AutomationStore::open(dir_ / "automation.db", std::move(options));
    ASSERT_TRUE(store) << store.error().text();
    state_.automation = std::make_shared<const automation::AutomationStore>(std::move(*store));
    runner_ = packs_rpc::AutomationRunner::for_state(state_);
    // Puts the same runner into the state, so code that reaches it through the state and tests
    // that call it directly share one cursor.
    state_.automation_triggers = runner_;
  }

  const automation::AutomationStore& store() const { return *state_.automation; }
  operations::OpsStore& ops() { return *state_.ops; }

  // A connection of the member whose queue holds everything a test sends.
  void listen(const std::string& user) {
    auto queue = std::make_shared<server::OutboundQueue>(4096);
    state_.hub->register_connection(user, "dev_1", "ses_" + user, queue,
                                    std::make_shared<std::atomic<std::uint64_t>>(0), 1 << 24);
    queues_[user] = queue;
  }

  // The frames that reached the member since the last look, of that payload type.
  std::vector<json> frames(const std::string& user, const std::string& type) {
    // Queued frames first move into the member's backlog, and just the matching ones leave it. A
    // look for notices therefore does not lose the change frames that a later look asks for.
    std::vector<json>& seen = seen_[user];
    while (auto f = queues_.at(user)->try_pop()) seen.push_back(json::parse(f->frame->text()));
    std::vector<json> out;
    // The predicate also collects: a matching frame is copied out before it is erased, and the
    // others stay in the backlog.
    std::erase_if(seen, [&](const json& frame) {
      if (frame["payload"].value("type", "") != type) return false;
      out.push_back(frame);
      return true;
    });
    return out;
  }
  // Just the texts of the member's notices since the last look.
  std::vector<std::string> notice_texts(const std::string& user) {
    std::vector<std::string> texts;
    for (const json& f : frames(user, "automationNotice")) texts.push_back(f["payload"]["text"]);
    return texts;
  }
  // Queue and backlog are both emptied; with one of them left, frames from the set-up would turn
  // up in a later look.
  void forget_frames() {
    for (auto& [user, queue] : queues_) {
      while (queue->try_pop()) {
      }
      seen_[user].clear();
    }
  }

  // An enabled rule owned by `owner`.
  std::string enable_rule(const std::string& name, const RuleDefinition& d, const std::string& owner = "usr_m") {
    // An empty id asks for a new rule, whose id comes back. Saving does not enable it, so that is
    // a second call; a failed save is reported and gives an empty id.
    auto saved = store().upsert_rule({"", name, "", d, ""}, owner, owner, kT0);
    EXPECT_TRUE(saved) << saved.error().text();
    if (!saved) return "";
    auto enabled = store().set_rule_status(saved->id, "enabled", owner, kT0);
    EXPECT_TRUE(enabled) << enabled.error().text();
    return saved->id;
  }
  // A rule that cannot be read is a test failure, but the test goes on with an empty rule instead
  // of reading through nothing.
  automation::AutomationRule rule(const std::string& id) {
    auto r = store().get_rule(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : automation::AutomationRule{};
  }
  // The store lists newest first. The limit of 500 lies well above what any test reads through
  // this helper.
  std::vector<RuleExecution> executions(const std::string& rule_id) {
    auto list = store().list_executions(rule_id, 500);
    EXPECT_TRUE(list) << list.error().text();
    return list ? *list : std::vector<RuleExecution>{};
  }
  // "<outcome> <attempts> <failure>" of each execution, oldest first.
  std::vector<std::string> outcomes(const std::string& rule_id) {
    // Inserting at the front turns the store's newest-first list round. Without a failure the text
    // ends in a blank, as in "performed 1 ".
    std::vector<std::string> out;
    for (const auto& e : executions(rule_id))
      out.insert(out.begin(), e.outcome + " " + std::to_string(e.attempts) + " " + e.failure);
    return out;
  }
  std::vector<std::string> trigger_keys(const std::string& rule_id) {
    std::vector<std::string> keys;
    for (const auto& e : executions(rule_id)) keys.insert(keys.begin(), e.trigger_key);
    return keys;
  }

  // An operation in staging with P confirmed: it takes orders and requests
  // and may go live.
  std::string staging_operation(const std::string& name) {
    // These steps all change the operations store, so a test that calls this before the first tick
    // leaves journal entries behind that must not fire.
    operations::OperationCreateParams p;
    p.name = name;
    auto made = ops().create_operation(p, "usr_m", kT0);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    const std::string id = made->value.id;
    for (const char* status : {"published", "staging"})
      EXPECT_TRUE(ops().set_operation_status_manual(id, status, "usr_m", kT0)) << status;
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    EXPECT_TRUE(ops().set_participation_unkeyed(id, "usr_p", yes, "usr_p", kT0));
    return id;
  }
  // Addressed to P, whom staging_operation confirmed as a participant.
  std::string issue_order(const std::string& operation) {
    operations::OrderIssueParams p;
    p.operation_id = operation;
    p.text = "Hold the ridge";
    p.priority = "high";
    p.recipient_ids = {"usr_p"};
    auto issued = ops().issue_order(p, "usr_m", kT0);
    EXPECT_TRUE(issued) << issued.error().text();
    return issued ? issued->value.id : "";
  }
  // Changes an order that already exists, which gives the journal another entry for the same order
  // without a new one being issued.
  void receipt(const std::string& order, const char* state) {
    auto r = ops().set_order_receipt(nullptr, order, "usr_p", state, "", "usr_p", kT0);
    EXPECT_TRUE(r) << r.error().text();
  }
  // The number of the newest journal entry. A cursor equal to it means that the runner has nothing
  // left to read.
  std::uint64_t head() {
    auto h = ops().journal_head();
    EXPECT_TRUE(h);
    return h ? *h : 0;
  }

  // Makes a run by hand, with no rule or execution behind it in the store, so perform_action can
  // be tested without a firing. The ids "exec_t" and "rule_t" exist nowhere else.
  ActionRun run_of(const RuleAction& a, const std::string& operation = "op_x", const std::string& owner = "usr_m") {
    return ActionRun{"exec_t", "rule_t", owner, 0, a, trigger("operationStatus", "k", operation)};
  }

  std::string ops_role_;
  std::shared_ptr<packs_rpc::AutomationRunner> runner_;
  std::map<std::string, std::shared_ptr<server::OutboundQueue>> queues_;
  // Frames already taken from a queue but not yet asked for by type.
  std::map<std::string, std::vector<json>> seen_;
};

// --- the tick -------------------------------------------------------------------

TEST_F(Runner, TheFirstTickTakesTheJournalEndSoOnlyLaterChangesFire) {
  const std::string op = staging_operation("Raid");
  // Issued before the runner has a cursor, with the rule enabled before the tick, so nothing but
  // the cursor's starting point can keep it from firing.
  const std::string before = issue_order(op);
  const std::string r = enable_rule("New orders", definition("orderIssued", {notify_members({"usr_p"}, "Orders!")}));

  EXPECT_FALSE(runner_->cursor());
  runner_->tick(later(1));
  // The first tick just takes up its position; the entries up to there are not looked at for
  // triggers.
  EXPECT_EQ(runner_->cursor(), head());
  EXPECT_TRUE(executions(r).empty()) << "changes before the first tick never fire";

  const std::string after = issue_order(op);
  runner_->tick(later(2));
  EXPECT_EQ(runner_->cursor(), head());
  EXPECT_EQ(trigger_keys(r), std::vector<std::string>{"orderIssued:" + after});
  const auto notices = frames("usr_p", "automationNotice");
  ASSERT_EQ(notices.size(), 1u);
  const RuleExecution e = executions(r).at(0);
  // The whole frame is compared, so an added or missing field fails too. The execution's id is
  // made by the store and has to be read back from it.
  EXPECT_EQ(notices[0], (json{{"v", 1},
                              {"kind", "event"},
                              {"payload",
                               {{"at", later(2)},
                                {"executionId", e.id},
                                {"operationId", op},
                                {"ruleId", r},
                                {"text", "Orders!"},
                                {"trigger", "orderIssued"},
                                {"type", "automationNotice"}}}}));
  EXPECT_EQ(e.outcome, "performed");
  EXPECT_EQ(e.attempts, 1);
  // A tick with nothing new fires nothing and keeps the cursor.
  runner_->tick(later(3));
  EXPECT_EQ(runner_->cursor(), head());
  EXPECT_EQ(executions(r).size(), 1u);
}

// Begun at the journal's end when the server starts: a change made before
// the first tick (its pass held up by the steps before it) fires; one made
// before the start does not.
TEST_F(Runner, BegunAtTheStartAChangeBeforeTheFirstTickFires) {
  const std::string op = staging_operation("Raid");
  const std::string r = enable_rule("New orders", definition("orderIssued", {notify_members({"usr_p"}, "Orders!")}));
  (void)issue_order(op);

  // Sets the cursor without a tick. The order above now lies behind it and the one below ahead of
  // it, so the first tick already has something to fire on.
  runner_->begin_at_journal_end();
  EXPECT_EQ(runner_->cursor(), head());
  const std::string after_start = issue_order(op);
  runner_->tick(later(1));
  EXPECT_EQ(trigger_keys(r), std::vector<std::string>{"orderIssued:" + after_start});
  EXPECT_EQ(frames("usr_p", "automationNotice").size(), 1u);
  EXPECT_EQ(runner_->cursor(), head());
}

TEST_F(Runner, AnOrderFiresOncePerRuleAndAnEditOfAnOrderIssuedBeforeTheBatchFiresNothing) {
  const std::string op = staging_operation("Raid");
  // Takes the cursor past the set-up, so the batch of the next tick holds the order and its
  // receipt and nothing else.
  runner_->tick(later(1));
  const std::string r1 = enable_rule("One", definition("orderIssued", {notify_members({"usr_p"}, "one")}));
  const std::string r2 = enable_rule("Two", definition("orderIssued", {notify_members({"usr_g"}, "two")}));

  // Created and edited within one batch: one firing per rule.
  const std::string order = issue_order(op);
  // A second entry for the same order in one batch. Both would give the key "orderIssued:" plus
  // the order's id, so the two rules must end with one execution each.
  receipt(order, "acknowledged");
  runner_->tick(later(2));
  EXPECT_EQ(trigger_keys(r1), std::vector<std::string>{"orderIssued:" + order});
  EXPECT_EQ(trigger_keys(r2), std::vector<std::string>{"orderIssued:" + order});
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"one"});
  EXPECT_EQ(notice_texts("usr_g"), std::vector<std::string>{"two"});

  // A rule enabled since: the edit of the still issued order is no new order.
  const std::string r3 = enable_rule("Three", definition("orderIssued", {notify_members({"usr_a"}, "three")}));
  // Rules One and Two have this key already and would stay quiet either way; only rule Three can
  // show that the edit counts as no new order.
  receipt(order, "in_progress");
  runner_->tick(later(3));
  EXPECT_TRUE(executions(r3).empty());

  // Once it is no longer issued the snapshot does not know it: the upsert
  // fires again under the same key, which only the newer rule has not seen.
  auto done = ops().set_order_status(nullptr, order, "completed", "usr_m", kT0);
  ASSERT_TRUE(done) << done.error().text();
  runner_->tick(later(4));
  EXPECT_EQ(trigger_keys(r3), std::vector<std::string>{"orderIssued:" + order});
  // The older rules met the key again in this tick, and the repeated key added no execution.
  EXPECT_EQ(executions(r1).size(), 1u);
  EXPECT_EQ(executions(r2).size(), 1u);
}

TEST_F(Runner, AfterTheRingDroppedUnseenChangesTheCursorJumpsToTheNewestSeq) {
  const std::string op = staging_operation("Raid");
  const std::string r = enable_rule("New orders", definition("orderIssued", {notify_members({"usr_p"}, "x")}));
  runner_->tick(later(1));
  const std::string lost = issue_order(op);
  // More changes than the ring keeps: the order's entry is gone from it.
  for (std::size_t i = 0; i <= operations::kEventRingCapacity; ++i)
    ASSERT_TRUE(ops().upsert_qualification("", "Pilot " + std::to_string(i), "flight", "", "usr_m", kT0));
  // The loop made one change more than the capacity, so the ring has lost the order's entry and
  // the one following it. The entry right after the cursor is gone, and the runner has to notice
  // the gap.
  runner_->tick(later(2));
  EXPECT_EQ(runner_->cursor(), head());
  EXPECT_TRUE(executions(r).empty()) << "skipped changes are not replayed";

  const std::string next = issue_order(op);
  // The runner must not stay stuck after the jump: a change made afterwards fires as usual.
  runner_->tick(later(3));
  EXPECT_EQ(trigger_keys(r), std::vector<std::string>{"orderIssued:" + next});
  EXPECT_NE(lost, next);
}

// The cursor is taken from the journal's end, which the store keeps in
// memory, not from a whole snapshot: one that cannot be read stops neither
// the first tick nor the changes after it.
TEST_F(Runner, TheCursorIsTakenFromTheJournalEndWhileNoSnapshotCanBeRead) {
  const std::string op = staging_operation("Raid");
  const std::string r = enable_rule("Status", definition("operationStatus", {notify_members({"usr_p"}, "moved")}));
  {
    // A second connection takes away a table that the snapshot reads, while the store under test
    // stays open on the same file.
    auto db = common::sqlite::Connection::open(dir_ / "operations.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("ALTER TABLE log_transfers RENAME TO log_transfers_away"));
  }
  // Proves the set-up: without a failing snapshot the rest of the test would show nothing.
  ASSERT_FALSE(ops().snapshot());
  runner_->tick(later(1));
  EXPECT_EQ(runner_->cursor(), head());

  ASSERT_TRUE(ops().set_operation_status_manual(op, "live", "usr_m", kT0));
  // Without the known orders every new order still counts as new.
  const std::string order = issue_order(op);
  // Enabled after the order was issued but before the tick that reads it. The rule still fires, so
  // what counts is the rules at the time of the tick.
  const std::string orders = enable_rule("Orders", definition("orderIssued", {notify_members({"usr_g"}, "order")}));
  runner_->tick(later(2));
  EXPECT_EQ(runner_->cursor(), head());
  // The status change and the new order were read in one batch, and both fired although no
  // snapshot was to be had.
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"moved"});
  EXPECT_EQ(trigger_keys(orders), std::vector<std::string>{"orderIssued:" + order});
  EXPECT_EQ(executions(r).size(), 1u);
}

TEST_F(Runner, OnlyTheStatusEntriesOfTheLifecycleFire) {
  const std::string op = staging_operation("Raid");
  RuleDefinition d = definition("operationStatus", {notify_members({"usr_p"}, "status")});
  const std::string r = enable_rule("Status", d);
  runner_->tick(later(1));
  // Writes a lifecycle entry of another kind. The operation's status stays the same, so a status
  // rule has nothing to fire on.
  ASSERT_TRUE(ops().record_lifecycle(op, "usr_m", kT0, "comms", "rooms opened", ""));
  runner_->tick(later(2));
  EXPECT_TRUE(executions(r).empty());

  ASSERT_TRUE(ops().set_operation_status_manual(op, "live", "usr_m", kT0));
  runner_->tick(later(3));
  // The key carries the lifecycle entry's own number.
  auto history = ops().lifecycle_history(op);
  // The move to live was the last lifecycle change, so its entry is at the back and supplies the
  // number at the end of the expected key.
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(trigger_keys(r),
            std::vector<std::string>{"operationStatus:" + op + ":live:" + std::to_string(history->back().seq)});
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"status"});
}

TEST_F(Runner, ARequestTheRunnerRaisedNeverFiresARuleWhileAMembersRequestDoes) {
  const std::string op = staging_operation("Raid");
  // Going live makes this rule raise a request, and the rule "Watch" listens for requests. If the
  // runner's own requests fired rules, two such rules could set each other off without end.
  const std::string raise = enable_rule(
      "Medic", definition("operationStatus", {action("createRequest", "", "Medic on standby", "medical")}));
  const std::string watch = enable_rule("Watch", definition("requestRaised", {notify_members({"usr_a"}, "raised")}));
  runner_->tick(later(1));

  ASSERT_TRUE(ops().set_operation_status_manual(op, "live", "usr_m", kT0));
  runner_->tick(later(2));
  EXPECT_EQ(outcomes(raise), std::vector<std::string>{"performed 1 "});
  auto snapshot = ops().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->requests.size(), 1u);
  // The source marks the request as the runner's own; the members' requests below come without it
  // and do fire.
  EXPECT_EQ(snapshot->requests[0].source, "adapter");
  // The request was written during the previous tick, behind the status change that caused it, so
  // this tick is the latest that could meet it as a trigger.
  runner_->tick(later(3));
  EXPECT_TRUE(executions(watch).empty()) << "the runner's own request";

  operations::RequestCreateParams in;
  in.operation_id = op;
  in.kind = "repair";
  // The counterpart: the same watching rule does fire when a member raises a request directly.
  auto raised = ops().create_request(nullptr, in, "usr_p", kT0);
  ASSERT_TRUE(raised) << raised.error().text();
  runner_->tick(later(4));
  EXPECT_EQ(executions(watch).size(), 1u);
  EXPECT_EQ(notice_texts("usr_a"), std::vector<std::string>{"raised"});
}

TEST_F(Runner, APlanThatFailsIsLoggedOnceAndTheTickGoesOnWithTheNextChange) {
  // The first firing's evaluation fails inside the engine, once.
  auto failures = std::make_shared<std::atomic<int>>(1);
  automation::AutomationStoreOptions o;
  o.before_firing = [failures](const automation::AutomationRule&) {
    // fetch_sub gives the value before the subtraction: 1 on the first call, which throws, then 0
    // and less, which lets the firings through. The counter is shared because the function object
    // may be copied.
    if (failures->fetch_sub(1) > 0) throw std::runtime_error("engine broke");
  };
  // Replaces the store of the set-up with one that has the hook, before any rule is saved or any
  // tick is run.
  open_automation(std::move(o));
  const std::string a = staging_operation("Alpha");
  const std::string b = staging_operation("Bravo");
  const std::string r = enable_rule("Status", definition("operationStatus", {notify_members({"usr_p"}, "live")}));
  runner_->tick(later(1));
  ASSERT_TRUE(ops().set_operation_status_manual(a, "live", "usr_m", kT0));
  ASSERT_TRUE(ops().set_operation_status_manual(b, "live", "usr_m", kT0));

  ::testing::internal::CaptureStderr();
  // Both status changes are in this batch. Alpha's comes first and meets the throw; Bravo's has to
  // be handled in spite of it.
  runner_->tick(later(2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[automation] plan failed: storage: engine broke\n");
  // The cursor passes the failed change too, which is why a later tick has no way back to it.
  EXPECT_EQ(runner_->cursor(), head());
  ASSERT_EQ(executions(r).size(), 1u);
  EXPECT_EQ(executions(r)[0].operation_id, b);
  // The failed trigger is not tried again.
  runner_->tick(later(3));
  EXPECT_EQ(executions(r).size(), 1u);
}

TEST_F(Runner, DelayedActionsRunOnceWhenDueAndAScheduledOnlyEvaluationSendsNoNotice) {
  RuleAction delayed = notify_members({"usr_p"}, "five minutes on");
  // The single action is delayed, so the firing performs nothing at once: the execution is stored
  // as scheduled, with 0 attempts, and becomes due at kT0 plus five minutes.
  delayed.delay_minutes = 5;
  const std::string r = enable_rule("Later", definition("trackCompleted", {delayed}));
  runner_->fire(trigger("trackCompleted", "trackCompleted:t1"), kT0);
  EXPECT_EQ(outcomes(r), std::vector<std::string>{"scheduled 0 "});
  EXPECT_TRUE(frames("usr_m", "automationNotice").empty());
  EXPECT_EQ(frames("usr_p", "automationChanged").size(), 1u) << "it recorded something";

  // One minute early, so nothing may be released yet.
  runner_->tick(later(4 * 60));
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
  // Exactly on the due time: a run due at 10:05:00 is released by a tick at 10:05:00, not by the
  // next one.
  runner_->tick(later(5 * 60));
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"five minutes on"});
  EXPECT_EQ(outcomes(r), std::vector<std::string>{"performed 1 "});
  // The run is already performed, so a later tick must not send the notice a second time.
  runner_->tick(later(6 * 60));
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
  // Releasing due runs records nothing new: no change frame.
  EXPECT_TRUE(frames("usr_p", "automationChanged").empty());
}

// --- the actions ------------------------------------------------------------------

TEST_F(Runner, NotifyRoleReachesTheEnabledHoldersAndTheAdministratorsOnly) {
  // An empty failure stands for success. `reached` follows the order in which the accounts were
  // created, which matters for the comparison with permission_holders below.
  struct Case {
    std::string target;
    std::vector<std::string> reached;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"manageLogistics", {"usr_a", "usr_g"}, std::nullopt},
      {"manageOperations", {"usr_a", "usr_m"}, std::nullopt},
      {"administrator", {"usr_a"}, std::nullopt},
      // A role's display name, and a permission in other letters, are no permission.
      {"Logistics", {}, "unknown capability Logistics"},
      {"managelogistics", {}, "unknown capability managelogistics"},
  };
  for (const Case& c : cases) {
    // perform_action answers nullopt when the action went well and the failure text otherwise. An
    // unknown permission is a failure, not a notice to nobody.
    EXPECT_EQ(runner_->perform_action(run_of(action("notifyRole", c.target, "Fuel low")), kT0), c.failure)
        << c.target;
    for (const char* user : {"usr_a", "usr_m", "usr_g", "usr_x", "usr_p"}) {
      // All five members are checked, so a notice that reaches too many fails as well. X holds
      // manageLogistics through the role but gets none, while A gets them as administrator.
      const bool expected = std::ranges::find(c.reached, std::string(user)) != c.reached.end();
      EXPECT_EQ(frames(user, "automationNotice").size(), expected ? 1u : 0u) << c.target << " " << user;
    }
    auto permission = auth::Permission::from_name(c.target);
    if (permission) {
      // The helper is compared as a list, so both the members and their order must agree. The two
      // targets that name no permission are left out here.
      EXPECT_EQ(packs_rpc::permission_holders(state_.auth->list_accounts(), *permission, *state_.auth), c.reached);
    }
  }
}

TEST_F(Runner, NotifyMembersSendsInListOrderAndKeepsRepeats) {
  // P is listed twice and gets two notices. The unknown member at the end is passed over and does
  // not turn the action into a failure.
  EXPECT_EQ(runner_->perform_action(run_of(notify_members({"usr_p", "usr_g", "usr_p", "usr_nobody"}, "Hi")), kT0),
            std::nullopt);
  EXPECT_EQ(notice_texts("usr_p"), (std::vector<std::string>{"Hi", "Hi"}));
  EXPECT_EQ(notice_texts("usr_g"), std::vector<std::string>{"Hi"});
  // An empty list counts as success, although nobody is told.
  EXPECT_EQ(runner_->perform_action(run_of(notify_members({}, "nobody")), kT0), std::nullopt);
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
}

TEST_F(Runner, AddAnnotationWritesForTheLeadersAsTheOwner) {
  struct Case {
    std::string detail;
    std::string kind;
  };
  // "lesson", "bookmark" and "action" are taken as they stand. Another spelling such as "Lesson",
  // or an empty detail, falls back to "note".
  const std::vector<Case> cases = {
      {"lesson", "lesson"}, {"Lesson", "note"}, {"", "note"}, {"bookmark", "bookmark"}, {"action", "action"}};
  for (const Case& c : cases) {
    // The title carries the detail, so the annotations read back below can be matched to their
    // cases without relying on the store's order.
    EXPECT_EQ(runner_->perform_action(run_of(action("addAnnotation", "", "[" + c.detail + "] review", c.detail), "op_d"), kT0),
              std::nullopt)
        << c.detail;
    const auto changed = frames("usr_p", "debriefChanged");
    ASSERT_EQ(changed.size(), 1u) << c.detail;
    EXPECT_EQ(changed[0]["payload"], (json{{"id", "op_d"}, {"type", "debriefChanged"}}));
  }
  // Read with the leader flag set, as these annotations are visible to leaders only; the read for
  // P below has it off.
  auto written = debrief::list_annotations(*state_.debrief, "op_d", {"usr_a", true});
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_EQ(written->size(), cases.size());
  for (const auto& a : *written) {
    const auto c = std::ranges::find_if(cases, [&](const Case& k) { return a.title == "[" + k.detail + "] review"; });
    ASSERT_NE(c, cases.end()) << a.title;
    EXPECT_EQ(a.kind, c->kind) << c->detail;
    // The body names the rule that wrote it, while the author is the rule's owner.
    EXPECT_EQ(a.body, "automation \u00b7 rule_t");
    EXPECT_EQ(a.visibility, "leaders");
    EXPECT_EQ(a.author_id, "usr_m");
  }
  // A member who is no leader does not see them.
  auto member_view = debrief::list_annotations(*state_.debrief, "op_d", {"usr_p", false});
  ASSERT_TRUE(member_view);
  EXPECT_TRUE(member_view->empty());

  // The store's refusal is the failure, in its diagnostic form; nothing is announced.
  EXPECT_EQ(runner_->perform_action(run_of(action("addAnnotation", "", std::string(201, 'x')), "op_d"), kT0),
            "Invalid(\"annotation too long\")");
  EXPECT_TRUE(frames("usr_p", "debriefChanged").empty());
}

TEST_F(Runner, CreateRequestRaisesAsTheOwnerThroughTheAdapterAndSendsItsOperationsEvents) {
  const std::string op = staging_operation("Raid");
  // The set-up sent operations events of its own, which would spoil the count of two further down.
  forget_frames();
  // Without a detail the request gets the kind "custom"; the second call names "medical" and keeps
  // it.
  EXPECT_EQ(runner_->perform_action(run_of(action("createRequest", "", "Need a hand"), op), kT0), std::nullopt);
  EXPECT_EQ(runner_->perform_action(run_of(action("createRequest", "", "Bleeding", "medical"), op), kT0),
            std::nullopt);
  auto snapshot = ops().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->requests.size(), 2u);
  std::vector<std::string> made;
  for (const auto& r : snapshot->requests)
    made.push_back(r.kind + " " + r.priority + " " + r.source + " " + r.requester_id + " " + r.note);
  // Sorted before comparing, because the order of requests in the snapshot is not what this test
  // is about.
  std::ranges::sort(made);
  EXPECT_EQ(made, (std::vector<std::string>{"custom normal adapter usr_m Need a hand",
                                            "medical normal adapter usr_m Bleeding"}));
  // One operations event frame per committed change, and nothing besides.
  const auto events = frames("usr_p", "opsEvent");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["stream"], "ops");
  // The second event belongs to the newest journal entry, so its number has to equal the journal's
  // end.
  EXPECT_EQ(events[1]["seq"], head());
  EXPECT_EQ(events[1]["payload"]["event"]["op"]["type"], "upsertRequest");
  EXPECT_TRUE(frames("usr_p", "actionsChanged").empty());

  // The store's refusals, in their diagnostic form.
  operations::OperationCreateParams draft_params;
  draft_params.name = "Draft";
  // A newly created operation has not reached staging, which is what makes the store refuse a
  // request for it.
  const std::string draft = ops().create_operation(draft_params, "usr_m", kT0)->value.id;
  forget_frames();  // the draft's own change
  EXPECT_EQ(runner_->perform_action(run_of(action("createRequest", "", "x"), draft), kT0),
            "Lifecycle(\"requests need a staging/live operation\")");
  EXPECT_EQ(runner_->perform_action(run_of(action("createRequest", "", "x"), "op_nobody"), kT0), "NotFound");
  // A refused request commits nothing, so no event may go out for either of the two attempts.
  EXPECT_TRUE(frames("usr_p", "opsEvent").empty());
}

TEST_F(Runner, PauseRuleWithoutTargetPausesItsOwnRuleWhileItsLaterActionsStillRun) {
  const std::string other = enable_rule("Other", definition("trackCompleted", {notify_members({"usr_g"}, "other")}));
  // The first step pauses this very rule, the second another one, the third a rule that does not
  // exist. The notice at the end shows whether the rest still runs.
  const std::string r = enable_rule(
      "Stopper", definition("trackCompleted", {action("pauseRule"), action("pauseRule", other),
                                               action("pauseRule", "rule_nobody"), notify_members({"usr_p"}, "after")}));
  runner_->fire(trigger("trackCompleted", "trackCompleted:1"), kT0);
  // Four times performed: pausing an unknown rule is no failure, and the rule's own pause does not
  // stop an evaluation that has begun.
  EXPECT_EQ(outcomes(r), std::vector<std::string>(4, "performed 1 "));
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"after"});
  for (const std::string& id : {r, other}) {
    EXPECT_EQ(rule(id).status, "paused");
    EXPECT_EQ(rule(id).paused_reason, "paused by rule action");
  }
  // "Other" was evaluated in the same firing (rules go by name) before it was paused.
  EXPECT_EQ(notice_texts("usr_g"), std::vector<std::string>{"other"});
  // A new key, so it is the paused status that holds the rules back and not a repeated trigger.
  runner_->fire(trigger("trackCompleted", "trackCompleted:2"), later(1));
  EXPECT_EQ(executions(r).size(), 4u) << "a paused rule fires no more";
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
}

TEST_F(Runner, UnknownKindsFailAndAnApprovalStepDoesNothing) {
  EXPECT_EQ(runner_->perform_action(run_of(action("explode")), kT0), "unknown action explode");
  // Kinds are compared letter for letter: "NotifyRole" is unknown although "notifyRole" is a kind
  // and the target is a real permission.
  EXPECT_EQ(runner_->perform_action(run_of(action("NotifyRole", "manageLogistics")), kT0),
            "unknown action NotifyRole");
  // Performed directly, an approval step succeeds without telling anyone; the notice to the owner
  // comes from firing the rule.
  EXPECT_EQ(runner_->perform_action(run_of(action("requestApproval", "", "sign")), kT0), std::nullopt);
  for (const char* user : {"usr_a", "usr_m", "usr_g", "usr_p"}) EXPECT_TRUE(frames(user, "automationNotice").empty());
}

// Regression: the owner check used to read a store failure as "no", which
// paused the rule for good. Only a real "no" pauses it.
TEST_F(Runner, AnOwnerCheckThatCannotBeMadeFailsTheActionButOnlyARealNoPausesTheRule) {
  RuleDefinition d = definition("trackCompleted", {notify_members({"usr_p"}, "hello")});
  d.max_retries = 1;
  const std::string r = enable_rule("Greeter", d);
  {
    auto db = common::sqlite::Connection::open(dir_ / "auth.db");
    ASSERT_TRUE(db);
    // With the table out of the way, reading the owner's roles fails in the store, which is
    // neither a yes nor a no.
    ASSERT_TRUE(db->exec("ALTER TABLE member_roles RENAME TO member_roles_away"));
  }
  runner_->fire(trigger("trackCompleted", "trackCompleted:1"), kT0);
  EXPECT_EQ(outcomes(r), std::vector<std::string>{"failed 2 internal"}) << "failed, retried once, failed";
  EXPECT_EQ(rule(r).status, "enabled");
  EXPECT_EQ(rule(r).paused_reason, "");
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
  {
    auto db = common::sqlite::Connection::open(dir_ / "auth.db");
    ASSERT_TRUE(db);
    // The table returns and the rule fires again without being enabled anew, which shows that the
    // failure left it untouched.
    ASSERT_TRUE(db->exec("ALTER TABLE member_roles_away RENAME TO member_roles"));
  }
  runner_->fire(trigger("trackCompleted", "trackCompleted:2"), later(1));
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"hello"});

  // Now the check can be made and the answer is a real no: M is left without any role.
  ASSERT_TRUE(store_->set_account_roles("usr_m", {}));
  runner_->fire(trigger("trackCompleted", "trackCompleted:3"), later(2));
  // The refusal is also tried twice, and its text differs from the "internal" of a check that
  // could not be made.
  EXPECT_EQ(outcomes(r).back(), "failed 2 owner lost operations authority; rule paused");
  EXPECT_EQ(rule(r).status, "paused");
  EXPECT_EQ(rule(r).paused_reason, "owner no longer has operations authority");
  EXPECT_TRUE(frames("usr_p", "automationNotice").empty());
}

TEST_F(Runner, AFailedActionIsRetriedOnceAtOnceOnlyWhenTheRuleAllows) {
  // A title the debrief store refuses, however often it is tried.
  const std::string failure = "Invalid(\"annotation too long\")";
  // With 0 retries the action is tried once, with 1 it is tried twice, and with 3 still just
  // twice: the value permits the retry but does not count it.
  for (const std::int64_t retries : {0, 1, 3}) {
    RuleDefinition d = definition("trackCompleted", {action("addAnnotation", "", std::string(201, 'x'))});
    d.max_retries = retries;
    const std::string r = enable_rule("Retries " + std::to_string(retries), d);
    // Rules of earlier rounds still listen for this trigger and fail again here. Every round looks
    // at its own rule, which has met one key so far.
    runner_->fire(trigger("trackCompleted", "trackCompleted:" + std::to_string(retries)), kT0);
    const std::string expected = (retries == 0 ? "failed 1 " : "failed 2 ") + failure;
    EXPECT_EQ(outcomes(r), std::vector<std::string>{expected}) << retries;
    // The tick never retries it later.
    runner_->tick(later(60));
    runner_->tick(later(3600));
    EXPECT_EQ(outcomes(r), std::vector<std::string>{expected}) << retries;
  }
}

TEST_F(Runner, OwnersAreToldOfApprovalsAndThrottlingAndChangesAreAnnouncedWhenSomethingWasRecorded) {
  // Its approval step has no text, so the notice to the owner uses a standard wording. The rule
  // "Sign" gives a text, which takes the place of that wording.
  const std::string gate = enable_rule(
      "Gate", definition("trackCompleted", {notify_members({"usr_p"}, "first"), action("requestApproval")}));
  const std::string sign = enable_rule(
      "Sign", definition("knowledgePublished", {action("requestApproval", "", "Sign off the fuel")}), "usr_a");
  RuleDefinition busy_def = definition("preflightNoGo", {notify_members({"usr_p"}, "busy")});
  // One firing within the hour is allowed; the second one, a second later, is over the quota.
  busy_def.quota_per_hour = 1;
  const std::string busy = enable_rule("Busy", busy_def);

  runner_->fire(trigger("trackCompleted", "trackCompleted:1"), kT0);
  const auto gated = frames("usr_m", "automationNotice");
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_EQ(gated[0]["payload"]["text"], "Gate \u2014 an action awaits your approval");
  auto waiting = store().list_awaiting_approval();
  ASSERT_TRUE(waiting && waiting->size() == 1u);
  // The notice must carry the id of the waiting execution, since that is what an approval has to
  // name.
  EXPECT_EQ(gated[0]["payload"]["executionId"], waiting->at(0).id);
  EXPECT_EQ(waiting->at(0).rule_id, gate);
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"first"});
  // G has no part in the rule and still gets the change frame: changes go to the members at large,
  // notices about a rule to its owner.
  EXPECT_EQ(frames("usr_g", "automationChanged").size(), 1u);

  runner_->fire(trigger("knowledgePublished", "knowledgePublished:d1"), kT0);
  const auto signed_off = frames("usr_a", "automationNotice");
  ASSERT_EQ(signed_off.size(), 1u);
  EXPECT_EQ(signed_off[0]["payload"]["text"], "Sign \u2014 Sign off the fuel");
  EXPECT_EQ(signed_off[0]["payload"]["ruleId"], sign);
  EXPECT_EQ(signed_off[0]["payload"]["trigger"], "knowledgePublished");
  EXPECT_EQ(signed_off[0]["payload"]["executionId"], executions(sign).at(0).id);
  // The rule "Sign" belongs to A, so M gets nothing although M has operations authority too.
  EXPECT_TRUE(frames("usr_m", "automationNotice").empty()) << "only the rule's owner";
  EXPECT_EQ(frames("usr_g", "automationChanged").size(), 1u);

  // Within its quota the firing is performed only: nothing to tell, nothing announced.
  runner_->fire(trigger("preflightNoGo", "preflightNoGo:1"), kT0);
  EXPECT_EQ(notice_texts("usr_p"), std::vector<std::string>{"busy"});
  EXPECT_TRUE(frames("usr_m", "automationNotice").empty());
  EXPECT_TRUE(frames("usr_g", "automationChanged").empty());
  runner_->fire(trigger("preflightNoGo", "preflightNoGo:2"), later(1));
  // The refused firing performs nothing for P. The owner is told why, a change is announced, and
  // the rule ends up paused.
  EXPECT_EQ(notice_texts("usr_m"), std::vector<std::string>{"Busy: quota of 1 executions per hour exceeded"});
  EXPECT_EQ(frames("usr_g", "automationChanged").size(), 1u);
  EXPECT_EQ(rule(busy).status, "paused");
}

// An approval performed while the tick releases due runs: every action is
// performed once, whoever gets to it.
TEST_F(Runner, ApprovalsBesideTicksPerformEachActionOnce) {
  RuleAction delayed = notify_members({"usr_g"}, "delayed");
  delayed.delay_minutes = 1;
  // The approval comes first, so the notices to P and G are both held until it is given: P's goes
  // out with the decision, G's a minute later through a tick.
  RuleDefinition d = definition("trackCompleted", {action("requestApproval"), notify_members({"usr_p"}, "now"), delayed});
  // Room for the 40 firings at one and the same time; a rule over its quota would be paused and
  // the counts below would not come out.
  d.quota_per_hour = 600;
  enable_rule("Gate", d);
  constexpr int kFirings = 40;
  for (int i = 0; i < kFirings; ++i) runner_->fire(trigger("trackCompleted", "trackCompleted:" + std::to_string(i)), kT0);
  auto waiting = store().list_awaiting_approval();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), static_cast<std::size_t>(kFirings));

  // Two approvers for every execution, and a tick that keeps releasing due runs.
  std::atomic<bool> approving{true};
  auto approve_all = [&] {
    for (const auto& e : *waiting) {
      // Both threads try to decide every execution, and just the one whose decision is accepted
      // gets something to perform. The refusal of the other is expected and passed over.
      auto decided = store().decide_execution(e.id, "usr_m", true, kT0);
      if (decided) runner_->perform(*decided, kT0);
    }
  };
  std::thread first(approve_all);
  std::thread second(approve_all);
  std::thread ticking([&] {
    // Starts at 120 seconds, past the one minute delay, so a delayed run is due from the moment
    // its approval releases it. Every tick is one second later than the one before.
    int n = 0;
    while (approving.load()) runner_->tick(later(120 + n++));
  });
  first.join();
  second.join();
  // Cleared after both approvers have finished, so ticks overlap with the approvals to the end.
  approving = false;
  ticking.join();
  // Picks up delayed runs released after the last look of the ticking thread.
  runner_->tick(later(100000));

  // The counts must match exactly: more than 40 means that an action ran twice, fewer that one was
  // lost between the threads.
  EXPECT_EQ(frames("usr_p", "automationNotice").size(), static_cast<std::size_t>(kFirings));
  EXPECT_EQ(frames("usr_g", "automationNotice").size(), static_cast<std::size_t>(kFirings));
}

// --- the state, dry-run, approval and execution methods ------------------------------

class AutomationMethods : public Runner {
 protected:
  // Calls the family's router directly. It may decline a method, which is not an answer; that
  // becomes an error with code 0 here, so a test sees a failure and not an empty result.
  rpc::RpcResult route(const std::string& user, std::string_view method, json params) {
    auto answer = packs_rpc::route(method, std::move(params), state_, user);
    if (!answer) return std::unexpected(rpc::RpcError::make(0, "declined"));
    return std::move(*answer);
  }
  // The execution waiting for approval, after firing the rule's trigger.
  std::string awaiting(const std::string& key) {
    // The trigger names the operation "op_r", for which these tests create no operation. The
    // callers keep one execution waiting at a time, so the last of the list is the one just fired.
    runner_->fire(trigger("trackCompleted", key, "op_r"), kT0);
    auto waiting = store().list_awaiting_approval();
    EXPECT_TRUE(waiting && !waiting->empty());
    return waiting && !waiting->empty() ? waiting->back().id : "";
  }
};

TEST_F(AutomationMethods, ApproveDecidesOncePerformsWhatItReleasesAndAnnounces) {
  // One step before the approval and one after it, so the test can tell what ran at once from what
  // the decision released.
  const std::string r = enable_rule(
      "Review", definition("trackCompleted", {notify_members({"usr_p"}, "first"), action("requestApproval"),
                                              action("addAnnotation", "", "Review", "lesson")}));
  const std::string id = awaiting("trackCompleted:1");
  forget_frames();

  // P's refusal must leave the execution undecided, or the approval by M that follows would be a
  // conflict.
  EXPECT_EQ(outcome(route("usr_p", "automation.approve", {{"id", id}, {"approve", true}})),
            "403 operations authority required");
  const auto approved = route("usr_m", "automation.approve", {{"id", id}, {"approve", true}});
  ASSERT_TRUE(approved) << outcome(approved);
  EXPECT_EQ((*approved)["id"], id);
  EXPECT_EQ((*approved)["outcome"], "approved");
  EXPECT_EQ((*approved)["decidedBy"], "usr_m");
  EXPECT_EQ((*approved)["actionKind"], "requestApproval");
  // The step after the approval ran: a lesson for the leaders, announced.
  auto written = debrief::list_annotations(*state_.debrief, "op_r", {"usr_a", true});
  ASSERT_TRUE(written && written->size() == 1u);
  EXPECT_EQ(written->at(0).kind, "lesson");
  EXPECT_EQ(frames("usr_p", "debriefChanged").size(), 1u);
  // Oldest first: the notice at firing time, the approval itself with 0 attempts because a
  // decision is no attempt, and then the released annotation.
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{"performed 1 ", "approved 0 ", "performed 1 "}));
  const auto changed = frames("usr_p", "automationChanged");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["payload"], (json{{"id", ""}, {"type", "automationChanged"}}));

  // The same decision once more is a conflict and not a silent success, so an approver learns that
  // the step is already settled.
  const auto again = route("usr_m", "automation.approve", {{"id", id}, {"approve", true}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), rpc::RpcError::with_kind(409, "execution is approved", "conflict"));
  EXPECT_EQ(outcome(route("usr_m", "automation.approve", {{"id", "exec_nobody"}, {"approve", true}})),
            "404 not found");
  // Params may also come as an array by position, with the decision in fourth place. "yes" is not
  // a boolean, so the whole request is refused.
  EXPECT_EQ(outcome(route("usr_m", "automation.approve", json::array({id, "", 0, "yes"}))),
            "400 invalid automation.approve params");
  EXPECT_TRUE(frames("usr_p", "automationChanged").empty()) << "a refused decision announces nothing";

  // Without approve the decision is a rejection, and nothing after it runs.
  const std::string second = awaiting("trackCompleted:2");
  const auto rejected = route("usr_m", "automation.approve", {{"id", second}});
  ASSERT_TRUE(rejected) << outcome(rejected);
  EXPECT_EQ((*rejected)["outcome"], "rejected");
  written = debrief::list_annotations(*state_.debrief, "op_r", {"usr_a", true});
  ASSERT_TRUE(written);
  // Still the one lesson of the first approval: the rejected execution released nothing.
  EXPECT_EQ(written->size(), 1u);
}

TEST_F(AutomationMethods, AnApprovedActionThatFailsIsAnsweredWithItsFailedExecution) {
  // The approved step itself is performed; the operation does not exist.
  RuleAction request = action("createRequest", "", "Send help");
  // Any step can ask for approval on its own; here the request itself waits, without a separate
  // approval step before it.
  request.requires_approval = true;
  enable_rule("Help", definition("trackCompleted", {request}));
  const std::string id = awaiting("trackCompleted:1");
  const auto answer = route("usr_m", "automation.approve", json::array({id, "", 0, true}));
  // The call succeeds although the action failed. Approving worked, and the failure is reported
  // inside the returned execution.
  ASSERT_TRUE(answer) << outcome(answer);
  EXPECT_EQ((*answer)["outcome"], "failed");
  EXPECT_EQ((*answer)["failure"], "NotFound");
  // An approved action is handed out with attempts 0: the runner's one retry
  // comes even under maxRetries 0, and leaves attempts at 1.
  EXPECT_EQ((*answer)["attempts"], 1);
  EXPECT_EQ((*answer)["decidedBy"], "usr_m");
}

TEST_F(AutomationMethods, TheStateShowsRulesAndApprovalsToOperationsAuthorityOnly) {
  enable_rule("Zulu", definition("trackCompleted", {action("requestApproval", "", "go?")}));
  enable_rule("Alpha", definition("preflightNoGo", {notify_members({"usr_p"}, "x")}));
  const std::string id = awaiting("trackCompleted:1");

  const auto leader = route("usr_m", "automation.state", json::object());
  ASSERT_TRUE(leader) << outcome(leader);
  std::vector<std::string> names;
  for (const json& r : (*leader)["rules"]) names.push_back(r["name"]);
  // "Zulu" was saved first, so this order shows that the rules are listed by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zulu"}));
  ASSERT_EQ((*leader)["approvals"].size(), 1u);
  EXPECT_EQ((*leader)["approvals"][0]["id"], id);
  EXPECT_EQ((*leader)["approvals"][0]["outcome"], "awaitingApproval");
  EXPECT_TRUE((*leader)["computedAt"].is_string());

  // The member sees the shape, not the rules; params are not read at all.
  for (const json& params : {json::object(), json("junk"), json::array({1, 2})}) {
    const auto member = route("usr_p", "automation.state", params);
    ASSERT_TRUE(member) << outcome(member);
    // The time is taken from the answer itself, so the comparison tests the shape alone; the next
    // check makes sure that it is not empty.
    EXPECT_EQ(*member, (json{{"approvals", json::array()}, {"computedAt", (*member)["computedAt"]},
                             {"rules", json::array()}}));
    EXPECT_FALSE((*member)["computedAt"].get<std::string>().empty());
  }
}

TEST_F(AutomationMethods, ExecutionsAreNewestFirstAHundredUnlessALimitIsGiven) {
  RuleDefinition d = definition("trackCompleted", {notify_members({"usr_p"}, "x")});
  // Above the 101 firings below, which fall within two minutes and so count against the same hour.
  d.quota_per_hour = 600;
  const std::string r = enable_rule("Many", d);
  for (int i = 0; i < 101; ++i) runner_->fire(trigger("trackCompleted", "trackCompleted:" + std::to_string(i)), later(i));
  struct Case {
    json params;
    std::size_t count;
  };
  // One execution more than the default of 100 is stored, so the first case shows the cut and the
  // limit of 1000 shows all 101. An unknown rule gives an empty list, not an error.
  for (const Case& c : {Case{{{"id", r}}, 100}, Case{{{"id", r}, {"limit", 1000}}, 101}, Case{{{"id", r}, {"limit", 2}}, 2},
                        Case{{{"id", "rule_nobody"}}, 0}}) {
    const auto listed = route("usr_m", "automation.executions", c.params);
    ASSERT_TRUE(listed) << outcome(listed);
    EXPECT_EQ(listed->size(), c.count) << c.params;
    if (c.count > 0) {
      // The last firing had number 100, so it must lead the list however short that is.
      EXPECT_EQ((*listed)[0]["triggerKey"], "trackCompleted:100");
    }
  }
  EXPECT_EQ(outcome(route("usr_p", "automation.executions", {{"id", r}})), "403 operations authority required");
  EXPECT_EQ(outcome(route("usr_m", "automation.executions", {{"limit", -1}})),
            "400 invalid automation.executions params");
}

TEST_F(AutomationMethods, ADryRunReplaysTheJournalWindowAndStoresNothing) {
  // Journal entries 300, 200 and 100 hours before now.
  const common::i128 now_ms = common::parse_time_ms(common::now_rfc3339());
  // The window is measured back from the real present, so the entries are dated from the actual
  // clock and not from kT0.
  auto hours_ago = [&](int h) { return common::ms_to_rfc3339(now_ms - common::i128{h} * 3'600'000); };
  operations::OperationCreateParams p;
  p.name = "Past";
  const std::string op = ops().create_operation(p, "usr_m", hours_ago(300))->value.id;
  for (const char* status : {"published", "staging"})
    ASSERT_TRUE(ops().set_operation_status_manual(op, status, "usr_m", hours_ago(300)));
  operations::ParticipationPatch yes;
  yes.rsvp = "yes";
  ASSERT_TRUE(ops().set_participation_unkeyed(op, "usr_p", yes, "usr_p", hours_ago(300)));
  operations::OrderIssueParams order;
  order.operation_id = op;
  order.text = "Go";
  order.recipient_ids = {"usr_p"};
  const std::string old_order = ops().issue_order(order, "usr_m", hours_ago(200))->value.id;
  // A default window of a week is 168 hours, so it holds this order, 100 hours old, but not the
  // one of 200 hours.
  const std::string new_order = ops().issue_order(order, "usr_m", hours_ago(100))->value.id;

  const json orders = {{"trigger", "orderIssued"},
                       {"actions", json::array({{{"kind", "notifyMembers"}, {"targets", {"usr_p"}}, {"text", "x"}}})}};
  struct Case {
    json hours;
    std::size_t scanned;
    std::vector<std::string> keys;  // newest first
  };
  // 250 hours reach both orders but not the set-up at 300 hours. The widest window scans four
  // triggers: two status changes and two orders; creating the operation and confirming P add none.
  const std::vector<Case> cases = {
      {0, 1, {"orderIssued:" + new_order}},     // a week
      {json(), 1, {"orderIssued:" + new_order}},  // absent: a week
      {250, 2, {"orderIssued:" + new_order, "orderIssued:" + old_order}},
      // Clamped to 720 hours: the two status changes as well, which this
      // definition does not fire on.
      {5000, 4, {"orderIssued:" + new_order, "orderIssued:" + old_order}},
      {1, 0, {}},
  };
  for (const Case& c : cases) {
    json params = {{"definition", orders}};
    // A null case leaves the field out altogether, which has to act like the 0 of the first case.
    if (!c.hours.is_null()) params["hours"] = c.hours;
    const auto result = route("usr_m", "automation.dryRun", params);
    ASSERT_TRUE(result) << outcome(result);
    EXPECT_EQ((*result)["triggersScanned"], c.scanned) << c.hours;
    std::vector<std::string> keys;
    for (const json& e : (*result)["executions"]) {
      keys.push_back(e["triggerKey"]);
      EXPECT_EQ(e["source"], "dryRun");
      EXPECT_EQ(e["outcome"], "dryRun");
    }
    EXPECT_EQ(keys, c.keys) << c.hours;
  }
  auto db = common::sqlite::Connection::open(dir_ / "automation.db");
  ASSERT_TRUE(db);
  // Counted straight in the file over a second connection, so rows would show up however the store
  // lists them.
  auto st = db->prepare("SELECT COUNT(*) FROM au_executions");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 0) << "a dry run stores nothing";

  // Trigger names are compared with their capitals: "orderissued" is refused, and the answer names
  // the accepted ones.
  EXPECT_EQ(outcome(route("usr_m", "automation.dryRun", {{"definition", {{"trigger", "orderissued"}}}})),
            "400 trigger must be one of operationStatus|orderIssued|requestRaised|preflightNoGo|"
            "qualificationExpiring|trackCompleted|knowledgePublished");
  EXPECT_EQ(outcome(route("usr_p", "automation.dryRun", {{"definition", orders}})),
            "403 operations authority required");
}

}  // namespace automation_runner_test
