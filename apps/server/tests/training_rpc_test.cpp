// The "training." methods through the session's dispatcher over real
// operations.db and training.db files: the family's share of the names, the
// award granted inside the endorsement's transaction (a grant the operations
// store cannot take leaves the step to endorse again), one completion for
// endorsements that race, and what a failing training store answers and logs.

#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/trigger.hpp"
#include "common/sqlite.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/training/training_rpc.hpp"
#include "quiet_ops.hpp"
#include "recorded_triggers.hpp"
#include "rpc_fixture.hpp"
#include "training/store.hpp"

namespace training_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

using rpc_test::RecordedTriggers;

// M holds every permission; V holds the track's evaluator qualification; P
// is a plain member and the one who trains.
class TrainingMethods : public rpc_test::RpcFixture {
 protected:
  // The base set-up comes first because the stores open under its directory.
  // ASSERT_NO_FATAL_FAILURE is needed around open_store, since a fatal failure in a helper ends
  // only the helper and the set-up would go on without a store. P's queue is kept so that tests
  // can see which events reach that connection.
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.training, "training.db"));
    state_.automation_triggers = triggers_;
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_v", "vera");
    add_account("usr_p", "piet");
    p_queue_ = connect("usr_p", "ses_p").queue;

    // The empty first argument stands where an id would go; the ids used later are the ones the
    // store returns.
    auto evaluator = state_.ops->upsert_qualification("", "Evaluator", "Training", "", "usr_m", kAt);
    auto pilot = state_.ops->upsert_qualification("", "Pilot", "Flight", "", "usr_m", kAt);
    ASSERT_TRUE(evaluator && pilot);
    evaluator_ = evaluator->value.id;
    pilot_ = pilot->value.id;
    // V gets no extra roles, so this grant is what sets V apart from P when endorsing.
    ASSERT_TRUE(state_.ops->grant_member_qualification("usr_v", evaluator_, "", "", "usr_m", kAt));
  }

  // The session name is built from what follows "usr_", so "usr_p" calls as "ses_p", the session
  // connected in SetUp.
  rpc::RpcResult as(const std::string& user, const std::string& method, json params = json::object()) {
    return call(user, "ses_" + user.substr(4), method, std::move(params));
  }

  // A two-step track awarding Pilot for 30 days, evaluated by Evaluator
  // holders; P enrolled and has marked both steps.
  std::string marked_track() {
    const json steps = json::array({{{"id", "s1"}, {"title", "Ground"}, {"kind", "checklist"}, {"description", ""},
                                     {"evidenceRequired", false}},
                                    {{"id", "s2"}, {"title", "Flight"}, {"kind", "evaluation"},
                                     {"description", ""}, {"evidenceRequired", false}}});
    auto track = as("usr_m", "training.track.set",
                    {{"name", "Basic flight"}, {"awardsQualificationId", pilot_},
                     {"evaluatorQualificationId", evaluator_}, {"validityDays", 30}, {"steps", steps}});
    // EXPECT is used because ASSERT may only stand in functions returning void. A failure is still
    // recorded, and the early return keeps the id from being read out of an error.
    EXPECT_EQ(outcome(track), "ok");
    if (!track) return "";
    const std::string id = (*track)["id"];
    EXPECT_EQ(outcome(as("usr_p", "training.enroll", {{"trackId", id}})), "ok");
    for (const char* step : {"s1", "s2"})
      EXPECT_EQ(outcome(as("usr_p", "training.step.mark", {{"trackId", id}, {"stepId", step}})), "ok");
    // Throws away the frames caused by the preparation, so that a later drain shows only what the
    // test itself set off.
    drain();
    return id;
  }

  // The account is fixed to P, the trainee. Who endorses is decided by the user passed to as().
  json endorse_params(const std::string& track, const std::string& step) {
    return {{"trackId", track}, {"accountId", "usr_p"}, {"stepId", step}, {"approve", true}};
  }

  // The payload types of the frames that reached P since the last look.
  std::vector<std::string> drain() {
    // Empties the queue and keeps the order of arrival, which the award test compares. Each look
    // therefore sees a frame once.
    std::vector<std::string> types;
    while (auto f = p_queue_->try_pop()) types.push_back(json::parse(f->frame->text())["payload"]["type"]);
    return types;
  }

  // P's grants of Pilot in the operations store.
  std::vector<operations::MemberQualification> pilot_grants() {
    // An unreadable snapshot also returns an empty list, but the EXPECT has failed by then, so a
    // test that wants no grants cannot pass by that route.
    std::vector<operations::MemberQualification> out;
    const auto snapshot = state_.ops->snapshot();
    EXPECT_TRUE(snapshot);
    if (!snapshot) return out;
    for (const auto& g : snapshot->member_qualifications)
      if (g.account_id == "usr_p" && g.qualification_id == pilot_) out.push_back(g);
    return out;
  }

  // P's enrolment in the track as P sees it.
  json enrollment(const std::string& track) {
    // Returns null when the call fails or P is not enrolled in the track.
    auto state = as("usr_p", "training.state");
    EXPECT_EQ(outcome(state), "ok");
    if (!state) return nullptr;
    for (const json& e : (*state)["enrollments"])
      if (e["trackId"] == track) return e;
    return nullptr;
  }

  static constexpr const char* kAt = "2026-03-01T10:00:00Z";
  std::shared_ptr<RecordedTriggers> triggers_ = std::make_shared<RecordedTriggers>();
  std::shared_ptr<server::OutboundQueue> p_queue_;
  std::string evaluator_, pilot_;
};

