// "debrief.timeline" through the session's dispatcher over real
// operations.db and preflight.db files: readiness runs become entries, and a
// readiness store that cannot be read leaves them out without failing.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/debrief/history.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"

namespace debrief_timeline_test {

using nlohmann::json;
using rpc_test::outcome;

class DebriefTimelineMethod : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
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
    run.computed_at = kLater;
    run.by = "usr_m";
    run.verdict = "noGo";
    run.blockers = 2;
    ASSERT_TRUE(state_.preflight->record_run(run));
  }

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

  std::filesystem::remove(dir_ / "preflight.db");
  const auto after = call("usr_m", "ses_m", "debrief.timeline", {{"operationId", op_}});
  ASSERT_TRUE(after) << outcome(after);
  EXPECT_EQ(kinds(*after), (std::vector<std::string>{"roster"}));
  EXPECT_EQ((*after)["total"], 1);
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
  EXPECT_EQ(loaded->picture.get(), picture.get());
  EXPECT_EQ(loaded->history.unit_count, 1u);
  EXPECT_EQ(loaded->history.preflight_runs.size(), 1u);
  const schedule_rpc::FamilyCall u{state_, "usr_u", "2030-01-01T00:00:00Z", false};
  const schedule_rpc::FamilyCall v{state_, "usr_v", "2030-01-01T00:00:00Z", false};
  EXPECT_TRUE(schedule_rpc::leads_operation(u, op_, *loaded->picture));
  EXPECT_FALSE(schedule_rpc::leads_operation(v, op_, *loaded->picture));

  auto missing = schedule_rpc::load_debrief_history(*state_.ops, state_.preflight.get(), "op_missing",
                                                    "2030-01-01T00:00:00Z", picture);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 404);
  EXPECT_EQ(missing.error().message, "not found");
}

}  // namespace debrief_timeline_test
