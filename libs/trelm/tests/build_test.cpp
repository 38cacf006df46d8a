/*
 * Checks the home overview by building small operation snapshots in memory, passing them to
 * build_snapshot and comparing lanes, cards, items and live entries. The lists are mostly compared
 * as ids in order, so a test covers sorting as well as selection. One test compares the two ways
 * of counting missing requirements instead, and shares its shortage data with the test after it.
 * Permissions are set as flags on the inputs, while the viewer's own role comes from
 * participations, commanders and handlers in the snapshot.
 */
#include "trelm/build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace trelm_test;
using trelm::TrelmAction;
namespace action = trelm::action;

// Turns a check into one line of its key and flags so that a whole card compares at once. A
// trailing " -" means that the check has no action: "orders done -" is done, not applicable and
// offers nothing.
std::vector<std::string> check_line(const trelm::TrelmActiveOperation& card) {
  std::vector<std::string> out;
  for (const auto& c : card.checks)
    out.push_back(c.key + (c.applicable ? " applicable" : "") + (c.done ? " done" : "") + (c.action ? "" : " -"));
  return out;
}

// Throws when the key is absent, so a lost check fails the test by name. The reference points into
// the card and is good only as long as the card is.
const trelm::TrelmCheck& check_of(const trelm::TrelmActiveOperation& card, std::string_view key) {
  for (const auto& c : card.checks)
    if (c.key == key) return c;
  throw std::runtime_error("no check " + std::string(key));
}

TEST(TrelmBuild, AViewerWithoutPermissionsOrPartSeesWhatIsPublicAndTheirHandling) {
  operations::OpsSnapshot s;
  // "early" stands second but has the earliest time of the published ones, so the choice must come
  // from the schedule. The draft is earlier still and has to be passed over.
  s.operations = {op("late", "published", "2026-03-05T19:00:00Z"), op("early", "published", "2026-03-03T19:00:00Z"),
                  op("draft", "draft", "2026-03-02T19:00:00Z"), op("L", "live", "2026-03-01T09:00:00Z", "boss")};
  s.operations[3].tactical_board_id = "board";
  s.participations = {part("L", "p1"), part("L", "p2")};
  s.participations[0].checked_in_at = "2026-03-01T09:10:00Z";
  // Handling a request gives the viewer an item even though they take no part in operation L.
  auto handled = help("r1", "L", "in_progress", kViewer);
  handled.kind = "medevac";
  handled.updated_at = "2026-03-01T09:30:00Z";
  s.requests = {handled};
  operations::Mission m;
  m.id = "m1";
  m.title = "Haul";
  m.status = "active";
  m.team_slots = -2;
  m.members = {{"p1", "", ""}};
  s.missions = {m};
  auto in = inputs(s);
  // The call without participants is expected to be left out of live_now.
  in.calls = {{"ch-gen", "General", {"p2"}}, {"ch-empty", "Quiet", {}}};

  const auto got = trelm::build_snapshot(in);
  EXPECT_EQ(got.lanes, (std::vector<std::string>{"member"}));
  EXPECT_TRUE(got.active.empty());
  ASSERT_TRUE(got.next);
  EXPECT_EQ(got.next->operation_id, "early");
  EXPECT_FALSE(got.next->participating);
  EXPECT_FALSE(got.next->commanding);
  ASSERT_EQ(got.needs_action.size(), 1u);
  EXPECT_EQ(got.needs_action[0],
            trelm::TrelmItem::make("handling:r1", "member", "info", "requests",
                                   common::TrelmLabel{"trelm.item.handling", {{"kind", "medevac"}, {"name", "Op L"}}},
                                   "L", "r1", "2026-03-01T09:30:00Z", 1, action::OpenOperation{"L", "requests"}));
  EXPECT_TRUE(got.risks.empty());
  EXPECT_TRUE(got.degraded.empty());
  // The call has one person in it, the mission one member and the operation one participant
  // checked in. With equal counts, the order comes from the ids.
  ASSERT_EQ(ids(got.live_now), (std::vector<std::string>{"call:ch-gen", "mission:m1", "op:L"}));
  EXPECT_EQ(got.live_now[0].title, (common::TrelmLabel{"trelm.live.call", {{"name", "General"}}}));
  EXPECT_EQ(got.live_now[1].capacity, 0u);  // a negative slot number counts as none
  // One of the two participants has checked in, which gives 1 of 2.
  EXPECT_EQ(got.live_now[2].count, 1u);
  EXPECT_EQ(got.live_now[2].capacity, 2u);
  // L has a tactical board, and the entry is expected to open that board.
  EXPECT_EQ(got.live_now[2].action, (TrelmAction{action::OpenTactical{"board"}}));
}

