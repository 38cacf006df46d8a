// The board's workflow against the real binary: status, phase, briefing, the
// briefing lock and the board countdown, each change seen live by another
// member.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member.hpp"
#include "tactical_fixture.hpp"

using json = nlohmann::json;

namespace {

using support::at;

class TacticalWorkflow : public e2e::TacticalSuite {
 protected:
  static json call(support::Member& m, const std::string& method, json params) {
    return m.ok("castrel.tactical." + method, std::move(params));
  }
  static std::string fail(support::Member& m, const std::string& method, json params) {
    return m.fail("castrel.tactical." + method, std::move(params));
  }
  // The ops of the frames that reached `m`.
  static std::vector<json> ops(support::Member& m) {
    std::vector<json> out;
    for (const json& f : m.settle("tacticalEvent")) out.push_back(at(f, "/event/op"));
    return out;
  }
};

TEST_F(TacticalWorkflow, BoardSettingsAreWrittenAndSentToEveryConnection) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  b->settle("tacticalEvent");

  const json phased = call(*a, "setPhase", {{"boardId", id}, {"phase", "briefing"}});
  EXPECT_EQ(phased["phase"], "briefing");
  EXPECT_EQ(phased["phaseEnteredBy"], a->user_id);
  EXPECT_NE(phased["phaseEnteredAt"], "");
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "setPhase");
  EXPECT_EQ(seen[0]["fromPhase"], "planning");
  EXPECT_EQ(seen[0]["toPhase"], "briefing");
  EXPECT_EQ(seen[0]["actorId"], a->user_id);
  EXPECT_EQ(fail(*a, "setPhase", {{"boardId", id}, {"phase", "Briefing"}}), "400 invalid tactical setPhase params");

  EXPECT_EQ(call(*a, "setBoardStatus", {{"boardId", id}, {"status", "anything at all"}})["status"],
            "anything at all");
  EXPECT_EQ(call(*a, "setBriefing", {{"boardId", id}, {"briefing", "At dawn"}})["briefing"], "At dawn");
  seen = ops(*b);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["type"], "upsertBoard");
  EXPECT_EQ(at(seen[1], "/board/briefing"), "At dawn");
  EXPECT_EQ(fail(*a, "setBriefing", {{"boardId", "nope"}, {"briefing", ""}}), "404 no such tactical board");
}

TEST_F(TacticalWorkflow, TheBriefingLockStopsOtherMembersButNotTheirAnswers) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u =
      at(call(*a, "createUnit", {{"boardId", id}, {"callsign", "V"}, {"x", 0}, {"y", 0}}), "/op/unit/id");
  b->settle("tacticalEvent");

  const json locked = call(*a, "setBriefingLock", {{"boardId", id}, {"locked", true}});
  EXPECT_EQ(locked["locked"], true);
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "briefingLockSet");
  EXPECT_EQ(seen[0]["locked"], true);
  EXPECT_EQ(seen[0]["lockedBy"], a->user_id);

  const json move = {{"boardId", id}, {"id", u}, {"x", 1}, {"y", 1}};
  EXPECT_EQ(fail(*b, "moveNode", move), "403 board is locked for briefing");
  call(*a, "setEnforcement", {{"boardId", id}, {"stage", "off"}});
  EXPECT_EQ(fail(*b, "moveNode", move), "403 board is locked for briefing");
  EXPECT_TRUE(call(*b, "history", {{"boardId", id}, {"after", 0}}).is_array());
  EXPECT_EQ(fail(*b, "respondReadyCheck", {{"boardId", id}, {"checkId", "rc-x"}, {"response", "ready"}}),
            "409 no running ready check");
  EXPECT_EQ(fail(*b, "setBriefingLock", {{"boardId", id}, {"locked", false}}),
            "403 capability tactical.board.lock required");
  EXPECT_EQ(fail(*a, "setBriefingLock", {{"boardId", id}, {"locked", true}}), "409 board already in that lock state");
  EXPECT_EQ(call(*a, "moveNode", move)["op"]["type"], "moveNode");
  EXPECT_EQ(call(*a, "setBriefingLock", {{"boardId", id}, {"locked", false}})["lockedBy"], "");
  EXPECT_EQ(call(*b, "moveNode", move)["op"]["type"], "moveNode");
}

