// "trelm.snapshot" through the session's dispatcher over real operations.db,
// schedule.db and preflight.db files: the names it claims, the overview an
// owner and a plain member get, the verdicts it fills in, and what a broken
// store does to it; the verdict step and the call summary on their own.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/trelm/trelm_rpc.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "schedule/store.hpp"

namespace trelm_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

// M is the owner; U a plain member who commands the live operation.
class TrelmSnapshot : public rpc_test::RpcFixture {
 protected:
  // The base SetUp runs first, since the folder and state used below come from it. A fatal
  // assertion inside open_store() ends only that helper, so each call is wrapped to stop the
  // set-up as well.
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.preflight, "preflight.db"));
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_u", "ulf");
    // This is the only connection the set-up opens. The owner's server-online risk counts it as 1
    // connection and 1 user, so a second one here would change those numbers.
    connect("usr_m", "ses_m");

    operations::OperationCreateParams p;
    p.name = "Night Ops";
    p.commander_id = "usr_u";
    p.scheduled_at = "2026-03-01T09:00:00Z";
    auto made = state_.ops->create_operation(p, "usr_m", kAt);
    ASSERT_TRUE(made) << made.error().text();
    live_ = made->value.id;
    // usr_u both commands this operation and answers yes, which is why the member's card later
    // shows commanding, participating and one participant.
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    ASSERT_TRUE(state_.ops->set_participation_unkeyed(live_, "usr_u", yes, "usr_u", kAt));
    for (const char* status : {"published", "staging", "live"})
      ASSERT_TRUE(state_.ops->set_operation_status_manual(live_, status, "usr_m", kAt)) << status;
    p.name = "Later Ops";
    // p is reused, so the commander has to be cleared or usr_u would command this one too. Nobody
    // commands or joins it, yet it is expected as usr_u's next operation.
    p.commander_id = "";
    p.scheduled_at = "2026-03-09T09:00:00Z";
    auto later = state_.ops->create_operation(p, "usr_m", kAt);
    ASSERT_TRUE(later) << later.error().text();
    published_ = later->value.id;
    ASSERT_TRUE(state_.ops->set_operation_status_manual(published_, "published", "usr_m", kAt));
  }

  rpc::RpcResult m(const std::string& method, json params = json::object()) {
    return call("usr_m", "ses_m", method, std::move(params));
  }
  // SetUp opens no connection for usr_u; the owner's test relies on these calls leaving the online
  // count at one.
  rpc::RpcResult u(const std::string& method, json params = json::object()) {
    return call("usr_u", "ses_u", method, std::move(params));
  }

  // Breaks a store that is already open: a second connection drops the tables in the same file, so
  // the store in state_ fails when it next needs them instead of at opening. The table names are
  // pasted into the SQL as they are.
  void drop_tables(const char* file, std::initializer_list<const char*> tables) {
    auto db = common::sqlite::Connection::open(dir_ / file);
    ASSERT_TRUE(db);
    for (const char* table : tables) ASSERT_TRUE(db->exec(std::string("DROP TABLE ") + table)) << table;
  }

  static constexpr const char* kAt = "2026-03-01T08:00:00Z";
  std::string live_, published_;
};

TEST_F(TrelmSnapshot, ClaimsOnlyItsOwnFamilyAndIgnoresParams) {
  // The handler is called directly here to see it decline: neither the bare word nor a name
  // without the dot belongs to the family. Through the dispatcher the same bare word ends as an
  // unsupported method.
  EXPECT_FALSE(ops_rpc::handle_trelm("trelm", json::object(), state_, "usr_u"));
  EXPECT_FALSE(ops_rpc::handle_trelm("trelmsnapshot", json::object(), state_, "usr_u"));
  EXPECT_EQ(outcome(u("trelm")), "400 unsupported method: trelm");
  for (const char* name : {"trelm.other", "trelm.", "trelm.Snapshot", "trelm.snapshot "})
    EXPECT_EQ(outcome(u(name)), std::string("400 unsupported method: ") + name);
  // Text, null and an array are all accepted as params. The object tries to name the owner as
  // viewer, and the answer must still be about the caller, usr_u.
  for (const json& params : {json("abc"), json(nullptr), json::array({1}), json{{"viewerId", "usr_m"}}}) {
    const auto answer = u("trelm.snapshot", params);
    ASSERT_TRUE(answer) << outcome(answer);
    EXPECT_EQ((*answer)["viewerId"], "usr_u") << params;
  }
}