// The permission alone gives the commander lane and marks the next card as commanded. B is live
// yet stays out of the active list, since the viewer neither takes part in it, commands it nor
// leads a unit there.
TEST(TrelmBuild, ManageOperationsAloneMakesACommanderWithoutActiveOperations) {
  operations::OpsSnapshot s;
  s.operations = {op("A", "published", "2026-03-05T19:00:00Z"), op("B", "live", "2026-03-01T19:00:00Z"),
                  op("C", "completed", "2026-02-01T19:00:00Z")};
  // u1 of A has no leader and u2 has one, so the count for A is 1. u3 has none either, but its
  // operation is completed and must not raise a risk.
  s.units = {unit("u1", "A"), unit("u2", "A", "someone"), unit("u3", "C")};
  // An empty answer and "none" both count as missing, while "yes" does not: two out of three.
  s.participations = {part("A", "p1", ""), part("A", "p2", "none"), part("A", "p3", "yes")};
  auto open = help("r1", "B", "open", "", "critical");
  open.updated_at = "2026-03-01T19:30:00Z";
  s.requests = {open};
  auto in = inputs(s);
  in.manage_operations = true;

  const auto got = trelm::build_snapshot(in);
  EXPECT_EQ(got.lanes, (std::vector<std::string>{"member", "commander"}));
  EXPECT_TRUE(got.active.empty());
  ASSERT_TRUE(got.next);
  EXPECT_EQ(got.next->operation_id, "A");
  EXPECT_TRUE(got.next->commanding);
  // The critical request leads the list although its operation B stands after A in the snapshot.
  EXPECT_EQ(ids(got.risks), (std::vector<std::string>{"requests:B", "leaderless:A", "rsvp-missing:A"}));
  EXPECT_EQ(got.risks[0].urgency, "critical");
  EXPECT_EQ(got.risks[0].at, "2026-03-01T19:30:00Z");
  EXPECT_EQ(got.risks[1].count, 1u);
  EXPECT_EQ(got.risks[2].count, 2u);
  EXPECT_EQ(got.risks[2].lane, "commander");
}

// Being staged is enough for the active list. P2 is listed before P but is scheduled five days
// later, so the card for next cannot simply take the first match.
TEST(TrelmBuild, StagingIsActiveAndPublishedIsNext) {
  operations::OpsSnapshot s;
  s.operations = {op("S", "staging", "2026-03-01T12:00:00Z"), op("P2", "published", "2026-03-09T12:00:00Z"),
                  op("P", "published", "2026-03-04T12:00:00Z"), op("other", "published", "2026-03-02T12:00:00Z")};
  s.participations = {part("S"), part("P"), part("P2")};
  const auto got = trelm::build_snapshot(inputs(s));
  ASSERT_EQ(got.active.size(), 1u);
  EXPECT_EQ(got.active[0].operation_id, "S");
  ASSERT_TRUE(got.next);
  // The viewer's own upcoming operation wins over an earlier one of others.
  EXPECT_EQ(got.next->operation_id, "P");

  // Once S is only published it leaves the active list. Its time on the first of March is the
  // earliest of the viewer's three, so it replaces P as next.
  s.operations[0].status = "published";
  const auto published = trelm::build_snapshot(inputs(s));
  EXPECT_TRUE(published.active.empty());
  EXPECT_EQ(published.next->operation_id, "S");
}