TEST_F(TrainingMethods, TheFamilyTakesTheTrainingAndAnalyticsNamesOnly) {
  const auto chain = rpc::module_chain();
  // Searches the chain by each step's module name, using the member pointer as the projection.
  // Comparing the handler then shows that this name leads to the function called directly below.
  const auto step = std::ranges::find(chain, std::string_view("training and analytics"), &rpc::ModuleStep::module);
  ASSERT_NE(step, chain.end());
  EXPECT_EQ(step->handler, &training_rpc::route);

  // Declined: the next family, then the dispatcher's own table, answer these.
  for (const char* name : {"training", "Training.state", "trainingstate", "analytics", "Analytics.report",
                           "analyticsreport"})
    EXPECT_FALSE(training_rpc::route(name, json::object(), state_, "usr_p").has_value()) << name;
  // These names carry the family's prefix, so route has to answer them itself, with a 400. An
  // empty optional would pass the name on to the next family.
  for (const char* name :
       {"training.", "training.nope", "training.state.x", "training.track", "analytics.", "analytics.policy"}) {
    const auto answer = training_rpc::route(name, json::object(), state_, "usr_p");
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_EQ(outcome(*answer), std::string("400 unsupported method: ") + name);
  }
  // Null params read as {}: every field takes its default.
  EXPECT_EQ(outcome(as("usr_p", "training.enroll", nullptr)), "404 not found");
  EXPECT_EQ(outcome(as("usr_m", "training.succession.set", nullptr)), "400 role is required (\u2264120 chars)");
}