TEST_F(TacticalWorkflow, TheBoardCountdownRunsAndTheTickCompletesIt) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const json board_params = {{"boardId", id}};
  EXPECT_EQ(fail(*a, "pauseCountdown", board_params), "409 countdown not running");
  EXPECT_EQ(fail(*a, "cancelCountdown", board_params), "409 countdown not active");

  json started = call(*a, "startCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "go"}});
  EXPECT_EQ(at(started, "/countdown/status"), "running");
  EXPECT_EQ(at(started, "/countdown/generation"), 1);
  EXPECT_EQ(fail(*a, "resumeCountdown", board_params), "409 countdown not paused");
  const json paused = call(*a, "pauseCountdown", board_params);
  EXPECT_EQ(at(paused, "/countdown/status"), "paused");
  EXPECT_GT(at(paused, "/countdown/pausedRemainingMs").get<std::uint64_t>(), 50000u);
  EXPECT_EQ(fail(*a, "pauseCountdown", board_params), "409 countdown not running");
  EXPECT_EQ(at(call(*a, "cancelCountdown", board_params), "/countdown/status"), "cancelled");
  b->settle("tacticalEvent");

  started = call(*a, "startCountdown", {{"boardId", id}, {"durationMs", 0}, {"label", ""}});
  EXPECT_EQ(at(started, "/countdown/durationMs"), 1000);
  EXPECT_EQ(at(started, "/countdown/generation"), 4);
  const json done = b->frame("tacticalEvent", [](const json& f) {
    return f["event"]["op"]["type"] == "countdownCompleted";
  });
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(at(done, "/payload/event/op/actorId"), "");
  EXPECT_EQ(at(done, "/payload/event/op/countdownId"), "");
  EXPECT_EQ(at(done, "/payload/event/boardId"), id);
}

TEST_F(TacticalWorkflow, NamedCountdownsAreLimitedAndClearedOnceFinished) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(
        call(*a, "createCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "t"}})["id"].get<std::string>());
  EXPECT_EQ(fail(*a, "createCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "t"}}),
            "409 countdown limit reached (5 per board) — clear a finished timer to free a slot");
  EXPECT_EQ(fail(*a, "updateCountdown", {{"boardId", id}, {"id", ids[0]}, {"action", "Pause"}}),
            "400 invalid countdown action");
  EXPECT_EQ(fail(*a, "updateCountdown", {{"boardId", id}, {"id", "cd-none"}, {"action", "pause"}}),
            "404 no such countdown");
  EXPECT_EQ(fail(*a, "clearCountdown", {{"boardId", id}, {"id", ids[0]}}),
            "409 countdown still active — cancel it before clearing");
  EXPECT_EQ(call(*a, "updateCountdown", {{"boardId", id}, {"id", ids[0]}, {"action", "cancel"}})["status"], "cancelled");
  b->settle("tacticalEvent");
  const json cleared = call(*a, "clearCountdown", {{"boardId", id}, {"id", ids[0]}});
  EXPECT_EQ(at(cleared, "/op/type"), "removeEntity");
  EXPECT_FALSE(cleared["op"].contains("actorId"));
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["id"], ids[0]);
}

TEST_F(TacticalWorkflow, AReadyCheckPollsTheAssignedMembersUntilAllAnswered) {
  auto a = member("a");
  auto b = member("b");
  auto c = member("c");
  const std::string id = board(*a);
  const json start = {{"boardId", id}, {"prompt", "Ready?"}, {"expiresMs", 0}};
  EXPECT_EQ(fail(*a, "startReadyCheck", start), "409 no assigned participants to poll");
  for (const auto* m : {b.get(), c.get()})
    call(*a, "setAssignment", {{"boardId", id}, {"accountId", m->user_id}, {"assignment", "member"}});
  std::string prompt;
  for (int i = 0; i < 300; ++i) prompt += "é";
  EXPECT_EQ(fail(*a, "startReadyCheck", {{"boardId", id}, {"prompt", prompt + "é"}, {"expiresMs", 0}}),
            "400 prompt exceeds 300 characters");
  const json started = call(*a, "startReadyCheck", {{"boardId", id}, {"prompt", prompt}, {"expiresMs", 0}});
  const json& check = started["readyCheck"];
  ASSERT_EQ(check["roster"].size(), 2u);
  EXPECT_EQ(check["expiresAt"], "");
  const std::string check_id = check["id"];
  const auto answer = [&](const std::string& response) {
    return json{{"boardId", id}, {"checkId", check_id}, {"response", response}};
  };
  EXPECT_EQ(fail(*b, "respondReadyCheck", answer("yes")), "400 invalid ready-check response");
  EXPECT_EQ(fail(*a, "respondReadyCheck", answer("ready")), "403 not on the ready-check roster");
  EXPECT_EQ(at(call(*b, "respondReadyCheck", answer("ready")), "/op/type"), "readyCheckResponded");
  a->settle("tacticalEvent");
  EXPECT_EQ(at(call(*c, "respondReadyCheck", answer("afk")), "/op/type"), "readyCheckResponded");
  auto seen = ops(*a);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["type"], "readyCheckResponded");
  EXPECT_EQ(seen[1]["type"], "readyCheckClosed");
  EXPECT_EQ(at(seen[1], "/check/status"), "completed");
  EXPECT_EQ(at(seen[1], "/check/closedBy"), "");
  EXPECT_EQ(fail(*a, "closeReadyCheck", {{"boardId", id}}), "409 no running ready check");

  // A check with a short expiry is closed by the tick.
  call(*a, "startReadyCheck", {{"boardId", id}, {"prompt", ""}, {"expiresMs", 500}});
  const json expired = a->frame("tacticalEvent", [](const json& f) {
    return f["event"]["op"]["type"] == "readyCheckClosed";
  });
  ASSERT_TRUE(expired.is_object());
  EXPECT_EQ(at(expired, "/payload/event/op/check/status"), "expired");
}

}  // namespace