TEST(TrelmBuild, CheckInIsAskedOnlyOfThoseComingToAMusteringOperation) {
  operations::OpsSnapshot s;
  s.operations = {op("L", "live", "2026-03-01T09:00:00Z"), op("P", "published", "2026-03-04T12:00:00Z"),
                  op("S", "staging", "2026-03-01T11:00:00Z")};
  // Three answers for three states: a refusal for the live operation, none yet for the published
  // one and "maybe" for the staged one. "maybe" is enough to be asked to check in, while "no"
  // rules it out even when the operation is live.
  s.participations = {part("L", kViewer, "no"), part("P", kViewer, ""), part("S", kViewer, "maybe")};
  const auto got = trelm::build_snapshot(inputs(s));
  EXPECT_EQ(ids(got.needs_action), (std::vector<std::string>{"checkin:S", "rsvp:P"}));
  ASSERT_EQ(got.active.size(), 2u);
  EXPECT_EQ(got.active[0].operation_id, "L");
  EXPECT_FALSE(check_of(got.active[0], "checkin").applicable);
  EXPECT_TRUE(check_of(got.active[1], "checkin").applicable);
  EXPECT_EQ(got.next->operation_id, "P");
  // P has not begun to muster, so an answer is asked for but no check-in.
  EXPECT_FALSE(check_of(*got.next, "checkin").applicable);
  EXPECT_TRUE(check_of(*got.next, "rsvp").applicable);
  EXPECT_FALSE(check_of(*got.next, "rsvp").done);
}

// Runs in two stages on one operation: first with nothing left to acknowledge, then with two
// orders waiting.
TEST(TrelmBuild, OrdersMakeItemsWhilePendingAndKeepTheCheckOnceAcknowledged) {
  operations::OpsSnapshot s;
  s.operations = {op("L", "live", "2026-03-01T09:00:00Z")};
  s.participations = {part("L")};
  s.participations[0].checked_in_at = "2026-03-01T09:05:00Z";
  // The first order is still issued, but its receipt is acknowledged; the second waits for
  // somebody else. Neither may produce an item for the viewer.
  s.orders = {order("acked", "L", "critical", "2026-03-01T09:10:00Z", {receipt(kViewer, "acknowledged")}),
              order("theirs", "L", "normal", "2026-03-01T09:11:00Z", {receipt("other", "pending")})};
  auto got = trelm::build_snapshot(inputs(s));
  EXPECT_TRUE(got.needs_action.empty());
  ASSERT_EQ(got.active.size(), 1u);
  // The acknowledged order keeps the check applicable and done, without an action. This reference
  // points into got and must not be read after got is assigned again below.
  const auto& orders_check = check_of(got.active[0], "orders");
  EXPECT_TRUE(orders_check.applicable);
  EXPECT_TRUE(orders_check.done);
  EXPECT_FALSE(orders_check.action);
  EXPECT_EQ(got.active[0].pending_orders, 0u);

  // The normal order is added first and issued five minutes later than the urgent one, so neither
  // position nor time can explain why the urgent one leads. Its receipt is already "delivered",
  // which still counts as waiting.
  s.orders.push_back(order("normal", "L", "normal", "2026-03-01T09:20:00Z", {receipt(kViewer, "delivered")}));
  s.orders.push_back(order("urgent", "L", "critical", "2026-03-01T09:15:00Z", {receipt(kViewer, "pending")}));
  got = trelm::build_snapshot(inputs(s));
  EXPECT_EQ(ids(got.needs_action), (std::vector<std::string>{"order:urgent", "order:normal"}));
  EXPECT_EQ(got.needs_action[0].urgency, "critical");
  EXPECT_EQ(got.needs_action[1].urgency, "action");
  EXPECT_EQ(got.needs_action[1].title,
            (common::TrelmLabel{"trelm.item.order", {{"name", "Op L"}, {"text", "Do normal"}}}));
  // Taken afresh from the rebuilt snapshot. The card names the leading order, while the number
  // covers both.
  const auto& card = got.active[0];
  EXPECT_EQ(card.pending_orders, 2u);
  EXPECT_EQ(card.pending_order_id, "urgent");
  EXPECT_EQ(card.pending_order_text, "Do urgent");
  EXPECT_FALSE(check_of(card, "orders").done);
  EXPECT_EQ(check_of(card, "orders").action, (TrelmAction{action::AckOrder{"urgent", "L"}}));
}