TEST_F(TrainingMethods, AGrantTheOperationsStoreCannotTakeLeavesTheLastStepToEndorseAgain) {
  const std::string track = marked_track();
  // With s1 endorsed, s2 is the last open step, so its endorsement is the one that has to grant
  // the award.
  ASSERT_EQ(outcome(as("usr_v", "training.step.endorse", endorse_params(track, "s1"))), "ok");
  // Removes the events of the first endorsement; otherwise the check that nothing was announced
  // would find them.
  drain();

  {
    // Another writer holds operations.db past the store's busy time-out.
    auto lock = common::sqlite::Connection::open(dir_ / "operations.db");
    ASSERT_TRUE(lock);
    // IMMEDIATE takes SQLite's write lock at once, without waiting for a first change. No row is
    // altered, but any other connection that wants to write has to wait and finally fails.
    ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
    // Capturing starts just before the call and stops right after it, so the text checked is what
    // was written during the refused endorsement.
    testing::internal::CaptureStderr();
    const auto refused = as("usr_v", "training.step.endorse", endorse_params(track, "s2"));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(refused), "500 operations storage failed");
    EXPECT_EQ(logged.rfind("[training] award grant failed: Sqlite(", 0), 0u) << logged;
    // The lock has to be released before the retry, which needs to write to the same database.
    ASSERT_TRUE(lock->exec("ROLLBACK"));
  }
  // Nothing of the endorsement stayed, and nothing was told.
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(triggers_->fired().empty());
  EXPECT_TRUE(pilot_grants().empty());
  const json before = enrollment(track);
  EXPECT_EQ(before["status"], "in_progress");
  EXPECT_EQ(before["completedAt"], "");
  EXPECT_EQ(before["awardedAt"], "");
  // Both marks are still there: s2 is back to "done" with no endorser, exactly as P left it, so
  // the same request can be sent again.
  ASSERT_EQ(before["completions"].size(), 2u);
  EXPECT_EQ(before["completions"][1]["stepId"], "s2");
  EXPECT_EQ(before["completions"][1]["status"], "done");
  EXPECT_EQ(before["completions"][1]["endorsedBy"], "");

  // The retry completes the track and grants its award.
  const auto retried = as("usr_v", "training.step.endorse", endorse_params(track, "s2"));
  ASSERT_EQ(outcome(retried), "ok");
  const json& done = (*retried)["enrollment"];
  EXPECT_EQ(done["status"], "completed");
  // One time is used throughout: the award, the completion and the last step's endorsement all
  // carry the same value.
  EXPECT_EQ(done["awardedAt"], done["completedAt"]);
  EXPECT_EQ((*retried)["completion"]["endorsedAt"], done["awardedAt"]);
  const auto grants = pilot_grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].granted_by, "usr_v");
  EXPECT_EQ(grants[0].notes, "Completed track Basic flight");
  // The track is valid for 30 days, so the grant must end 30 * 86,400,000 = 2,592,000,000 ms after
  // the award. That is more than a 32-bit int holds, hence the i128 factor.
  EXPECT_EQ(common::parse_time_ms(grants[0].expires_at) - common::parse_time_ms(done["awardedAt"].get<std::string>()),
            30 * common::i128{86'400'000});
  // After the commit: the grant's change, then the training change.
  EXPECT_EQ(drain(), (std::vector<std::string>{"opsEvent", "trainingChanged"}));
  const auto fired = triggers_->fired();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].kind, "trackCompleted");
  // The key is made of track and account only, with no time in it, so it would be the same for any
  // attempt at this completion.
  EXPECT_EQ(fired[0].key, "trackCompleted:" + track + ":usr_p");
  EXPECT_EQ(fired[0].subject_id, track);
  EXPECT_EQ(fired[0].operation_id, "");
  EXPECT_EQ(fired[0].at, done["completedAt"].get<std::string>());
  EXPECT_EQ(fired[0].facts, (std::map<std::string, std::string>{
                                {"accountId", "usr_p"}, {"awards", pilot_}, {"trackId", track}}));
}

