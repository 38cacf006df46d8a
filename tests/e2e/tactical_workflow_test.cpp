// The board's workflow against the real binary: status, phase, briefing, the
// briefing lock, the countdowns, ready checks, objectives and incidents, each
// change seen live by another member.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member.hpp"
#include "tactical_fixture.hpp"

using json = nlohmann::json;

namespace tactical_workflow_test {

using support::at;

// Drives a board through RPC calls made as one member, and checks both the reply and the
// operations that reach a connected member. The call helper yields a reply and fail yields the
// refusal as a code with its text. The ops helper hands over the operations that arrived since the
// last settle or ops, so the expected sizes count just the steps in between. Tests therefore
// settle the watching member after their setup and before the step under test. A new call placed
// between a settle and an ops changes the expected size and indexes.
class TacticalWorkflow : public e2e::TacticalSuite {};

TEST_F(TacticalWorkflow, BoardSettingsAreWrittenAndSentToEveryConnection) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  b->settle("tacticalEvent");

  const json phased = call(*a, "setPhase", {{"boardId", id}, {"phase", "briefing"}});
  EXPECT_EQ(phased["phase"], "briefing");
  EXPECT_EQ(phased["phaseEnteredBy"], a->user_id);
  EXPECT_NE(phased["phaseEnteredAt"], "");
  // One operation, since the settle above has already taken what making the board sent. It carries
  // both the old and the new phase, so a watcher needs no earlier state to describe the change.
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "setPhase");
  EXPECT_EQ(seen[0]["fromPhase"], "planning");
  EXPECT_EQ(seen[0]["toPhase"], "briefing");
  EXPECT_EQ(seen[0]["actorId"], a->user_id);
  // Phase names are matched by exact case: briefing was accepted above, Briefing is refused as a
  // bad parameter.
  EXPECT_EQ(fail(*a, "setPhase", {{"boardId", id}, {"phase", "Briefing"}}), "400 invalid tactical setPhase params");

  // Unlike the phase, the status is free text and is not checked against a list.
  EXPECT_EQ(call(*a, "setBoardStatus", {{"boardId", id}, {"status", "anything at all"}})["status"],
            "anything at all");
  EXPECT_EQ(call(*a, "setBriefing", {{"boardId", id}, {"briefing", "At dawn"}})["briefing"], "At dawn");
  // Two operations, one for the status and one for the briefing; the setPhase one was taken by the
  // earlier ops. The refused phase sent nothing, or the size would be 3. A briefing change travels
  // as an upsertBoard holding the board, not as an operation of its own.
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
  const std::string u = unit(*a, id);
  b->settle("tacticalEvent");

  const json locked = call(*a, "setBriefingLock", {{"boardId", id}, {"locked", true}});
  EXPECT_EQ(locked["locked"], true);
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "briefingLockSet");
  EXPECT_EQ(seen[0]["locked"], true);
  EXPECT_EQ(seen[0]["lockedBy"], a->user_id);

  // The same move is sent four times below: refused for b twice, then accepted for a under the
  // lock and for b after it. As nothing else in it differs, the lock alone accounts for the
  // refusals.
  const json move = {{"boardId", id}, {"id", u}, {"x", 1}, {"y", 1}};
  EXPECT_EQ(fail(*b, "moveNode", move), "403 board is locked for briefing");
  // Turning enforcement off does not lift the briefing lock: b gets the same 403 as before.
  call(*a, "setEnforcement", {{"boardId", id}, {"stage", "off"}});
  EXPECT_EQ(fail(*b, "moveNode", move), "403 board is locked for briefing");
  EXPECT_TRUE(call(*b, "history", {{"boardId", id}, {"after", 0}}).is_array());
  // The check id matches nothing on purpose. Getting 409 for the missing check, and not the 403 of
  // the lock, shows that an answer passes the lock and is judged on its own terms. Reading the
  // history passes it too.
  EXPECT_EQ(fail(*b, "respondReadyCheck", {{"boardId", id}, {"checkId", "rc-x"}, {"response", "ready"}}),
            "409 no running ready check");
  EXPECT_EQ(fail(*b, "setBriefingLock", {{"boardId", id}, {"locked", false}}),
            "403 capability tactical.board.lock required");
  // Setting the state the board already has is a conflict, not a silent success, so a client that
  // repeats the request must expect 409.
  EXPECT_EQ(fail(*a, "setBriefingLock", {{"boardId", id}, {"locked", true}}), "409 board already in that lock state");
  EXPECT_EQ(call(*a, "moveNode", move)["op"]["type"], "moveNode");
  // Unlocking empties lockedBy; it does not record who unlocked.
  EXPECT_EQ(call(*a, "setBriefingLock", {{"boardId", id}, {"locked", false}})["lockedBy"], "");
  EXPECT_EQ(call(*b, "moveNode", move)["op"]["type"], "moveNode");
}

