// The "onboarding." methods through the session's dispatcher over real
// operations.db, schedule.db and onboarding.db files: the facts gathered for
// the caller, and what a failing store answers, logs and leaves behind.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "common/sqlite.hpp"
#include "onboarding/store.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "schedule/store.hpp"
#include "support/sort_probe.hpp"

namespace onboarding_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

// M holds every permission, U a member's only.
class OnboardingMethods : public rpc_test::RpcFixture {
 protected:
  // The base fixture comes first, then the three stores, then the accounts. Only U is connected,
  // so the queue shows what reaches another member when M writes.
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.onboarding, "onboarding.db"));
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_u", "ulf");
    queue_ = connect("usr_u", "ses_u").queue;
  }

  rpc::RpcResult m(const std::string& method, json params = json::object()) {
    return call("usr_m", "ses_m", method, std::move(params));
  }
  rpc::RpcResult u(const std::string& method, json params = json::object()) {
    return call("usr_u", "ses_u", method, std::move(params));
  }

  // Changes the file through a connection of its own, past the store, so a test can drop tables
  // under a store that is already open.
  void exec(const std::string& file, const std::string& text) {
    auto db = common::sqlite::Connection::open(dir_ / file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(text));
  }

  // How many "onboardingChanged" frames reached U since the last look.
  std::size_t changed_frames() {
    // Pops every waiting frame and drops those of other types, so a second look starts from an
    // empty queue.
    std::size_t n = 0;
    while (auto f = queue_->try_pop())
      if (json::parse(f->frame->text())["payload"]["type"] == "onboardingChanged") ++n;
    return n;
  }

  static constexpr const char* kAt = "2026-03-01T10:00:00Z";
  std::shared_ptr<server::OutboundQueue> queue_;
};

TEST_F(OnboardingMethods, TheCallersProfileAndTheServersFactsAreGathered) {
  operations::ProfileInput profile;
  profile.callsign = "  Raven ";
  profile.visibility = "org";
  ASSERT_TRUE(state_.ops->upsert_profile("usr_u", profile, kAt, std::nullopt));
  // A hangar that cannot be read counts as empty; the call still succeeds.
  exec("operations.db", "DROP TABLE ops_owned_assets");

  const auto state = u("onboarding.state");
  ASSERT_EQ(outcome(state), "ok");
  const json& facts = (*state)["facts"];
  // The spaces around the stored callsign are gone.
  EXPECT_EQ(facts["callsign"], "Raven");
  EXPECT_EQ(facts["profileVisibility"], "org");
  EXPECT_EQ(facts["hangarCount"], 0);
  // The two accounts made in SetUp.
  EXPECT_EQ(facts["members"], 2);
  EXPECT_EQ(facts["voiceConfigured"], false);
  EXPECT_EQ(facts["serverNamed"], true);
  EXPECT_EQ((*state)["me"]["steps"][0]["source"], "derived");
  // No step was marked in this test, so the one that counts as done was derived from the gathered
  // facts.
  EXPECT_EQ((*state)["meDone"], 1);
}

TEST_F(OnboardingMethods, AFailingOnboardingStoreIsLoggedForWritesAndLeavesNothingBehind) {
  // With both tables gone, reads and writes of the onboarding store fail alike.
  exec("onboarding.db", "DROP TABLE onb_org; DROP TABLE onb_member");
  struct Case {
    const char* method;
    json params;
    bool logged;
  };
  const Case cases[] = {
      {"onboarding.org.step", {{"step", "branding"}, {"status", "done"}}, true},
      {"onboarding.member.step", {{"step", "media"}, {"status", "done"}}, true},
      {"onboarding.org.apply", {{"archetype", "blank"}}, true},
      {"onboarding.state", json::object(), false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto answer = m(c.method, c.params);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(answer), "500 onboarding storage failed") << c.method;
    // Compares two booleans: a failed write must start its output with this prefix, and a failed
    // read must not.
    EXPECT_EQ(logged.find("[onboarding] storage error: ") == 0, c.logged) << c.method << ": " << logged;
  }
  // A write that failed is not announced to the other member.
  EXPECT_EQ(changed_frames(), 0u);
  // The application stopped at its first read of the organisation row.
  EXPECT_TRUE(state_.ops->snapshot().value().operations.empty());
}

TEST_F(OnboardingMethods, AStoredMarkStaysAndIsAnnouncedWhenTheStateAfterItFails) {
  // The mark goes to onboarding.db, while the state returned after it also needs schedule.db.
  // Breaking just the second store separates the write from the reply.
  exec("schedule.db", "DROP TABLE sched_availability");
  EXPECT_EQ(outcome(m("onboarding.org.step", {{"step", "branding"}, {"status", "done"}})),
            "500 schedule storage failed");
  // The announcement follows the stored mark and does not depend on the reply, so U hears of it
  // although M got an error.
  EXPECT_EQ(changed_frames(), 1u);
  // Read straight from the store, because the state method would fail on the schedule again.
  auto db = onboarding::connect(*state_.onboarding);
  ASSERT_TRUE(db);
  const auto org = onboarding::load_org(*db);
  ASSERT_TRUE(org);
  // Revision 1 means exactly one write was committed to the organisation row.
  EXPECT_EQ(org->revision, 1u);
  EXPECT_EQ(org->marks.at("branding").by, "usr_m");
}

