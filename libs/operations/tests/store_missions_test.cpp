// The mission board: create, checks, team, status, progress, expiry, history.

#include <gtest/gtest.h>

#include <set>

#include "common/time.hpp"

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// The title is set before edit runs, so an edit can still replace it, as the blank-title case
// does. An empty std::function throws when called, hence the test before the call.
MissionCreateParams mission_params(std::string title = "Escort",
                                   const std::function<void(MissionCreateParams&)>& edit = {}) {
  MissionCreateParams p;
  p.title = std::move(title);
  if (edit) edit(p);
  return p;
}

// Posts as acct_lead. A refused create is recorded as a non-fatal failure and yields an empty
// Mission, because the ASSERT macros cannot be used in a function that returns a value. The
// streamed error text is evaluated only when the check fails, so error() is not touched on
// success.
Mission post(OpsStore& store, MissionCreateParams p = mission_params(), const char* now = kNow) {
  auto made = store.create_mission(p, "acct_lead", now);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : Mission{};
}

// Folds the result into one string so a refusal can be compared in a single line. A change and an
// unchanged status both come back as "ok".
std::string status_error(OpsStore& store, const std::string& id, const std::string& status) {
  auto r = store.set_mission_status_unkeyed(id, status, "acct_lead", kNow);
  return r ? "ok" : err(r.error());
}

