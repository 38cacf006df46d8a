// Locations, items, stock and its ledger, requests with their decisions and
// cancellation, reservations: on a real operations.db through the store.

#include <limits>
#include <set>

#include "logistics_helpers.hpp"

namespace store_test {
namespace {

// Checks what the logistics calls of the store accept, refuse, journal and leave in the tables,
// mostly by exact error text, whose prefix names the kind of error. The suites named by the
// aliases share one fixture, whose helpers set up locations, items, stock, requests and
// reservations. The pieces build on each other: adjusting creates a position, a reservation ties
// up part of it, and a status change later frees that part or takes it out, while the linked
// request follows. Raw SQL on fx.path sets checked_out directly where a test needs it. NaN and
// infinity feed the amount checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using LogisticsCatalogue = Logistics;
using LogisticsStock = Logistics;
using LogisticsRequests = Logistics;
using LogisticsReservations = Logistics;

// Amounts end up in messages that people read, so 1e-7 and 1e16 are written out in full, a whole
// number gets no fraction, and minus zero loses its sign.
TEST(LogisticsAmounts, ShortestDecimalWithoutExponentOrFraction) {
  EXPECT_EQ(format_amount(5), "5");
  EXPECT_EQ(format_amount(2.5), "2.5");
  EXPECT_EQ(format_amount(12.25), "12.25");
  EXPECT_EQ(format_amount(0.1), "0.1");
  EXPECT_EQ(format_amount(1e-7), "0.0000001");
  EXPECT_EQ(format_amount(1e16), "10000000000000000");
  EXPECT_EQ(format_amount(-0.0), "0");
}

TEST_F(LogisticsCatalogue, LocationKindsParentsAndCycles) {
  for (const char* kind : {"org_storage", "member_inventory", "ship", "station", "city", "planet", "warehouse", "fob",
                           "staging", "cache", "in_transit", "unknown"}) {
    LocationParams p;
    p.name = std::string("L ") + kind;
    p.kind = kind;
    auto made = store->upsert_location(p, "acct_1", kNow);
    ASSERT_TRUE(made) << kind << ": " << err(made.error());
    EXPECT_EQ(made->value.kind, kind);
  }
  LocationParams bad;
  bad.name = "x";
  // Kinds are matched with their case: "ship" passed in the loop above, "Ship" does not.
  bad.kind = "Ship";
  EXPECT_EQ(error_text(store->upsert_location(bad, "acct_1", kNow)),
            "invalid: kind must be one of org_storage|member_inventory|ship|station|city|planet|warehouse|fob|"
            "staging|cache|in_transit|unknown");

  // The name is stored without its outer spaces, and a location made without a kind gets
  // org_storage.
  auto a = location("  A  ");
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.kind, "org_storage");
  EXPECT_EQ(a.revision, 1u);
  auto b = location("B", a.id);

  LocationParams self;
  self.id = a.id;
  self.name = "A";
  self.parent_id = a.id;
  EXPECT_EQ(error_text(store->upsert_location(self, "acct_1", kNow)), "invalid: a location cannot be its own parent");
  self.parent_id = "loc_missing";
  EXPECT_EQ(error_text(store->upsert_location(self, "acct_1", kNow)), "invalid: no such parent location");
  // An unknown id of the location itself is NotFound, while an unknown parent is Invalid. The
  // empty parent_id means no parent, so only the id can be at fault here.
  self.id = "loc_missing";
  self.parent_id = "";
  EXPECT_EQ(store->upsert_location(self, "acct_1", kNow).error().kind, OpsError::Kind::NotFound);

