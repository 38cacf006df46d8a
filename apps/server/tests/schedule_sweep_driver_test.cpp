// The scheduling sweep's driver over real schedule.db and operations.db files
// and a real hub: which operations a run's changes end, and what a run sends.

#include "rpc/schedule/sweep_driver.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations/store.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "schedule/params.hpp"
#include "schedule/store.hpp"

namespace schedule_sweep_driver_test {

using nlohmann::json;
namespace ops_op = operations::ops_op;

// The value at a JSON pointer, null where the way is missing.
json at(const json& v, const char* pointer) {
  const json::json_pointer ptr(pointer);
  return v.contains(ptr) ? v.at(ptr) : json();
}

operations::OpsEvent upsert(std::uint64_t seq, const std::string& id, const std::string& status) {
  operations::Operation o;
  o.id = id;
  o.status = status;
  return operations::OpsEvent{"ops", seq, "2026-03-01T10:00:00Z", "usr_m", ops_op::UpsertOperation{o}};
}

TEST(SweepEndedOperations, EachEndedOperationOnceInFirstOrder) {
  const struct {
    const char* name;
    std::vector<operations::OpsEvent> changes;
    std::vector<std::string> ended;
  } rows[] = {
      {"nothing changed", {}, {}},
      {"cancelled twice seals once",
       {upsert(1, "op_a", "cancelled"), upsert(2, "op_a", "cancelled")},
       {"op_a"}},
      {"going on is not ending",
       {upsert(1, "op_a", "live"), upsert(2, "op_b", "completing"), upsert(3, "op_c", "published"),
        upsert(4, "op_d", "planned")},
       {}},
      {"every ended status, by first appearance",
       {upsert(1, "op_d", "archived"), upsert(2, "op_a", "aborted"), upsert(3, "op_d", "completed"),
        upsert(4, "op_b", "completed"), upsert(5, "op_c", "cancelled")},
       {"op_d", "op_a", "op_b", "op_c"}},
      {"exact texts only",
       {upsert(1, "op_a", "Cancelled"), upsert(2, "op_b", "cancelled "), upsert(3, "op_c", "canceled")},
       {}},
      {"a removal is not an ending",
       {operations::OpsEvent{"ops", 1, "2026-03-01T10:00:00Z", "usr_m", ops_op::RemoveOperation{"op_a"}}},
       {}},
  };
  for (const auto& row : rows) EXPECT_EQ(schedule_rpc::ended_operations(row.changes), row.ended) << row.name;
}

// A shared state with both stores, one member connected, and a one-off
// evening series.
class SweepDriver : public rpc_test::RpcFixture {
 protected:
  static constexpr const char* kCreated = "2026-03-01T10:00:00Z";

  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    state_.schedule_sweep = std::make_shared<schedule_rpc::SweepTurnState>();
    add_account("usr_m", "mara");
    queue_ = connect("usr_m", "ses_m").queue;
  }

  // A one-off evening, 2026-03-06 at 20:00 UTC, within a 14-day horizon.
  std::string create_evening() {
    schedule::SeriesCreateParams p;
    p.name = "Friday Patrol";
    p.tz = "UTC";
    p.freq = "once";
    p.start_local = "2026-03-06T20:00";
    p.horizon_days = 14;
    auto made = state_.schedule->create_series(p, "usr_m", kCreated);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->value.id : "";
  }

  // Every frame queued since the last look, as parsed envelopes.
  std::vector<json> drain() {
    std::vector<json> frames;
    while (auto f = queue_->try_pop()) frames.push_back(json::parse(f->frame->text()));
    return frames;
  }

  std::shared_ptr<server::OutboundQueue> queue_;
};

// Per frame: its type, its change's type and, for an operation, its status.
std::vector<std::string> shapes(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    std::string shape = at(f, "/payload/type").dump() + ":" + at(f, "/payload/event/op/type").dump();
    const json status = at(f, "/payload/event/op/operation/status");
    if (!status.is_null()) shape += ":" + status.dump();
    out.push_back(shape);
  }
  return out;
}

