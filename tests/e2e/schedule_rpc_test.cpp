// The "schedule." methods through the running server: the right checked
// before the params, live "scheduleEvent" frames sent before the reply and
// only to those who may see them, series and their occurrences, the history
// and snapshot views, the change log's numbering across a restart, waiting
// lists and the staffing report; and the sweep: operations made, cancelled
// and filled from the waiting list, by the write's own run or by the tick.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "sqlite_rows.hpp"

namespace schedule_rpc_e2e {

using namespace ops_e2e;

// Drives a running server through signed-in members and compares replies, pushed frames and stored
// rows with exact expectations. The fixture signs in a manager and a plain member before a test
// writes anything, so frames can be checked from the log's first event on. The free functions cut
// replies and frames down to short lists, so that one equality covers content, order and the
// absence of extras. Order of calls matters within a test: expected seqs count the commits made so
// far, and a frame taken by one call does not turn up again in a later one.
constexpr const char* kOpAt = "2030-05-01T18:00:00Z";

// The seqs of the events of a history reply or a list of frame payloads.
std::vector<std::uint64_t> seqs_of(const json& events) {
  // An event without a seq counts as 0. The expected lists start at 1 or later, so such an event
  // shows up as a mismatch instead of being dropped.
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.value("seq", std::uint64_t{0}));
  return out;
}

// Takes payloads, not whole frames, hence the pointer "/event/seq"; on a whole frame the same
// number is at "/payload/event/seq".
std::vector<std::uint64_t> frame_seqs(const std::vector<json>& payloads) {
  std::vector<std::uint64_t> out;
  for (const auto& p : payloads) out.push_back(at(p, "/event/seq").get<std::uint64_t>());
  return out;
}

// An item without an id still adds an empty string, so the size of the result is the number of
// items in the list.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("id", ""));
  return out;
}

// The window from 17:00 to 19:00 encloses kOpAt (18:00), which is what makes the rule a conflict
// in the staffing test. With no privacy given the key is left out of the params, so the server's
// own default applies.
json absence(const std::string& note, const std::string& privacy = {}) {
  json p = {{"kind", "absence"},
            {"tz", "UTC"},
            {"startsAt", "2030-05-01T17:00:00Z"},
            {"endsAt", "2030-05-01T19:00:00Z"},
            {"note", note}};
  if (!privacy.empty()) p["privacy"] = privacy;
  return p;
}

class ScheduleRpc : public OpsServer {
 protected:
  // M holds manageOperations, U does not; both signed in.
  void SetUp() override {
    server_.register_member("owner");
    m_account_ = manager("mara");
    u_account_ = server_.register_member("ulf");
    sign_in();
  }

  // Kept apart from SetUp because the restart test calls it a second time: the accounts stay, and
  // only the connections are built anew.
  void sign_in() {
    m_ = std::make_unique<Member>(server_, m_account_);
    u_ = std::make_unique<Member>(server_, u_account_);
    ASSERT_TRUE(m_->welcomed && u_->welcomed);
  }

  support::TestServer::Account m_account_, u_account_;
  std::unique_ptr<Member> m_, u_;
};

// U sends four kinds of unusable params to each method that needs the right and gets 403 each
// time. M holds the right and gets 400 for "abc". Only a server that checks the right first can
// give both answers.
TEST_F(ScheduleRpc, TheRightComesBeforeTheParamsAndOnlyExactNamesAreServed) {
  Member& m = *m_;
  Member& u = *u_;
  for (const char* method : {"schedule.series.create", "schedule.series.update", "schedule.series.remove",
                             "schedule.series.setStatus", "schedule.occurrence.update", "schedule.blackout.upsert",
                             "schedule.blackout.remove"}) {
    for (const json& junk : {json("abc"), json(5), json(nullptr), json::object()})
      EXPECT_EQ(u.fail(method, junk), "403 operations authority required") << method << " " << junk.dump();
    EXPECT_EQ(m.fail(method, "abc"), std::string("400 invalid ") + method + " params");
  }
  // A readable record whose start is not a local wall time.
  EXPECT_EQ(m.fail("schedule.series.create",
                   {{"name", "Ops Night"}, {"tz", "Europe/Berlin"}, {"startLocal", "2030-03-20 19:30"}}),
            "400 startLocal must be YYYY-MM-DDTHH:MM (local wall time)");
  // Null params are refused in this family, whatever the method.
  EXPECT_EQ(u.fail("schedule.history", nullptr), "400 invalid schedule.history params");
  EXPECT_EQ(u.fail("schedule.availability.set", json::array({1})), "400 invalid schedule.availability.set params");
  // These methods do not need manageOperations, so U gets as far as the params check. A negative
  // "after" is refused, not read as "from the start".
  EXPECT_EQ(u.fail("schedule.history", {{"after", -1}}), "400 invalid schedule.history params");

  // Same length as a served name, a prefix of one, and the bare prefix.
  for (const char* name : {"schedule.historx", "schedule.Snapshot", "schedule.waitlist", "schedule.",
                           "schedule.blackout.upsert.x"})
    EXPECT_EQ(m.fail(name, json::object()), std::string("400 unsupported method: ") + name);

  // The store's own answers reach the member unchanged.
  EXPECT_EQ(u.fail("schedule.availability.set", {{"kind", "sometimes"}, {"tz", "UTC"}}),
            "400 kind must be one of window|absence|preferred");
  EXPECT_EQ(m.fail("schedule.blackout.remove", {{"id", "blk_missing"}}), "404 not found");
  // An unknown id is 404 for a member without the right too; 409 is the answer for a rule that
  // exists but belongs to someone else.
  EXPECT_EQ(u.fail("schedule.availability.remove", {{"id", "avl_missing"}}), "404 not found");
}

