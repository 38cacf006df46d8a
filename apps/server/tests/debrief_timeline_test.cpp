// "debrief.timeline" through the session's dispatcher over real
// operations.db and preflight.db files: readiness runs become entries, and a
// readiness store that cannot be read leaves them out without failing. The
// history folded from the journal as it is read is the one assembled from
// the same reads held whole.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "debrief/export.hpp"
#include "debrief/summary.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/debrief/history.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace debrief_timeline_test {

using nlohmann::json;
using rpc_test::outcome;

// Runs the debrief history over stores that each test opens for itself, first through the
// dispatcher and then by calling the loader directly. SetUp leaves one operation holding one join
// and one readiness run, and the tests reach it through op_ and the stores in state_. The loader
// takes a picture of operations and units from its caller, and two tests build that picture by
// hand to tell its contents from what the stores hold. The last test adds interleaved writes and
// assembles the same history a second way for comparison.
class DebriefTimelineMethod : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // A fatal failure inside a helper returns only from that helper. The wrapper stops SetUp too,
    // so the lines below never use a store that failed to open.
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.preflight, "preflight.db"));
    add_account("usr_m", "mara", {"role_member", "role_owner"});

    operations::OperationCreateParams p;
    p.name = "Night Ops";
    auto made = state_.ops->create_operation(p, "usr_m", kAt);
    ASSERT_TRUE(made) << made.error().text();
    op_ = made->value.id;
    operations::ParticipationPatch joining;
    joining.rsvp = "yes";
    auto joined = state_.ops->set_participation(nullptr, op_, "usr_m", joining, "usr_m", kLater);
    ASSERT_TRUE(joined) << joined.error().text();

    preflight::PreflightResult run;
    run.operation_id = op_;
    run.trigger = "manual";
    // Equal to the join's time, so time alone does not settle the order of the two entries.
    run.computed_at = kLater;
    run.by = "usr_m";
    run.verdict = "noGo";
    run.blockers = 2;
    ASSERT_TRUE(state_.preflight->record_run(run));
  }

  // Indexing a const json with a key it lacks is undefined, so callers assert that the call
  // succeeded before passing its page.
  std::vector<std::string> kinds(const json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["kind"]);
    return out;
  }

  static constexpr const char* kAt = "2024-03-01T10:00:00Z";
  static constexpr const char* kLater = "2024-03-01T10:05:00Z";
  std::string op_;
};

TEST_F(DebriefTimelineMethod, UnreadableReadinessGivesNoReadinessEntries) {
  const auto before = call("usr_m", "ses_m", "debrief.timeline", {{"operationId", op_}});
  ASSERT_TRUE(before) << outcome(before);
  // The run shares the join's instant and sorts before it (seq 0).
  EXPECT_EQ(kinds(*before), (std::vector<std::string>{"preflight", "roster"}));
  EXPECT_EQ((*before)["entries"][0]["label"]["args"]["verdict"], "noGo");
  EXPECT_EQ((*before)["entries"][0]["phase"], "pre");

  // Only the file goes. The store object stays in state_, so the next call still has a non-null
  // store to ask, unlike the last call of this test.
  std::filesystem::remove(dir_ / "preflight.db");
  const auto after = call("usr_m", "ses_m", "debrief.timeline", {{"operationId", op_}});
  ASSERT_TRUE(after) << outcome(after);
  EXPECT_EQ(kinds(*after), (std::vector<std::string>{"roster"}));
  EXPECT_EQ((*after)["total"], 1);
  // The total falls with the entry left out while scanned stays as it was, so readiness runs are
  // not part of scanned.
  EXPECT_EQ((*after)["scanned"], (*before)["scanned"]);

  // Without a readiness store at all, the same.
  state_.preflight.reset();
  const auto none = call("usr_m", "ses_m", "debrief.timeline", {{"operationId", op_}});
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_EQ(kinds(*none), (std::vector<std::string>{"roster"}));
}

