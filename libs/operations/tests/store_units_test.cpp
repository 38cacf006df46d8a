// Units of an operation and members' participation in it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Drives the operation store through its public calls and checks what units and participations
// look like after create, update, delete and read. Each test opens a store from its own Fixture,
// builds an operation first, then units, then members, because the later records refer to the
// earlier ones. Writes hand back either a value with its journal events or an error, which the
// tests compare as text through err(). Where a refusal or a replay must leave no trace, the
// journal head is taken before the call and compared after it. Steps that archive an operation
// come after the writes that need it open.
TEST(OpsUnits, CreateChecksNameKindRadiusAndParent) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Operation other = create(*store, params("Other"));
  // This unit exists but under another operation, so the parent case below fails on ownership and
  // not on a missing id. Both situations give the same message.
  const Unit foreign = add_unit(*store, other.id, "Foreign");

  // The name goes in with blanks on both sides and is stored trimmed. No kind is passed here, and
  // the unit reads back as a squadron.
  const Unit made = add_unit(*store, op.id, "  Alpha ");
  EXPECT_EQ(made.name, "Alpha");
  EXPECT_EQ(made.kind, "squadron");
  EXPECT_EQ(made.revision, 1u);
  // rfind with start position 0 can match only at the very front, so a result of 0 means the id
  // starts with the prefix.
  EXPECT_EQ(made.id.rfind("unit_", 0), 0u);

  // The refusal lists the allowed kinds in a fixed order and is compared word for word, so adding
  // or reordering a kind means changing this text too.
  const std::string kinds =
      "kind must be one of command|squadron|wing|fireteam|logistics|medical|repair|mining|salvage|patrol|transport|"
      "recon|construction|custom";
  // NaN and infinity need a finiteness check in the store: NaN < 0 is false and infinity is not
  // negative, so a test for negative values alone would accept both.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each edit spoils one field of parameters that are otherwise valid, so the error can be tied to
  // that field. "Wing" shows that kinds are matched with their case.
  struct Case {
    std::function<void(UnitCreateParams&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto& p) { p.name = "   "; }, "invalid: name is required"},
      {[](auto& p) { p.kind = "Wing"; }, "invalid: " + kinds},
      {[&](auto& p) { p.support_radius = nan; }, "invalid: supportRadius must be a non-negative number"},
      {[&](auto& p) { p.support_radius = inf; }, "invalid: supportRadius must be a non-negative number"},
      {[](auto& p) { p.support_radius = -1; }, "invalid: supportRadius must be a non-negative number"},
      {[&](auto& p) { p.parent_id = foreign.id; }, "invalid: parent unit must belong to the same operation"},
      {[](auto& p) { p.parent_id = "unit_missing"; }, "invalid: parent unit must belong to the same operation"},
      {[](auto& p) { p.operation_id = "op_missing"; }, "not found"},
  };
  // Taken after the setup writes and before the first refusal. If any of the eight cases wrote a
  // journal record before failing, the comparison after the loop would catch it.
  const auto head = store->journal_head();
  for (const auto& c : cases) {
    UnitCreateParams p = unit_params(op.id, "Bravo");
    c.edit(p);
    auto r = store->create_unit(p, "acct_1", kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  EXPECT_EQ(store->journal_head(), head);

  UnitCreateParams zero = unit_params(op.id, "Zero");
  // Negative zero compares equal to zero, so it counts as non-negative. A check on the sign bit
  // would wrongly refuse it.
  zero.support_radius = -0.0;
  EXPECT_TRUE(store->create_unit(zero, "acct_1", kNow));
  // The operation passes through cancelled on its way to archived. From here on even valid
  // parameters are refused, with a lifecycle error and not an invalid one, so this has to be the
  // last part of the test.
  walk(*store, op.id, {"cancelled", "archived"});
  auto archived = store->create_unit(unit_params(op.id, "Late"), "acct_1", kNow);
  ASSERT_FALSE(archived);
  EXPECT_EQ(err(archived.error()), "lifecycle: operation is archived");
}

TEST(OpsUnits, UpdateRefusesSelfParentAndForeignParentAndRaisesRevision) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Unit a = add_unit(*store, op.id, "A");
  const Unit b = add_unit(*store, op.id, "B");
  const Unit foreign = add_unit(*store, create(*store, params("Other")).id, "F");

  // Sends a patch that carries nothing but the parent. An empty optional means the field is
  // absent, which is different from naming a parent. The fixed time lets the test recognise
  // updated_at later.
  auto to = [&](const std::string& unit, std::optional<std::string> parent) {
    UnitPatch p;
    p.parent_id = std::move(parent);
    return store->update_unit(unit, p, "acct_1", "2026-03-01T11:00:00Z");
  };
  auto self = to(a.id, a.id);
  ASSERT_FALSE(self);
  EXPECT_EQ(err(self.error()), "invalid: a unit cannot be its own parent");
  auto elsewhere = to(a.id, foreign.id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(err(elsewhere.error()), "invalid: parent unit must belong to the same operation");

  auto under = to(a.id, b.id);
  ASSERT_TRUE(under) << err(under.error());
  EXPECT_EQ(under->value.parent_id, b.id);
  // The unit was created at revision 1 and two updates were refused since. Reading 2 here shows
  // that refused updates do not use up a revision.
  EXPECT_EQ(under->value.revision, 2u);
  EXPECT_EQ(tags(under->events), std::vector<std::string>{"upsertUnit"});

  // No field at all still writes a new revision; absent parent keeps it.
  auto nothing = to(a.id, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->value.revision, 3u);
  EXPECT_EQ(nothing->value.parent_id, b.id);
  EXPECT_EQ(nothing->value.updated_at, "2026-03-01T11:00:00Z");

  // A kind set to empty text is a present field, so it is checked and refused; it does not mean
  // "keep the stored kind".
  UnitPatch empty_kind;
  empty_kind.kind = "";
  EXPECT_FALSE(store->update_unit(a.id, empty_kind, "acct_1", kNow));
  EXPECT_EQ(err(store->update_unit("unit_missing", {}, "acct_1", kNow).error()), "not found");
}

TEST(OpsUnits, DeleteReleasesMembersMovesChildrenUpThenRemoves) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  // The tree is Top > Mid > Child > Grandchild, with two members assigned to Mid. Deleting Mid
  // therefore touches a parent link above, a child below and two participations.
  const Unit top = add_unit(*store, op.id, "Top");
  const Unit mid = add_unit(*store, op.id, "Mid", "wing", top.id);
  const Unit child = add_unit(*store, op.id, "Child", "fireteam", mid.id);
  const Unit grandchild = add_unit(*store, op.id, "Grandchild", "fireteam", child.id);
  ParticipationPatch assign;
  assign.unit_id = mid.id;
  assign.role = "pilot";
  join(*store, op.id, "acct_a", assign);
  join(*store, op.id, "acct_b", assign);

  auto deleted = store->delete_unit(mid.id, "acct_1", "2026-03-01T12:00:00Z");
  ASSERT_TRUE(deleted) << err(deleted.error());
  // The order matters to whoever applies the events one by one: members are released and the child
  // is moved before the unit goes, so no record points at a removed unit in between. Grandchild
  // adds no event because its parent did not change.
  EXPECT_EQ(tags(*deleted),
            (std::vector<std::string>{"upsertParticipation", "upsertParticipation", "upsertUnit", "removeUnit"}));
  auto parts = store->list_participations(op.id);
  ASSERT_TRUE(parts);
  // Only the unit link is cleared. The role the member had in the deleted unit stays, and the
  // release counts as a write, taking the revision from 1 to 2.
  for (const auto& p : *parts) {
    EXPECT_EQ(p.unit_id, "");
    EXPECT_EQ(p.role, "pilot");
    EXPECT_EQ(p.revision, 2u);
  }
  auto moved = store->get_unit(child.id);
  // Two checks in one: the outer result says the read worked, the inner optional says the unit was
  // found.
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->parent_id, top.id);
  EXPECT_EQ((*moved)->revision, 2u);
  // Only direct children are moved up; deeper units keep their own parent.
  EXPECT_EQ(store->get_unit(grandchild.id).value()->parent_id, child.id);
  EXPECT_FALSE(store->get_unit(mid.id).value());
  EXPECT_EQ(err(store->delete_unit(mid.id, "acct_1", kNow).error()), "not found");
}

