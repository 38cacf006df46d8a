// The "onboarding." methods through the session's dispatcher over real
// operations.db, schedule.db and onboarding.db files: the facts gathered for
// the caller, and what a failing store answers, logs and leaves behind.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "onboarding/store.hpp"
#include "operations/store.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "schedule/store.hpp"

namespace onboarding_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

// M holds every permission, U a member's only.
class OnboardingMethods : public rpc_test::RpcFixture {
 protected:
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

  void exec(const std::string& file, const std::string& text) {
    auto db = common::sqlite::Connection::open(dir_ / file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(text));
  }

  // How many "onboardingChanged" frames reached U since the last look.
  std::size_t changed_frames() {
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
  EXPECT_EQ(facts["callsign"], "Raven");
  EXPECT_EQ(facts["profileVisibility"], "org");
  EXPECT_EQ(facts["hangarCount"], 0);
  EXPECT_EQ(facts["members"], 2);
  EXPECT_EQ(facts["voiceConfigured"], false);
  EXPECT_EQ(facts["serverNamed"], true);
  EXPECT_EQ((*state)["me"]["steps"][0]["source"], "derived");
  EXPECT_EQ((*state)["meDone"], 1);
}

TEST_F(OnboardingMethods, AFailingOnboardingStoreIsLoggedForWritesAndLeavesNothingBehind) {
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
    EXPECT_EQ(logged.find("[onboarding] storage error: ") == 0, c.logged) << c.method << ": " << logged;
  }
  EXPECT_EQ(changed_frames(), 0u);
  // The application stopped at its first read of the organisation row.
  EXPECT_TRUE(state_.ops->snapshot().value().operations.empty());
}

TEST_F(OnboardingMethods, AStoredMarkStaysAndIsAnnouncedWhenTheStateAfterItFails) {
  exec("schedule.db", "DROP TABLE sched_availability");
  EXPECT_EQ(outcome(m("onboarding.org.step", {{"step", "branding"}, {"status", "done"}})),
            "500 schedule storage failed");
  EXPECT_EQ(changed_frames(), 1u);
  auto db = onboarding::connect(*state_.onboarding);
  ASSERT_TRUE(db);
  const auto org = onboarding::load_org(*db);
  ASSERT_TRUE(org);
  EXPECT_EQ(org->revision, 1u);
  EXPECT_EQ(org->marks.at("branding").by, "usr_m");
}

}  // namespace onboarding_rpc_test