  // A under B while B is under A: accepted, and walking the lists ends.
  self.id = a.id;
  self.parent_id = b.id;
  auto cycled = store->upsert_location(self, "acct_1", kNow);
  ASSERT_TRUE(cycled) << err(cycled.error());
  // The refused edits in between did not count: A goes from revision 1 straight to 2.
  EXPECT_EQ(cycled->value.revision, 2u);
  EXPECT_EQ(cycled->value.created_at, a.created_at);
  auto snap = must(store->snapshot(), "snapshot");
  // Twelve locations from the loop plus A and B. None of the refused calls left a row.
  EXPECT_EQ(snap.locations.size(), 14u);
}

TEST_F(LogisticsCatalogue, ArchivingJournalsRemoveAndHidesFromTheLists) {
  auto loc = location("Depot");
  auto it = item("Fuel");
  LocationParams lp;
  lp.id = loc.id;
  lp.name = "Depot";
  // Archiving is an ordinary upsert with the flag set. Readers of the journal see it as a removal,
  // so they need no notion of archived rows.
  lp.archived = true;
  auto archived = must(store->upsert_location(lp, "acct_1", kNow), "archive location");
  ASSERT_EQ(archived.events.size(), 1u);
  EXPECT_EQ(archived.events[0].op, OpsOp(ops_op::RemoveLocation{loc.id}));
  ItemParams ip;
  ip.id = it.id;
  ip.name = "Fuel";
  ip.archived = true;
  auto gone = must(store->upsert_item(ip, "acct_1", kNow), "archive item");
  EXPECT_EQ(gone.events[0].op, OpsOp(ops_op::RemoveItem{it.id}));

  // Reads the lists over a connection of its own, so it sees what was committed.
  auto db = must(store->open_connection(), "connection");
  auto lists = must(read_logistics_lists(db), "lists");
  EXPECT_TRUE(lists.locations.empty());
  EXPECT_TRUE(lists.items.empty());
  // The rows stay, and an archived location still takes stock.
  EXPECT_TRUE(must(store->get_item(it.id), "get"));
  // Both the item and the location are archived at this point, and the adjustment must still go
  // through.
  adjust(it.id, loc.id, 3);

  // The same params with the flag cleared bring the location back, journaled as an upsert so that
  // readers add it again.
  lp.archived = false;
  auto back = must(store->upsert_location(lp, "acct_1", kNow), "unarchive");
  EXPECT_EQ(ops_op_tag(back.events[0].op), "upsertLocation");
}

// Each case changes one thing in an otherwise valid item. NaN needs its own case because every
// comparison with it is false, so a plain check for values below zero would let it through; minus
// zero is not below zero and is accepted. The category limit is 120, so 121 characters is the
// first length refused.
TEST_F(LogisticsCatalogue, ItemRules) {
  struct Case {
    const char* name;
    std::function<void(ItemParams&)> edit;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](ItemParams&) {}, ""},
      {"member without owner", [](ItemParams& p) { p.owner_kind = "member"; }, "invalid: member-owned items need an ownerId"},
      {"member with owner", [](ItemParams& p) { p.owner_kind = "member"; p.owner_id = "acct_9"; }, ""},
      {"bad tracking", [](ItemParams& p) { p.tracking = "bulk"; }, "invalid: tracking must be one of fungible|serialized"},
      {"bad owner kind", [](ItemParams& p) { p.owner_kind = "guild"; }, "invalid: ownerKind must be one of org|member"},
      {"low stock negative", [](ItemParams& p) { p.low_stock = -0.0001; }, "invalid: lowStock must be a non-negative number"},
      {"low stock NaN", [](ItemParams& p) { p.low_stock = kNaN; }, "invalid: lowStock must be a non-negative number"},
      {"low stock infinite", [](ItemParams& p) { p.low_stock = kInf; }, "invalid: lowStock must be a non-negative number"},
      {"low stock minus zero", [](ItemParams& p) { p.low_stock = -0.0; }, ""},
      {"long category", [](ItemParams& p) { p.category = std::string(121, 'c'); }, "invalid: category exceeds 120 characters"},
  };
  for (const auto& c : cases) {
    // Fresh params for every case, so that one edit does not leak into the next.
    ItemParams p;
    p.name = "Widget";
    c.edit(p);
    auto r = store->upsert_item(p, "acct_1", kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
    } else {
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
  ItemParams org;
  org.name = "Org thing";
  org.owner_id = "acct_9";
  auto o = must(store->upsert_item(org, "acct_1", kNow), "org").value;
  // An org-owned item drops the owner it was given, although the call is accepted.
  EXPECT_EQ(o.owner_id, "");
  EXPECT_EQ(o.availability, "always");
  EXPECT_EQ(o.unit_label, "units");
  // The params still hold acct_9, so the member rule is met. The default availability follows the
  // owner kind: "always" for org, "visible" for member.
  org.owner_kind = "member";
  EXPECT_EQ(must(store->upsert_item(org, "acct_1", kNow), "member").value.availability, "visible");
}

TEST_F(LogisticsStock, AdjustJournalsPositionThenLedger) {
  auto s = location("S");
  auto it = item("Ammo");
  auto w = must(store->adjust_stock(it.id, s.id, "", 10, "count", "acct_1", kNow), "adjust");
  EXPECT_EQ(tags(w.events), (std::vector<std::string>{"upsertPosition", "ledger"}));
  // Both events belong to one write, so their seqs are neighbours. Here the position comes first
  // and its ledger entry second; reserving does it the other way round.
  EXPECT_EQ(w.events[1].seq, w.events[0].seq + 1);
  EXPECT_TRUE(w.value.id.starts_with("pos_"));
  EXPECT_EQ(w.value.revision, 1u);
  EXPECT_EQ(w.value.status, "available");
  const auto& entry = std::get<ops_op::Ledger>(w.events[1].op).entry;
  // There was no position before, so the entry starts from 0.
  EXPECT_EQ(entry.quantity_before, 0);
  EXPECT_EQ(entry.quantity_after, 10);
  EXPECT_EQ(entry.action, "adjust");
  EXPECT_EQ(entry.ref_kind, "none");
  EXPECT_EQ(entry.reason, "count");
  EXPECT_EQ(entry.position_id, w.value.id);

  // The upper bound is exclusive: 1e12 is refused and 999999999999.9 is still taken.
  for (double bad : {-1.0, kNaN, kInf, 1e12})
    EXPECT_EQ(error_text(store->adjust_stock(it.id, s.id, "", bad, "", "acct_1", kNow)),
              "invalid: quantity must be a non-negative number")
        << bad;
  EXPECT_TRUE(store->adjust_stock(it.id, s.id, "", 999999999999.9, "", "acct_1", kNow));
  // A missing item is NotFound, but a missing location is Invalid. Callers that map kinds to
  // answers depend on the difference.
  EXPECT_EQ(store->adjust_stock("item_missing", s.id, "", 1, "", "acct_1", kNow).error().kind,
            OpsError::Kind::NotFound);
  EXPECT_EQ(error_text(store->adjust_stock(it.id, "loc_missing", "", 1, "", "acct_1", kNow)),
            "invalid: no such location");
  // Another custodian is another position.
  adjust(it.id, s.id, 2, "acct_2");
  // A position is identified by item, location and custodian together, so the same shelf gives a
  // second one for acct_2.
  EXPECT_EQ(positions_of(it.id).size(), 2u);
}

TEST_F(LogisticsStock, SerializedItemsHoldOneUnitInOnePlace) {
  auto a = location("A");
  auto b = location("B");
  auto gun = item("Rifle #7", "serialized");
  for (double bad : {0.5, 2.0})
    EXPECT_EQ(error_text(store->adjust_stock(gun.id, a.id, "", bad, "", "acct_1", kNow)),
              "invalid: a serialized item is held one unit at a time")
        << bad;
  // Amounts are compared with a small tolerance: half a billionth above 1 still counts as one
  // unit.
  adjust(gun.id, a.id, 1.0000000005);
  const std::string elsewhere = "conflict: serialized item is already held elsewhere \xE2\x80\x94 transfer it instead";
  EXPECT_EQ(error_text(store->adjust_stock(gun.id, b.id, "", 1, "", "acct_1", kNow)), elsewhere);
  // Another custodian at the same location counts as elsewhere too.
  EXPECT_EQ(error_text(store->adjust_stock(gun.id, a.id, "acct_2", 1, "", "acct_1", kNow)), elsewhere);
  // Setting the first place to 0 frees the unit, and only then may it be recorded at B.
  adjust(gun.id, a.id, 0);
  adjust(gun.id, b.id, 1);
}

TEST_F(LogisticsStock, QuantityNeverBelowReservedAndCheckedOut) {
  auto s = location("S");
  auto it = item("Ammo");
  auto pos = adjust(it.id, s.id, 10);
  reserve(pos.id, 3);
  // The floor is reserved plus checked out. With 3 reserved, 2.5 is too low.
  EXPECT_EQ(error_text(store->adjust_stock(it.id, s.id, "", 2.5, "", "acct_1", kNow)),
            "conflict: cannot set quantity below reserved + checked-out (3)");
  // Half a unit checked out lifts the floor to 3.5, so even 3 is refused now. The update has no
  // WHERE because this database holds a single position.
  exec(fx.path, "UPDATE log_positions SET checked_out = 0.5");
  EXPECT_EQ(error_text(store->adjust_stock(it.id, s.id, "", 3, "", "acct_1", kNow)),
            "conflict: cannot set quantity below reserved + checked-out (3.5)");
  exec(fx.path, "UPDATE log_positions SET checked_out = 0");
  // Exactly the floor is allowed. All 3 are reserved then, and the status turns from "available"
  // to "reserved".
  EXPECT_EQ(adjust(it.id, s.id, 3).status, "reserved");
}

TEST_F(LogisticsStock, LedgerPages) {
  auto s = location("S");
  auto x = item("X");
  auto y = item("Y");
  // Alternates the items so that the rows of Y are not neighbours in the ledger, which gives the
  // item filter below something to skip.
  for (int i = 1; i <= 5; ++i) {
    adjust(x.id, s.id, i);
    adjust(y.id, s.id, i);
  }
  // Every row, a page of 3 at a time.
  std::vector<std::uint64_t> seen;
  std::uint64_t after = 0;
  // Ten rows in pages of 3 come as 3, 3, 3 and 1, and the short page ends the walk. The guard
  // keeps a cursor that stops moving from looping for ever.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = must(store->list_ledger(after, 3, ""), "page");
    for (const auto& e : page.entries) seen.push_back(e.seq);
    after = page.next_after;
    if (page.exhausted) break;
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(std::ranges::is_sorted(seen));

  auto only_y = must(store->list_ledger(0, 500, y.id), "y");
  ASSERT_EQ(only_y.entries.size(), 5u);
  for (const auto& e : only_y.entries) EXPECT_EQ(e.item_id, y.id);
  EXPECT_TRUE(only_y.exhausted);

  // A limit of 0 is raised to 1.
  EXPECT_EQ(must(store->list_ledger(0, 0, ""), "zero").entries.size(), 1u);
  auto full = must(store->list_ledger(0, 10, ""), "full");
  EXPECT_FALSE(full.exhausted);  // exactly the limit, even with nothing after
  auto past = must(store->list_ledger(full.next_after, 10, ""), "past");
  EXPECT_TRUE(past.entries.empty());
  // An empty page hands back the cursor it was given, so a caller can poll from there again.
  EXPECT_EQ(past.next_after, full.next_after);
  EXPECT_TRUE(past.exhausted);
}

TEST(LogisticsRequestTable, EighteenStatuses) {
  // Thirteen statuses have ways out. completed, denied, cancelled, expired and failed are missing
  // on purpose of the rule: nothing leads out of them, and the loop below checks that too.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"draft", {"submitted", "cancelled"}},
      {"submitted",
       {"under_review", "approved", "partially_approved", "denied", "clarification_required", "cancelled", "expired"}},
      {"under_review", {"approved", "partially_approved", "denied", "clarification_required", "cancelled"}},
      {"clarification_required", {"submitted", "cancelled"}},
      {"approved", {"allocated", "cancelled"}},
      {"partially_approved", {"allocated", "cancelled"}},
      {"allocated", {"in_fulfillment", "ready", "cancelled"}},
      {"in_fulfillment", {"ready", "in_transit", "failed"}},
      {"ready", {"in_transit", "delivered"}},
      {"in_transit", {"delivered", "partially_delivered", "failed", "discrepancy"}},
      {"partially_delivered", {"in_fulfillment", "completed"}},
      {"delivered", {"completed"}},
      {"discrepancy", {"in_fulfillment", "completed"}},
  };
  int pairs = 0;
  for (auto from : kLogRequestStatuses)
    for (auto to : kLogRequestStatuses) {
      // A status without a row here allows nothing, so its missing entry must read as false and
      // not as an error.
      auto row = allowed.find(std::string(from));
      const bool expected = row != allowed.end() && row->second.contains(std::string(to));
      EXPECT_EQ(log_request_transition_allowed(from, to), expected) << from << " -> " << to;
      pairs += expected;
    }
  // The sum of the rows above. It would drop if a status with transitions were missing from
  // kLogRequestStatuses, which the loop alone could not notice.
  EXPECT_EQ(pairs, 37);
  // Unknown words and wrong case are simply not allowed.
  EXPECT_FALSE(log_request_transition_allowed("Submitted", "approved"));
  EXPECT_FALSE(log_request_transition_allowed("submitted", "bogus"));
}