// A → B → A is allowed (only direct self-parenting is refused); deleting A
// must not leave B as its own parent, and nothing that reads units loops.
TEST(OpsUnits, ACycleNeverMakesAUnitItsOwnParentAndNothingLoops) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Unit a = add_unit(*store, op.id, "A");
  const Unit b = add_unit(*store, op.id, "B", "", a.id);
  UnitPatch up;
  up.parent_id = b.id;
  ASSERT_TRUE(store->update_unit(a.id, up, "acct_1", kNow));
  confirm_yes(*store, op.id);
  walk(*store, op.id, {"published", "staging", "live"});

  // The plan and the snapshot are both taken while A and B still point at each other. Code that
  // followed parents without a stop would hang here instead of failing an assertion.
  auto plan = store->plan_comms_groups(op.id);
  ASSERT_TRUE(plan) << err(plan.error());
  EXPECT_FALSE(plan->empty());
  ASSERT_TRUE(store->snapshot());

  // Children take over the deleted unit's parent. A's parent is B, so the plain rule would make B
  // its own parent; the link is cleared to empty text instead.
  ASSERT_TRUE(store->delete_unit(a.id, "acct_1", kNow));
  auto left = store->get_unit(b.id);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->parent_id, "");
}

TEST(OpsUnits, ListOrdersByPositionThenCreation) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  // The unit at position 2 is created first, so creation order alone would give two, one-a, one-b.
  // The two units sharing position 1 then show that ties fall back to creation order.
  for (auto [name, pos] : {std::pair{"two", 2}, {"one-a", 1}, {"one-b", 1}}) {
    UnitCreateParams p = unit_params(op.id, name);
    p.position = pos;
    ASSERT_TRUE(store->create_unit(p, "acct_1", kNow));
  }
  auto units = store->list_units(op.id);
  ASSERT_TRUE(units);
  std::vector<std::string> names;
  for (const auto& u : *units) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one-a", "one-b", "two"}));
}