TEST_F(TacticalWorkflow, TheBoardCountdownRunsAndTheTickCompletesIt) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const json board_params = {{"boardId", id}};
  // With no countdown started, pause and cancel are refused with different words: pause needs a
  // running one, cancel an active one, which further down includes a paused one.
  EXPECT_EQ(fail(*a, "pauseCountdown", board_params), "409 countdown not running");
  EXPECT_EQ(fail(*a, "cancelCountdown", board_params), "409 countdown not active");

  json started = call(*a, "startCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "go"}});
  EXPECT_EQ(at(started, "/countdown/status"), "running");
  EXPECT_EQ(at(started, "/countdown/generation"), 1);
  EXPECT_EQ(fail(*a, "resumeCountdown", board_params), "409 countdown not paused");
  const json paused = call(*a, "pauseCountdown", board_params);
  EXPECT_EQ(at(paused, "/countdown/status"), "paused");
  // The remaining time is compared with a bound, not an exact value, because real time passes
  // between the two calls. Out of 60000 ms, up to 10 seconds may go by before this fails.
  EXPECT_GT(at(paused, "/countdown/pausedRemainingMs").get<std::uint64_t>(), 50000u);
  EXPECT_EQ(fail(*a, "pauseCountdown", board_params), "409 countdown not running");
  // Cancelling works straight from paused; the countdown need not be resumed first.
  EXPECT_EQ(at(call(*a, "cancelCountdown", board_params), "/countdown/status"), "cancelled");
  // Settled before the short countdown starts, so that its completion cannot be swept up here and
  // then be waited for in vain.
  b->settle("tacticalEvent");

  // A duration of 0 is raised to 1000 ms, which also keeps the wait for completion short.
  started = call(*a, "startCountdown", {{"boardId", id}, {"durationMs", 0}, {"label", ""}});
  EXPECT_EQ(at(started, "/countdown/durationMs"), 1000);
  // The generation counts accepted changes, not countdowns: start gives 1, pause 2, cancel 3 and
  // this start 4. The refused resume and the second pause in between do not count.
  EXPECT_EQ(at(started, "/countdown/generation"), 4);
  // The predicate is given the frame's payload, so it starts at event, while the frame returned is
  // the whole envelope, read below from /payload. Mixing up the two levels would make the match or
  // the checks miss.
  const json done = b->frame("tacticalEvent", [](const json& f) {
    return f["event"]["op"]["type"] == "countdownCompleted";
  });
  // Must stop the test here if no such frame came, as the pointer lookups below need an object.
  ASSERT_TRUE(done.is_object());
  // The actor is empty because time ran out and no member acted. The empty countdownId marks the
  // board's own countdown, as opposed to the named ones made with createCountdown.
  EXPECT_EQ(at(done, "/payload/event/op/actorId"), "");
  EXPECT_EQ(at(done, "/payload/event/op/countdownId"), "");
  EXPECT_EQ(at(done, "/payload/event/boardId"), id);
}

