// The catalogue's automatic refresh against the real server and the local
// HTTPS fake of the game-data services. Slow by nature: the server's first
// check comes 30 s after its start.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_game_data.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace {

using nlohmann::json;
using support::at;

// Asks the server anew on each call, so it can be used before and after a run to see a change. The
// list is limited to patch 4.0.2, and an id that is not in it gives null, which fails a comparison
// with a state name.
json snapshot_state(support::Member& m, const std::string& id) {
  for (const auto& s : m.ok("catalog.snapshots", {{"patch", "4.0.2"}}))
    if (s["id"] == id) return s["state"];
  return nullptr;
}

TEST(CatalogAutoRefreshSlow, TheSchedulerSyncsAndPromotesADueProvider) {
  // Declared before the server so that it is destroyed after it: the server has its address and CA
  // file from the environment and may call it until it stops.
  support::FakeGameData fake;
  support::TestServer server({{"QUORVANE_SCWIKI_API_BASE", fake.wiki_base()},
                              {"QUORVANE_PROVIDER_CA_FILE", fake.ca_file().string()}},
                             /*with_admin=*/true);
  const auto account = server.register_member("manager");
  ASSERT_EQ(server.admin("PUT", "/admin/members/" + account.user_id + "/roles",
                         R"({"roleIds":["role_owner","role_member"]})")
                .status,
            200);
  support::Member m(server, account);
  ASSERT_TRUE(m.welcomed);
  m.ok("catalog.setProviderState", {{"providerId", "scwiki"}, {"state", "enabled"}});
  // Six hours is far beyond the 90 s wait below, so the run seen there cannot come from an
  // interval that has elapsed.
  json setting = m.ok("catalog.autoRefresh", {{"providerId", "scwiki"}, {"set", true}, {"enabled", true},
                                              {"everyHours", 6}, {"kinds", {"ship"}}, {"autoPromote", true}});
  ASSERT_EQ(setting["autoPromote"], true) << setting;

  const std::string page2 = support::FakeGameData::wiki_page_target("vehicles", 2, 50, "4.0.2");
  // Page 2 is the last request expected, so once it arrives the exact list below can check the
  // order and that nothing else was fetched.
  ASSERT_TRUE(fake.wait_for(page2, 1, std::chrono::seconds(90))) << server.process().err();
  EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/wiki/api/game-versions/default",
                                                       support::FakeGameData::wiki_page_target("vehicles", 1, 50, "4.0.2"),
                                                       page2}));
  // A served page does not mean a finished run, so the stored run, snapshot and audit entry are
  // read only after this event.
  json event = at(m.frame("catalogSync"), "/payload");
  ASSERT_EQ(event["state"], "succeeded") << event;
  const std::string run = event["runId"];
  const std::string snapshot = event["snapshotId"];
  const json row = at(m.ok("catalog.syncRuns", {{"providerId", "scwiki"}}), "/runs/0");
  EXPECT_EQ(row["id"], run);
  EXPECT_EQ(row["startedBy"], "scheduler");
  EXPECT_EQ(snapshot_state(m, snapshot), "promoted");
  // Comparing the whole list also proves that there was just one promotion.
  EXPECT_EQ(support::audit_details(server.dir() / "data", "catalog.promote"),
            std::vector<json>{(json{{"actor", "scheduler"}, {"autoPromote", true}, {"providerId", "scwiki"},
                                    {"runId", run}, {"snapshotId", snapshot}})});
  const std::string err = server.process().err();
  EXPECT_NE(err.find("[catalog] auto-refresh started for scwiki (run " + run + ")\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[catalog] auto-refresh promoted " + snapshot + " (run " + run + ")\n"), std::string::npos) << err;

  // A run of the same provider started by a member waits for a promotion.
  fake.set(support::FakeGameData::wiki_page_target("vehicles", 1, 50, "4.0.2"),
           support::FakeGameData::wiki_page(R"([{"uuid":"v-new","name":"Corsair"}])", "2"));
  const std::string by_hand = m.ok("catalog.sync", {{"providerId", "scwiki"}, {"kinds", {"ship"}}, {"patch", "4.0.2"}})["runId"];
  // Matched by run id, so that another run's event is not taken for this one; a payload without an
  // id yields "" and is passed over.
  event = at(m.frame("catalogSync", [&](const json& p) { return p.value("runId", "") == by_hand; }), "/payload");
  ASSERT_EQ(event["state"], "succeeded") << event;
  // Automatic promotion is still on here, yet the new snapshot stays a candidate, the earlier one
  // stays promoted and the audit count stays at 1.
  EXPECT_EQ(snapshot_state(m, event["snapshotId"]), "candidate");
  EXPECT_EQ(snapshot_state(m, snapshot), "promoted");
  EXPECT_EQ(support::audit_details(server.dir() / "data", "catalog.promote").size(), 1u);
  EXPECT_EQ(server.process().err().find("(run " + by_hand + ")"), std::string::npos);
}

}  // namespace