TEST(OpsMissions, CreateStartsAvailableWithTheLeaderAsFirstMember) {
  Fixture f;
  auto store = f.open();
  auto made = store->create_mission(mission_params("  Escort  "), "acct_lead", kNow);
  ASSERT_TRUE(made) << err(made.error());
  const Mission& m = made->value;
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the id begins with msn_.
  EXPECT_EQ(m.id.rfind("msn_", 0), 0u);
  EXPECT_EQ(m.title, "Escort");
  EXPECT_EQ(m.status, "available");
  EXPECT_EQ(m.risk, "unknown");
  EXPECT_EQ(m.leader_id, "acct_lead");
  ASSERT_EQ(m.members.size(), 1u);
  // The leader's join time is the create's own time argument, and the leader is stored as an
  // ordinary member row with the role "leader".
  EXPECT_EQ(m.members[0], (MissionMember{"acct_lead", "leader", kNow}));
  EXPECT_EQ(tags(made->events), std::vector<std::string>{"upsertMission"});
  auto read = store->get_mission(m.id);
  ASSERT_TRUE(read && *read);
  // Compares the whole record, so what create returns must equal what a later read builds from the
  // tables, members included.
  EXPECT_EQ(**read, m);

  // An operation id is optional, but one that is given must name an existing operation.
  auto none = store->create_mission(mission_params("X", [](auto& p) { p.operation_id = "op_gone"; }), "a", kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(err(none.error()), "invalid: no such operation");
}

// Several cases break two fields at once. The message must name the one checked first, which fixes
// the order: title, description, risk, image, teamSlots, then the later text fields.
TEST(OpsMissions, FieldChecksRunInTheirOrder) {
  Fixture f;
  auto store = f.open();
  const std::string long121(121, 'x');
  // Lengths sit one past their limit. For the image, the prefix "data:image/" is 11 bytes, and 11
  // + 65526 = 65537, one more than the 65536 allowed.
  struct Case {
    std::function<void(MissionCreateParams&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto& p) { p.title = "  "; }, "invalid: title is required"},
      {[&](auto& p) { p.title = long121; }, "invalid: title exceeds 120 characters"},
      {[](auto& p) {
         // Both fields are wrong, and the description is reported because it is checked before
         // risk.
         p.description = std::string(4001, 'd');
         p.risk = "bad";
       },
       "invalid: description exceeds 4000 characters"},
      {[](auto& p) {
         // "Low" differs from an accepted value only in its capital, so risk is matched
         // case-sensitively. The bad image shows that risk is checked first.
         p.risk = "Low";
         p.image = "nope";
       },
       "invalid: risk must be one of low|medium|high|extreme|unknown"},
      {[](auto& p) { p.image = "data:text/x"; }, "invalid: image must be a data:image/* URL"},
      {[](auto& p) { p.image = "data:image/" + std::string(65526, 'a'); }, "invalid: image exceeds 65536 bytes"},
      {[](auto& p) {
         // 501 is one past the upper bound, and the overlong kind must not be reported ahead of
         // it.
         p.team_slots = 501;
         p.kind = std::string(121, 'k');
       },
       "invalid: teamSlots must be 0..500"},
      {[](auto& p) { p.team_slots = -1; }, "invalid: teamSlots must be 0..500"},
      {[&](auto& p) {
         // Both are 121 characters long. The next case breaks reward alone, which proves that
         // reward has a check of its own and is merely later.
         p.system = long121;
         p.reward = long121;
       },
       "invalid: system exceeds 120 characters"},
      {[&](auto& p) { p.reward = long121; }, "invalid: reward exceeds 120 characters"},
      {[](auto& p) {
         // These two limits count bytes, unlike the character limits above. The channel id is
         // checked before the expiry time.
         p.comms_channel_id = std::string(65, 'c');
         p.expires_at = std::string(65, 'e');
       },
       "invalid: commsChannelId exceeds 64 bytes"},
      {[](auto& p) { p.expires_at = std::string(65, 'e'); }, "invalid: expiresAt exceeds 64 bytes"},
  };
  for (const auto& c : cases) {
    auto r = store->create_mission(mission_params("T", c.edit), "a", kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  // 120 characters of a multi-byte letter pass.
  std::string wide;
  // The letter takes more than one byte in UTF-8, so the title is well over 120 bytes but exactly
  // 120 characters. A limit that counted bytes would refuse it.
  for (int i = 0; i < 120; ++i) wide += "é";
  EXPECT_TRUE(store->create_mission(mission_params(wide), "a", kNow));
  // The one row is the wide title, so none of the refused creates left anything behind.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_missions"), "1");

  // Update has to apply the same slot range as create, or a negative count could get in through an
  // edit.
  const Mission m = post(*store);
  MissionUpdateParams neg;
  neg.team_slots = -1;
  auto r = store->update_mission(m.id, neg, "a", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "invalid: teamSlots must be 0..500");
}

// An update counts as a write even when it changes nothing, unlike a repeated join or a repeated
// status.
TEST(OpsMissions, UpdateAlwaysWritesAndAddsANewLeader) {
  Fixture f;
  auto store = f.open();
  const Mission m = post(*store);
  // Empty params still raise the revision from 1 to 2 and journal one event.
  auto same = store->update_mission(m.id, {}, "a", "2026-03-01T10:00:01Z");
  ASSERT_TRUE(same) << err(same.error());
  EXPECT_EQ(same->value.revision, 2u);
  EXPECT_EQ(same->events.size(), 1u);

  MissionUpdateParams p;
  p.leader_id = "acct_new";
  // An empty risk is stored as "unknown", the same value a create without a risk gets.
  p.risk = "";
  p.title = " New ";
  auto led = store->update_mission(m.id, p, "a", "2026-03-01T10:00:02Z");
  ASSERT_TRUE(led) << err(led.error());
  EXPECT_EQ(led->value.leader_id, "acct_new");
  EXPECT_EQ(led->value.title, "New");
  EXPECT_EQ(led->value.risk, "unknown");
  // Naming a leader who is not on the team adds a member row dated with the update's time. The
  // former leader is kept and still has the role "leader", so leader_id, not the role, says who
  // leads.
  ASSERT_EQ(led->value.members.size(), 2u);
  EXPECT_EQ(led->value.members[0].role, "leader");
  EXPECT_EQ(led->value.members[1], (MissionMember{"acct_new", "leader", "2026-03-01T10:00:02Z"}));
  EXPECT_EQ(**store->get_mission(m.id), led->value);

  auto del = store->delete_mission(m.id, "a", kNow);
  ASSERT_TRUE(del);
  EXPECT_EQ(tags(*del), std::vector<std::string>{"removeMission"});
  // Deleting a mission takes its member rows along. Left behind, they would belong to no mission.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_mission_members"), "0");
  EXPECT_EQ(err(store->delete_mission(m.id, "a", kNow).error()), "not found");
}

TEST(OpsMissions, TeamJoinLeaveAndSize) {
  Fixture f;
  auto store = f.open();
  // The leader fills one of the two slots and acct_2 the other, so acct_3 is the first to be
  // refused.
  const Mission m = post(*store, mission_params("Small", [](auto& p) { p.team_slots = 2; }));
  auto second = store->join_mission(m.id, "acct_2", "gunner", "acct_2", kNow);
  ASSERT_TRUE(second) << err(second.error());
  EXPECT_EQ(second->value.members.size(), 2u);
  auto third = store->join_mission(m.id, "acct_3", "", "acct_3", kNow);
  ASSERT_FALSE(third);
  EXPECT_EQ(err(third.error()), "conflict: mission team is full");
  // Role changes are never refused for size; a repeat writes nothing.
  auto again = store->join_mission(m.id, "acct_2", "gunner", "acct_2", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(again);
  // Joining again with the same role succeeds without an event and leaves the revision alone,
  // although the call carried a later time.
  EXPECT_TRUE(again->events.empty());
  EXPECT_EQ(again->value.revision, second->value.revision);
  auto role = store->join_mission(m.id, "acct_2", "pilot", "acct_2", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(role);
  // Read in order of joinedAt, then accountId.
  EXPECT_EQ(role->value.members[0], (MissionMember{"acct_2", "pilot", kNow}));

  // acct_2 is still on the team here, so letting the leader go would leave members without a
  // leader.
  auto lead = store->leave_mission(m.id, "acct_lead", "acct_lead", kNow);
  ASSERT_FALSE(lead);
  EXPECT_EQ(err(lead.error()), "conflict: transfer leadership before leaving");
  // Leaving a team one is not on is a success that writes nothing, so a repeated leave does no
  // harm.
  auto stranger = store->leave_mission(m.id, "acct_x", "acct_x", kNow);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->events.empty());
  ASSERT_TRUE(store->leave_mission(m.id, "acct_2", "acct_2", kNow));
  // The leader may go once nobody else is left. That clears leader_id and leaves an empty team,
  // while the mission itself stays available.
  auto last = store->leave_mission(m.id, "acct_lead", "acct_lead", kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value.leader_id, "");
  EXPECT_TRUE(last->value.members.empty());

  // A signed slot count below zero can never reach the store to lift the limit.
  exec(f.path, "UPDATE ops_missions SET team_slots = 1 WHERE id = '" + m.id + "'");
  // The team is empty and the limit is now 1, so the first join fills it and the second is
  // refused.
  ASSERT_TRUE(store->join_mission(m.id, "acct_a", "", "a", kNow));
  EXPECT_FALSE(store->join_mission(m.id, "acct_b", "", "a", kNow));

  // acct_a is already a member with this very role, so on an open mission the join would be a
  // silent repeat. The lifecycle error shows that the status is checked before repeats are
  // recognised.
  ASSERT_TRUE(store->set_mission_status_unkeyed(m.id, "cancelled", "a", kNow));
  auto closed = store->join_mission(m.id, "acct_a", "", "a", kNow);
  ASSERT_FALSE(closed);
  EXPECT_EQ(err(closed.error()), "lifecycle: mission is not open");
  // The mission is closed as well, yet the role length is reported, so argument checks come before
  // the mission's state.
  EXPECT_EQ(err(store->join_mission(m.id, "a", std::string(121, 'r'), "a", kNow).error()),
            "invalid: role exceeds 120 characters");
}

// The cap of 500 holds even when the params name no slot count, and it covers both ways onto a
// team: joining and being made leader.
TEST(OpsMissions, ATeamNeverGrowsPast500) {
  Fixture f;
  auto store = f.open();
  const Mission m = post(*store);
  // The recursive query yields 1 to 499. With the leader already stored, that makes exactly 500
  // members.
  exec(f.path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
               "INSERT INTO ops_mission_members SELECT '" + m.id + "', 'acct_' || i, '', '" + kNow + "' FROM n");
  auto full = store->join_mission(m.id, "acct_more", "", "a", kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(err(full.error()), "conflict: mission team is full");
  MissionUpdateParams p;
  // Making an outsider the leader would add member 501, so the update is refused with the same
  // conflict as a join.
  p.leader_id = "acct_more";
  EXPECT_EQ(err(store->update_mission(m.id, p, "a", kNow).error()), "conflict: mission team is full");
}

// Compares all 36 ordered pairs with the seven allowed ones. Completed, failed, cancelled and
// expired have no way out, and no status leads to itself here. The store answers a repeated status
// as unchanged instead.
TEST(OpsMissions, TransitionTable) {
  const std::string_view all[] = {"available", "active", "completed", "failed", "cancelled", "expired"};
  const std::set<std::pair<std::string_view, std::string_view>> allowed = {
      {"available", "active"},  {"available", "expired"}, {"available", "cancelled"}, {"active", "completed"},
      {"active", "failed"},     {"active", "cancelled"},  {"active", "available"}};
  for (auto from : all)
    for (auto to : all)
      EXPECT_EQ(mission_transition_allowed(from, to), allowed.contains({from, to})) << from << " -> " << to;
  EXPECT_FALSE(mission_transition_allowed("draft", "active"));
}

TEST(OpsMissions, KeyedStatusChangesStampsAndReplays) {
  Fixture f;
  auto store = f.open();
  const Mission m = post(*store);
  IdempotencyContext ctx{std::nullopt, "acct_lead", "key-1", "fp", "ops.mission.setStatus"};
  auto first = store->set_mission_status_keyed(ctx, m.id, "active", "acct_lead", "2026-03-01T10:05:00Z");
  ASSERT_TRUE(first) << err(first.error());
  // std::get throws if the variant holds a replay instead. The reference points into first, which
  // has to outlive the comparisons with fresh further down.
  auto& fresh = std::get<Fresh<StatusOutcome<Mission>>>(*first);
  ASSERT_TRUE(std::holds_alternative<Changed<Mission>>(fresh.value));
  EXPECT_EQ(fresh.events.size(), 1u);
  // The events are carried twice, in the outcome and in the Fresh wrapper, and the two lists must
  // agree.
  EXPECT_EQ(std::get<Changed<Mission>>(fresh.value).events, fresh.events);
  EXPECT_EQ(fresh.result["changed"], true);
  EXPECT_EQ(fresh.result["mission"]["activatedAt"], "2026-03-01T10:05:00Z");
  // The dumped text opens with a brace at index 0, so finding "changed" at index 1 means it is the
  // first key of the result.
  EXPECT_EQ(fresh.result.dump().find("\"changed\""), 1u);

  // The journal is counted before the repeat. A replay must hand back the stored result and add no
  // event, even though it is called with another time.
  const auto journal = scalar(f.path, "SELECT COUNT(*) FROM ops_events");
  auto again = store->set_mission_status_keyed(ctx, m.id, "active", "acct_lead", kNow);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<Replayed>(*again));
  EXPECT_EQ(std::get<Replayed>(*again).value, fresh.result);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), journal);

  // Same status with another key: unchanged, no event.
  ctx.idempotency_key = "key-2";
  // A new key alone does not make a write. The mission is already active, so the answer is
  // Unchanged and its result says changed is false.
  auto same = store->set_mission_status_keyed(ctx, m.id, "active", "acct_lead", kNow);
  ASSERT_TRUE(same);
  auto& unchanged = std::get<Fresh<StatusOutcome<Mission>>>(*same);
  EXPECT_TRUE(std::holds_alternative<Unchanged<Mission>>(unchanged.value));
  EXPECT_EQ(unchanged.result["changed"], false);
  EXPECT_TRUE(unchanged.events.empty());

  // Creation gave revision 1 and activation 2, so expecting 1 is stale. The status asked for is
  // the current one, which shows that the revision is compared before the unchanged case is
  // considered.
  ctx.idempotency_key = "key-3";
  ctx.expected_revision = 1;
  EXPECT_EQ(store->set_mission_status_keyed(ctx, m.id, "active", "a", kNow).error().kind, OpsError::Kind::Stale);

  // Progress is put at 40 so that the jump to 100 on completion can be seen.
  auto progress = store->set_mission_progress(nullptr, m.id, 40, "a", kNow);
  ASSERT_TRUE(progress);
  auto done = store->set_mission_status_unkeyed(m.id, "completed", "a", "2026-03-01T10:09:00Z");
  ASSERT_TRUE(done);
  const Mission& completed = outcome_record(*done);
  // Completing sets progress to 100 and stamps completed_at, while activated_at keeps the time of
  // the activation.
  EXPECT_EQ(completed.progress, 100);
  EXPECT_EQ(completed.completed_at, "2026-03-01T10:09:00Z");
  EXPECT_EQ(completed.activated_at, "2026-03-01T10:05:00Z");
  // A finished mission cannot be reopened. The unknown name below is refused for its spelling
  // rather than as a transition from completed.
  EXPECT_EQ(status_error(*store, m.id, "active"), "lifecycle: cannot go from completed to active");
  EXPECT_EQ(status_error(*store, m.id, "done"),
            "invalid: status must be one of available|active|completed|failed|cancelled|expired");
  EXPECT_EQ(status_error(*store, "msn_gone", "active"), "not found");
}

TEST(OpsMissions, BackToAvailableAndCancelKeepStamps) {
  Fixture f;
  auto store = f.open();
  const Mission m = post(*store);
  ASSERT_TRUE(store->set_mission_status_unkeyed(m.id, "active", "a", "2026-03-01T10:01:00Z"));
  ASSERT_TRUE(store->set_mission_progress(nullptr, m.id, 40, "a", kNow));
  auto back = store->set_mission_status_unkeyed(m.id, "available", "a", kNow);
  ASSERT_TRUE(back);
  // Going back to available keeps the activation stamp and does not set completed_at, because the
  // mission has not ended.
  EXPECT_EQ(outcome_record(*back).activated_at, "2026-03-01T10:01:00Z");
  EXPECT_EQ(outcome_record(*back).completed_at, "");
  ASSERT_TRUE(store->set_mission_status_unkeyed(m.id, "active", "a", "2026-03-01T10:02:00Z"));
  auto cancelled = store->set_mission_status_unkeyed(m.id, "cancelled", "a", "2026-03-01T10:03:00Z");
  ASSERT_TRUE(cancelled);
  // Cancelling leaves progress at 40, unlike completing. The second activation replaced the first
  // stamp, 10:01 by 10:02, and the cancel time goes into completed_at.
  EXPECT_EQ(outcome_record(*cancelled).progress, 40);
  EXPECT_EQ(outcome_record(*cancelled).activated_at, "2026-03-01T10:02:00Z");
  EXPECT_EQ(outcome_record(*cancelled).completed_at, "2026-03-01T10:03:00Z");
}

TEST(OpsMissions, ProgressOnlyWhileActiveAndInRange) {
  Fixture f;
  auto store = f.open();
  const Mission m = post(*store);
  // The mission is still available here. 0 is in range and gets the lifecycle error, while 101 and
  // -1 get the range error, so the range is checked before the status.
  struct Case {
    std::int64_t value;
    std::string expected;
  } before_active[] = {{0, "lifecycle: progress can only change on an active mission"},
                       {101, "invalid: progress must be 0..100"},
                       {-1, "invalid: progress must be 0..100"}};
  for (const auto& c : before_active) {
    auto r = store->set_mission_progress(nullptr, m.id, c.value, "a", kNow);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  ASSERT_TRUE(store->set_mission_status_unkeyed(m.id, "active", "a", kNow));
  IdempotencyContext ctx{std::nullopt, "a", "p-1", "fp", "ops.mission.setProgress"};
  auto full = store->set_mission_progress_keyed(ctx, m.id, 100, "a", kNow);
  ASSERT_TRUE(full);
  // The keyed result for progress is the mission itself, with progress at the top level, whereas
  // the status result wraps the mission next to "changed".
  auto& fresh = std::get<Fresh<Mission>>(*full);
  EXPECT_EQ(fresh.value.progress, 100);
  EXPECT_EQ(fresh.result["progress"], 100);
  EXPECT_EQ(fresh.events.size(), 1u);
  auto negative = store->set_mission_progress(nullptr, m.id, -1, "a", kNow);
  ASSERT_FALSE(negative);
  // The refused -1 left the stored 100 in place.
  EXPECT_EQ(scalar(f.path, "SELECT progress FROM ops_missions"), "100");
}

TEST(OpsMissions, ExpirySweepExpiresOnlyDueAvailableMissions) {
  Fixture f;
  auto store = f.open();
  const char* tick = "2026-03-01T12:00:00.000Z";
  // The inner lambda captures expires by reference. That holds because mission_params calls it
  // before returning.
  auto due = [&](std::string title, std::string expires) {
    return post(*store, mission_params(std::move(title), [&](auto& p) { p.expires_at = expires; }));
  };
  const Mission past = due("past", "2026-03-01T11:59:59.999Z");
  // An expiry may also be given as milliseconds in decimal text. This one equals the tick and must
  // expire, so the bound is inclusive. The missions before and after it lie one millisecond to
  // either side.
  const Mission exact = due("exact", std::to_string(static_cast<std::int64_t>(common::parse_time_ms(tick))));
  const Mission future = due("future", "2026-03-01T12:00:00.001Z");
  // Text that is not a time never falls due, and neither do zero or a negative number, though both
  // would lie far in the past if read as milliseconds.
  const Mission word = due("word", "soon");
  const Mission zero = due("zero", "0");
  const Mission negative = due("negative", "-5");
  // Its time passed an hour before the tick, but an active mission is left running.
  const Mission active = due("active", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(store->set_mission_status_unkeyed(active.id, "active", "a", kNow));

  auto events = store->expire_missions(tick);
  ASSERT_TRUE(events) << err(events.error());
  ASSERT_EQ(events->size(), 2u);
  // Each expired mission gets its own journal number, even within one sweep.
  EXPECT_NE((*events)[0].seq, (*events)[1].seq);
  std::set<std::string> expired;
  for (const auto& e : *events) {
    // The sweep acts for no account, so the actor is empty.
    EXPECT_EQ(e.actor_id, "");
    const auto& m = std::get<ops_op::UpsertMission>(e.op).mission;
    EXPECT_EQ(m.status, "expired");
    EXPECT_EQ(m.completed_at, tick);
    expired.insert(m.id);
  }
  EXPECT_EQ(expired, (std::set<std::string>{past.id, exact.id}));
  for (const auto* m : {&future, &word, &zero, &negative})
    EXPECT_EQ((*store->get_mission(m->id))->status, "available") << m->title;
  EXPECT_EQ((*store->get_mission(active.id))->status, "active");
  // The expired missions are no longer available, so a second sweep at the same tick finds nothing
  // and journals nothing.
  auto next = store->expire_missions(tick);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
}

TEST(OpsMissions, HistoryPagesFinishedMissionsNewestFirst) {
  Fixture f;
  auto store = f.open();
  // Same second, different fractions: the key puts them in time order.
  const char* times[] = {"2026-03-01T10:00:01Z", "2026-03-01T10:00:01.5Z", "2026-03-01T10:00:01.25Z"};
  std::vector<std::string> ids;
  for (const char* t : times) {
    const Mission m = post(*store);
    ASSERT_TRUE(store->set_mission_status_unkeyed(m.id, "cancelled", "a", t));
    ids.push_back(m.id);
  }
  post(*store);  // still available: not history

  std::vector<std::string> seen;
  std::string before;
  // The guard ends the loop after ten pages if the cursor never advances, so a paging error shows
  // as a failure and not as a hang.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = store->mission_history(before, 1);
    ASSERT_TRUE(page) << err(page.error());
    for (const auto& m : page->missions) {
      seen.push_back(m.id);
      EXPECT_EQ(m.members.size(), 1u);
    }
    if (page->exhausted) {
      EXPECT_EQ(page->next_before, "");
      break;
    }
    // The cursor joins the last mission's time and id with a bar. The id is needed to tell apart
    // missions that ended at the same time.
    EXPECT_EQ(page->next_before, page->missions.back().updated_at + "|" + page->missions.back().id);
    before = page->next_before;
  }
  // Newest first: 1.5 s is ids[1], 1.25 s is ids[2] and 1 s is ids[0].
  EXPECT_EQ(seen, (std::vector<std::string>{ids[1], ids[2], ids[0]}));

  // A limit of 0 is raised to 1, since an empty page could not move a reader forward.
  auto zero = store->mission_history("", 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->missions.size(), 1u);
  auto big = store->mission_history("", 1000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->missions.size(), 3u);
  EXPECT_TRUE(big->exhausted);
}

}  // namespace