TEST_F(TacticalWorkflow, NamedCountdownsAreLimitedAndClearedOnceFinished) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  std::vector<std::string> ids;
  // Fills the board exactly to its limit of 5, so the next create is the first to be refused. The
  // ids are kept for the update and clear steps.
  for (int i = 0; i < 5; ++i)
    ids.push_back(
        call(*a, "createCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "t"}})["id"].get<std::string>());
  EXPECT_EQ(fail(*a, "createCountdown", {{"boardId", id}, {"durationMs", 60000}, {"label", "t"}}),
            "409 countdown limit reached (5 per board) — clear a finished timer to free a slot");
  EXPECT_EQ(fail(*a, "updateCountdown", {{"boardId", id}, {"id", ids[0]}, {"action", "Pause"}}),
            "400 invalid countdown action");
  EXPECT_EQ(fail(*a, "updateCountdown", {{"boardId", id}, {"id", "cd-none"}, {"action", "pause"}}),
            "404 no such countdown");
  // A countdown that still runs cannot be cleared, so the order is cancel, then clear.
  EXPECT_EQ(fail(*a, "clearCountdown", {{"boardId", id}, {"id", ids[0]}}),
            "409 countdown still active — cancel it before clearing");
  EXPECT_EQ(call(*a, "updateCountdown", {{"boardId", id}, {"id", ids[0]}, {"action", "cancel"}})["status"], "cancelled");
  b->settle("tacticalEvent");
  const json cleared = call(*a, "clearCountdown", {{"boardId", id}, {"id", ids[0]}});
  EXPECT_EQ(at(cleared, "/op/type"), "removeEntity");
  // This removeEntity has no actorId key at all, whereas removing an objective or an incident
  // names the actor. Code that reads the operation must allow for the key being absent.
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
  // The member who made the board does not count as a participant, so before the assignments below
  // there is nobody to poll.
  EXPECT_EQ(fail(*a, "startReadyCheck", start), "409 no assigned participants to poll");
  for (const auto* m : {b.get(), c.get()})
    call(*a, "setAssignment", {{"boardId", id}, {"accountId", m->user_id}, {"assignment", "member"}});
  std::string prompt;
  // The letter takes two bytes in UTF-8, so 300 of them are 600 bytes. That the full prompt is
  // accepted, and one more letter refused, proves that the limit counts characters and not bytes.
  for (int i = 0; i < 300; ++i) prompt += "é";
  EXPECT_EQ(fail(*a, "startReadyCheck", {{"boardId", id}, {"prompt", prompt + "é"}, {"expiresMs", 0}}),
            "400 prompt exceeds 300 characters");
  const json started = call(*a, "startReadyCheck", {{"boardId", id}, {"prompt", prompt}, {"expiresMs", 0}});
  // A reference into started, which has to outlive it.
  const json& check = started["readyCheck"];
  ASSERT_EQ(check["roster"].size(), 2u);
  // An expiresMs of 0 means no expiry time, so the tick cannot close this check while the answers
  // are still coming in.
  EXPECT_EQ(check["expiresAt"], "");
  const std::string check_id = check["id"];
  const auto answer = [&](const std::string& response) {
    return json{{"boardId", id}, {"checkId", check_id}, {"response", response}};
  };
  EXPECT_EQ(fail(*b, "respondReadyCheck", answer("yes")), "400 invalid ready-check response");
  // The response itself is valid here, so the refusal comes from the roster: a started the check
  // but was not assigned.
  EXPECT_EQ(fail(*a, "respondReadyCheck", answer("ready")), "403 not on the ready-check roster");
  EXPECT_EQ(at(call(*b, "respondReadyCheck", answer("ready")), "/op/type"), "readyCheckResponded");
  // Takes the operation of b's answer out of a's queue, so what follows belongs to the last answer
  // alone: the response, then the closing it causes.
  a->settle("tacticalEvent");
  // Any valid answer counts towards completion, not just ready: with afk from c, both of the 2 on
  // the roster have answered and the check closes as completed.
  EXPECT_EQ(at(call(*c, "respondReadyCheck", answer("afk")), "/op/type"), "readyCheckResponded");
  auto seen = ops(*a);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["type"], "readyCheckResponded");
  EXPECT_EQ(seen[1]["type"], "readyCheckClosed");
  EXPECT_EQ(at(seen[1], "/check/status"), "completed");
  // Nobody closed it by hand, so closedBy stays empty.
  EXPECT_EQ(at(seen[1], "/check/closedBy"), "");
  EXPECT_EQ(fail(*a, "closeReadyCheck", {{"boardId", id}}), "409 no running ready check");

  // A check with a short expiry is closed by the tick.
  call(*a, "startReadyCheck", {{"boardId", id}, {"prompt", ""}, {"expiresMs", 500}});
  // The status checked below tells this closing from the first check's: that one ended as
  // completed, this one as expired.
  const json expired = a->frame("tacticalEvent", [](const json& f) {
    return f["event"]["op"]["type"] == "readyCheckClosed";
  });
  ASSERT_TRUE(expired.is_object());
  EXPECT_EQ(at(expired, "/payload/event/op/check/status"), "expired");
}

