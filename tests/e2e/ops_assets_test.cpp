// Asset definitions, hangars and event assets through the running server:
// who may define, commit, change and withdraw, what a hangar shows to
// others, and what removing a committed hangar entry tells everyone.

#include <set>
#include <string>
#include <vector>

#include "ops_roster_fixture.hpp"

namespace {

using namespace ops_e2e;
using support::outcome;

// The frame kinds these tests watch. An empty settle_any over this set shows that none of the
// three came, and says nothing about other kinds.
const std::set<std::string> kAnyFrame = {"opsEvent", "actionsChanged", "profileCardChanged"};

TEST_F(OpsRoster, DefinitionsAreOpenToCreateAndManagedAfterwards) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto pia = server_.register_member("pia");
  Member b(server_, boss), p(server_, pia);
  ASSERT_TRUE(b.welcomed && p.welcomed);

  // The id in the request is ignored: the server gives its own, which the later calls must use. P
  // holds no special right, so creating is open to members.
  const json def = p.ok("ops.assetDefinition.create", {{"id", "mine"}, {"name", "Cutter"}, {"kind", "ship"}});
  const std::string id = def.value("id", "");
  EXPECT_NE(id, "mine");
  EXPECT_EQ(def["createdBy"], pia.user_id);
  EXPECT_EQ(at(b.frame("opsEvent"), "/payload/event/op/type"), "upsertAssetDefinition");
  // Clears what the creation sent, so that the empty check after the refusals speaks for the
  // refusals alone.
  b.settle_any(kAnyFrame);

  // The two methods check in a different order. Update reads its params first, so a bare 5 gets
  // the 400 even from P; delete checks the right first, so the same 5 gets the 403. Having created
  // the definition gives P no right to change it.
  EXPECT_EQ(p.fail("ops.assetDefinition.update", 5), "400 invalid ops.assetDefinition.update params");
  EXPECT_EQ(p.fail("ops.assetDefinition.update", {{"id", id}, {"name", "Mine"}}),
            "403 permission required: manageOperations");
  EXPECT_EQ(p.fail("ops.assetDefinition.delete", 5), "403 permission required: manageOperations");
  EXPECT_TRUE(b.settle_any(kAnyFrame).empty());
  EXPECT_EQ(b.ok("ops.assetDefinition.update", {{"id", id}, {"name", "Cutter II"}, {"kind", "ship"}})["name"],
            "Cutter II");
  EXPECT_EQ(b.fail("ops.assetDefinition.update", {{"id", "def_none"}, {"name", "X"}, {"kind", "ship"}}),
            "404 not found");

  // A hangar entry keeps its definition; an event asset does not.
  const json entry = p.ok("ops.hangar.upsert", {{"definitionId", id}});
  EXPECT_EQ(b.fail("ops.assetDefinition.delete", {{"id", id}}), "409 definition is referenced by hangar entries");
  // Once the entry that held the definition is gone, the same delete goes through.
  p.ok("ops.hangar.remove", {{"id", entry["id"]}});
  EXPECT_EQ(b.ok("ops.assetDefinition.delete", {{"id", id}}), json({{"deleted", id}}));
}

TEST_F(OpsRoster, HangarsShowOthersWhatIsNotPrivateAndSendNothing) {
  server_.register_member("owner");
  const auto pia = server_.register_member("pia");
  const auto tom = server_.register_member("tom");
  Member p(server_, pia), t(server_, tom);
  ASSERT_TRUE(p.welcomed && t.welcomed);
  const std::string def = p.ok("ops.assetDefinition.create", {{"name", "Cutter"}, {"kind", "ship"}}).value("id", "");
  t.settle_any(kAnyFrame);
  p.settle_any(kAnyFrame);

  // Three entries follow, each open in a different way: this one is visible to the organisation
  // and offered for operations, the second is private though available, the third takes the
  // defaults. The owner therefore lists 3, tom lists 2, and just this one is contributable.
  const json shown = p.ok("ops.hangar.upsert", {{"definitionId", def}, {"availability", "for_operations"}});
  EXPECT_EQ(shown["visibility"], "org");
  EXPECT_EQ(shown["status"], "ready");
  EXPECT_EQ(shown["definitionName"], "Cutter");
  const json hidden =
      p.ok("ops.hangar.upsert", {{"definitionId", def}, {"visibility", "private"}, {"availability", "always"}});
  p.ok("ops.hangar.upsert", {{"definitionId", def}});
  EXPECT_TRUE(t.settle_any(kAnyFrame).empty());
  EXPECT_TRUE(p.settle_any(kAnyFrame).empty());

  // No accountId, an empty one and the caller's own all mean the caller's hangar, the private
  // entry included.
  for (const json& params : {json::object(), json({{"accountId", ""}}), json({{"accountId", pia.user_id}})})
    EXPECT_EQ(p.ok("ops.hangar.list", params).size(), 3u) << params.dump();
  const json seen = t.ok("ops.hangar.list", {{"accountId", pia.user_id}});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& e : seen) EXPECT_NE(e["id"], hidden["id"]);
  const json offered = t.ok("ops.hangar.contributable", nullptr);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0]["id"], shown["id"]);

  EXPECT_EQ(t.fail("ops.hangar.upsert", {{"id", shown["id"]}, {"definitionId", def}}),
            "409 not the owner of this asset");
  EXPECT_EQ(t.fail("ops.hangar.remove", {{"id", shown["id"]}}), "409 not the owner of this asset");
  EXPECT_EQ(t.fail("ops.hangar.remove", {{"id", "own_none"}}), "404 not found");
  EXPECT_TRUE(p.settle_any(kAnyFrame).empty());
}