TEST_F(LogisticsRequests, CreateDecideReplayAndStale) {
  auto it = item("Med kit");
  auto r = request(it.id, 5);
  EXPECT_EQ(r.status, "submitted");
  EXPECT_EQ(r.revision, 1u);
  EXPECT_EQ(r.requester_id, "acct_req");

  // The leading 1 is the revision the caller believes the request has; the key and the fingerprint
  // identify this one press.
  IdempotencyContext ctx{1, "acct_lo", "press-1", "fp-1", "logistics.decide"};
  DecideParams d;
  d.id = r.id;
  d.decision = "approved";
  auto first = must(store->decide_log_request(&ctx, d, "acct_lo", kNow), "decide");
  auto& fresh = std::get<Fresh<LogisticsRequest>>(first);
  EXPECT_EQ(fresh.value.status, "approved");
  // No quantity was given, so approving grants the full 5 that were requested.
  EXPECT_EQ(fresh.value.approved_quantity, 5);
  EXPECT_EQ(fresh.value.approver_id, "acct_lo");
  EXPECT_EQ(fresh.events.size(), 1u);
  // The same press again answers the same, writing nothing.
  auto again = must(store->decide_log_request(&ctx, d, "acct_lo", kNow), "replay");
  // The request is at revision 2 by now while the context still says 1. The stored answer must
  // therefore be found before the revision is checked, or a repeated press would be called stale.
  ASSERT_TRUE(std::holds_alternative<Replayed>(again));
  EXPECT_EQ(std::get<Replayed>(again).value, fresh.result);
  EXPECT_EQ(log_request(r.id).revision, 2u);

  IdempotencyContext stale{1, "acct_lo", "press-2", "fp-2", "logistics.decide"};
  auto s = store->decide_log_request(&stale, d, "acct_lo", kNow);
  ASSERT_FALSE(s);
  // A new key with the same old revision is a new attempt: stale reports the current revision 2
  // and the expected 1.
  EXPECT_EQ(s.error(), OpsError::stale(2, 1));
  d.decision = "approved";
  // Without a context there is neither a key nor a revision to check, so the call gets as far as
  // the status rule.
  EXPECT_EQ(error_text(store->decide_log_request(nullptr, d, "acct_lo", kNow)),
            "lifecycle: cannot go from approved to approved");
}

