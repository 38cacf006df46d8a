// Operations profiles and qualifications through the running server: a
// member's own profile with its conditional saves and the card-changed
// broadcast, what others see of it, and the manager-only qualifications.

#include <string>
#include <vector>

#include "ops_roster_fixture.hpp"

namespace {

using namespace ops_e2e;
using support::outcome;

// Two connections are open so that each save can be checked from the saver's side and from a
// bystander's. The steps depend on their order: the bare view others get is checked before the
// last save opens the profile, and the guarded save uses the stamp from the first reply.
TEST_F(OpsRoster, AMemberKeepsTheirOwnProfile) {
  server_.register_member("owner");
  const auto pia = server_.register_member("pia");
  const auto tom = server_.register_member("tom");
  Member p(server_, pia), t(server_, tom);
  ASSERT_TRUE(p.welcomed && t.welcomed);

  const json first = p.ok("ops.profile.set", {{"callsign", "Viper"}});
  EXPECT_EQ(first["visibility"], "private");  // a first save starts from the bare profile
  EXPECT_EQ(first["callsign"], "Viper");
  const std::string stamp = first.value("updatedAt", "");
  EXPECT_FALSE(stamp.empty());
  // The payload is compared whole, so the broadcast holds the account id and the type and no
  // profile field. A client has to fetch the card again to learn what changed.
  for (Member* m : {&p, &t}) {
    const json card = m->frame("profileCardChanged");
    EXPECT_EQ(card["payload"], json({{"accountId", pia.user_id}, {"type", "profileCardChanged"}}));
  }
  EXPECT_TRUE(t.settle_any({"opsEvent", "actionsChanged"}).empty());

  // An empty expectedUpdatedAt counts as a stamp and is compared, unlike a key left out. The first
  // save has already given the profile a stamp, so "" no longer matches.
  const json stale = p.call("ops.profile.set", {{"expectedUpdatedAt", ""}, {"bio", "late"}});
  EXPECT_EQ(outcome(stale), "409 this profile changed since you loaded it — reload it and try again");
  EXPECT_EQ(at(stale, "/error/kind"), "stale");
  EXPECT_TRUE(t.settle("profileCardChanged").empty());
  // The refused save wrote nothing, so the stamp from the first reply still matches. Only bio is
  // sent, and callsign staying "Viper" shows that a save merges the given fields and does not
  // replace the whole profile.
  const json second = p.ok("ops.profile.set", {{"expectedUpdatedAt", stamp}, {"bio", "on time"}});
  EXPECT_EQ(second["callsign"], "Viper");
  EXPECT_EQ(second["bio"], "on time");
  EXPECT_NE(second["updatedAt"], stamp);
  EXPECT_EQ(p.fail("ops.profile.set", {{"accentColor", "red"}}), "400 accentColor must be a hex colour like #35e0e0");

  // Others see a private profile bare; its owner sees it whole.
  EXPECT_EQ(t.ok("ops.profile.get", {{"accountId", pia.user_id}}), json({{"accountId", pia.user_id},
                                                                         {"accentColor", ""},
                                                                         {"avatarImage", ""},
                                                                         {"bannerImage", ""},
                                                                         {"bio", ""},
                                                                         {"callsign", ""},
                                                                         {"declaredFleet", ""},
                                                                         {"handle", ""},
                                                                         {"preferredAssetId", ""},
                                                                         {"preferredLoadout", ""},
                                                                         {"preferredRole", ""},
                                                                         {"updatedAt", ""},
                                                                         {"visibility", "private"},
                                                                         {"voiceLine", ""},
                                                                         {"voiceLineName", ""}}));
  EXPECT_EQ(p.ok("ops.profile.get", json::object())["bio"], "on time");
  // A wrongly typed accountId is refused; it does not fall back to the caller's own profile, as a
  // missing one does in the line above.
  EXPECT_EQ(p.fail("ops.profile.get", {{"accountId", 5}}), "400 invalid ops.profile.get params");
  p.ok("ops.profile.set", {{"visibility", "org"}});
  EXPECT_EQ(t.ok("ops.profile.get", {{"accountId", pia.user_id}})["callsign"], "Viper");
}

// The profiles are written straight into the store because the cases need twelve of them, one
// private, without twelve accounts. These ids are never registered, so the lookups go by stored
// profiles and not by known members.
TEST_F(OpsRoster, ProfileListsAndCardsLookAtTheirFirstIds) {
  server_.register_member("owner");
  const auto viewer = server_.register_member("viewer");
  // The server is down while the test writes to its store, and the inner block ends the test's own
  // handle before the restart. The viewer's account was made before the stop and has to outlive
  // it.
  server_.stop();
  std::vector<std::string> ids;
  {
    auto seeded = store();
    ASSERT_TRUE(seeded);
    for (int i = 0; i < 12; ++i) {
      operations::ProfileInput in;
      in.callsign = "C" + std::to_string(i);
      in.visibility = i == 1 ? "private" : "org";
      ids.push_back("usr_seed" + std::to_string(i));
      ASSERT_TRUE(seeded->upsert_profile(ids.back(), in, "2026-03-01T10:00:00Z", std::nullopt));
    }
  }
  server_.restart();
  Member v(server_, viewer);
  ASSERT_TRUE(v.welcomed);

  // Ten ids are sent, two more than are looked at. Position 1 is the private profile and position
  // 2 becomes an id with no profile at all.
  std::vector<std::string> ten(ids.begin(), ids.begin() + 10);
  ten[2] = "usr_nobody";
  const json cards = v.ok("ops.profile.cards", {{"accountIds", ten}});
  // The first 8 ids, without the private profile and the one never saved.
  std::vector<std::string> carded;
  for (const auto& c : cards) carded.push_back(c["accountId"]);
  // The cut comes before the filter. Positions 0 to 7 are looked at and 1 and 2 drop out, which
  // leaves six. Filtering first would have let ids 8 and 9, both visible, fill the places.
  EXPECT_EQ(carded, std::vector<std::string>({ids[0], ids[3], ids[4], ids[5], ids[6], ids[7]}));
  EXPECT_EQ(cards[0], json({{"accentColor", ""}, {"accountId", ids[0]}, {"avatarImage", ""}, {"callsign", "C0"}}));
  // Unlike the cards, the list answers for each id it looks at, the private and the unknown one
  // included: 8 entries here, not 6. A repeated id is not merged either, so two equal ids give two
  // entries.
  EXPECT_EQ(v.ok("ops.profile.list", {{"accountIds", ten}}).size(), 8u);
  EXPECT_EQ(v.ok("ops.profile.list", {{"accountIds", {ids[0], ids[0]}}}).size(), 2u);
}

TEST_F(OpsRoster, QualificationsNeedManageOperations) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto pia = server_.register_member("pia");
  Member b(server_, boss), p(server_, pia);
  ASSERT_TRUE(b.welcomed && p.welcomed);