TEST_F(OpsRoster, EventAssetsAreCommittedByOwnersWhoJoinedOrByLeaders) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto pia = server_.register_member("pia");
  const auto tom = server_.register_member("tom");
  const auto lead = server_.register_member("lead");
  Member b(server_, boss), p(server_, pia), t(server_, tom), l(server_, lead);
  ASSERT_TRUE(b.welcomed && p.welcomed && t.welcomed && l.welcomed);
  const std::string def = p.ok("ops.assetDefinition.create", {{"name", "Cutter"}, {"kind", "ship"}}).value("id", "");
  const std::string own = p.ok("ops.hangar.upsert", {{"definitionId", def}}).value("id", "");
  const std::string toms = t.ok("ops.hangar.upsert", {{"definitionId", def}}).value("id", "");
  // The boss owns the operation, lead gets authority through the unit, pia owns the asset, and tom
  // takes no part, which makes his connection the one to watch.
  const std::string op = make_op(b);
  const std::string unit = make_unit(b, op, "", lead.user_id);
  const std::string other_op = make_op(b);
  // Called for its effect: it empties tom's queue, so the later empty checks cover just the calls
  // in between.
  changes(t);

  const std::string refused = "403 operations authority required";
  const json commit_own = {{"operationId", op}, {"ownedAssetId", own}};
  // Three refusals with one text: an own entry before joining, a bare definition, and somebody
  // else's entry. Joining lifts the first, as the same params succeed below.
  EXPECT_EQ(p.fail("ops.eventAsset.commit", commit_own), refused);  // not joined yet
  EXPECT_EQ(p.fail("ops.eventAsset.commit", {{"operationId", op}, {"definitionId", def}}), refused);
  EXPECT_EQ(p.fail("ops.eventAsset.commit", {{"operationId", op}, {"ownedAssetId", toms}}), refused);
  EXPECT_TRUE(changes(t).empty());
  join(b, p, op);
  const json committed = p.ok("ops.eventAsset.commit", commit_own);
  EXPECT_EQ(committed["committedBy"], pia.user_id);
  EXPECT_EQ(committed["status"], "committed");
  // call() keeps the whole reply, as both the message and the error kind are checked.
  const json again = p.call("ops.eventAsset.commit", commit_own);
  EXPECT_EQ(outcome(again), "409 asset is already committed to this operation");
  EXPECT_EQ(at(again, "/error/kind"), "conflict");

  // A leader commits a bare definition, but not an entry held back by its owner.
  const json bare = l.ok("ops.eventAsset.commit", {{"operationId", op}, {"definitionId", def}, {"unitId", unit}});
  EXPECT_EQ(bare["label"], "Cutter");
  // Tom's entry was made without an availability. The manager's right does not override that, so
  // the refusal is a conflict and not a 403.
  const json held = b.call("ops.eventAsset.commit", {{"operationId", op}, {"ownedAssetId", toms}});
  EXPECT_EQ(outcome(held), "409 the owner has not made this asset available for operations");
  EXPECT_EQ(at(held, "/error/kind"), "conflict");

  // The unit leader changes what they did not commit, but may not withdraw it.
  const std::string asset = committed["id"];
  EXPECT_EQ(l.ok("ops.eventAsset.update", {{"id", asset}, {"status", "active"}})["status"], "active");
  changes(t);
  EXPECT_EQ(t.fail("ops.eventAsset.update", {{"id", asset}, {"status", "disabled"}}), refused);
  EXPECT_EQ(l.fail("ops.eventAsset.remove", {{"id", asset}}), refused);
  EXPECT_TRUE(changes(t).empty());
  // The asset is looked up before the right is checked: lead, refused on an existing asset just
  // above, gets a 404 for an unknown one.
  EXPECT_EQ(l.fail("ops.eventAsset.remove", {{"id", "eva_none"}}), "404 no such event asset");
  EXPECT_EQ(b.ok("ops.eventAsset.remove", {{"id", bare["id"]}}), json({{"removed", bare["id"]}}));

  // Removing the entry withdraws it from both operations, then one actionsChanged.
  join(b, p, other_op);
  // The same entry is now committed twice, active in the first operation and committed in the
  // second, so its removal must withdraw two event assets.
  p.ok("ops.eventAsset.commit", {{"operationId", other_op}, {"ownedAssetId", own}});
  changes(t);
  EXPECT_EQ(p.ok("ops.hangar.remove", {{"id", own}}), json({{"removed", own}}));
  const auto seen = t.settle_any({"opsEvent", "actionsChanged"});
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(at(seen[i], "/event/op/type"), "upsertEventAsset");
    EXPECT_EQ(at(seen[i], "/event/op/asset/status"), "withdrawn");
  }
  EXPECT_EQ(seen[2]["type"], "actionsChanged");
}

}  // namespace