TEST_F(SweepDriver, ChangesGoOutOnceEachOperationsFirstWithoutActionsNudges) {
  const std::string series = create_evening();
  ASSERT_FALSE(series.empty());
  drain();  // the series' own change

  schedule_rpc::run_schedule_sweep(state_, "2026-03-01T10:00:05Z", schedule_rpc::SweepTurn::wait);
  const auto made = drain();
  // The operation is created and published; its occurrence is then marked.
  ASSERT_FALSE(made.empty());
  std::size_t ops_frames = 0;
  for (const auto& f : made) {
    if (at(f, "/payload/type") != "opsEvent") break;
    EXPECT_EQ(at(f, "/stream"), "ops");
    EXPECT_EQ(at(f, "/seq"), at(f, "/payload/event/seq"));
    ++ops_frames;
  }
  ASSERT_GE(ops_frames, 1u) << json(made).dump();
  // Each operations change once: the frames carry the journal's seqs in order.
  for (std::size_t i = 1; i < ops_frames; ++i) EXPECT_LT(at(made[i - 1], "/seq"), at(made[i], "/seq"));
  json operation;
  for (std::size_t i = 0; i < ops_frames; ++i)
    if (at(made[i], "/payload/event/op/type") == "upsertOperation")
      operation = at(made[i], "/payload/event/op/operation");
  EXPECT_EQ(operation["name"], "Friday Patrol \xE2\x80\x94 2026-03-06");
  EXPECT_EQ(operation["status"], "published");
  const std::vector<json> rest(made.begin() + static_cast<std::ptrdiff_t>(ops_frames), made.end());
  ASSERT_FALSE(rest.empty());
  for (const auto& f : rest) {
    EXPECT_EQ(at(f, "/payload/type"), "scheduleEvent") << f.dump();  // no "actionsChanged"
    EXPECT_EQ(at(f, "/stream"), "schedule");
  }
  EXPECT_EQ(at(rest.back(), "/payload/event/op/occurrence/status"), "materialized") << rest.back().dump();

  // Nothing more to do: a second run sends nothing.
  schedule_rpc::run_schedule_sweep(state_, "2026-03-01T10:00:06Z", schedule_rpc::SweepTurn::wait);
  EXPECT_TRUE(drain().empty());

  // Cancelling the occurrence: the operation's cancellation once, with its
  // journal's other changes, then the schedule's own record of it.
  schedule::OccurrenceParams cancel;
  cancel.id = series + "@2026-03-06";
  cancel.status = "cancelled";
  ASSERT_TRUE(state_.schedule->update_occurrence(cancel, "usr_m", "2026-03-01T10:01:00Z"));
  drain();  // the cancellation's own change
  schedule_rpc::run_schedule_sweep(state_, "2026-03-01T10:01:00Z", schedule_rpc::SweepTurn::wait);
  const auto cancelled = drain();
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(shapes(cancelled).front(), R"("opsEvent":"upsertOperation":"cancelled")");
  EXPECT_EQ(at(cancelled.front(), "/payload/event/op/operation/id"), operation["id"]);
  std::size_t upserts = 0;
  bool schedule_seen = false;
  for (const auto& f : cancelled) {
    if (at(f, "/payload/event/op/type") == "upsertOperation") ++upserts;
    // Operations changes first, then schedule events; nothing else.
    if (at(f, "/payload/type") == "scheduleEvent") schedule_seen = true;
    else EXPECT_TRUE(at(f, "/payload/type") == "opsEvent" && !schedule_seen) << json(cancelled).dump();
  }
  EXPECT_EQ(upserts, 1u);
  const auto stored = state_.ops->get_operation(operation["id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "cancelled");
}

}  // namespace schedule_sweep_driver_test