TEST_F(TacticalWorkflow, ObjectivesMoveThroughTheirStatusesAndLeaveTheirGraphicsBehind) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u = unit(*a, id), w = wing(*a, id);
  const std::string other = board(*a, "other");
  const std::string foreign_unit = unit(*a, other);

  // Priority is taken as json rather than int so that the table below can also send 256 and the
  // fraction 1.5.
  const auto create = [&](const std::string& status, json priority) {
    return json{{"boardId", id}, {"label", "Bridge"}, {"status", status}, {"priority", std::move(priority)}};
  };
  // 255 is the highest priority accepted; the table shows 256 being refused.
  const json made = call(*a, "createObjective", create("active", 255));
  const json& objective = made["op"]["objective"];
  const std::string o = objective["id"];
  EXPECT_EQ(o.size(), 40u);
  // An objective created as active starts at once, with the very time stamp of the reply.
  EXPECT_EQ(objective["startedAt"], made["at"]);
  EXPECT_EQ(objective["completedAt"], "");
  EXPECT_EQ(made["op"]["actorId"], a->user_id);

  // In each row the rest of the request is valid where it matters, so the text shows which check
  // refused it. An objective looked up through another board is not found, and a unit of another
  // board counts as missing. Assigning with neither unit nor wing means unassigned, which this
  // objective already is, hence the 409.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } refused[] = {
      {"createObjective", create("Active", 1), "400 invalid objective status"},
      {"createObjective", create("active", 256), "400 invalid tactical createObjective params"},
      {"createObjective", create("active", 1.5), "400 invalid tactical createObjective params"},
      {"createObjective", {{"boardId", "board-none"}, {"label", ""}, {"status", "active"}, {"priority", 0}},
       "404 no such tactical board"},
      {"updateObjective", {{"boardId", id}, {"id", o}, {"label", ""}, {"status", "done"}, {"priority", 0}},
       "400 invalid objective status"},
      {"updateObjective", {{"boardId", other}, {"id", o}, {"label", ""}, {"status", "active"}, {"priority", 0}},
       "404 no such tactical objective"},
      {"assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", u}, {"assignedWingId", w}},
       "400 objective may be assigned to a unit or a wing, not both"},
      {"assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", "unit-none"}},
       "400 assigned unit or wing not found"},
      {"assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", foreign_unit}},
       "400 assigned unit or wing not found"},
      {"assignObjective", {{"boardId", id}, {"id", o}}, "409 objective already has that assignment"},
      {"assignObjective", {{"boardId", id}, {"id", "obj-none"}}, "404 no such tactical objective"},
      {"removeObjective", {{"boardId", id}, {"id", "obj-none"}}, "404 no such tactical objective"},
  };
  b->settle("tacticalEvent");
  for (const auto& c : refused) EXPECT_EQ(fail(*a, c.method, c.params), c.expected) << c.method << " " << c.params;
  // Twelve refusals must send nothing to the other member.
  EXPECT_TRUE(ops(*b).empty());

  const json completed =
      call(*a, "updateObjective", {{"boardId", id}, {"id", o}, {"label", "Held"}, {"status", "complete"}, {"priority", 3}});
  EXPECT_EQ(at(completed, "/op/type"), "upsertObjective");
  // Completing sets completedAt to the reply's time but leaves startedAt as it was. Label and
  // priority change in the same call and show up in the upsert, with no operation of their own.
  EXPECT_EQ(at(completed, "/op/objective/startedAt"), objective["startedAt"]);
  EXPECT_EQ(at(completed, "/op/objective/completedAt"), completed["at"]);
  auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 2u);
  // The reply holds just the first operation; the status change that follows it reaches the
  // actor's client, if at all, by the event stream.
  EXPECT_EQ(seen[0], completed["op"]);
  EXPECT_EQ(seen[1], (json{{"type", "objectiveStatusChanged"}, {"objectiveId", o}, {"fromStatus", "active"},
                           {"toStatus", "complete"}, {"actorId", a->user_id}}));

  const json assigned = call(*a, "assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", u}});
  EXPECT_EQ(at(assigned, "/op/objective/assignedUnitId"), u);
  EXPECT_EQ(fail(*a, "assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", u}}),
            "409 objective already has that assignment");
  seen = ops(*b);
  // Still two, the upsert and the assignment change: the repeated assignment was refused and sent
  // nothing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["type"], "objectiveAssignmentChanged");
  EXPECT_EQ(seen[1]["toUnitId"], u);

  // Two markers point at it: both lose the reference before it goes.
  for (int i = 0; i < 2; ++i)
    call(*a, "createGraphic", {{"boardId", id}, {"kind", "marker"}, {"points", {i, i}}, {"refId", o}});
  b->settle("tacticalEvent");
  const json removed = call(*a, "removeObjective", {{"boardId", id}, {"id", o}});
  EXPECT_EQ(at(removed, "/op/type"), "removeEntity");
  EXPECT_EQ(at(removed, "/op/actorId"), a->user_id);
  seen = ops(*b);
  ASSERT_EQ(seen.size(), 3u);
  // The graphics stay on the board with an emptied refId. Their updates are side effects, so they
  // carry no actor, and they precede the removal so that a watcher never holds a marker pointing
  // at a missing objective.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i]["type"], "upsertGraphic");
    EXPECT_EQ(at(seen[i], "/graphic/refId"), "");
    EXPECT_EQ(seen[i]["actorId"], "");
  }
  EXPECT_EQ(seen[2], removed["op"]);
}

