/*
 * Checks the orderings and the selections that pick what the overview shows. The ordering tests
 * hand deliberately shuffled records to `std::ranges::stable_sort` with one comparator and compare
 * the resulting ids. The selection tests pass small lists in which single records miss one
 * condition each, so a dropped condition shows up as an extra id. Several timestamps are chosen so
 * that comparing them as text would give another result than comparing them as instants.
 */
#include "trelm/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using namespace trelm_test;

// Fixes what the orderings under test don't vary: lane, domain, title, count and action. Only the
// id, the urgency and the time differ between items.
trelm::TrelmItem item(std::string id, std::string urgency, std::string at = "") {
  return trelm::TrelmItem::make(std::move(id), "member", std::move(urgency), "operations",
                                common::TrelmLabel::make("trelm.item.rsvp"), "", "", std::move(at), 1,
                                trelm::action::OpenStatus{});
}

TEST(TrelmOrder, UrgencyKeepsTheBuildOrderWithinARank) {
  std::vector<trelm::TrelmItem> items{item("w1", "warning"), item("i", "info"),     item("c", "critical"),
                                      item("a", "action"),   item("w2", "warning"), item("odd", "Critical"),
                                      item("none", "")};
  // The sort has to be stable: the comparator sees "w1" and "w2" as equal, and only stability
  // keeps them in the order they were built. "Critical" with a capital is not "critical", so "odd"
  // lands behind "i".
  std::ranges::stable_sort(items, trelm::compare_items_by_urgency);
  // An unlisted or empty urgency ranks with "info", after every "action".
  EXPECT_EQ(ids(items), (std::vector<std::string>{"c", "w1", "w2", "a", "i", "odd", "none"}));
}

TEST(TrelmOrder, TimeIsNewestFirstAsInstantsThenById) {
  std::vector<trelm::TrelmItem> items{item("b", "info", "2026-01-01T10:00:05Z"),
                                      item("empty", "info", ""),
                                      item("a", "info", "2026-01-01T10:00:05Z"),
                                      // Later than ".1Z" though it sorts before it as text.
                                      item("hundredths", "info", "2026-01-01T10:00:05.12Z"),
                                      item("tenth", "info", "2026-01-01T10:00:05.1Z"),
                                      item("garbage", "info", "yesterday")};
  // "a" and "b" share an instant and come out by id although "b" was put in first. The empty and
  // the unreadable time both go behind every readable one.
  std::ranges::stable_sort(items, trelm::compare_items_by_time);
  EXPECT_EQ(ids(items), (std::vector<std::string>{"hundredths", "tenth", "a", "b", "empty", "garbage"}));
}

TEST(TrelmOrder, LiveEntriesByCountThenId) {
  // Only the id and the count vary. With 5, "call:x" leads; the three entries with 3 follow in id
  // order, which is the reverse of nothing in the input but differs from it.
  auto entry = [](std::string id, std::uint64_t count) {
    return trelm::TrelmLiveEntry{std::move(id), "call", {}, count, 0, trelm::action::OpenStatus{}};
  };
  std::vector<trelm::TrelmLiveEntry> entries{entry("op:1", 3), entry("call:x", 5), entry("mission:2", 3),
                                             entry("call:y", 3)};
  std::ranges::stable_sort(entries, trelm::compare_live_entries);
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"call:x", "call:y", "mission:2", "op:1"}));
}