TEST_F(DebriefTimelineMethod, OneSnapshotServesTheHistoryAndTheLeaderTest) {
  // A picture that says the caller commands the operation and names a unit.
  auto picture = std::make_shared<operations::OpsSnapshot>();
  operations::Operation commanded;
  commanded.id = op_;
  // SetUp created the operation as usr_m, and usr_u is named only here. The leader check below can
  // therefore succeed for usr_u only by reading this picture.
  commanded.commander_id = "usr_u";
  picture->operations.push_back(commanded);
  operations::Unit unit;
  unit.id = "u_1";
  unit.operation_id = op_;
  unit.name = "Alpha";
  picture->units.push_back(unit);
  auto loaded = schedule_rpc::load_debrief_history(*state_.ops, state_.preflight.get(), op_, "2030-01-01T00:00:00Z",
                                                   picture);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Compares addresses: the loader must hand back the very object it was given, not an equal copy
  // or a fresh read.
  EXPECT_EQ(loaded->picture.get(), picture.get());
  EXPECT_EQ(loaded->history.unit_count, 1u);
  EXPECT_EQ(loaded->history.preflight_runs.size(), 1u);
  const schedule_rpc::FamilyCall u{state_, "usr_u", "2030-01-01T00:00:00Z", false};
  // usr_v appears nowhere in the picture, which shows that the check does not simply pass every
  // caller.
  const schedule_rpc::FamilyCall v{state_, "usr_v", "2030-01-01T00:00:00Z", false};
  EXPECT_TRUE(schedule_rpc::leads_operation(u, op_, *loaded->picture));
  EXPECT_FALSE(schedule_rpc::leads_operation(v, op_, *loaded->picture));

  auto missing = schedule_rpc::load_debrief_history(*state_.ops, state_.preflight.get(), "op_missing",
                                                    "2030-01-01T00:00:00Z", picture);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 404);
  EXPECT_EQ(missing.error().message, "not found");
}