// Goes through one card in full: the viewer's assignment, visible comms, checks and totals.
TEST(TrelmBuild, TheCardOfALiveOperation) {
  operations::OpsSnapshot s;
  s.operations = {op("L", "live", "2026-03-01T09:00:00Z")};
  s.operations[0].started_at = "2026-03-01T09:01:00Z";
  s.operations[0].revision = 4;
  s.units = {unit("u1", "L", "lead")};
  // The viewer stands in the middle of three participants, so the card has to find them by account
  // and not by position.
  s.participations = {part("L", "p1"), part("L"), part("L", "p2")};
  // A reference into the vector, read again in the last check; adding participations after this
  // point could leave it dangling.
  auto& mine = s.participations[1];
  mine.unit_id = "u1";
  mine.role = "pilot";
  mine.callsign = "Echo";
  mine.checked_in_at = "2026-03-01T09:03:00Z";
  // The operation has an asset but the viewer has no label for one. That leaves the asset check
  // open and produces the single item asset:L.
  mine.current_asset_label = "";
  s.participations[2].checked_in_at = "2026-03-01T09:02:00Z";
  // "hidden" belongs to p1 alone and must not show. "nochannel" shows through membership, and
  // "open" because it is open to all and the viewer takes part.
  s.comms_groups = {comms("hidden", "L", "ch0", {"p1"}), comms("nochannel", "L", "", {kViewer}),
                    comms("open", "L", "ch1", {}, true), comms("mine", "L", "ch2", {kViewer})};
  operations::EventAsset ship;
  ship.id = "a1";
  ship.operation_id = "L";
  s.event_assets = {ship};
  auto in = inputs(s);
  in.calls = {{"ch2", "", {kViewer}}};

  const auto got = trelm::build_snapshot(in);
  ASSERT_EQ(got.active.size(), 1u);
  const auto& card = got.active[0];
  EXPECT_TRUE(card.participating);
  EXPECT_FALSE(card.commanding);
  EXPECT_EQ(card.rsvp, "yes");
  EXPECT_TRUE(card.checked_in);
  EXPECT_EQ(card.unit_name, "Unit u1");
  EXPECT_EQ(card.role, "pilot");
  EXPECT_EQ(card.callsign, "Echo");
  EXPECT_EQ(card.revision, 4u);
  std::vector<std::string> shown;
  for (const auto& c : card.comms) shown.push_back(c.group_id);
  EXPECT_EQ(shown, (std::vector<std::string>{"nochannel", "open", "mine"}));
  // rsvp and orders are done but not applicable, so they stay out of the totals. Of assignment,
  // checkin, asset and comms, only the asset is not done, hence 3 of 4.
  EXPECT_EQ(check_line(card), (std::vector<std::string>{"rsvp done", "assignment applicable done",
                                                        "checkin applicable done", "asset applicable",
                                                        "orders done -", "comms applicable done"}));
  // The first shown group with a channel, whether or not the viewer is in that call.
  EXPECT_EQ(check_of(card, "comms").action, (TrelmAction{action::OpenChannel{"ch1"}}));
  EXPECT_EQ(card.ready, 3u);
  EXPECT_EQ(card.total, 4u);
  EXPECT_EQ(card.participants, 3u);
  // The viewer and p2 have checked in, and p1 has not.
  EXPECT_EQ(card.checked_in_count, 2u);
  EXPECT_EQ(card.preflight_verdict, "");
  EXPECT_EQ(ids(got.needs_action), (std::vector<std::string>{"asset:L"}));
  EXPECT_EQ(got.needs_action[0].at, mine.updated_at);
}