// --- participation ----------------------------------------------------------------

IdempotencyContext context(std::string key, std::optional<std::uint64_t> expected, std::string fingerprint = "fp") {
  IdempotencyContext c;
  // Account and method are fixed, so contexts made here differ only in key, expected revision and
  // fingerprint. Reusing a key with the same other values is what makes a call a replay.
  c.account_id = "acct_m";
  c.idempotency_key = std::move(key);
  c.expected_revision = expected;
  c.fingerprint = std::move(fingerprint);
  c.method = "ops.participation.set";
  return c;
}

TEST(OpsParticipation, KeyedFirstWriteTakesTheProfileCallsignAndReplays) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  // The profile must be there before the first participation write, because that write copies the
  // callsign from it.
  exec(f.path, "INSERT INTO ops_profiles (account_id, callsign, updated_at) VALUES ('acct_m', 'Viper', 't')");

  // An expected revision of 0 stands for "no participation yet". The write then creates the row at
  // revision 1.
  auto first = store->set_participation_keyed(context("k1", 0), op.id, "acct_m", rsvp("maybe"), "acct_m", kNow);
  ASSERT_TRUE(first) << err(first.error());
  // The result is either Fresh or Replayed. std::get throws if it holds the other one, so a first
  // write wrongly answered as a replay fails here.
  const auto& fresh = std::get<Fresh<Participation>>(*first);
  EXPECT_EQ(fresh.value.revision, 1u);
  EXPECT_EQ(fresh.value.callsign, "Viper");
  EXPECT_EQ(fresh.value.rsvp, "maybe");
  EXPECT_EQ(fresh.value.operational_state, "offline");
  EXPECT_EQ(fresh.value.state_source, "player");
  // -1 marks a percentage that was not reported, which keeps it apart from a real 0.
  EXPECT_EQ(fresh.value.fuel_pct, -1);
  EXPECT_EQ(fresh.value.joined_at, kNow);
  EXPECT_EQ(tags(fresh.events), std::vector<std::string>{"upsertParticipation"});
  EXPECT_EQ(fresh.result.value("callsign", ""), "Viper");

  const auto head = store->journal_head();
  // The row is at revision 1 by now, yet the same key with expected revision 0 succeeds. The
  // stored answer has to be looked up before the revision is compared, or a harmless retry would
  // come back as stale.
  auto again = store->set_participation_keyed(context("k1", 0), op.id, "acct_m", rsvp("maybe"), "acct_m", kNow);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<Replayed>(*again));
  EXPECT_EQ(std::get<Replayed>(*again).value, fresh.result);
  EXPECT_EQ(store->journal_head(), head);

  // With a new key the call is a real write, so the revision check applies: 0 was expected, 1 is
  // current, and the error reports both.
  auto stale = store->set_participation_keyed(context("k2", 0), op.id, "acct_m", rsvp("yes"), "acct_m", kNow);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, OpsError::Kind::Stale);
  EXPECT_EQ(stale.error().current, 1u);
  EXPECT_EQ(stale.error().expected, 0u);

  // A later write without callsign keeps the stored one even after the profile changed.
  exec(f.path, "UPDATE ops_profiles SET callsign = 'Cobra'");
  // Expecting revision 1 is right because neither the replay nor the stale call wrote anything.
  auto later = store->set_participation_keyed(context("k3", 1), op.id, "acct_m", rsvp("yes"), "acct_m", kNow);
  ASSERT_TRUE(later);
  EXPECT_EQ(std::get<Fresh<Participation>>(*later).value.callsign, "Viper");
}

