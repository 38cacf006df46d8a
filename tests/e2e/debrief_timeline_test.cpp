// "debrief.timeline" through the running server: an operation taken from
// draft to completed with a member joining, checking in and reporting, paged
// two entries at a time across its four phases, filtered, and refused for an
// unknown operation or unreadable params.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ops_roster_fixture.hpp"

namespace debrief_timeline_e2e {

using namespace ops_e2e;

// Drives one operation through its life over two member connections, then checks what the server's
// timeline tells about it. The lifecycle calls come first and must succeed, because the later
// checks read the entries they leave. The pages are joined into one list, which then serves as the
// reference for phase order, single entries and filtered totals. Nothing writes once paging
// starts, so the total from the first page holds to the end.
class DebriefTimeline : public OpsRoster {};

TEST_F(DebriefTimeline, PagesThePhasesOfAnOperation) {
  server_.register_member("owner");
  const auto c_account = manager("cora");
  const auto p_account = server_.register_member("piet");
  Member c(server_, c_account);
  Member p(server_, p_account);
  ASSERT_TRUE(c.welcomed && p.welcomed);

  const std::string op = make_op(c, {{"commanderId", c.user_id}});
  ASSERT_FALSE(op.empty());
  ASSERT_EQ(support::outcome(press(p, op, {{"rsvp", "yes"}}, 0)), "ok");
  // The status steps sit between the presses so that each press lands in a different phase: the
  // rsvp before staging, the check-in before live, the location before completing. Moving a press
  // changes the phase expected of it below.
  for (const char* s : {"published", "staging"})
    ASSERT_EQ(support::outcome(c.call("ops.operation.setStatus", {{"id", op}, {"status", s}})), "ok") << s;
  ASSERT_EQ(support::outcome(press(p, op, {{"checkedIn", true}}, 1)), "ok");
  ASSERT_EQ(support::outcome(c.call("ops.operation.setStatus", {{"id", op}, {"status", "live"}})), "ok");
  ASSERT_EQ(support::outcome(press(p, op, {{"location", "Crusader L1"}}, 2)), "ok");
  for (const char* s : {"completing", "completed"})
    ASSERT_EQ(support::outcome(c.call("ops.operation.setStatus", {{"id", op}, {"status", s}})), "ok") << s;

  // Two at a time, by P, who leads nothing.
  const json first = p.ok("debrief.timeline", {{"operationId", op}, {"limit", 2}});
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["nextAfter"], 2);
  EXPECT_EQ(first["exhausted"], false);
  EXPECT_EQ(first["operationId"], op);
  EXPECT_EQ(first["truncated"], false);
  EXPECT_GT(first["scanned"].get<std::uint64_t>(), 0u);
  const std::uint64_t total = first["total"];

  std::vector<json> entries;
  json page = first;
  // The guard ends the loop after 50 pages, at most 100 entries, should the cursor never reach the
  // end; the size check below then fails unless the total matches.
  for (int guard = 0; guard < 50; ++guard) {
    for (const auto& e : page["entries"]) entries.push_back(e);
    if (page["exhausted"] == true) break;
    page = p.ok("debrief.timeline", {{"operationId", op}, {"limit", 2}, {"after", page["nextAfter"]}});
    EXPECT_EQ(page["total"], total);
  }
  ASSERT_EQ(entries.size(), total);

  // Phases never go back along the timeline, and every one of them occurs.
  const std::vector<std::string> order = {"pre", "staging", "live", "post"};
  // A phase missing from the list ranks 4, the distance to end(), which the EXPECT_LT below
  // catches; "live" ranks 2.
  auto rank = [&](const std::string& phase) {
    return static_cast<int>(std::find(order.begin(), order.end(), phase) - order.begin());
  };
  std::set<std::string> seen;
  int last = 0;
  for (const auto& e : entries) {
    const std::string phase = e["phase"];
    EXPECT_LT(rank(phase), 4) << e;
    EXPECT_GE(rank(phase), last) << e;
    last = rank(phase);
    seen.insert(phase);
  }
  // The order check alone would accept a skipped phase: pre, live, post ranks 0, 2, 3 and never
  // falls.
  EXPECT_EQ(seen, (std::set<std::string>{"pre", "staging", "live", "post"}));

  // Gives the first entry with the key, or null, so callers assert is_object() before reading
  // fields.
  auto find = [&](const std::string& key) -> json {
    for (const auto& e : entries)
      if (at(e, "/label/key") == key) return e;
    return json();
  };
  const json joined = find("dbf.roster.joined");
  ASSERT_TRUE(joined.is_object());
  EXPECT_EQ(joined["phase"], "pre");
  EXPECT_EQ(joined["accountId"], p.user_id);
  EXPECT_EQ(joined["actorId"], p.user_id);
  EXPECT_EQ(joined["kind"], "roster");
  EXPECT_EQ(at(joined, "/label/args/rsvp"), "yes");
  EXPECT_EQ(joined["provenance"], "reported");
  EXPECT_EQ(joined["subjectKind"], "participation");
  const json checkin = find("dbf.checkin");
  ASSERT_TRUE(checkin.is_object());
  EXPECT_EQ(checkin["phase"], "staging");
  const json location = find("dbf.report.location");
  ASSERT_TRUE(location.is_object());
  EXPECT_EQ(location["phase"], "live");
  EXPECT_EQ(location["detail"], "Crusader L1");

  // Filters count what they keep: the account matches the subject or the actor.
  std::uint64_t about_p = 0;
  for (const auto& e : entries) about_p += e["accountId"] == p.user_id || e["actorId"] == p.user_id ? 1 : 0;
  // At least the join, the check-in and the location, so the filtered total below can't match on
  // zero.
  EXPECT_GE(about_p, 3u);
  const json checkins = p.ok("debrief.timeline", {{"operationId", op}, {"kinds", {"checkin"}}});
  EXPECT_EQ(checkins["total"], 1);
  EXPECT_EQ(checkins["exhausted"], true);
  const json by_p = c.ok("debrief.timeline", {{"operationId", op}, {"accountId", p.user_id}, {"limit", 2}});
  EXPECT_EQ(by_p["total"], about_p);
  EXPECT_EQ(by_p["nextAfter"], 2);
  // A cursor past the end is no error: nextAfter comes back as the total, not as 10000.
  const json after_end = c.ok("debrief.timeline", {{"operationId", op}, {"after", 10000}});
  EXPECT_EQ(after_end["entries"], json::array());
  EXPECT_EQ(after_end["nextAfter"], total);
  EXPECT_EQ(after_end["exhausted"], true);
  // Array form: operationId, after, limit, phases.
  const json post = p.ok("debrief.timeline", json::array({op, 0, 0, {"post"}}));
  // The limit passed is 0, yet entries must come back; without this assert an empty page would
  // pass the loop.
  ASSERT_FALSE(post["entries"].empty());
  for (const auto& e : post["entries"]) EXPECT_EQ(e["phase"], "post");

  EXPECT_EQ(p.fail("debrief.timeline", {{"operationId", "op_missing"}}), "404 not found");
  EXPECT_EQ(p.fail("debrief.timeline", {{"operationId", op}, {"limit", -1}}), "400 invalid debrief.timeline params");
  // An explicit null is refused, not read as an absent filter.
  EXPECT_EQ(p.fail("debrief.timeline", {{"operationId", op}, {"phases", nullptr}}),
            "400 invalid debrief.timeline params");
}

}  // namespace debrief_timeline_e2e