TEST_F(TrainingMethods, TwoEvaluatorsEndorsingTheLastTwoStepsAtOnceCompleteTheTrackOnce) {
  const std::string track = marked_track();
  // Both threads wait here until the other has arrived, so the two calls start as close together
  // as possible. The test does not depend on which one commits first.
  std::barrier start(2);
  // Each result is written by one thread and read only after both joins, so no lock is needed.
  rpc::RpcResult by_v, by_m;
  // The threads endorse different steps, so both calls must succeed; the race is only about which
  // of them finds the track complete.
  std::thread v([&] {
    start.arrive_and_wait();
    by_v = as("usr_v", "training.step.endorse", endorse_params(track, "s1"));
  });
  std::thread m([&] {
    start.arrive_and_wait();
    by_m = as("usr_m", "training.step.endorse", endorse_params(track, "s2"));
  });
  v.join();
  m.join();
  ASSERT_EQ(outcome(by_v), "ok");
  ASSERT_EQ(outcome(by_m), "ok");

  // Whichever committed second saw both verdicts and completed the track.
  const int completed = ((*by_v)["enrollment"]["status"] == "completed") + ((*by_m)["enrollment"]["status"] == "completed");
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(triggers_->fired().size(), 1u);
  EXPECT_EQ(pilot_grants().size(), 1u);
  const auto frames = drain();
  // The single award brings one operations event, while each of the two endorsements announces its
  // own training change.
  EXPECT_EQ(std::ranges::count(frames, "opsEvent"), 1);
  EXPECT_EQ(std::ranges::count(frames, "trainingChanged"), 2);
  EXPECT_EQ(enrollment(track)["status"], "completed");
}

TEST_F(TrainingMethods, AFailingTrainingStoreIsLoggedForWritesAndAnnouncesNothing) {
  // The track has to exist before the tables go, so that the cases can name a real id.
  const std::string track = marked_track();
  auto db = common::sqlite::Connection::open(dir_ / "training.db");
  ASSERT_TRUE(db);
  // The tables are dropped through a second connection while the store stays open, so each
  // statement that touches them fails although the file itself can still be opened.
  ASSERT_TRUE(db->exec("DROP TABLE trn_tracks; DROP TABLE trn_enrollments; DROP TABLE trn_completions; "
                       "DROP TABLE trn_reminders; DROP TABLE trn_succession"));
  // The step is given in array form: id, title, kind, description and evidenceRequired, in the
  // order in which marked_track names them.
  const json steps = json::array({json::array({"", "Ground", "checklist", "", false})});
  struct Case {
    const char* user;
    const char* method;
    json params;
    // Whether the call is expected to write a line to stderr besides its answer.
    bool logged;
  };
  const Case cases[] = {
      {"usr_m", "training.track.set", {{"name", "Night flight"}, {"steps", steps}}, true},
      {"usr_m", "training.track.setStatus", {{"id", track}, {"status", "archived"}}, true},
      {"usr_p", "training.enroll", {{"trackId", track}}, true},
      {"usr_p", "training.withdraw", {{"trackId", track}}, true},
      {"usr_p", "training.step.mark", {{"trackId", track}, {"stepId", "s1"}}, true},
      {"usr_m", "training.succession.set", {{"role", "Wing lead"}}, true},
      {"usr_m", "training.succession.remove", {{"id", "suc_x"}}, true},
      // Reads answer the fixed text without a line.
      {"usr_v", "training.step.endorse", endorse_params(track, "s1"), false},
      {"usr_p", "training.state", nullptr, false},
      {"usr_p", "training.reminders", nullptr, false},
  };
  for (const Case& c : cases) {
    // Capturing starts afresh for each case, so a line logged by one call cannot count for the
    // next.
    testing::internal::CaptureStderr();
    const auto answer = as(c.user, c.method, c.params);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(answer), "500 training storage failed") << c.method;
    // The prefix test is compared with the flag, so a missing line fails the test in the same way
    // as an unexpected one.
    EXPECT_EQ(logged.rfind("[training] storage error: ", 0) == 0, c.logged) << c.method << ": " << logged;
  }
  // marked_track already emptied the queue, so any frame found here would have come from one of
  // the failed calls.
  EXPECT_TRUE(drain().empty());
  // The matrix reads no training table.
  EXPECT_EQ(outcome(as("usr_p", "training.matrix")), "ok");
}

}  // namespace training_rpc_test