// As the server keeps it: the operations picture held between calls, and a
// probe that sees which of the whole snapshot's lists each call reads.
class OnboardingPicture : public support::Probed, public OnboardingMethods {
 protected:
  // The probe's base class is listed first, so it is constructed before the fixture that holds the
  // stores and destroyed after it. The operation is created here because the assignment step needs
  // one that U can join.
  void SetUp() override {
    OnboardingMethods::SetUp();
    state_.action_pictures = std::make_shared<actions::SnapshotCache>();
    operations::OperationCreateParams op;
    op.name = "Sortie";
    auto made = state_.ops->create_operation(op, "usr_m", kAt);
    ASSERT_TRUE(made);
    op_ = made->value.id;
  }

  struct Answer {
    std::string outcome;
    json value;
    // How many of the snapshot's list statements ran during the call, not how many rows they gave.
    int lists_read = 0;
  };
  Answer ask(const std::string& method, json params = json::object()) {
    // Cleared before each call, so statements from setup or an earlier call are not counted.
    probe.clear();
    auto reply = u(method, std::move(params));
    int read = 0;
    // A statement the probe has not seen gives a negative step count; zero steps still means it
    // ran.
    for (const auto text : operations::snapshot_list_statements())
      if (probe.steps_of(text) >= 0) ++read;
    return {outcome(reply), reply ? *reply : json(), read};
  }
  // The reply's text as a fresh read of the whole store gives it, the time
  // it was computed left out.
  std::string fresh(const std::string& method, json params = json::object()) {
    // Taking the cache out forces the call to read the store. The same cache is put back
    // afterwards, so this comparison neither fills nor refreshes it.
    const auto kept = std::exchange(state_.action_pictures, nullptr);
    auto reply = u(method, std::move(params));
    state_.action_pictures = kept;
    EXPECT_EQ(outcome(reply), "ok");
    return reply ? timeless(*reply) : "";
  }
  // Takes the json by value, so the caller's copy keeps its computedAt.
  static std::string timeless(json value) {
    value.erase("computedAt");
    return value.dump();
  }
  // The status of the step named assignment, or "missing" when the list has none, so a vanished
  // step reads as a plain mismatch.
  static std::string assignment(const json& state) {
    for (const auto& step : state["me"]["steps"])
      if (step["id"] == "assignment") return step["status"];
    return "missing";
  }

  std::string op_;
};

TEST_F(OnboardingPicture, TheStateAskedAgainReadsNoOperationsListAndFollowsAChange) {
  const Answer first = ask("onboarding.state");
  ASSERT_EQ(first.outcome, "ok");
  // Guards the zeros below: if the probe saw nothing at all, those checks would pass without
  // proving anything.
  ASSERT_GT(first.lists_read, 0) << "the probe sees the store's reads";
  EXPECT_EQ(assignment(first.value), "pending");
  // The marking methods answer with the same state.
  for (const auto& [method, params] :
       {std::pair{"onboarding.state", json::object()},
        std::pair{"onboarding.member.step", json{{"step", "media"}, {"status", "done"}}}}) {
    const Answer again = ask(method, params);
    ASSERT_EQ(again.outcome, "ok") << method;
    EXPECT_EQ(again.lists_read, 0) << method;
    // Even the marking method's reply is compared with a fresh state, which by then includes the
    // mark it has just stored.
    EXPECT_EQ(timeless(again.value), fresh("onboarding.state")) << method;
  }

  operations::ParticipationPatch joined;
  joined.rsvp = "yes";
  // Written directly to the store, not through a method, so the held picture has to notice the
  // change by itself.
  ASSERT_TRUE(state_.ops->set_participation_unkeyed(op_, "usr_u", joined, "usr_m", kAt));
  const Answer after = ask("onboarding.state");
  ASSERT_EQ(after.outcome, "ok");
  // The yes answer moves the step from pending to done; a stale picture would still say pending.
  EXPECT_EQ(assignment(after.value), "done");
  EXPECT_EQ(timeless(after.value), fresh("onboarding.state"));
  // The call after the change renewed the picture, and the next one can use it again.
  EXPECT_EQ(ask("onboarding.state").lists_read, 0);
}

TEST_F(OnboardingPicture, APreviewAnyMemberAsksReadsNoOperationsListUntilAChange) {
  const json social = {{"archetype", "social"}};
  const Answer first = ask("onboarding.org.preview", social);
  ASSERT_EQ(first.outcome, "ok");
  ASSERT_GT(first.lists_read, 0) << "the probe sees the store's reads";
  EXPECT_EQ(first.value["existingQualifications"], json::array());
  const Answer again = ask("onboarding.org.preview", social);
  EXPECT_EQ(again.lists_read, 0);
  // Here the held reply is compared without removing computedAt, which works because a preview
  // does not carry that field.
  EXPECT_EQ(again.value.dump(), fresh("onboarding.org.preview", social));

  ASSERT_TRUE(state_.ops->upsert_qualification("", "Moderator", "community", "", "usr_m", kAt));
  const Answer after = ask("onboarding.org.preview", social);
  // The qualification added a moment ago must show up in the very next preview, where the first
  // one gave an empty array.
  EXPECT_EQ(after.value["existingQualifications"], json::array({"Moderator"}));
  EXPECT_EQ(after.value.dump(), fresh("onboarding.org.preview", social));
  EXPECT_EQ(ask("onboarding.org.preview", social).lists_read, 0);
}

}  // namespace onboarding_rpc_test