  // The params are deliberately not an object. A 403 here shows that the permission is tested
  // before the params are read; the manager sends the same 5 below and gets the 400.
  for (const char* method :
       {"ops.qualification.upsert", "ops.qualification.delete", "ops.qualification.grant", "ops.qualification.revoke"})
    EXPECT_EQ(p.fail(method, 5), "403 permission required: manageOperations") << method;
  EXPECT_TRUE(p.settle_any({"opsEvent", "actionsChanged"}).empty());
  EXPECT_EQ(b.fail("ops.qualification.upsert", 5), "400 invalid ops.qualification.upsert params");
  EXPECT_EQ(b.fail("ops.qualification.upsert", {{"name", " "}}), "400 name is required");

  const json qual = b.ok("ops.qualification.upsert", {{"name", "Pilot"}});
  const std::string id = qual.value("id", "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("qual_", 0), 0u) << id;
  EXPECT_EQ(qual["revision"], 1);
  EXPECT_EQ(at(p.frame("opsEvent"), "/payload/event/op/type"), "upsertQualification");
  EXPECT_EQ(b.ok("ops.qualification.upsert", {{"id", id}, {"name", "Pilot II"}})["revision"], 2);

  const json grant = b.ok("ops.qualification.grant", {{"accountId", pia.user_id},
                                                      {"qualificationId", id},
                                                      {"expiresAt", "2027-01-01T00:00:00Z"},
                                                      {"notes", "checkride"}});
  EXPECT_EQ(grant["grantedBy"], boss.user_id);
  EXPECT_EQ(grant["expiresAt"], "2027-01-01T00:00:00Z");
  EXPECT_EQ(b.ok("ops.qualification.revoke", {{"accountId", pia.user_id}, {"qualificationId", id}}),
            json({{"revoked", true}}));
  // The grant is made again after the revoke so that the delete has one to take with it. Without
  // this line the empty memberQualifications below would prove nothing about the delete. Leaving
  // out expiresAt and notes is accepted too.
  b.ok("ops.qualification.grant", {{"accountId", pia.user_id}, {"qualificationId", id}});
  EXPECT_EQ(b.ok("ops.qualification.delete", {{"id", id}}), json({{"deleted", id}}));
  const json snap = p.ok("ops.snapshot", json::object());
  EXPECT_TRUE(snap["qualifications"].empty());
  EXPECT_TRUE(snap["memberQualifications"].empty());
}

}  // namespace