TEST_F(TacticalWorkflow, IncidentsAreReportedAssignedAndResolved) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u = unit(*a, id), w = wing(*a, id);
  const auto report = [&](const std::string& kind, const std::string& severity, int count, const std::string& zone) {
    json p = {{"boardId", id}, {"kind", kind}, {"label", "hit"}, {"severity", severity}, {"count", count}};
    // The zone is left out altogether when none is given, not sent as an empty string.
    if (!zone.empty()) p["zoneId"] = zone;
    return p;
  };
  const json made = call(*a, "createIncident", report("casualty", "urgent", 2, ""));
  const std::string inc = at(made, "/op/incident/id");
  EXPECT_EQ(at(made, "/op/incident/status"), "reported");
  EXPECT_EQ(at(made, "/op/incident/reportedAt"), made["at"]);
  const auto update = [&](const std::string& status, json extra = json::object()) {
    json p = {{"boardId", id}, {"id", inc}, {"label", "hit"}, {"severity", "urgent"}, {"count", 2}, {"status", status}};
    // Values in extra replace those already set, including the id, so a row can spoil one field of
    // an otherwise valid update.
    p.update(extra);
    return p;
  };

  // Severities depend on the kind: minor suits a casualty but not a resource, and staged does not
  // suit a casualty. The fire row also has a count of 0, yet the kind is what gets reported. An
  // unknown zone is 404 when creating but 400 when updating, and an update without a status fails
  // as bad parameters.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } refused[] = {
      {"createIncident", report("fire", "minor", 0, ""), "400 invalid incident kind"},
      {"createIncident", report("resource", "minor", 1, ""), "400 invalid incident severity for kind"},
      {"createIncident", report("casualty", "critical", 1, ""), "400 invalid incident severity for kind"},
      {"createIncident", report("casualty", "minor", 0, ""), "400 incident count must be at least 1"},
      {"createIncident", report("casualty", "minor", 1, "zone-none"), "404 no such tactical board or zone"},
      {"updateIncident", update("in progress"), "400 invalid incident status"},
      {"updateIncident", update("assigned", {{"count", 0}}), "400 incident count must be at least 1"},
      {"updateIncident", update("assigned", {{"assignedUnitId", u}, {"assignedWingId", w}}),
       "400 incident may be assigned to a unit or a wing, not both"},
      {"updateIncident", update("assigned", {{"zoneId", "zone-none"}}), "400 assigned unit, wing, or zone not found"},
      {"updateIncident", update("assigned", {{"severity", "staged"}}), "400 invalid incident severity for kind"},
      {"updateIncident", update("assigned", {{"id", "inc-none"}}), "404 no such tactical incident"},
      {"updateIncident", {{"boardId", id}, {"id", inc}, {"label", ""}, {"severity", "urgent"}, {"count", 1}},
       "400 invalid tactical updateIncident params"},
      {"removeIncident", {{"boardId", id}, {"id", "inc-none"}}, "404 no such tactical incident"},
  };
  b->settle("tacticalEvent");
  for (const auto& c : refused) EXPECT_EQ(fail(*a, c.method, c.params), c.expected) << c.method << " " << c.params;
  EXPECT_TRUE(ops(*b).empty());

  // An incident may go from reported straight to resolved, without passing through assigned, even
  // as it gets its unit in the same call.
  const json changed = call(*a, "updateIncident", update("resolved", {{"assignedUnitId", u}, {"notes", "evac"}}));
  EXPECT_EQ(at(changed, "/op/type"), "upsertIncident");
  EXPECT_EQ(at(changed, "/op/incident/resolvedAt"), changed["at"]);
  auto seen = ops(*b);
  // One call, three operations in fixed order: the whole incident, the status change, the
  // assignment change. The new notes appear only in the first.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], changed["op"]);
  EXPECT_EQ(seen[1], (json{{"type", "incidentStatusChanged"}, {"incidentId", inc}, {"fromStatus", "reported"},
                           {"toStatus", "resolved"}, {"actorId", a->user_id}}));
  EXPECT_EQ(seen[2], (json{{"type", "incidentAssignmentChanged"}, {"incidentId", inc}, {"fromUnitId", ""},
                           {"fromWingId", ""}, {"toUnitId", u}, {"toWingId", ""}, {"actorId", a->user_id}}));
  // Sends exactly the same values again; an update that changes nothing is a conflict.
  EXPECT_EQ(fail(*a, "updateIncident", update("resolved", {{"assignedUnitId", u}, {"notes", "evac"}})),
            "409 incident already in that state");

  // A resolved incident can be reopened, which empties resolvedAt. The unit is sent again
  // unchanged, so there are two operations this time, with no assignment change among them.
  const json reopened = call(*a, "updateIncident", update("in_progress", {{"assignedUnitId", u}, {"notes", "evac"}}));
  EXPECT_EQ(at(reopened, "/op/incident/resolvedAt"), "");
  EXPECT_EQ(ops(*b).size(), 2u);
  const json gone = call(*a, "removeIncident", {{"boardId", id}, {"id", inc}});
  EXPECT_EQ(gone["op"], (json{{"type", "removeEntity"}, {"id", inc}, {"actorId", a->user_id}}));
  EXPECT_EQ(ops(*b), std::vector<json>{gone["op"]});
}