TEST(TrelmOrder, OperationsByScheduleAndActiveOrder) {
  auto with_start = [](operations::Operation o, std::string started) {
    o.started_at = std::move(started);
    return o;
  };
  const std::vector<operations::Operation> ops{
      op("undated", "published", ""),
      op("late", "published", "2026-03-02T10:00:00Z"),
      op("early", "published", "2026-03-01T10:00:00Z"),
      op("garbled", "published", "soon"),
      op("a-tie", "published", "2026-03-02T10:00:00.000Z"),
  };
  // Takes the list by value, so the sort works on a copy and the const input stays as written.
  auto sorted = [](std::vector<operations::Operation> list, auto compare) {
    std::ranges::stable_sort(list, compare);
    return ids(list);
  };
  // Empty last, an unreadable text as the epoch, ties by id.
  EXPECT_EQ(sorted(ops, trelm::compare_operations_by_schedule),
            (std::vector<std::string>{"garbled", "early", "a-tie", "late", "undated"}));

  // The status decides before any time: "staged-early" started before both started live operations
  // and still follows all live ones. Among the live ones the earlier start wins, .25 before .5,
  // and the one without a start comes last in spite of its early schedule.
  const std::vector<operations::Operation> active{
      with_start(op("staged-early", "staging", "2026-01-01T00:00:00Z"), "2026-01-01T00:00:00Z"),
      with_start(op("live-unstarted", "live", "2026-01-01T00:00:00Z"), ""),
      with_start(op("live-late", "live"), "2026-02-01T12:00:00.5Z"),
      with_start(op("live-early", "live"), "2026-02-01T12:00:00.25Z"),
      with_start(op("completing", "completing", "2026-01-02T00:00:00Z"), ""),
  };
  EXPECT_EQ(sorted(active, trelm::compare_active_operations),
            (std::vector<std::string>{"live-early", "live-late", "live-unstarted", "staged-early", "completing"}));
}

// The unlisted priority "urgent" ranks behind "normal" even though that order was issued last.
// Between the two critical orders the later issue goes first: .12 s is after .1 s.
TEST(TrelmOrder, PendingOrdersByPriorityThenLaterIssueInstant) {
  std::vector<operations::Order> orders{
      order("normal", "op", "normal", "2026-01-01T10:00:00Z", {}),
      order("odd", "op", "urgent", "2026-01-01T11:00:00Z", {}),
      order("crit-tenth", "op", "critical", "2026-01-01T10:00:05.1Z", {}),
      order("high", "op", "high", "2026-01-01T09:00:00Z", {}),
      order("crit-hundredths", "op", "critical", "2026-01-01T10:00:05.12Z", {}),
  };
  std::ranges::stable_sort(orders, trelm::compare_pending_orders);
  EXPECT_EQ(ids(orders), (std::vector<std::string>{"crit-hundredths", "crit-tenth", "high", "normal", "odd"}));
}

TEST(TrelmOrder, LaterTimeIsTheLaterInstant) {
  // The same pair is given in both argument orders, so the result can't depend on position. An
  // empty time loses to a real one.
  EXPECT_EQ(trelm::later_time("2026-01-01T10:00:05.1Z", "2026-01-01T10:00:05.12Z"), "2026-01-01T10:00:05.12Z");
  EXPECT_EQ(trelm::later_time("2026-01-01T10:00:05.12Z", "2026-01-01T10:00:05.1Z"), "2026-01-01T10:00:05.12Z");
  EXPECT_EQ(trelm::later_time("", "2026-01-01T10:00:00Z"), "2026-01-01T10:00:00Z");
  // 11:00:00+01:00 is 10:00:00Z, half a second before the other argument, although its text sorts
  // higher.
  EXPECT_EQ(trelm::later_time("2026-01-01T11:00:00+01:00", "2026-01-01T10:00:00.5Z"), "2026-01-01T10:00:00.5Z");
}

TEST(TrelmSelect, PendingOrdersNeedAnIssuedOrderAndTheViewersOpenReceipt) {
  const std::vector<operations::Order> orders{
      order("pending", "op", "normal", "", {receipt("other", "acknowledged"), receipt(kViewer, "pending")}),
      order("delivered", "op", "normal", "", {receipt(kViewer, "delivered")}),
      order("acked", "op", "normal", "", {receipt(kViewer, "acknowledged")}),
      order("others-only", "op", "normal", "", {receipt("other", "pending")}),
      order("cancelled", "op", "normal", "", {receipt(kViewer, "pending")}, "cancelled"),
      order("elsewhere", "op2", "normal", "", {receipt(kViewer, "pending")}),
  };
  std::vector<std::string> got;
  for (const auto* o : trelm::pending_orders_for(orders, "op", kViewer)) got.push_back(o->id);
  EXPECT_EQ(got, (std::vector<std::string>{"pending", "delivered"}));
}