// One log numbers everybody's events: 1 is U's private rule, 2 U's open one, 3 M's private one, 4
// and 5 the removals. An event hidden from a member leaves a gap in what that member sees; it does
// not shift the later numbers.
TEST_F(ScheduleRpc, PrivateAvailabilityStaysWithItsOwner) {
  Member& m = *m_;
  Member& u = *u_;
  // A second connection of U's account, opened before the first write so that it is there to
  // receive the frame of that write.
  Member u_desk(server_, u_account_);
  ASSERT_TRUE(u_desk.welcomed);

  const json hidden = u.ok("schedule.availability.set", absence("dentist", "private"));
  EXPECT_EQ(hidden["privacy"], "private");
  EXPECT_EQ(hidden["accountId"], u.user_id);
  // Published before the reply, to the writer's connection...
  const json own = u.arrived("scheduleEvent");
  ASSERT_FALSE(own.is_null()) << "no scheduleEvent before the reply";
  EXPECT_EQ(own["stream"], "schedule");
  EXPECT_EQ(own["seq"], 1);
  EXPECT_EQ(at(own, "/payload/event/op/type"), "upsertAvailability");
  EXPECT_EQ(at(own, "/payload/event/op/rule/id"), hidden["id"]);
  // ...and to every other device of the owner, but to no one else.
  EXPECT_EQ(at(u_desk.frame("scheduleEvent"), "/payload/event/seq"), 1);

  const json open = u.ok("schedule.availability.set", absence("travelling"));
  EXPECT_EQ(open["privacy"], "org");  // no privacy given
  const json mine = m.ok("schedule.availability.set", absence("vacation", "private"));

  // M gets 2 and 3 but never 1. U's frame 1 was already taken above, so only 2 is left for U on
  // either connection, and 3 stays away from both.
  EXPECT_EQ(frame_seqs(m.settle("scheduleEvent")), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(frame_seqs(u.settle("scheduleEvent")), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(frame_seqs(u_desk.settle("scheduleEvent")), (std::vector<std::uint64_t>{2}));

  // Each member's history holds every event but the other's private rule.
  const json u_history = u.ok("schedule.history", {{"after", 0}});
  // U's history counts as exhausted although event 3 exists: the flag says there is nothing more
  // for this member, not that the log ends here.
  EXPECT_EQ(u_history["exhausted"], true);
  EXPECT_EQ(seqs_of(u_history["events"]), (std::vector<std::uint64_t>{1, 2}));
  const json m_history = m.ok("schedule.history", json::object());
  EXPECT_EQ(m_history["exhausted"], true);
  EXPECT_EQ(seqs_of(m_history["events"]), (std::vector<std::uint64_t>{2, 3}));
  // "after" is exclusive: 3 is the last event, so asking after 3 gives an empty list that is still
  // exhausted. The positional form [2] means the same as {"after": 2} and gives event 3 alone.
  EXPECT_EQ(m.ok("schedule.history", {{"after", 3}}), (json{{"events", json::array()}, {"exhausted", true}}));
  EXPECT_EQ(seqs_of(m.ok("schedule.history", json::array({2}))["events"]), (std::vector<std::uint64_t>{3}));

  // The snapshot hides the other member's private rules too.
  const json u_snap = u.ok("schedule.snapshot", json::object());
  // The snapshot carries the number of the whole log, 3, although the last event U may see is 2.
  EXPECT_EQ(u_snap["seq"], 3);
  EXPECT_EQ(ids_of(u_snap["availability"]).size(), 2u);
  for (const auto& id : ids_of(u_snap["availability"])) EXPECT_NE(id, mine["id"].get<std::string>());
  // The snapshot takes no notice of its params, so even a bare string is served. M's two rules are
  // U's open one and M's own private one.
  EXPECT_EQ(ids_of(m.ok("schedule.snapshot", "ignored")["availability"]).size(), 2u);

  // A rule belongs to its owner; a manager may remove anyone's. Removals reach
  // everyone, a private rule's included.
  EXPECT_EQ(u.fail("schedule.availability.remove", {{"id", mine["id"]}}), "409 not your availability rule");
  // The refused removal just before committed nothing, so this one is event 4 and the manager's is
  // event 5.
  EXPECT_EQ(u.ok("schedule.availability.remove", {{"id", hidden["id"]}}), (json{{"removed", true}}));
  EXPECT_EQ(m.ok("schedule.availability.remove", {{"id", open["id"]}}), (json{{"removed", true}}));
  // Event 4 removes a rule M was never shown, yet M gets the frame as well. Both members therefore
  // have the same two numbers and no gap.
  for (Member* who : {&m, &u}) {
    const auto seen = who->settle("scheduleEvent");
    EXPECT_EQ(frame_seqs(seen), (std::vector<std::uint64_t>{4, 5}));
    for (const auto& p : seen) EXPECT_EQ(at(p, "/event/op/type"), "removeAvailability");
  }
}

// The blackout is written and removed as events 1 and 2 before the restart. The write after it
// must be 3, which shows that the count comes from the store and not from the process.
TEST_F(ScheduleRpc, BlackoutsReachEveryoneAndNumberingSurvivesARestart) {
  const json made = m_->ok("schedule.blackout.upsert", {{"name", "Server move"},
                                                        {"startsAt", "2030-05-01T16:00:00Z"},
                                                        {"endsAt", "2030-05-01T20:00:00Z"},
                                                        {"reason", "hosting"}});
  EXPECT_TRUE(made.value("id", "").starts_with("blk")) << made;
  EXPECT_FALSE(m_->arrived("scheduleEvent").is_null()) << "no scheduleEvent before the reply";
  EXPECT_EQ(m_->ok("schedule.blackout.remove", {{"id", made["id"]}}), (json{{"removed", true}}));
  const auto seen = u_->settle("scheduleEvent");
  ASSERT_EQ(frame_seqs(seen), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(at(seen[0], "/event/op/type"), "upsertBlackout");
  EXPECT_EQ(at(seen[0], "/event/op/blackout/name"), "Server move");
  EXPECT_EQ(at(seen[0], "/event/actorId"), m_->user_id);
  EXPECT_EQ(at(seen[1], "/event/op/type"), "removeBlackout");

  // Both connections belong to the process about to end, so they are dropped first; sign_in then
  // opens new ones with the same accounts.
  m_.reset();
  u_.reset();
  server_.restart();
  sign_in();

  // The new process has no recent events to offer: the client reloads.
  EXPECT_EQ(u_->ok("schedule.history", {{"after", 0}}), (json{{"events", json::array()}, {"exhausted", false}}));
  // The snapshot still knows number 2 although the history is empty, so a client that reloads has
  // a point to continue from.
  EXPECT_EQ(u_->ok("schedule.snapshot", json::object())["seq"], 2);
  m_->ok("schedule.blackout.upsert",
         {{"name", "Again"}, {"startsAt", "2030-06-01T16:00:00Z"}, {"endsAt", "2030-06-01T20:00:00Z"}});
  EXPECT_EQ(frame_seqs(u_->settle("scheduleEvent")), (std::vector<std::uint64_t>{3}));
  // The new process has seen event 3 itself, so a client that stands at 2 is served in full again.
  // Compare the question after 0 above, which came back empty and not exhausted.
  const json history = u_->ok("schedule.history", {{"after", 2}});
  EXPECT_EQ(history["exhausted"], true);
  EXPECT_EQ(seqs_of(history["events"]), (std::vector<std::uint64_t>{3}));
}

// Positions are handed out upwards and not reused: U gets 1, W gets 2, and U, after leaving and
// joining again, gets 3 and now stands behind W. The log grows by one for each join or leave that
// changes something, which makes four events in all.
TEST_F(ScheduleRpc, WaitingListPositionsAndUnknownOperations) {
  Member& m = *m_;
  Member& u = *u_;
  Member w(server_, server_.register_member("wim"));
  ASSERT_TRUE(w.welcomed);
  const std::string op = m.ok("ops.operation.create", {{"name", "Full op"}, {"scheduledAt", kOpAt}}).value("id", "");
  ASSERT_FALSE(op.empty());

  const json first = u.ok("schedule.waitlist.join", {{"operationId", op}});
  EXPECT_EQ(first["position"], 1);
  EXPECT_EQ(first["accountId"], u.user_id);
  EXPECT_EQ(first["status"], "waiting");
  EXPECT_EQ(w.ok("schedule.waitlist.join", {{"operationId", op}})["position"], 2);
  // Joining again keeps the place and commits nothing.
  EXPECT_EQ(u.ok("schedule.waitlist.join", {{"operationId", op}}), first);
  EXPECT_EQ(frame_seqs(m.settle("scheduleEvent")), (std::vector<std::uint64_t>{1, 2}));

  EXPECT_EQ(u.ok("schedule.waitlist.leave", {{"operationId", op}}), (json{{"left", true}}));
  EXPECT_EQ(u.fail("schedule.waitlist.leave", {{"operationId", op}}), "404 not found");
  const json again = u.ok("schedule.waitlist.join", {{"operationId", op}});
  EXPECT_EQ(again["position"], 3);
  const auto seen = m.settle("scheduleEvent");
  ASSERT_EQ(frame_seqs(seen), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(at(seen[0], "/event/op/type"), "removeWaitlist");
  EXPECT_EQ(at(seen[1], "/event/op/type"), "upsertWaitlist");

  EXPECT_EQ(u.fail("schedule.waitlist.join", {{"operationId", "op_missing"}}), "404 no such operation");
  // Params without an operationId are answered like an unknown operation, with 404 and not 400.
  EXPECT_EQ(u.fail("schedule.waitlist.join", json::object()), "404 no such operation");
  EXPECT_TRUE(m.settle("scheduleEvent").empty());
  // Four is the two first joins, one leave and one new join. The repeated join, the second leave
  // and the two refused joins added nothing.
  EXPECT_EQ(m.ok("schedule.snapshot", json::object())["seq"], 4);
}

// The manager's report holds six conflicts; the plain member's report is the same one without the
// entries that carry another member's account.
TEST_F(ScheduleRpc, StaffingConflictsOfOthersAreHiddenFromMembers) {
  Member& m = *m_;
  Member& u = *u_;
  const auto create = [&](const std::string& name) {
    return m.ok("ops.operation.create", {{"name", name}, {"scheduledAt", kOpAt}}).value("id", "");
  };
  // All three start at the same time. M and U join Main and Other, so Other clashes for each of
  // them personally; nobody joins Alone, so it clashes only at the level of the organization.
  const std::string main = create("Main"), other = create("Other"), alone = create("Alone");
  // Gives each answer an idempotency key of its own, k1 to k4, so that none of them can be taken
  // for a repeat of an earlier one.
  int key = 0;
  const auto join = [&](Member& who, const std::string& op) {
    const json r = who.call("ops.participation.set", {{"operationId", op},
                                                      {"rsvp", "yes"},
                                                      {"idempotencyKey", "k" + std::to_string(++key)},
                                                      {"expectedRevision", 0}});
    ASSERT_TRUE(r.contains("result")) << r;
  };
  join(m, main);
  join(u, main);
  join(m, other);
  join(u, other);
  m.ok("schedule.availability.set", absence("private matter", "private"));
  u.ok("schedule.availability.set", absence("late shift"));
  m.ok("schedule.blackout.upsert",
       {{"name", "Maintenance"}, {"startsAt", "2030-05-01T17:30:00Z"}, {"endsAt", "2030-05-01T18:30:00Z"}});

  // One string per conflict, "kind|account|other name", with an absent field left empty: a
  // blackout has no account and becomes "blackout||Maintenance". Sorted, because the test does not
  // fix the order of the report.
  const auto summary = [](const json& report) {
    std::vector<std::string> out;
    for (const auto& c : report["conflicts"])
      out.push_back(c.value("kind", "") + "|" + c.value("accountId", "") + "|" + c.value("otherName", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const json full = m.ok("schedule.staffing", {{"operationId", main}});
  EXPECT_EQ(full["confirmed"], 2);
  EXPECT_EQ(full["absentMembers"], 2) << full;
  const std::vector<std::string> everything{
      "personal|" + m.user_id + "|Other",
      "personal|" + u.user_id + "|Other",
      "organization||Alone",
      "blackout||Maintenance",
      "availability|" + m.user_id + "|private matter",
      "availability|" + u.user_id + "|late shift",
  };
  EXPECT_EQ(summary(full), sorted(everything));

  // The member keeps the figures, his own conflicts and those of no one.
  const json seen = u.ok("schedule.staffing", {{"operationId", main}});
  // Still 2, though M's absence is not in the list U gets: the figures count everyone, and only
  // the conflicts are filtered.
  EXPECT_EQ(seen["absentMembers"], 2);
  // Left out are entries 0 and 4, the two that carry M's account. Entries 2 and 3 name no account
  // and stay.
  EXPECT_EQ(summary(seen), sorted({everything[1], everything[2], everything[3], everything[5]}));
  EXPECT_EQ(u.fail("schedule.staffing", "abc"), "400 invalid schedule.staffing params");
}

// The type and seq of each frame payload, in order.
std::vector<std::string> kinds_of(const std::vector<json>& payloads) {
  // An event becomes for example "upsertSeries:1", so one comparison checks kind, number and
  // order.
  std::vector<std::string> out;
  for (const auto& p : payloads)
    out.push_back(at(p, "/event/op/type").get<std::string>() + ":" + std::to_string(at(p, "/event/seq").get<int>()));
  return out;
}

// The dates lie in 2030, far past the 14-day horizon, so no operation is made for them and the
// events are those of the writes alone: 1 for the series, 2 to 4 for its three occurrences.
TEST_F(ScheduleRpc, ASeriesAndItsOccurrencesGoLiveBeforeTheReply) {
  Member& m = *m_;
  Member& u = *u_;
  // Wednesdays 19:30 in Berlin, across the change to summer time on 31 March.
  const json series = m.ok("schedule.series.create", {{"name", "Ops Night"},
                                                       {"tz", "Europe/Berlin"},
                                                       {"freq", "weekly"},
                                                       {"startLocal", "2030-03-20T19:30"},
                                                       {"durationMinutes", 90},
                                                       {"count", 3},
                                                       {"horizonDays", 14},
                                                       {"capacity", 2},
                                                       {"reminderMinutes", {60}}});
  const std::string id = series.value("id", "");
  ASSERT_TRUE(id.starts_with("ser")) << series;
  EXPECT_EQ(series["status"], "active");
  EXPECT_EQ(series["capacity"], 2);
  EXPECT_EQ(series["reminderMinutes"], json::array({60}));

  // Every frame of the write was sent before the reply.
  std::vector<json> before_reply;
  // Read until nothing is left, and before M's next call, since "arrived" refers to the reply read
  // last.
  for (json f = m.arrived("scheduleEvent"); !f.is_null(); f = m.arrived("scheduleEvent"))
    before_reply.push_back(f["payload"]);
  const std::vector<std::string> created{"upsertSeries:1", "upsertOccurrence:2", "upsertOccurrence:3",
                                         "upsertOccurrence:4"};
  EXPECT_EQ(kinds_of(before_reply), created);
  EXPECT_EQ(kinds_of(u.settle("scheduleEvent")), created);
  EXPECT_EQ(at(before_reply.at(0), "/event/op/series/id"), id);

  const json snap = u.ok("schedule.snapshot", json::object());
  // An occurrence's id is the series id, "@" and the local date. 19:30 in Berlin is 18:30Z on 20
  // and 27 March (UTC+1) and 17:30Z on 3 April (UTC+2): the wall time is kept and the instant
  // moves.
  std::vector<std::string> times;
  for (const auto& o : snap["occurrences"]) times.push_back(o.value("id", "") + " " + o.value("scheduledAt", ""));
  EXPECT_EQ(times, (std::vector<std::string>{id + "@2030-03-20 2030-03-20T18:30:00Z",
                                             id + "@2030-03-27 2030-03-27T18:30:00Z",
                                             id + "@2030-04-03 2030-04-03T17:30:00Z"}));

  // Cancelling one occurrence.
  const json cancelled = m.ok("schedule.occurrence.update", {{"id", id + "@2030-03-27"}, {"status", "cancelled"}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(kinds_of(u.settle("scheduleEvent")), (std::vector<std::string>{"upsertOccurrence:5"}));
  // 28 March is a Thursday, so the weekly series has no occurrence with that id.
  EXPECT_EQ(m.fail("schedule.occurrence.update", {{"id", id + "@2030-03-28"}, {"status", "cancelled"}}),
            "404 not found");

  // The same status again changes nothing and sends nothing.
  EXPECT_EQ(m.ok("schedule.series.setStatus", {{"id", id}, {"status", "active"}})["changed"], false);
  const json paused = m.ok("schedule.series.setStatus", {{"id", id}, {"status", "paused"}});
  EXPECT_EQ(paused["changed"], true);
  EXPECT_EQ(at(paused, "/series/status"), "paused");
  const auto after_status = u.settle("scheduleEvent");
  ASSERT_FALSE(after_status.empty());
  // The cancellation was event 5. That the next one is 6 shows that neither the failed update nor
  // the repeated status took a number.
  EXPECT_EQ(at(after_status[0], "/event/seq"), 6);

  // Without a scope the whole series is patched in place.
  const json renamed = m.ok("schedule.series.update", {{"id", id}, {"name", "Ops Night II"}});
  // The patch names only the name: the id stays the same and the capacity of 2 set at creation is
  // kept.
  EXPECT_EQ(renamed["id"], id);
  EXPECT_EQ(renamed["name"], "Ops Night II");
  EXPECT_EQ(renamed["capacity"], 2);

  EXPECT_EQ(m.ok("schedule.series.remove", {{"id", id}}), (json{{"removed", true}}));
  // Takes the frames of the rename along with those of the removal, which is why only the last one
  // is looked at.
  const auto removed = u.settle("scheduleEvent");
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(at(removed.back(), "/event/op/type"), "removeSeries");
  const json emptied = u.ok("schedule.snapshot", json::object());
  EXPECT_TRUE(emptied["series"].empty()) << emptied;
  EXPECT_TRUE(emptied["occurrences"].empty()) << emptied;
  EXPECT_EQ(m.fail("schedule.series.remove", {{"id", id}}), "404 not found");
}

// The civil date `days` after today (UTC), "YYYY-MM-DD".
std::string date_in(int days) {
  using namespace std::chrono;
  // The days are added to a day count and only then turned into a calendar date, so month ends
  // carry over: 3 days after 30 January is 2 February.
  const year_month_day d{floor<std::chrono::days>(system_clock::now()) + std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

// Stands between the series name and the date in the name of an operation made from an occurrence.
constexpr const char* kDash = " \xE2\x80\x94 ";

// A weekly Berlin evening whose first date is three days ahead: the first two
// dates fall within the 14-day horizon, the third does not.
json raid_night(const std::string& first) {
  // With the first date 3 days ahead, the three dates are 3, 10 and 17 days ahead, on either side
  // of the 14-day limit. The capacity of 2 is what lets two members fill an operation in the
  // waiting-list test.
  return {{"name", "Raid Night"},
          {"tz", "Europe/Berlin"},
          {"freq", "weekly"},
          {"startLocal", first + "T19:30"},
          {"durationMinutes", 90},
          {"count", 3},
          {"horizonDays", 14},
          {"capacity", 2},
          {"reminderMinutes", {60}}};
}

// Tell the two streams apart in a list that mixes them; passed to only() as plain functions.
bool is_ops(const json& p) { return p.value("type", "") == "opsEvent"; }
bool is_schedule(const json& p) { return p.value("type", "") == "scheduleEvent"; }

// Every frame of that type the member got before the reply read last.
std::vector<json> before_reply(Member& who, const std::string& type) {
  // Takes the frames as it goes, so a second call for the same type finds none. Call it before the
  // member's next request, which would change which reply was read last.
  std::vector<json> out;
  for (json f = who.arrived(type); !f.is_null(); f = who.arrived(type)) out.push_back(f["payload"]);
  return out;
}

// Keeps the relative order, so a stream picked out of a mixed list can be compared with the same
// stream read by type.
std::vector<json> only(const std::vector<json>& payloads, bool (*keep)(const json&)) {
  std::vector<json> out;
  for (const auto& p : payloads)
    if (keep(p)) out.push_back(p);
  return out;
}

// Each operation of a run's operations changes, with the status it was left in.
std::map<std::string, json> operations_left(const std::vector<json>& ops_payloads) {
  // A later change of an operation overwrites an earlier one, so each id ends with its last state
  // and the size is the number of distinct operations, however many changes each went through.
  std::map<std::string, json> out;
  for (const auto& p : ops_payloads) {
    if (at(p, "/event/op/type") != "upsertOperation") continue;
    const json o = at(p, "/event/op/operation");
    out[o.value("id", "")] = o;
  }
  return out;
}

// The write's events, the sweep's events and the operations changes are checked one after the
// other, and then against each other for order. At the end, cancelling the first occurrence must
// end that operation alone.
TEST_F(ScheduleRpc, CreatingASeriesMakesItsOperationsBeforeTheReply) {
  Member& m = *m_;
  Member& u = *u_;
  const std::string first = date_in(3), second = date_in(10);
  const json series = m.ok("schedule.series.create", raid_night(first));
  const std::string id = series.value("id", "");
  ASSERT_TRUE(id.starts_with("ser")) << series;

  const auto m_schedule = before_reply(m, "scheduleEvent");
  const auto m_ops = before_reply(m, "opsEvent");
  EXPECT_TRUE(m.arrived("actionsChanged").is_null());
  // U's frames are read as one mixed list because the order between the two streams is needed
  // further down; M's, read by type, have lost it.
  const auto u_all = u.settle_any({"scheduleEvent", "opsEvent", "actionsChanged"});
  // The operations module's quick-actions nudge is not sent for the sweep's changes.
  for (const auto& p : u_all) EXPECT_NE(p.value("type", ""), "actionsChanged");
  EXPECT_EQ(only(u_all, is_schedule), m_schedule);
  EXPECT_EQ(only(u_all, is_ops), m_ops);

  // The write's own events, in order; then each of the two dates within the
  // horizon materialised.
  std::vector<std::string> written, materialised;
  // Numbers up to 4 are the write's own and are fixed exactly. The sweep's come after them and are
  // checked by occurrence and status in order, without fixing their numbers.
  for (const auto& p : m_schedule) {
    const std::string type = at(p, "/event/op/type").get<std::string>();
    if (at(p, "/event/seq") <= 4) {
      written.push_back(type + ":" + std::to_string(at(p, "/event/seq").get<int>()));
    } else {
      const json o = at(p, "/event/op/occurrence");
      materialised.push_back(type + " " + o.value("id", "") + " " + o.value("status", ""));
    }
  }
  EXPECT_EQ(written, (std::vector<std::string>{"upsertSeries:1", "upsertOccurrence:2", "upsertOccurrence:3",
                                               "upsertOccurrence:4"}));
  EXPECT_EQ(materialised, (std::vector<std::string>{"upsertOccurrence " + id + "@" + first + " materialized",
                                                    "upsertOccurrence " + id + "@" + second + " materialized"}));

  // Each operations change once, in journal order; two operations, published
  // under "<series name> — <date>".
  for (std::size_t i = 1; i < m_ops.size(); ++i)
    EXPECT_LT(at(m_ops[i - 1], "/event/seq"), at(m_ops[i], "/event/seq"));
  const auto made = operations_left(m_ops);
  std::vector<std::string> names;
  for (const auto& [op, o] : made) {
    EXPECT_EQ(o["status"], "published") << o;
    names.push_back(o.value("name", ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Raid Night" + std::string(kDash) + first,
                                             "Raid Night" + std::string(kDash) + second}));
  // The occurrences name their operations.
  std::map<std::string, std::string> operation_of;
  // The third occurrence is in the snapshot too, with no operation named.
  const json snap = u.ok("schedule.snapshot", json::object());
  for (const auto& o : snap["occurrences"])
    operation_of[o.value("id", "")] = o.value("operationId", "");

  // Frames go out as the run's writes commit: an occurrence's materialisation
  // follows the change that made its operation.
  for (const std::string& date : {first, second}) {
    const std::string occurrence = id + "@" + date;
    // The size of the list means "not found". If the operation's frame is missing, made_at stays
    // at the size and the first check below fails; if the occurrence's is missing, the second one
    // does.
    std::size_t made_at = u_all.size(), materialised_at = u_all.size();
    for (std::size_t i = 0; i < u_all.size(); ++i) {
      if (is_ops(u_all[i]) && at(u_all[i], "/event/op/type") == "upsertOperation" &&
          at(u_all[i], "/event/op/operation/id") == operation_of[occurrence])
        made_at = std::min(made_at, i);
      if (is_schedule(u_all[i]) && at(u_all[i], "/event/op/occurrence/id") == occurrence &&
          at(u_all[i], "/event/op/occurrence/status") == "materialized")
        materialised_at = std::min(materialised_at, i);
    }
    EXPECT_LT(made_at, materialised_at) << occurrence;
    EXPECT_LT(materialised_at, u_all.size()) << occurrence;
  }
  const std::string cancelled_op = operation_of[id + "@" + first];
  ASSERT_TRUE(made.contains(cancelled_op)) << cancelled_op;
  EXPECT_TRUE(made.contains(operation_of[id + "@" + second]));
  // 17 days ahead is past the 14-day horizon, so the third date has no operation yet.
  EXPECT_EQ(operation_of[id + "@" + date_in(17)], "");

  // Cancelling a materialised occurrence cancels its operation, before the reply.
  const json cancelled = m.ok("schedule.occurrence.update", {{"id", id + "@" + first}, {"status", "cancelled"}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  // Exactly one operation may change here: that of the second date must not be touched.
  const auto ended = operations_left(before_reply(m, "opsEvent"));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended.begin()->first, cancelled_op);
  EXPECT_EQ(ended.begin()->second["status"], "cancelled");
  // "actionsChanged" is asked for as well, so that a nudge, if one were sent, would be in the list
  // and fail the check.
  const auto u_after = u.settle_any({"opsEvent", "actionsChanged"});
  for (const auto& p : u_after) EXPECT_TRUE(is_ops(p)) << p;
  const auto u_ended = operations_left(u_after);
  ASSERT_EQ(u_ended.size(), 1u);
  EXPECT_EQ(u_ended.begin()->second["status"], "cancelled");
}

// Capacity is 2: M and W take both seats, U waits, W gives a seat back, and U must end up seated
// without a further call from anyone.
TEST_F(ScheduleRpc, AFreedSeatGoesToTheWaitingList) {
  Member& m = *m_;
  Member& u = *u_;
  Member w(server_, server_.register_member("wim"));
  ASSERT_TRUE(w.welcomed);
  const std::string first = date_in(3);
  const std::string id = m.ok("schedule.series.create", raid_night(first)).value("id", "");
  std::string op;
  // The operations of the near dates are made before the create reply, so the snapshot can be read
  // at once, without waiting for the tick.
  const json snap = m.ok("schedule.snapshot", json::object());
  for (const auto& o : snap["occurrences"])
    if (o.value("id", "") == id + "@" + first) op = o.value("operationId", "");
  ASSERT_FALSE(op.empty()) << "the first date was not materialised";

  int key = 0;
  // The revision is a parameter because a first answer expects 0, while a changed answer must give
  // the revision returned by the one before it.
  const auto answer = [&](Member& who, const char* rsvp, const json& revision) {
    return who.call("ops.participation.set", {{"operationId", op},
                                              {"rsvp", rsvp},
                                              {"idempotencyKey", "k" + std::to_string(++key)},
                                              {"expectedRevision", revision}});
  };
  ASSERT_EQ(support::outcome(answer(m, "yes", 0)), "ok");
  // The whole reply is kept, since W's later "no" needs its revision.
  const json wim_yes = answer(w, "yes", 0);
  ASSERT_EQ(support::outcome(wim_yes), "ok") << wim_yes;

  // Both seats taken: U waits.
  const json entry = u.ok("schedule.waitlist.join", {{"operationId", op}});
  EXPECT_EQ(entry["status"], "waiting");
  EXPECT_EQ(entry["position"], 1);

  // A seat frees; the tick's sweep gives it to U.
  const json wim_no = answer(w, "no", at(wim_yes, "/result/revision"));
  ASSERT_EQ(support::outcome(wim_no), "ok") << wim_no;
  // Matched by account, because the operations stream also carries W's own change of answer.
  const json seated = u.frame("opsEvent", [&](const json& p) {
    return at(p, "/event/op/type") == "upsertParticipation" &&
           at(p, "/event/op/participation/accountId") == u.user_id;
  });
  ASSERT_FALSE(seated.is_null()) << "U was never given the seat";
  EXPECT_EQ(at(seated, "/payload/event/op/participation/operationId"), op);
  EXPECT_EQ(at(seated, "/payload/event/op/participation/rsvp"), "yes");
  const json left = u.frame("scheduleEvent", [](const json& p) { return at(p, "/event/op/type") == "removeWaitlist"; });
  ASSERT_FALSE(left.is_null()) << "the entry never left the waiting list";
  EXPECT_EQ(at(left, "/payload/event/op/id"), entry["id"]);
  // U's is the only entry there is.
  EXPECT_EQ(e2e::sqlite_rows(data() / "schedule.db", "SELECT status FROM sched_waitlist"),
            (std::vector<std::string>{"promoted"}));
  // The store keeps the row, marked "promoted", while clients are told of a removal and the
  // snapshot no longer lists the entry.
  EXPECT_TRUE(m.ok("schedule.snapshot", json::object())["waitlist"].empty());
}

}  // namespace schedule_rpc_e2e