TEST(OpsParticipation, FieldsApplyAsTheWriteSays) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Operation other = create(*store, params("Other"));
  const Unit foreign = add_unit(*store, other.id, "Foreign");

  ParticipationPatch pct;
  pct.fuel_pct = 150;
  pct.ammo_pct = -5;
  pct.hull_pct = 40;
  const Participation p = join(*store, op.id, "acct_m", pct);
  // Out-of-range percentages are pulled to the nearest bound and not refused: 150 becomes 100, -5
  // becomes -1 and 40 stays as sent.
  EXPECT_EQ(p.fuel_pct, 100);
  EXPECT_EQ(p.ammo_pct, -1);
  EXPECT_EQ(p.hull_pct, 40);
  EXPECT_EQ(p.resources_updated_at, kNow);
  EXPECT_EQ(p.rsvp, "none");

  // A new participation that reports "offline" did not change state.
  ParticipationPatch offline;
  offline.operational_state = "offline";
  EXPECT_EQ(join(*store, op.id, "acct_o", offline).state_changed_at, "");
  ParticipationPatch active;
  active.operational_state = "active";
  active.state_source = "commander";
  // Going from offline to active is a real change of state, so the change time moves to 10:05.
  auto changed = store->set_participation_unkeyed(op.id, "acct_o", active, "acct_1", "2026-03-01T10:05:00Z");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->value.state_changed_at, "2026-03-01T10:05:00Z");
  EXPECT_EQ(changed->value.state_source, "commander");
  // Sends the same state again, now without a source. The change time stays at 10:05 although the
  // write is at 10:06, but the source falls back to "player" and does not keep "commander".
  active.state_source.reset();
  auto same = store->set_participation_unkeyed(op.id, "acct_o", active, "acct_1", "2026-03-01T10:06:00Z");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value.state_changed_at, "2026-03-01T10:05:00Z");
  EXPECT_EQ(same->value.state_source, "player");

  // Nothing changes but the write is still made and journalled.
  auto nothing = store->set_participation_unkeyed(op.id, "acct_o", {}, "acct_1", kNow);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->value.revision, same->value.revision + 1);
  EXPECT_EQ(tags(nothing->events), std::vector<std::string>{"upsertParticipation"});
  EXPECT_EQ(nothing->value.joined_at, kNow);

  // The check-in time is set once: the first true stores 10:07 and a second true at 10:08 leaves
  // it alone. Sending false clears it to empty text.
  ParticipationPatch checkin;
  checkin.checked_in = true;
  EXPECT_EQ(
      store->set_participation_unkeyed(op.id, "acct_o", checkin, "a", "2026-03-01T10:07:00Z")->value.checked_in_at,
      "2026-03-01T10:07:00Z");
  EXPECT_EQ(
      store->set_participation_unkeyed(op.id, "acct_o", checkin, "a", "2026-03-01T10:08:00Z")->value.checked_in_at,
      "2026-03-01T10:07:00Z");
  checkin.checked_in = false;
  EXPECT_EQ(store->set_participation_unkeyed(op.id, "acct_o", checkin, "a", kNow)->value.checked_in_at, "");

  // Each edit starts from an empty patch and sets one bad field. The callsign of 121 characters is
  // one over the limit, and "Yes" fails because the values are matched with their case.
  struct Case {
    std::function<void(ParticipationPatch&)> edit;
    std::string expected;
  } refused[] = {
      {[&](auto& q) { q.unit_id = foreign.id; }, "invalid: unit must belong to the operation"},
      {[](auto& q) { q.current_asset_id = "ea_missing"; }, "invalid: no such event asset in this operation"},
      {[](auto& q) { q.rsvp = "Yes"; }, "invalid: rsvp must be one of yes|maybe|no|none"},
      {[](auto& q) { q.callsign = std::string(121, 'c'); }, "invalid: callsign exceeds 120 characters"},
  };
  for (const auto& c : refused) {
    ParticipationPatch q;
    c.edit(q);
    auto r = store->set_participation_unkeyed(op.id, "acct_m", q, "acct_1", kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }
  EXPECT_EQ(err(store->set_participation_unkeyed("op_missing", "acct_m", {}, "a", kNow).error()), "not found");
}