// Requirements of 10 "fuel" at "depot" with every kind of cover.
operations::OpsSnapshot shortage_snapshot() {
  operations::OpsSnapshot s;
  s.operations = {op("A", "published", "2026-03-05T19:00:00Z", kViewer), op("B", "live", "2026-03-01T19:00:00Z"),
                  op("C", "published", "2026-03-06T19:00:00Z"), op("D", "draft", "2026-03-07T19:00:00Z")};
  s.requirements = {requirement("a1", "A"), requirement("a2", "A"), requirement("b1", "B"), requirement("c1", "C"),
                    requirement("c2", "C"), requirement("d1", "D")};
  // Index 4 is c2. Moving it to the yard puts it against the 10 staged there instead of the 4 at
  // the depot.
  s.requirements[4].staging_location_id = "yard";
  // The water lies at the right place but is the wrong item, so its 50 must not cover a fuel
  // requirement.
  s.positions = {position("p-depot", "fuel", "depot", 4), position("p-yard", "fuel", "yard", 10),
                 position("p-other", "water", "depot", 50)};
  // a1 is covered by an approval, b1 by a reservation of a request of B; c1
  // lacks 6 (4 staged at the depot), c2 is staged at the yard.
  auto approved = log_request("rq-a", "approved", "A", "a1");
  approved.approved_quantity = 10;
  s.log_requests = {approved, log_request("rq-b", "allocated", "B", "b1")};
  // b1 reaches its 10 with 6 reserved and 4 staged. The second reservation is booked on C but
  // belongs to a request of B, so it must not help c1.
  s.reservations = {reservation("res", "rq-b", "B", 6), reservation("res2", "rq-b", "C", 10)};
  return s;
}