TEST_F(LogisticsRequests, ApprovedAmounts) {
  auto it = item("Fuel");
  struct Case {
    std::string decision;
    double given;
    std::string expect;  // approvedQuantity, or the error
  };
  // Each request asks for 5. Approving with 0 grants it all, 3 grants 3, and 7 is capped at 5. A
  // partial approval must lie above 0 and below 5, so 5 itself is refused, and a denial stores 0
  // whatever was given.
  const Case cases[] = {
      {"approved", 0, "5"},
      {"approved", 3, "3"},
      {"approved", 7, "5"},
      {"partially_approved", 4.5, "4.5"},
      {"partially_approved", 5, "invalid: partial approval needs a quantity below the requested amount"},
      {"partially_approved", 0, "invalid: partial approval needs a quantity below the requested amount"},
      {"partially_approved", kNaN, "invalid: partial approval needs a quantity below the requested amount"},
      {"denied", 3, "0"},
      {"Approved", 3, "invalid: decision must be one of approved|partially_approved|denied|clarification_required|"
                      "under_review"},
  };
  for (const auto& c : cases) {
    // A new request for each case, because a decision moves the status and the next one would meet
    // a different rule.
    auto r = request(it.id, 5);
    DecideParams d;
    d.id = r.id;
    d.decision = c.decision;
    d.approved_quantity = c.given;
    auto out = store->decide_log_request(nullptr, d, "acct_lo", kNow);
    if (!out) {
      EXPECT_EQ(err(out.error()), c.expect) << c.decision << " " << c.given;
      continue;
    }
    EXPECT_EQ(format_amount(std::get<Fresh<LogisticsRequest>>(*out).value.approved_quantity), c.expect)
        << c.decision << " " << c.given;
  }
}