TEST(TrelmSelect, CommsVisibility) {
  const std::vector<operations::CommsGroup> groups{
      comms("listed", "op", "ch1", {kViewer}),
      comms("open", "op", "ch2", {}, true),
      comms("closed", "op", "ch3", {"other"}),
      comms("elsewhere", "op2", "ch4", {kViewer}),
  };
  // Seeing everything widens the list to closed groups but never across operations, so "elsewhere"
  // is absent from all three rows. Taking part adds only the groups open to all.
  const struct {
    bool sees_all;
    bool participating;
    std::vector<std::string> shown;
  } cases[] = {
      {false, false, {"listed"}},
      {false, true, {"listed", "open"}},
      {true, false, {"listed", "open", "closed"}},
  };
  for (const auto& c : cases) {
    const auto entries = trelm::visible_comms(groups, "op", kViewer, c.sees_all, c.participating);
    std::vector<std::string> shown;
    for (const auto& e : entries) {
      shown.push_back(e.group_id);
      // Membership follows the member list, not visibility: a group shown because it is open, or
      // because the viewer sees everything, still has `member` false.
      EXPECT_EQ(e.member, e.group_id == "listed") << e.group_id;
    }
    EXPECT_EQ(shown, c.shown) << c.sees_all << c.participating;
  }
  EXPECT_EQ(trelm::visible_comms(groups, "op", kViewer, false, false).front(),
            (trelm::TrelmCommsEntry{"listed", "Net listed", "net", "ch1", true}));
}

TEST(TrelmSelect, SetsAndPlainSelections) {
  const std::vector<trelm::TrelmCall> calls{{"ch1", "General", {"x", kViewer}}, {"ch2", "", {"x"}}};
  EXPECT_EQ(trelm::calls_with_member(calls, kViewer), (trelm::IdSet{"ch1"}));
  const std::vector<operations::Unit> units{unit("u1", "op1", kViewer), unit("u2", "op2", "other"),
                                            unit("u3", "op1", kViewer)};
  // The viewer leads two units of "op1", which must give that operation once.
  EXPECT_EQ(trelm::operations_led_by(units, kViewer), (trelm::IdSet{"op1"}));

  const std::vector<operations::Operation> ops{op("a", "published"), op("b", "published"), op("c", "staging")};
  std::vector<std::string> published;
  // "a" is published but in the active set, and "c" is not published, which leaves "b".
  for (const auto* o : trelm::published_not_active(ops, trelm::IdSet{"a"})) published.push_back(o->id);
  EXPECT_EQ(published, (std::vector<std::string>{"b"}));

  std::vector<operations::LogisticsRequest> requests(4);
  const char* statuses[] = {"submitted", "approved", "under_review", "draft"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].id = statuses[i];
    requests[i].status = statuses[i];
    // Odd indexes go to "op1": 1 is "approved" and 3 is "draft". The waiting requests, 0 and 2,
    // both belong to "op2", and the decision filter takes no operation at all.
    requests[i].operation_id = i % 2 ? "op1" : "op2";
  }
  std::vector<std::string> waiting;
  for (const auto* r : trelm::requests_awaiting_decision(requests)) waiting.push_back(r->id);
  EXPECT_EQ(waiting, (std::vector<std::string>{"submitted", "under_review"}));
  EXPECT_EQ(ids(trelm::logistics_requests_of(requests, "op1")), (std::vector<std::string>{"approved", "draft"}));

  const std::vector<operations::TacticalRequest> calls_for_help{help("r1", "op1", "open"),
                                                                 help("r2", "op1", "acknowledged"),
                                                                 help("r3", "op2", "open")};
  const auto open = trelm::open_tactical_requests(calls_for_help, "op1");
  // Asserted rather than expected, because calling `front()` on an empty result would be
  // undefined. "r2" drops out by status and "r3" by operation.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open.front()->id, "r1");
}

}  // namespace