TEST_F(TacticalWorkflow, RemovingAUnitClearsTheObjectiveAndIncidentAssignedToIt) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  const std::string u = unit(*a, id);
  const std::string o = at(call(*a, "createObjective", {{"boardId", id}, {"label", "o"}, {"status", "pending"},
                                                        {"priority", 1}}),
                           "/op/objective/id");
  call(*a, "assignObjective", {{"boardId", id}, {"id", o}, {"assignedUnitId", u}});
  const std::string inc = at(call(*a, "createIncident", {{"boardId", id}, {"kind", "resource"}, {"label", "ammo"},
                                                         {"severity", "needed"}, {"count", 4}}),
                             "/op/incident/id");
  call(*a, "updateIncident", {{"boardId", id}, {"id", inc}, {"label", "ammo"}, {"severity", "needed"}, {"count", 4},
                              {"status", "assigned"}, {"assignedUnitId", u}});
  b->settle("tacticalEvent");

  // Removing the unit first releases what was assigned to it: two operations for the objective,
  // two for the incident, and the removal last, 5 in all. The reply holds only the last one.
  const json last = call(*a, "removeEntity", {{"boardId", id}, {"id", u}});
  EXPECT_EQ(last["op"], (json{{"type", "removeEntity"}, {"id", u}, {"actorId", a->user_id}}));
  const auto seen = ops(*b);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0]["type"], "upsertObjective");
  EXPECT_EQ(at(seen[0], "/objective/assignedUnitId"), "");
  // The releases have an empty actor although a member removed the unit; only the closing
  // removeEntity names that member.
  EXPECT_EQ(seen[1], (json{{"type", "objectiveAssignmentChanged"}, {"objectiveId", o}, {"fromUnitId", u},
                           {"fromWingId", ""}, {"toUnitId", ""}, {"toWingId", ""}, {"actorId", ""}}));
  EXPECT_EQ(seen[2]["type"], "upsertIncident");
  EXPECT_EQ(at(seen[2], "/incident/assignedUnitId"), "");
  // Losing its unit does not move the incident back: it stays assigned with no unit, and no
  // incidentStatusChanged is sent.
  EXPECT_EQ(at(seen[2], "/incident/status"), "assigned");
  EXPECT_EQ(seen[3], (json{{"type", "incidentAssignmentChanged"}, {"incidentId", inc}, {"fromUnitId", u},
                           {"fromWingId", ""}, {"toUnitId", ""}, {"toWingId", ""}, {"actorId", ""}}));
  EXPECT_EQ(seen[4], last["op"]);
}

}  // namespace tactical_workflow_test