// Both ways of counting have to agree for the same data, though the index narrows the positions
// and the other function passes them all.
TEST(TrelmBuild, MissingRequirementsCountTheSameThroughTheIndex) {
  const auto s = shortage_snapshot();
  const auto in = inputs(s);
  const trelm::TrelmIndex index(in);
  const struct {
    const char* op;
    // A misses a2, B nothing, C misses c1 and D misses d1. The draft state of D does not matter to
    // the count, and an unknown operation gives 0.
    std::uint64_t missing;
  } cases[] = {{"A", 1}, {"B", 0}, {"C", 1}, {"D", 1}, {"none", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(trelm::missing_requirement_count(s, c.op), c.missing) << c.op;
    EXPECT_EQ(index.missing_requirement_count(c.op), c.missing) << c.op;
    // The second call for the same operation is answered from the stored count, which must equal
    // the computed one.
    EXPECT_EQ(index.missing_requirement_count(c.op), c.missing) << c.op << " asked again";
  }
}

TEST(TrelmBuild, AShortageIsListedOncePerOperation) {
  auto s = shortage_snapshot();
  // Without this requirement B has nothing missing, as the cases above show, and would not appear
  // in the list.
  s.requirements.push_back(requirement("b2", "B"));  // B now lacks 10 too
  auto in = inputs(s);
  in.manage_logistics = true;
  const auto got = trelm::build_snapshot(in);
  EXPECT_EQ(got.lanes, (std::vector<std::string>{"member", "commander", "logistics"}));
  // Risks of other kinds may be in the list too, so the ids are filtered by prefix. The lane is
  // appended to check it in the same comparison.
  std::vector<std::string> shortages;
  for (const auto& r : got.risks)
    if (r.id.starts_with("shortage:")) shortages.push_back(r.id + " " + r.lane);
  // A is the viewer's: commander lane; B and C for logistics in snapshot order; D is not announced.
  EXPECT_EQ(shortages, (std::vector<std::string>{"shortage:A commander", "shortage:B logistics",
                                                 "shortage:C logistics"}));
  EXPECT_EQ(got.risks.front().action, (TrelmAction{action::OpenLogistics{"operations", "A"}}));
}

// Builds the same data twice with different permissions, to tell the deciding of logistics
// requests from the work that follows.
TEST(TrelmBuild, LogisticsRisksAndTransferItemsStandLast) {
  operations::OpsSnapshot s;
  s.operations = {op("P", "published", "2026-03-04T12:00:00Z")};
  s.participations = {part("P", kViewer, "")};
  s.requests = {help("r1", "P", "acknowledged", kViewer)};
  // For the viewer's own items, t1 fails because its crew is somebody else and t2 because it is a
  // draft, which leaves t3.
  s.transfers = {transfer("t1", "P", "in_transit", {"other"}), transfer("t2", "P", "draft", {kViewer}),
                 transfer("t3", "P", "loading", {kViewer})};
  s.transfers[0].updated_at = "2026-02-26T08:00:00Z";
  auto submitted = log_request("q1", "submitted");
  auto approved = log_request("q2", "approved");
  // The half second must come through in the risk's time, so the text is expected back unchanged.
  submitted.updated_at = "2026-02-01T00:00:00.5Z";
  approved.updated_at = "2026-02-02T00:00:00Z";
  s.log_requests = {submitted, approved};
  auto in = inputs(s);
  in.approve_logistics = true;

  auto got = trelm::build_snapshot(in);
  EXPECT_EQ(ids(got.needs_action), (std::vector<std::string>{"rsvp:P", "handling:r1", "transfer:t3"}));
  EXPECT_EQ(got.needs_action[2].title,
            (common::TrelmLabel{"trelm.item.transfer", {{"carrier", "Hull t3"}, {"status", "loading"}}}));
  EXPECT_EQ(got.needs_action[2].action, (TrelmAction{action::OpenLogistics{"transfers", "P"}}));
  // With the right to approve, just the submitted request q1 raises a risk; q2 has been decided
  // already.
  EXPECT_EQ(ids(got.risks), (std::vector<std::string>{"log-approvals"}));
  EXPECT_EQ(got.risks[0].at, "2026-02-01T00:00:00.5Z");
  EXPECT_EQ(got.risks[0].operation_id, "");

  in.approve_logistics = false;
  // With the managing right instead, the approved request becomes work to fulfil, and transfers
  // are counted whoever is on board.
  in.manage_logistics = true;
  got = trelm::build_snapshot(in);
  EXPECT_EQ(ids(got.risks), (std::vector<std::string>{"log-fulfilment", "log-transfers"}));
  // t1 and t3 are counted and the draft t2 is not.
  EXPECT_EQ(got.risks[1].count, 2u);
  EXPECT_EQ(got.risks[1].at, "2026-02-26T08:00:00Z");
}

// An empty snapshot leaves nothing but the server's own state, so lanes and risks here come from
// the flags and numbers in the inputs.
TEST(TrelmBuild, AdministratorWithoutVoice) {
  const operations::OpsSnapshot s;
  auto in = inputs(s);
  in.administrator = true;
  in.voice_configured = false;
  // The two numbers differ so that a mix-up shows: the item counts the 3 users, and the 5
  // connections appear only in its label.
  in.online_users = 3;
  in.connections = 5;
  const auto got = trelm::build_snapshot(in);
  EXPECT_EQ(got.lanes, (std::vector<std::string>{"member", "admin"}));
  EXPECT_EQ(got.degraded, (std::vector<std::string>{"voice"}));
  EXPECT_EQ(got.sources[1], (common::TrelmSource{"calls", kNow, 0, "unavailable"}));
  ASSERT_EQ(ids(got.risks), (std::vector<std::string>{"voice-unconfigured", "server-online"}));
  EXPECT_EQ(got.risks[0].urgency, "warning");
  EXPECT_EQ(got.risks[1],
            trelm::TrelmItem::make("server-online", "admin", "info", "server",
                                   common::TrelmLabel{"trelm.risk.online", {{"connections", "5"}, {"users", "3"}}},
                                   "", "", kNow, 3, action::OpenStatus{}));

  // With voice set up the warning goes, while the online entry stays.
  in.voice_configured = true;
  EXPECT_EQ(ids(trelm::build_snapshot(in).risks), (std::vector<std::string>{"server-online"}));
}

TEST(TrelmBuild, RecentKeepsTheEightNewestOnePerOperation) {
  operations::OpsSnapshot s;
  // Completed on the tenth to the nineteenth of February, c9 being the newest. Ten entries are
  // more than the list may hold.
  for (int i = 0; i < 10; ++i) {
    auto o = op("c" + std::to_string(i), "completed");
    o.completed_at = "2026-02-1" + std::to_string(i) + "T10:00:00Z";
    s.operations.push_back(o);
  }
  s.operations.push_back(op("L", "live"));
  s.operations.push_back(op("nameless", "live"));
  // Its lifecycle entry below has a recent time, but without a name to show the operation must not
  // appear.
  s.operations.back().name = "";
  auto entry = [](std::uint64_t seq, std::string op_id, std::string at, std::string to) {
    operations::LifecycleEntry e;
    e.seq = seq;
    e.operation_id = std::move(op_id);
    e.at = std::move(at);
    e.to_status = std::move(to);
    e.kind = "status";
    return e;
  };
  // Newer entries of L and c9 and one of an operation no longer there.
  s.lifecycle = {entry(1, "L", "2026-03-01T08:00:00Z", "staging"), entry(3, "L", "2026-03-01T09:00:00Z", "live"),
                 entry(2, "c9", "2026-02-28T10:00:00Z", "completed"), entry(4, "gone", "2026-03-02T00:00:00Z", "x"),
                 entry(5, "nameless", "2026-03-02T00:00:00Z", "live"), entry(6, "L", "2026-03-03T00:00:00Z", "")};
  // The newest entry of L records its comms, not a status: it shows nothing.
  s.lifecycle.back().kind = "comms";
  const auto got = trelm::build_snapshot(inputs(s));
  // L and c9 come from the lifecycle and c8 down to c3 from their completion, which makes eight.
  // c9 does not return as completed, and c2, c1 and c0 fall off the end.
  EXPECT_EQ(ids(got.recent), (std::vector<std::string>{"lifecycle:L", "lifecycle:c9", "completed:c8", "completed:c7",
                                                       "completed:c6", "completed:c5", "completed:c4",
                                                       "completed:c3"}));
  EXPECT_EQ(got.recent[0].title,
            (common::TrelmLabel{"trelm.recent.lifecycle", {{"name", "Op L"}, {"status", "live"}}}));
  // The time and status are those of entry 3, the newest status change of L; entry 1 is older and
  // entry 6 is not a status.
  EXPECT_EQ(got.recent[0].at, "2026-03-01T09:00:00Z");
}

// The net's name is expected in place of the call's own, so neither "Alpha" nor "Bravo" appears in
// a title.
TEST(TrelmBuild, ACallOnACommsNetIsTitledAsTheNet) {
  operations::OpsSnapshot s;
  s.operations = {op("L", "published")};
  // Two nets share ch1, and the first in the snapshot gives the title. The net on ch2 belongs to
  // an operation that is not there, so its title has an empty operation name.
  s.comms_groups = {comms("first", "L", "ch1"), comms("second", "L", "ch1"), comms("orphan", "gone", "ch2")};
  auto in = inputs(s);
  // The call on ch3 has nobody in it and drops out. The other two are ordered by their counts, 2
  // before 1.
  in.calls = {{"ch1", "Alpha", {"a", "b"}}, {"ch2", "Bravo", {"a"}}, {"ch3", "", {}}};
  const auto got = trelm::build_snapshot(in);
  ASSERT_EQ(ids(got.live_now), (std::vector<std::string>{"call:ch1", "call:ch2"}));
  EXPECT_EQ(got.live_now[0].title,
            (common::TrelmLabel{"trelm.live.net", {{"name", "Net first"}, {"operation", "Op L"}}}));
  EXPECT_EQ(got.live_now[0].count, 2u);
  EXPECT_EQ(got.live_now[1].title, (common::TrelmLabel{"trelm.live.net", {{"name", "Net orphan"}, {"operation", ""}}}));
  EXPECT_EQ(got.live_now[0].action, (TrelmAction{action::OpenChannel{"ch1"}}));
}

}  // namespace
