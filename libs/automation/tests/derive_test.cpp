// Trigger events derived from operations journal changes, and the journal
// window a dry run replays, over a real operations.db.

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/derive.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "support/temp_dir.hpp"

namespace derive_test {

using automation::AutomationTrigger;
using Facts = std::map<std::string, std::string>;
namespace ops_op = operations::ops_op;

// Checks how single journal operations turn into triggers, and then how a dry run replays a stored
// journal. Small builders supply entries, orders and requests with fixed field values, so the
// expected keys, times and facts can be written out literally. The derivation cases call
// trigger_events_from_ops_change directly and own the seen sets it reads and fills. The replay
// cases write batches through a real OpsStore at chosen times and compare the keys that
// automation_dry_run_events returns for a fixed present.
operations::OpsEvent event_of(operations::OpsOp op, std::uint64_t seq = 7) {
  return operations::OpsEvent{"ops", seq, "2026-03-01T10:00:00Z", "acc_actor", std::move(op)};
}

// The entry's time and seq differ on purpose from those event_of gives the surrounding event
// (10:00:00Z and 7). An expected trigger can therefore show that both are taken from the entry.
operations::LifecycleEntry status_entry(std::string op_id, std::string from, std::string to, std::uint64_t seq) {
  operations::LifecycleEntry e;
  e.seq = seq;
  e.operation_id = std::move(op_id);
  e.at = "2026-03-01T09:59:58.5Z";
  e.actor_id = "acc_lead";
  e.kind = "status";
  e.from_status = std::move(from);
  e.to_status = std::move(to);
  e.reason = "go time";
  return e;
}

// Three times are in play: issued_at, updated_at and the event's own. Keeping them apart lets a
// case prove that the trigger carries issued_at.
operations::Order order(std::string id, std::string issued_at = "2026-03-01T09:00:00Z") {
  operations::Order o;
  o.id = std::move(id);
  o.operation_id = "op_1";
  o.text = "hold the gate";
  o.kind = "hold";
  o.unit_id = "unit_a";
  o.priority = "high";
  o.status = "issued";
  o.issued_at = std::move(issued_at);
  o.updated_at = "2026-03-01T09:30:00Z";
  return o;
}

// Uses op_2 where the order uses op_1, and a creation time found nowhere else, so a mixed-up field
// shows in the comparison.
operations::TacticalRequest request(std::string id, std::string source) {
  operations::TacticalRequest r;
  r.id = std::move(id);
  r.operation_id = "op_2";
  r.kind = "medevac";
  r.priority = "critical";
  r.status = "open";
  r.source = std::move(source);
  r.created_at = "2026-03-01T08:00:00Z";
  return r;
}

// Starts with empty seen sets on each call, so no case can suppress the trigger of another, even
// with the same id.
std::vector<AutomationTrigger> derive(const operations::OpsOp& op) {
  std::set<std::string> orders, requests;
  return automation::trigger_events_from_ops_change(event_of(op), orders, requests);
}

TEST(TriggerDerivation, EachKindOfChangeGivesItsTriggerOrNothing) {
  struct Case {
    const char* what;
    operations::OpsOp op;
    std::vector<AutomationTrigger> want;
  };
  // Still a lifecycle operation, but with a kind other than "status", which must give no trigger.
  operations::LifecycleEntry comms = status_entry("op_1", "", "", 43);
  comms.kind = "comms";
  operations::Order bare = order("ord_2");
  bare.priority.clear();
  bare.unit_id.clear();
  // The expected triggers list name, key, time, operation, subject and facts. A status key ends in
  // the entry's seq, as in operationStatus:op_1:live:42, while orders and requests are keyed by id
  // alone. A request from the adapter gains the fact source=automation, which rule evaluation uses
  // to hold it back.
  const std::vector<Case> cases = {
      {"status change", ops_op::Lifecycle{status_entry("op_1", "planned", "live", 42)},
       {{"operationStatus", "operationStatus:op_1:live:42", "2026-03-01T09:59:58.5Z", "op_1", "op_1",
         Facts{{"from", "planned"}, {"reason", "go time"}, {"status", "live"}}}}},
      {"comms entry", ops_op::Lifecycle{comms}, {}},
      {"order issued", ops_op::UpsertOrder{order("ord_1")},
       {{"orderIssued", "orderIssued:ord_1", "2026-03-01T09:00:00Z", "op_1", "ord_1",
         Facts{{"kind", "hold"}, {"priority", "high"}, {"unitId", "unit_a"}}}}},
      {"empty fields stay facts", ops_op::UpsertOrder{bare},
       {{"orderIssued", "orderIssued:ord_2", "2026-03-01T09:00:00Z", "op_1", "ord_2",
         Facts{{"kind", "hold"}, {"priority", ""}, {"unitId", ""}}}}},
      {"request from a member", ops_op::UpsertRequest{request("req_1", "member")},
       {{"requestRaised", "requestRaised:req_1", "2026-03-01T08:00:00Z", "op_2", "req_1",
         Facts{{"kind", "medevac"}, {"priority", "critical"}, {"status", "open"}}}}},
      {"request from the adapter", ops_op::UpsertRequest{request("req_2", "adapter")},
       {{"requestRaised", "requestRaised:req_2", "2026-03-01T08:00:00Z", "op_2", "req_2",
         Facts{{"kind", "medevac"}, {"priority", "critical"}, {"source", "automation"}, {"status", "open"}}}}},
      // Only the exact source is the automation's own.
      {"request from Adapter", ops_op::UpsertRequest{request("req_3", "Adapter")},
       {{"requestRaised", "requestRaised:req_3", "2026-03-01T08:00:00Z", "op_2", "req_3",
         Facts{{"kind", "medevac"}, {"priority", "critical"}, {"status", "open"}}}}},
      {"order removed", ops_op::RemoveOrder{"ord_1"}, {}},
      {"request removed", ops_op::RemoveRequest{"req_1"}, {}},
      {"operation upserted", ops_op::UpsertOperation{}, {}},
      {"unit removed", ops_op::RemoveUnit{"unit_a"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(derive(c.op), c.want) << c.what;
}

TEST(TriggerDerivation, OrdersAndRequestsFireOnTheirFirstUnseenUpsertOnly) {
  // The sets work in both directions: the caller can seed them with known ids, and the derivation
  // adds each id it fires for.
  std::set<std::string> orders{"ord_known"}, requests;
  // Unlike derive, this passes the same two sets to every call, as happens for a run of changes
  // handled together.
  auto run = [&](operations::OpsOp op) {
    return automation::trigger_events_from_ops_change(event_of(std::move(op)), orders, requests);
  };
  EXPECT_EQ(run(ops_op::UpsertOrder{order("ord_1")}).size(), 1u);
  // A receipt or an edit of the same order later in the batch.
  EXPECT_TRUE(run(ops_op::UpsertOrder{order("ord_1", "2026-03-01T09:45:00Z")}).empty());
  // Put into the set by the caller beforehand.
  EXPECT_TRUE(run(ops_op::UpsertOrder{order("ord_known")}).empty());
  // ord_1 was added by its first upsert; ord_known was there from the start and produced nothing.
  EXPECT_EQ(orders, (std::set<std::string>{"ord_1", "ord_known"}));
  // The two kinds are counted apart: a request may share an order's id.
  EXPECT_EQ(run(ops_op::UpsertRequest{request("ord_1", "member")}).size(), 1u);
  EXPECT_TRUE(run(ops_op::UpsertRequest{request("ord_1", "member")}).empty());
  EXPECT_EQ(requests, (std::set<std::string>{"ord_1"}));

  // Status changes use no set: the same status reached again is a new key.
  const auto first = run(ops_op::Lifecycle{status_entry("op_1", "planned", "live", 42)});
  // Same operation and same status as before, but seq 57 instead of 42, which is enough to make
  // the key differ.
  const auto again = run(ops_op::Lifecycle{status_entry("op_1", "paused", "live", 57)});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key, "operationStatus:op_1:live:57");
  EXPECT_NE(first[0].key, again[0].key);
}

// A real operations.db whose journal rows carry the times a test gives them.
struct Journal {
  // Declared before the store, so it is destroyed after it and the directory object outlives the
  // open database.
  support::TempDir dir{"qv-au-derive", support::memory_temp_base()};
  std::shared_ptr<operations::OpsStore> store;

  // A constructor cannot use the ASSERT macros, which return from the function. A failed open is
  // reported and leaves store null, so each test asserts j.store before using it.
  Journal() {
    auto opened = operations::OpsStore::open(dir / "operations.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    if (opened) store = *opened;
  }

  // All operations of one call go into a single write stamped with the given time. The callback
  // holds its own copy of them. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void write_at(const std::string& at, std::vector<operations::OpsOp> ops) {
    auto written = store->write("acc_actor", at, [ops](common::sqlite::Connection&) {
      return std::expected<std::vector<operations::OpsOp>, operations::OpsError>(ops);
    });
    ASSERT_TRUE(written) << written.error().text();
  }
};

constexpr const char* kNow = "2026-03-01T12:00:00Z";

// Takes fractions of an hour: 0.5 becomes 1,800,000 ms and gives 11:30 on the day of kNow.
std::string hours_before_now(double hours) {
  return common::ms_to_rfc3339(common::parse_time_ms(kNow) - static_cast<common::i128>(hours * 3'600'000));
}

std::vector<std::string> keys_of(const std::vector<AutomationTrigger>& triggers) {
  std::vector<std::string> out;
  for (const auto& t : triggers) out.push_back(t.key);
  return out;
}

// The orders all keep the default issued_at of 09:00, so only the journal time given to write_at
// can decide which fall inside a window.
TEST(DryRunReplay, TheWindowIsClampedToOneTo720Hours) {
  Journal j;
  ASSERT_TRUE(j.store);
  // 721 hours lies just beyond the widest window and 719.5 just within it, so the pair brackets
  // the upper limit of 720.
  j.write_at(hours_before_now(721), {ops_op::UpsertOrder{order("ord_721h")}});
  j.write_at(hours_before_now(719.5), {ops_op::UpsertOrder{order("ord_719h")}});
  j.write_at(hours_before_now(1.5), {ops_op::UpsertOrder{order("ord_90m")}});
  j.write_at(hours_before_now(0.5), {ops_op::UpsertOrder{order("ord_30m")}});
  // After the window's end.
  j.write_at("2026-03-01T12:00:00.001Z", {ops_op::UpsertOrder{order("ord_later")}});

  struct Case {
    std::int64_t hours;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> one_hour{"orderIssued:ord_30m"};
  // Newest first, the reverse of the order in which the rows were written.
  const std::vector<std::string> all{"orderIssued:ord_30m", "orderIssued:ord_90m", "orderIssued:ord_719h"};
  for (const Case& c : {Case{0, one_hour}, Case{1, one_hour}, Case{-5, one_hour},
                        Case{std::numeric_limits<std::int64_t>::min(), one_hour},
                        Case{2, {"orderIssued:ord_30m", "orderIssued:ord_90m"}}, Case{720, all}, Case{10'000, all},
                        Case{std::numeric_limits<std::int64_t>::max(), all}})
    EXPECT_EQ(keys_of(automation::automation_dry_run_events(*j.store, c.hours, kNow)), c.keys) << c.hours;
}

TEST(DryRunReplay, ReplaysInJournalOrderAndKeepsTheNewest200) {
  Journal j;
  ASSERT_TRUE(j.store);
  // 300 orders, each issued and upserted again (a receipt) in one write, and
  // a removal that gives nothing.
  for (int i = 1; i <= 300; ++i) {
    // Ids run from ord_1001 to ord_1300, all of equal length.
    const std::string id = "ord_" + std::to_string(1000 + i);
    // Runs from 4.99 hours back for the first order to 2.0 for the last, 36 seconds apart: inside
    // a six hour window and outside a one hour window.
    const std::string at = hours_before_now(5.0 - i / 100.0);
    // The second upsert must be swallowed by the seen set. If it fired too, the newest 200
    // triggers would cover only 100 orders.
    j.write_at(at, {ops_op::UpsertOrder{order(id, at)}, ops_op::UpsertOrder{order(id, at)}});
  }
  j.write_at(hours_before_now(0.5), {ops_op::RemoveOrder{"ord_1300"}});

  // The removal at half an hour is the one row in this window, so the empty result also shows that
  // removals give nothing.
  const auto triggers = automation::automation_dry_run_events(*j.store, 0, kNow);
  EXPECT_TRUE(triggers.empty()) << "hours 0 looks back one hour only";

  const auto replayed = automation::automation_dry_run_events(*j.store, 6, kNow);
  // 300 triggers are cut to 200 by dropping the oldest, ord_1001 to ord_1100.
  ASSERT_EQ(replayed.size(), 200u);
  EXPECT_EQ(replayed.front().key, "orderIssued:ord_1300");
  EXPECT_EQ(replayed.back().key, "orderIssued:ord_1101");
  for (std::size_t i = 0; i < replayed.size(); ++i)
    EXPECT_EQ(replayed[i].key, "orderIssued:ord_" + std::to_string(1300 - i)) << i;
  // A second replay starts with empty seen sets again.
  EXPECT_EQ(keys_of(automation::automation_dry_run_events(*j.store, 6, kNow)), keys_of(replayed));
}

TEST(DryRunReplay, AnUnreadableJournalGivesNoTriggers) {
  Journal j;
  ASSERT_TRUE(j.store);
  j.write_at(hours_before_now(0.5), {ops_op::UpsertOrder{order("ord_1")}});
  // Shows first that this journal does give a trigger, so the empty result below can only come
  // from the dropped table.
  ASSERT_EQ(automation::automation_dry_run_events(*j.store, 1, kNow).size(), 1u);
  // A second connection removes the table underneath the store, which stays open. The dry run
  // returns a plain list, so a read failure looks the same to its caller as a quiet period.
  auto db = common::sqlite::Connection::open(j.dir / "operations.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("DROP TABLE ops_events"));
  EXPECT_TRUE(automation::automation_dry_run_events(*j.store, 1, kNow).empty());
}

}  // namespace derive_test