TEST_F(LogisticsRequests, CancellingReleasesOpenReservations) {
  auto s1 = location("S1");
  auto s2 = location("S2");
  auto it = item("Ammo");
  auto p1 = adjust(it.id, s1.id, 10);
  auto p2 = adjust(it.id, s2.id, 10);
  auto r = request(it.id, 7);
  approve(r.id);
  // 4 + 2 + 1 use up the approved 7. Consuming the last one takes it out of P2, which leaves 9
  // there with 2 still reserved.
  auto a = reserve(p1.id, 4, r.id);
  auto b = reserve(p2.id, 2, r.id);
  auto c = reserve(p2.id, 1, r.id);
  ASSERT_TRUE(store->set_reservation_status(c.id, "consumed", "acct_lo", kNow));
  EXPECT_EQ(log_request(r.id).status, "allocated");

  auto out = must(store->set_log_request_status(nullptr, r.id, "cancelled", "acct_req", kNow), "cancel");
  auto& changed = std::get<Changed<LogisticsRequest>>(out);
  // Each open reservation gives ledger, position, reservation, and the request comes last, once
  // everything it held has been let go. The consumed one adds no events.
  EXPECT_EQ(tags(changed.events), (std::vector<std::string>{"ledger", "upsertPosition", "upsertReservation", "ledger",
                                                            "upsertPosition", "upsertReservation",
                                                            "upsertLogRequest"}));
  for (const auto& e : changed.events)
    if (auto* l = std::get_if<ops_op::Ledger>(&e.op)) {
      EXPECT_EQ(l->entry.action, "release");
      EXPECT_EQ(l->entry.reason, "request cancelled");
    }
  EXPECT_EQ(reservation(a.id).status, "released");
  EXPECT_EQ(reservation(b.id).status, "released");
  EXPECT_EQ(reservation(c.id).status, "consumed");
  EXPECT_EQ(position(p1.id).reserved, 0);
  EXPECT_EQ(position(p2.id).reserved, 0);
  // Releasing frees the reserved part but leaves the quantity alone, so P2 stays at the 9 left
  // after the consumption.
  EXPECT_EQ(position(p2.id).quantity, 9);

  // Already so: no event, same revision; a final status refuses more.
  auto same = must(store->set_log_request_status(nullptr, r.id, "cancelled", "acct_req", kNow), "same");
  EXPECT_TRUE(std::holds_alternative<Unchanged<LogisticsRequest>>(same));
  EXPECT_EQ(error_text(store->set_log_request_status(nullptr, r.id, "submitted", "acct_req", kNow)),
            "lifecycle: cannot go from cancelled to submitted");
}

