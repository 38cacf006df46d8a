// The assets and availability checks: retired assets in use, owned assets
// booked twice, the operation's own time and what its time clashes with.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace assets_availability_test {

using namespace pf_test;

// One case of a table test. The setup changes a fresh Bench, and want holds the exact brief lines
// in result order; an empty want says that the check must find nothing.
struct Row {
  const char* name;
  std::function<void(Bench&)> setup;
  std::vector<std::string> want;
};

// Each row gets a Bench of its own, so no setup leaks into the next row. EXPECT lets the remaining
// rows run after a mismatch, and the trace names the row that failed.
void expect_rows(const char* check, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    EXPECT_EQ(b.briefs(check), row.want);
  }
}

// A participation tied to an asset by current_asset_id alone; its unit stays empty, so the asset
// counts as used through the member and not through a unit.
operations::Participation aboard(std::string account, std::string asset_id, std::string rsvp = "yes") {
  auto p = part(std::move(account), std::move(rsvp));
  p.current_asset_id = std::move(asset_id);
  return p;
}

// An asset that is destroyed, withdrawn or disabled is reported when a unit holds it or a member
// of the same operation is aboard; the status alone is not enough, and "damaged" still counts as
// in service.
TEST(AssetsCheck, RetiredAssetsGivenToAUnitOrCarryingMembers) {
  // The end that the expected lines share: hint, reference to the asset, provenance and, as the
  // observed time, the updated_at that asset() sets.
  const std::string tail = "|pfl.assets.unavailable.hint|eventAsset:ea_1:Ship ea_1|reported|2026-02-23T08:00:00Z";
  expect_rows(
      "assets",
      {
          {"destroyed, used by no unit and nobody", [](Bench& b) { b.ops.event_assets = {asset("ea_1", {}, "destroyed")}; },
           {}},
          {"destroyed and given to a unit",
           [](Bench& b) {
             // With the unit present the finding shows its name, "Unit u_1"; the next row leaves
             // the unit out and expects the bare id "u_gone" in its place.
             b.ops.units = {unit("u_1")};
             b.ops.event_assets = {asset("ea_1", {}, "destroyed", "u_1")};
           },
           {"assets:ea_1:unavailable|warning|pfl.assets.unavailable{asset=Ship ea_1,status=destroyed,unit=Unit u_1}" +
            tail}},
          {"withdrawn and given to a unit the operation does not have",
           [](Bench& b) { b.ops.event_assets = {asset("ea_1", {}, "withdrawn", "u_gone")}; },
           {"assets:ea_1:unavailable|warning|pfl.assets.unavailable{asset=Ship ea_1,status=withdrawn,unit=u_gone}" +
            tail}},
          {"disabled with a member aboard, even one who declined",
           [](Bench& b) {
             // The asset has no unit, so the member's current_asset_id is what triggers the
             // finding and unit= stays empty. The "no" shows that the answer to the invitation
             // plays no part in this.
             b.ops.event_assets = {asset("ea_1", {}, "disabled")};
             b.ops.participations.push_back(aboard("acc_a", "ea_1", "no"));
           },
           {"assets:ea_1:unavailable|warning|pfl.assets.unavailable{asset=Ship ea_1,status=disabled,unit=}" + tail}},
          {"aboard only in another operation",
           [](Bench& b) {
             b.ops.event_assets = {asset("ea_1", {}, "disabled")};
             auto p = aboard("acc_a", "ea_1");
             // The same asset and member as in the row before, but under op_2: participations of
             // other operations must not count for op_1.
             p.operation_id = "op_2";
             b.ops.participations.push_back(p);
           },
           {}},
          {"in service", [](Bench& b) { b.ops.event_assets = {asset("ea_1", {}, "damaged", "u_1")}; }, {}},
          {"no assets but units",
           [](Bench& b) { b.ops.units = {unit("u_1")}; },
           {"assets:op_1:none|suggestion|pfl.assets.none{}|pfl.assets.none.hint|operation:op_1:Name of op_1|derived|"}},
          {"no assets and no units", [](Bench&) {}, {}},
      });
}

TEST(AssetsCheck, OwnedAssetBookedByAnotherOperationAtTheSameTime) {
  Bench b;
  auto mine = asset("ea_1");
  // The two event assets have different ids and labels; the common owned_asset_id is what makes
  // them one ship booked twice.
  mine.owned_asset_id = "own_1";
  auto theirs = asset("ea_9", {}, "committed", "", "op_2");
  theirs.owned_asset_id = "own_1";
  b.ops.event_assets = {mine, theirs};
  // op_2 starts at 20:00, one hour after op_1, and still counts as the same time. The finding
  // takes its id, its reference and its observed time from op_2, but the label "Ship ea_1" from
  // op_1's own asset.
  b.ops.operations.push_back(operation("op_2", "published", "2026-03-06T20:00:00Z"));
  EXPECT_EQ(b.briefs("assets"),
            (std::vector<std::string>{"assets:op_2:Ship ea_1:double|warning|pfl.assets.doubleBooked{asset=Ship ea_1,"
                                      "other=Name of op_2}|pfl.assets.doubleBooked.hint|conflict:op_2:Name of op_2|"
                                      "derived|2026-03-06T20:00:00Z"}));
  // The shared asset is the clash; there is no separate time overlap.
  EXPECT_TRUE(b.briefs("availability").empty());
}