TEST_F(DebriefTimelineMethod, HistoryFoldedAsReadEqualsTheOneAssembledFromTheWholeRead) {
  auto& ops = *state_.ops;
  operations::OperationCreateParams other;
  other.name = "Day Ops";
  auto made = ops.create_operation(other, "usr_m", kAt);
  ASSERT_TRUE(made) << made.error().text();
  const std::string op2 = made->value.id;
  // Changes of both operations interleaved, one write a minute.
  auto at = [](int minute) { return "2024-03-01T10:" + std::to_string(10 + minute) + ":00Z"; };
  // An empty unit leaves the role empty too. The same account written first without a unit and
  // later with one gives a roster entry and then an assignment entry.
  auto participation = [](const std::string& op, const std::string& account, const std::string& unit) {
    operations::Participation p;
    p.operation_id = op;
    p.account_id = account;
    p.rsvp = "yes";
    p.unit_id = unit;
    p.role = unit.empty() ? "" : "pilot";
    p.location = "Sector " + account;
    return p;
  };
  // The entry carries its own time, apart from that of the write holding it. "live" says 10:11 but
  // is written at 10:16, and "completed" says 10:17 but is written at 10:18. The join written at
  // 10:17 is therefore already "post", although the change that ends the live phase comes one
  // write later.
  auto status = [&](const std::string& op, const std::string& to, int minute) {
    operations::LifecycleEntry e;
    e.operation_id = op;
    e.at = at(minute);
    e.actor_id = "usr_m";
    e.kind = "status";
    e.to_status = to;
    e.reason = "manual";
    return e;
  };
  operations::Order order;
  order.id = "ord_1";
  order.operation_id = op_;
  order.unit_id = "u_1";
  order.text = "Hold the gate";
  order.priority = "high";
  order.status = "issued";
  order.issued_by = "usr_m";
  // Copied before any receipt is added, and it keeps unit u_1. Only its id and operation differ,
  // so it must be kept out by its operation alone.
  auto order_elsewhere = order;
  order_elsewhere.id = "ord_2";
  order_elsewhere.operation_id = op2;
  auto acknowledged = order;
  // The receipt says 10:12 but travels in the seventh write, at 10:17. It therefore sorts among
  // the early entries while its phase is "post".
  acknowledged.receipts = {{"acct_a", "acknowledged", "", at(2)}};
  operations::EventAsset asset;
  asset.id = "ea_1";
  asset.operation_id = op_;
  asset.label = "Hammerhead";
  asset.unit_id = "u_2";
  asset.status = "committed";
  asset.committed_by = "acct_b";
  // Each inner list is one write, stamped from 10:11 for the first to 10:18 for the eighth. Some
  // lists hold changes of both operations, so they must be told apart within a write as well as
  // between writes.
  const std::vector<std::vector<operations::OpsOp>> writes = {
      {operations::ops_op::UpsertParticipation{participation(op2, "acct_x", "")}},
      {operations::ops_op::UpsertParticipation{participation(op_, "acct_a", "")},
       operations::ops_op::UpsertOrder{order_elsewhere}},
      {operations::ops_op::UpsertOrder{order}},
      {operations::ops_op::UpsertParticipation{participation(op_, "acct_a", "u_2")},
       operations::ops_op::UpsertParticipation{participation(op2, "acct_x", "u_9")}},
      {operations::ops_op::UpsertEventAsset{asset}},
      // Read after the entries it bounds: those from 10:11 on are live.
      {operations::ops_op::Lifecycle{status(op_, "live", 1)}, operations::ops_op::Lifecycle{status(op2, "live", 0)}},
      {operations::ops_op::UpsertParticipation{participation(op_, "acct_b", "")},
       operations::ops_op::UpsertOrder{acknowledged}},
      {operations::ops_op::Lifecycle{status(op_, "completed", 7)}},
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // The callback runs no SQL and returns its own copy of the prepared changes. The return type
    // is spelled out because the lambda would otherwise return a plain vector instead of the
    // expected.
    auto w = ops.write("usr_m", at(static_cast<int>(i) + 1),
                       [ops_of = writes[i]](common::sqlite::Connection&)
                           -> std::expected<std::vector<operations::OpsOp>, operations::OpsError> { return ops_of; });
    ASSERT_TRUE(w) << w.error().text();
  }
  // A second readiness run between the changes.
  preflight::PreflightResult run;
  run.operation_id = op_;
  run.trigger = "manual";
  // This is 10:13, the same instant as the write that issues ord_1. The expected list below puts
  // the run first.
  run.computed_at = at(3);
  run.by = "usr_m";
  run.verdict = "go";
  ASSERT_TRUE(state_.preflight->record_run(run));
  // The picture names the operation's units; another operation's unit of the same id is not its.
  auto picture = std::make_shared<operations::OpsSnapshot>();
  // The first row names std::tuple and so fixes the element type; the braced rows after it are
  // converted to that type.
  for (auto [id, op, name] : {std::tuple{"u_1", op_, "Anvil"}, {"u_2", op_, "Hammer"}, {"u_9", op2, "Elsewhere"}}) {
    operations::Unit unit;
    unit.id = id;
    unit.operation_id = op;
    unit.name = name;
    picture->units.push_back(unit);
  }
  // Fixed and handed to both ways of building the history, so no difference between them can come
  // from the clock.
  const auto now = "2030-01-01T00:00:00Z";

  auto loaded = schedule_rpc::load_debrief_history(ops, state_.preflight.get(), op_, now, picture);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto operation = ops.get_operation(op_);
  // Two layers are checked: that the read succeeded and that it found an operation. The double
  // dereference below needs both.
  ASSERT_TRUE(operation && *operation);
  const auto window = debrief::history_window(**operation, now);
  // No operation is named here, so the events of both operations come back and assemble_history
  // has to pick out those of op_.
  auto read = ops.events_between(window.from, window.to, debrief::kHistoryEventLimit);
  ASSERT_TRUE(read);
  auto runs = state_.preflight->list_runs(op_);
  ASSERT_TRUE(runs);
  const auto whole = debrief::assemble_history(**operation, read->events, read->truncated, *picture, *runs);

  const auto& folded = loaded->history;
  // The fold keeps no raw events, unlike the whole read. That is why the two histories are
  // compared field by field.
  EXPECT_TRUE(folded.events.empty());
  EXPECT_EQ(folded.operation, whole.operation);
  EXPECT_EQ(folded.lifecycle, whole.lifecycle);
  EXPECT_EQ(folded.preflight_runs, whole.preflight_runs);
  EXPECT_EQ(folded.unit_count, whole.unit_count);
  EXPECT_EQ(folded.truncated, whole.truncated);
  ASSERT_EQ(folded.entries, whole.entries);
  // The fixture reaches what the fold defers: phases bounded by later
  // changes, units named by the picture, readiness runs among the changes.
  std::vector<std::string> told;
  for (const auto& e : folded.entries) {
    const auto& args = e.label.args;
    const auto unit = args.contains("target") ? args.at("target") : args.contains("unit") ? args.at("unit") : "";
    // The unit name is added only where there is one, giving "order/live/Anvil" but plain
    // "roster/pre".
    told.push_back(e.kind + "/" + e.phase + (unit.empty() ? "" : "/" + unit));
  }
  // The receipt keeps its own earlier time and the phase of its change.
  EXPECT_EQ(told, (std::vector<std::string>{"preflight/pre", "roster/pre", "roster/live", "receipt/post",
                                            "preflight/post", "order/live/Anvil", "assignment/live/Hammer",
                                            "asset/live/Hammer", "status/live", "roster/post", "status/post"}));

  // The summary and both exports from either are the same, byte for byte.
  const auto summary = debrief::compute_summary(folded, loaded->tally, 0, 0, now);
  // The folded history has no events left to count, so its summary takes the tally gathered while
  // reading. The whole one needs no tally.
  EXPECT_EQ(summary, debrief::compute_summary(whole, 0, 0, now));
  EXPECT_EQ(summary.events, read->events.size());
  // Three order changes were written, but two are the same ord_1 and the third belongs to the
  // other operation, which leaves one.
  EXPECT_EQ(summary.orders_issued, 1u);
  for (const char* audience : {"org", "public"}) {
    auto a = debrief::build_export(audience, summary, folded.entries, {}, "usr_m", now);
    auto b = debrief::build_export(audience, debrief::compute_summary(whole, 0, 0, now), whole.entries, {}, "usr_m",
                                   now);
    ASSERT_TRUE(a && b) << audience;
    EXPECT_EQ(*a, *b) << audience;
    // Held in blocks and written a block at a time, as the export method
    // answers: the same text.
    auto blocked = schedule_rpc::load_debrief_history(ops, state_.preflight.get(), op_, now, picture,
                                                      schedule_rpc::EntriesHeld::in_blocks);
    ASSERT_TRUE(blocked) << audience;
    // Held in blocks, the entries are in blocked->blocks and not in the history. Moving them out
    // below uses them up, hence a fresh load for each audience.
    EXPECT_TRUE(blocked->history.entries.empty()) << audience;
    auto c = debrief::build_export_in_blocks(audience, summary, std::move(blocked->blocks), {}, "usr_m", now);
    ASSERT_TRUE(c) << audience;
    const auto text = debrief::export_text(std::move(*c));
    // The expected text is the export wrapped as a reply, so export_text must write the whole
    // reply and not just the export inside it.
    EXPECT_EQ(std::string(text.begin(), text.end()), wire::to_text(wire::reply_with(*b))) << audience;
  }
}

}  // namespace debrief_timeline_test