TEST_F(LogisticsRequests, CreationChecks) {
  auto it = item("X");
  // Starts from a request that would be accepted and lets the caller spoil one part, so the error
  // belongs to that part.
  auto make = [&](const std::function<void(LogRequestParams&)>& edit) {
    LogRequestParams p;
    p.item_id = it.id;
    p.quantity = 1;
    edit(p);
    return error_text(store->create_log_request(p, "acct_req", kNow));
  };
  for (double q : {0.0, -1.0, kNaN, kInf, 1e12})
    EXPECT_EQ(make([&](auto& p) { p.quantity = q; }), "invalid: quantity must be a positive number") << q;
  // Three spaces count as an empty category, which leaves the request with nothing to ask for.
  EXPECT_EQ(make([](auto& p) { p.item_id = ""; p.category = "   "; }), "invalid: itemId or category is required");
  EXPECT_EQ(make([](auto& p) { p.requirement_id = "lreq_req_x"; }),
            "invalid: requirement must belong to the operation");
  EXPECT_EQ(make([](auto& p) { p.item_id = "item_none"; }), "invalid: no such item");
  EXPECT_EQ(make([](auto& p) { p.destination_location_id = "loc_none"; }), "invalid: no such destination");
  EXPECT_EQ(make([](auto& p) { p.operation_id = "op_none"; }), "invalid: no such operation");
  // A category alone is enough. It is trimmed, and kind and priority get their defaults.
  LogRequestParams cat;
  cat.category = "  fuel  ";
  cat.quantity = 2;
  auto made = must(store->create_log_request(cat, "acct_req", kNow), "category").value;
  EXPECT_EQ(made.category, "fuel");
  EXPECT_EQ(made.kind, "item");
  EXPECT_EQ(made.priority, "normal");
}