TEST(AvailabilityCheck, TheOperationsOwnTime) {
  auto timed = [](std::string status, std::string scheduled_at, std::string started_at = "") {
    // The values are captured by copy because the returned closure runs later, in expect_rows,
    // when timed's parameters no longer exist.
    return [=](Bench& b) {
      b.op().status = status;
      b.op().scheduled_at = scheduled_at;
      b.op().started_at = started_at;
    };
  };
  // The line ends with an empty observed time, as there is no time to show.
  const std::string unscheduled =
      "availability:op_1:unscheduled|info|pfl.avail.unscheduled{}|pfl.avail.unscheduled.hint|"
      "operation:op_1:Name of op_1|unknown|";
  // Overdue is expected for a published operation whose time lies strictly before now: 09:59:59 is
  // reported, 10:00:00, equal to kNow, is not. A time that cannot be read counts as overdue too. A
  // missing time matters while the operation is a draft or published, not once it has started or
  // ended.
  expect_rows(
      "availability",
      {
          {"published and passed", timed("published", "2026-03-01T09:59:59Z"),
           {"availability:op_1:overdue|warning|pfl.avail.overdue{at=2026-03-01T09:59:59Z}|pfl.avail.overdue.hint|"
            "operation:op_1:Name of op_1|derived|2026-03-01T09:59:59Z"}},
          {"published and starting now", timed("published", kNow), {}},
          {"published with an unreadable time", timed("published", "Friday evening"),
           {"availability:op_1:overdue|warning|pfl.avail.overdue{at=Friday evening}|pfl.avail.overdue.hint|"
            "operation:op_1:Name of op_1|derived|Friday evening"}},
          {"staging and passed", timed("staging", "2026-03-01T09:00:00Z"), {}},
          {"live and passed", timed("live", "2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z"), {}},
          {"draft without a time", timed("draft", ""), {unscheduled}},
          {"published without a time", timed("published", ""), {unscheduled}},
          {"started without a time", timed("live", "", "2026-03-01T09:00:00Z"), {}},
          {"completed without a time", timed("completed", ""), {}},
          {"cancelled without a time", timed("cancelled", ""), {}},
          {"aborted without a time", timed("aborted", ""), {}},
          {"archived without a time", timed("archived", ""), {}},
      });
}

TEST(AvailabilityCheck, ClashesWithOtherOperationsBlackoutsAndAbsences) {
  Bench b;
  // op_2 shares acc_a, op_3 shares nobody; both overlap op_1.
  b.ops.operations.push_back(operation("op_2", "published", "2026-03-06T20:00:00Z"));
  // It starts half an hour after op_1 and shares no participant, so it is expected as an info
  // finding about the organisation and not as a personal clash.
  b.ops.operations.push_back(operation("op_3", "published", "2026-03-06T19:30:00Z"));
  b.ops.participations.push_back(part("acc_a", "yes"));
  // The same account in op_2. That makes op_2 a personal clash for acc_a, and the expected list
  // has no orgOverlap line for op_2 besides it.
  b.ops.participations.push_back(part("acc_a", "yes", "", "op_2"));
  b.ops.participations.push_back(part("acc_b", "maybe"));
  b.ops.participations.push_back(part("acc_c", "yes"));
  // Only acc_b gets a member summary, so it appears as "bea", while acc_a and acc_c appear under
  // their account ids.
  b.member("acc_b", "bea");

  schedule::Blackout blackout;
  blackout.id = "blk_1";
  blackout.name = "Patch day";
  // The blackout runs from 18:00 to 20:00 and so covers the start at 19:00. The finding's observed
  // time is that 19:00, not the blackout's own beginning.
  blackout.starts_at = "2026-03-06T18:00:00Z";
  blackout.ends_at = "2026-03-06T20:00:00Z";
  b.schedule.blackouts = {blackout};
  auto absence = [](std::string id, std::string account, std::string note) {
    schedule::AvailabilityRule r;
    r.id = std::move(id);
    r.account_id = std::move(account);
    r.kind = "absence";
    // The absence begins 90 minutes after op_1's start and must still be found, so comparing it
    // with the start alone would not do.
    r.starts_at = "2026-03-06T20:30:00Z";
    r.ends_at = "2026-03-07T00:00:00Z";
    r.note = std::move(note);
    return r;
  };
  // acc_c said yes and left a note, acc_b said maybe and left none. The first absence is expected
  // as a warning that quotes the note, the second as a suggestion with an empty one.
  b.schedule.availability = {absence("avl_c", "acc_c", "dentist"), absence("avl_b", "acc_b", "")};

  // Severity comes first, then the id: the warnings run acc_a, acc_c, blk_1, and acc_b follows as
  // a suggestion although its id sorts before acc_c's.
  EXPECT_EQ(b.briefs("availability"),
            (std::vector<std::string>{
                "availability:acc_a:op_2:personal|warning|pfl.avail.personalConflict{name=acc_a,other=Name of op_2}|"
                "pfl.avail.personalConflict.hint|participant:acc_a:acc_a,conflict:op_2:Name of op_2|derived|"
                "2026-03-06T20:00:00Z",
                "availability:acc_c:avl_c:absence|warning|pfl.avail.absenceNote{name=acc_c,note=dentist}|"
                "pfl.avail.absence.hint|participant:acc_c:acc_c,availability:avl_c:dentist|reported|"
                "2026-03-06T20:30:00Z",
                "availability:blk_1:blackout|warning|pfl.avail.blackout{name=Patch day}|pfl.avail.blackout.hint|"
                "blackout:blk_1:Patch day|derived|2026-03-06T19:00:00Z",
                "availability:acc_b:avl_b:absence|suggestion|pfl.avail.absence{name=bea,note=}|pfl.avail.absence.hint|"
                "participant:acc_b:bea,availability:avl_b:|reported|2026-03-06T20:30:00Z",
                "availability:op_3:orgOverlap|info|pfl.avail.orgOverlap{other=Name of op_3}||"
                "conflict:op_3:Name of op_3|derived|2026-03-06T19:30:00Z",
            }));
}

}  // namespace assets_availability_test