TEST_F(TrelmSnapshot, PermissionsShapeTheLanesAndTheVerdictsMatchAnEvaluation) {
  const auto member = u("trelm.snapshot");
  ASSERT_TRUE(member) << outcome(member);
  EXPECT_EQ((*member)["lanes"], json::array({"member", "commander"}));
  EXPECT_EQ((*member)["degraded"], json::array({"voice"}));
  EXPECT_EQ((*member)["sources"][1]["state"], "unavailable");
  EXPECT_EQ((*member)["risks"], json::array());
  ASSERT_EQ((*member)["active"].size(), 1u);
  const json& card = (*member)["active"][0];
  EXPECT_EQ(card["operationId"], live_);
  EXPECT_EQ(card["commanding"], true);
  EXPECT_EQ(card["participating"], true);
  EXPECT_EQ(card["participants"], 1);
  EXPECT_EQ((*member)["next"]["operationId"], published_);

  // The same evaluation as "preflight.evaluate" gives, open blockers only.
  for (const json* shown : {&card, &(*member)["next"]}) {
    const auto evaluated = u("preflight.evaluate", {{"operationId", (*shown)["operationId"]}});
    ASSERT_TRUE(evaluated) << outcome(evaluated);
    // Guards the comparison below: a failed evaluation leaves the card's verdict empty, and two
    // empty texts would also be equal.
    EXPECT_NE((*evaluated)["verdict"], "");
    EXPECT_EQ((*shown)["preflightVerdict"], (*evaluated)["verdict"]);
    const auto blockers = (*evaluated)["blockers"].get<std::uint64_t>();
    const auto overridden = (*evaluated)["overridden"].get<std::uint64_t>();
    // Both counts are unsigned, so the comparison comes first: 2 blockers with 5 overridden must
    // give 0, where a plain subtraction would wrap to a huge number.
    EXPECT_EQ((*shown)["preflightBlockers"], blockers > overridden ? blockers - overridden : 0);
  }
  // Nothing is recorded.
  EXPECT_EQ(*u("preflight.runs", {{"operationId", live_}}), json::array());

  const auto owner = m("trelm.snapshot");
  ASSERT_TRUE(owner) << outcome(owner);
  EXPECT_EQ((*owner)["lanes"], json::array({"member", "commander", "logistics", "admin"}));
  EXPECT_EQ((*owner)["active"], json::array());  // authority alone takes part in nothing
  std::vector<std::string> risks;
  for (const auto& r : (*owner)["risks"]) risks.push_back(r["id"]);
  EXPECT_EQ(risks, (std::vector<std::string>{"voice-unconfigured", "server-online"}));
  EXPECT_EQ((*owner)["risks"][1]["title"]["args"], (json{{"connections", "1"}, {"users", "1"}}));
}

TEST_F(TrelmSnapshot, OnlyTheOperationsStoreIsRequired) {
  // Without the schedule tables the evaluation fails, but the snapshot still answers with its
  // cards and leaves their verdicts empty.
  drop_tables("schedule.db", {"sched_series", "sched_occurrences"});
  const auto without_schedule = u("trelm.snapshot");
  ASSERT_TRUE(without_schedule) << outcome(without_schedule);
  EXPECT_EQ((*without_schedule)["active"][0]["preflightVerdict"], "");
  EXPECT_EQ((*without_schedule)["next"]["preflightVerdict"], "");

  drop_tables("operations.db", {"ops_operations"});
  testing::internal::CaptureStderr();
  const auto answer = u("trelm.snapshot");
  const std::string err = testing::internal::GetCapturedStderr();
  // The caller gets a fixed text; the storage error's own detail goes to standard error behind the
  // tag.
  EXPECT_EQ(outcome(answer), "500 operations storage failed");
  EXPECT_TRUE(err.starts_with("[trelm] operations storage error: ")) << err;
}

TEST(TrelmVerdicts, EachCardKeepsItsOwnOutcome) {
  trelm::TrelmSnapshot overview;
  for (const char* id : {"ok", "broken", "overridden"}) {
    trelm::TrelmActiveOperation card;
    card.operation_id = id;
    // Marker values, so a card that was left alone can be told from one that was reset: a failed
    // evaluation must keep "before" and 9.
    card.preflight_verdict = "before";
    card.preflight_blockers = 9;
    overview.active.push_back(card);
  }
  std::vector<std::string> asked;
  const ops_rpc::PreflightOf evaluate =
      [&](std::string_view id) -> std::expected<preflight::PreflightResult, rpc::RpcError> {
    asked.emplace_back(id);
    if (id == "broken") return std::unexpected(rpc::RpcError::make(500, "preflight storage failed"));
    preflight::PreflightResult r;
    r.verdict = id == "ok" ? "go" : "goWithOverrides";
    // Open blockers are blockers less overridden: "ok" gives 3 - 1 = 2, while "overridden" has 2
    // against 5 and must stop at 0.
    r.blockers = id == "ok" ? 3 : 2;
    r.overridden = id == "ok" ? 1 : 5;
    return r;
  };
  ops_rpc::fill_preflight(overview, evaluate);
  EXPECT_EQ(asked, (std::vector<std::string>{"ok", "broken", "overridden"}));  // no next: only the active
  EXPECT_EQ(overview.active[0].preflight_verdict, "go");
  EXPECT_EQ(overview.active[0].preflight_blockers, 2u);
  EXPECT_EQ(overview.active[1].preflight_verdict, "before");
  EXPECT_EQ(overview.active[1].preflight_blockers, 9u);
  EXPECT_EQ(overview.active[2].preflight_verdict, "goWithOverrides");
  EXPECT_EQ(overview.active[2].preflight_blockers, 0u);

  overview.active.clear();
  // With no active cards and a next operation set, the evaluator is asked exactly once, for next.
  overview.next = trelm::TrelmActiveOperation{};
  overview.next->operation_id = "ok";
  asked.clear();
  ops_rpc::fill_preflight(overview, evaluate);
  EXPECT_EQ(asked, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(overview.next->preflight_verdict, "go");
}

TEST(TrelmCallSummaries, NamesFromTheChannelListInTheRegistrysOrder) {
  messaging::ChannelInfo general;
  general.id = "chn_1";
  general.name = "General";
  const auto names = ops_rpc::channel_names_by_id({general});
  // chn_gone is not in the channel list, so its summary has an empty name but still appears. Calls
  // and the people in them keep the order given: usr_b stays ahead of usr_a, and the empty call is
  // kept too.
  const std::vector<call::ChannelCall> calls{{"chn_gone", {{"usr_b", false, false, ""}, {"usr_a", true, false, ""}}},
                                             {"chn_1", {}}};
  const auto summaries = ops_rpc::call_summaries(calls, names);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0], (trelm::TrelmCall{"chn_gone", "", {"usr_b", "usr_a"}}));
  EXPECT_EQ(summaries[1], (trelm::TrelmCall{"chn_1", "General", {}}));
}

}  // namespace trelm_rpc_test