TEST_F(LogisticsRequests, RollUpKeepsAPartialFromFulfilmentInFulfilment) {
  // After a partial delivery from "in_fulfillment" the roll-up target
  // "partially_delivered" is not allowed from there, so the request stays.
  auto st = stage();
  auto t = transfer({st.reservation.id}, st.d.id, {"acct_a"});
  EXPECT_EQ(log_request(st.request.id).status, "in_fulfillment");
  // Completing the transfer with 4 for the reservation is the partial delivery. The transfer
  // itself must succeed even though the request cannot follow it.
  ASSERT_TRUE(set_transfer(t.id, "completed", {{st.reservation.id, 4}}));
  EXPECT_EQ(log_request(st.request.id).status, "in_fulfillment");
}

TEST_F(LogisticsReservations, AvailabilityAndRequestRules) {
  auto s = location("S");
  auto it = item("Ammo");
  auto other = item("Other");
  auto pos = adjust(it.id, s.id, 10);
  reserve(pos.id, 4);
  // Leaves 10 - 4 - 1 = 5 available, the number in the message below.
  exec(fx.path, "UPDATE log_positions SET checked_out = 1 WHERE id = '" + pos.id + "'");
  ReserveParams p;
  p.position_id = pos.id;
  p.quantity = 5.1;
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)), "conflict: only 5 available at this position");
  // A hair above the 5 passes, so that rounding in sums of amounts does not refuse the last bit of
  // stock.
  p.quantity = 5 + 1e-10;
  EXPECT_TRUE(store->reserve_stock(p, "acct_lo", kNow));
  exec(fx.path, "UPDATE log_positions SET checked_out = 0 WHERE id = '" + pos.id + "'");

  auto gun = item("Rifle", "serialized");
  auto gpos = adjust(gun.id, s.id, 1);
  p.position_id = gpos.id;
  // Only one unit is held, so this would also fail for lack of stock. The message shows that the
  // rule for serialized items is checked first.
  p.quantity = 2;
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)),
            "invalid: a serialized item reserves exactly one unit");
  p.quantity = 1;
  EXPECT_TRUE(store->reserve_stock(p, "acct_lo", kNow));

  // A position with 20 gives enough stock for the checks that follow, so the request is what
  // refuses, not the shelf.
  auto fresh = adjust(it.id, location("T").id, 20);
  auto submitted = request(it.id, 5);
  p.position_id = fresh.id;
  p.quantity = 1;
  p.request_id = submitted.id;
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)), "lifecycle: request is not approved");
  p.request_id = "lreq_none";
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)), "invalid: no such request");

  // The request is for another item than the position holds, which makes the stock a substitute.
  auto strict = request(other.id, 5);
  approve(strict.id);
  p.request_id = strict.id;
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)), "conflict: request does not allow substitutes");

  auto r = request(it.id, 5);
  approve(r.id);
  // Of the 5 approved, 3 are held and the released 1 no longer counts, so 2 more are allowed: 2.5
  // is refused and 2 is taken.
  auto kept = reserve(fresh.id, 3, r.id);
  auto dropped = reserve(fresh.id, 1, r.id);
  ASSERT_TRUE(store->set_reservation_status(dropped.id, "released", "acct_lo", kNow));
  p.request_id = r.id;
  p.quantity = 2.5;
  EXPECT_EQ(error_text(store->reserve_stock(p, "acct_lo", kNow)), "conflict: request only allows 2 more");
  p.quantity = 2;
  EXPECT_TRUE(store->reserve_stock(p, "acct_lo", kNow));
  (void)kept;
}