TEST(OpsParticipation, AssetLabelAndLocationFollowTheirOwnRules) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  exec(f.path, "INSERT INTO ops_event_assets (id, operation_id, label, created_at, updated_at) VALUES ('ea_1', '" +
                   op.id + "', 'Cutlass', 't', 't')");
  // All calls write the same participation, so each one builds on what the previous one left.
  // Refusals are reported with EXPECT because ASSERT cannot be used in a lambda that returns a
  // value; a default record is returned then.
  auto write = [&](const std::function<void(ParticipationPatch&)>& edit, const char* at = kNow) {
    ParticipationPatch p;
    edit(p);
    auto r = store->set_participation_unkeyed(op.id, "acct_m", p, "acct_m", at);
    EXPECT_TRUE(r) << err(r.error());
    return r ? r->value : Participation{};
  };
  // Naming an asset without a label copies the label from the asset row.
  EXPECT_EQ(write([](auto& p) { p.current_asset_id = "ea_1"; }).current_asset_label, "Cutlass");
  // A label sent along with the asset wins over the asset's own.
  EXPECT_EQ(write([](auto& p) {
              p.current_asset_id = "ea_1";
              p.current_asset_label = "Mine";
            }).current_asset_label,
            "Mine");
  // Clearing the asset also clears the label, although this patch does not mention one; "Mine"
  // would otherwise outlive the asset it described.
  const Participation cleared = write([](auto& p) { p.current_asset_id = ""; });
  EXPECT_EQ(cleared.current_asset_id, "");
  EXPECT_EQ(cleared.current_asset_label, "");
  // With no asset a label can still be given on its own, and it is kept.
  EXPECT_EQ(write([](auto& p) {
              p.current_asset_id = "";
              p.current_asset_label = "On foot";
            }).current_asset_label,
            "On foot");

  EXPECT_EQ(write([](auto& p) { p.location = "Area18"; }, "2026-03-01T10:01:00Z").location_updated_at,
            "2026-03-01T10:01:00Z");
  // Sending the same location again does not count as a move, so the time stays at 10:01 even
  // though the write is at 10:02.
  EXPECT_EQ(write([](auto& p) { p.location = "Area18"; }, "2026-03-01T10:02:00Z").location_updated_at,
            "2026-03-01T10:01:00Z");
  // Reporting one resource leaves the others as not reported.
  const Participation fuel = write([](auto& p) { p.ammo_pct = 50; });
  EXPECT_EQ(fuel.fuel_pct, -1);
  EXPECT_EQ(fuel.hull_pct, -1);
  EXPECT_EQ(fuel.ammo_pct, 50);
}

TEST(OpsParticipation, RemovalJournalsOneRecordAndSucceedsOnAnArchivedOperation) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  join(*store, op.id, "acct_m", rsvp("yes"));
  // The member joins before this point because an archived operation refuses participation writes,
  // as the next check shows. Removal is the exception tested after it.
  walk(*store, op.id, {"cancelled", "archived"});
  EXPECT_EQ(err(store->set_participation_unkeyed(op.id, "acct_m", rsvp("no"), "a", kNow).error()),
            "lifecycle: operation is archived");

  auto removed = store->remove_participation(op.id, "acct_m", "acct_1", kNow);
  ASSERT_TRUE(removed) << err(removed.error());
  // This has to stop the test when it fails, because front() on an empty list is undefined
  // behaviour.
  ASSERT_EQ(removed->size(), 1u);
  const auto& record = std::get<ops_op::RemoveParticipation>(removed->front().op);
  EXPECT_EQ(record.operation_id, op.id);
  EXPECT_EQ(record.account_id, "acct_m");
  EXPECT_FALSE(store->get_participation(op.id, "acct_m").value());

  // Removing a member who is already gone gives an error and leaves the journal as it was.
  const auto head = store->journal_head();
  auto absent = store->remove_participation(op.id, "acct_m", "acct_1", kNow);
  ASSERT_FALSE(absent);
  EXPECT_EQ(err(absent.error()), "not found");
  EXPECT_EQ(store->journal_head(), head);
}

TEST(OpsParticipation, ARowWithUnreadablePercentagesReadsZero) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  join(*store, op.id, "acct_m", rsvp("yes"));
  // Puts text into a number column directly, since the store's own calls would not accept it.
  // Reading gives 0 and not -1, and the other percentages of the row still read normally.
  exec(f.path, "UPDATE ops_participations SET fuel_pct = 'lots'");
  auto p = store->get_participation(op.id, "acct_m");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->fuel_pct, 0);
  EXPECT_EQ((*p)->ammo_pct, -1);
}

}  // namespace