TEST_F(LogisticsReservations, ReservingJournalsLedgerPositionReservationAndRequest) {
  auto d = location("D");
  auto it = item("Ammo");
  auto pos = adjust(it.id, location("S").id, 10);
  auto r = request(it.id, 6, d.id);
  approve(r.id);
  ReserveParams p;
  p.position_id = pos.id;
  p.quantity = 6;
  p.request_id = r.id;
  auto w = must(store->reserve_stock(p, "acct_lo", kNow), "reserve");
  // All four changes come from one write, with the ledger entry first and the request last, after
  // the reservation that moves it.
  EXPECT_EQ(tags(w.events),
            (std::vector<std::string>{"ledger", "upsertPosition", "upsertReservation", "upsertLogRequest"}));
  EXPECT_EQ(std::get<ops_op::Ledger>(w.events[0].op).entry.action, "reserve");
  EXPECT_EQ(std::get<ops_op::UpsertPosition>(w.events[1].op).position.reserved, 6);
  EXPECT_EQ(std::get<ops_op::UpsertLogRequest>(w.events[3].op).request.status, "allocated");
  // The params name no destination, so the reservation takes over the one of its request.
  EXPECT_EQ(w.value.destination_location_id, d.id);
  EXPECT_EQ(w.value.status, "reserved");
  EXPECT_TRUE(w.value.id.starts_with("res_"));
}

TEST_F(LogisticsReservations, StatusChangesMoveStock) {
  auto s = location("S");
  auto it = item("Ammo");
  // quantity and reserved are the expected values afterwards, starting from 10 in stock with 4
  // reserved.
  struct Case {
    std::string status;
    double quantity, reserved;
    std::string action;  // "" for no ledger row
  };
  // Three outcomes: used up or lost takes the 4 out of both numbers, released or expired only
  // frees them, and in_transit changes neither and so writes no ledger row.
  const Case cases[] = {
      {"consumed", 6, 0, "consume"},
      {"lost", 6, 0, "loss"},
      {"released", 10, 0, "release"},
      {"expired", 10, 0, "release"},
      {"in_transit", 10, 4, ""},
      // A hand-set "delivered" takes the amount out like "consumed".
      {"delivered", 6, 0, "consume"},
  };
  for (const auto& c : cases) {
    // A location per status gives each case its own untouched position.
    auto pos = adjust(it.id, location("P " + c.status).id, 10);
    auto res = reserve(pos.id, 4);
    auto out = must(store->set_reservation_status(res.id, c.status, "acct_lo", kNow), "status");
    auto& changed = std::get<Changed<Reservation>>(out);
    auto after = position(pos.id);
    EXPECT_EQ(after.quantity, c.quantity) << c.status;
    EXPECT_EQ(after.reserved, c.reserved) << c.status;
    if (c.action.empty()) {
      // With no stock moved, the position is not journaled either, only the reservation.
      EXPECT_EQ(tags(changed.events), std::vector<std::string>{"upsertReservation"}) << c.status;
    } else {
      ASSERT_EQ(changed.events.size(), 3u) << c.status;
      EXPECT_EQ(std::get<ops_op::Ledger>(changed.events[0].op).entry.action, c.action);
    }
  }
  (void)s;
}

TEST_F(LogisticsReservations, HandDeliveredLeavesNothingReservedForEver) {
  auto s = location("S");
  auto it = item("Ammo");
  auto pos = adjust(it.id, s.id, 10);
  auto res = reserve(pos.id, 4);
  ASSERT_TRUE(store->set_reservation_status(res.id, "delivered", "acct_lo", kNow));
  // Delivered by hand is final: the 4 have left the stock, and reopening would reserve units that
  // are gone.
  EXPECT_EQ(error_text(store->set_reservation_status(res.id, "reserved", "acct_lo", kNow)),
            "lifecycle: reservation is closed");
  // Asking for the status it already has is answered before the closed check, so a repeated call
  // does no harm and does not fail.
  auto same = must(store->set_reservation_status(res.id, "delivered", "acct_lo", kNow), "same");
  EXPECT_TRUE(std::holds_alternative<Unchanged<Reservation>>(same));
  // The remaining 6 can be stated as the whole stock.
  EXPECT_EQ(adjust(it.id, s.id, 6).reserved, 0);
  // The word itself is checked before the closed state, so a wrong case gets the list of valid
  // statuses instead of the lifecycle error.
  EXPECT_EQ(error_text(store->set_reservation_status(res.id, "Delivered", "acct_lo", kNow)),
            "invalid: status must be one of reserved|ready|picked_up|in_transit|delivered|consumed|returned|"
            "released|cancelled|expired|lost");
}

}  // namespace
}  // namespace store_test
