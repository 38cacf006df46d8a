// Catalogue sync runs against the real server, pointed at the local HTTPS
// fake of the game-data services: enabling the gated provider, a run from
// request to promoted prices, its failures, cancel and concurrent starts,
// the refresh setting, a run cut short by a restart, and the Wiki runs with
// their patch, pages, dry runs, failures and cancel.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "support/fake_game_data.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace fs = std::filesystem;

namespace catalog_sync_test {

using nlohmann::json;
using support::at;
using support::Member;

// The last four characters are what the secret's hint has to show; the whole value may appear only
// in the headers sent to the provider.
const std::string kToken = "tok_SYNCSECRET4321";
// Separator inside the server's longer error texts. Those texts are compared whole, so the bytes
// and the spaces around them have to match exactly.
const std::string kDash = " \xE2\x80\x94 ";

// Fixture that gives each test its own fake, server and data folder, with two connections: a
// manager holding the owner role and a plain member used to check what others may see.
class CatalogSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // env() reads the addresses from fake_, which as a member object already exists when SetUp
    // runs.
    server_ = std::make_unique<support::TestServer>(env(), /*with_admin=*/true);
    const auto m = server_->register_member("manager");
    // The roles are set before the manager's connection is opened, so it has them from its first
    // request.
    ASSERT_EQ(server_->admin("PUT", "/admin/members/" + m.user_id + "/roles",
                             R"({"roleIds":["role_owner","role_member"]})")
                  .status,
              200);
    manager_ = std::make_unique<Member>(*server_, m);
    user_ = std::make_unique<Member>(*server_, server_->register_member("user"));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // connections without checking them again.
    ASSERT_TRUE(manager_->welcomed && user_->welcomed);
  }
  void TearDown() override {
    // A test can end with a route still on hold, as the restart test does, so held answers are let
    // go before the connections and the server are destroyed.
    fake_.release();
    if (HasFailure()) std::cerr << "server stderr:\n" << server_->process().err();
  }

  // Points both providers at the fake and names the CA file for its HTTPS certificate. The restart
  // test uses the same map, so its second server talks to the same fake.
  support::TestServer::Env env() const {
    return {{"QUORVANE_UEX_API_BASE", fake_.uex_base()},
            {"QUORVANE_SCWIKI_API_BASE", fake_.wiki_base()},
            {"QUORVANE_PROVIDER_CA_FILE", fake_.ca_file().string()}};
  }
  fs::path data() const { return server_->dir() / "data"; }

  // Permission and token through the admin plane, then the state.
  void enable_uex() {
    // The order matters: while the provider is gated, enabling it is answered with 409, so
    // permission and token go in before the state is changed. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(server_->admin("PUT", "/admin/providers/uex/permission",
                             R"({"reference":"licence mail 2026-01","recordedBy":"owner"})")
                  .status,
              200);
    ASSERT_EQ(server_->admin("PUT", "/admin/providers/uex/secret",
                             json{{"token", kToken}, {"clientVersion", "2.0"}}.dump())
                  .status,
              200);
    json p = manager_->ok("catalog.setProviderState", {{"providerId", "uex"}, {"state", "enabled"}});
    ASSERT_EQ(p["state"], "enabled") << p;
  }

  // Returns once the run is accepted, not when it is done; finished() waits for the end. A reply
  // without a runId gives an empty string.
  std::string start(json params) {
    json r = manager_->ok("catalog.sync", std::move(params));
    EXPECT_EQ(r["httpEnabled"], true);
    return r.value("runId", "");
  }

  // The completion event of the run, as both connections got it.
  json finished(const std::string& run_id) {
    // Matching on the run id keeps the event of an earlier run in the same test from being taken
    // for this one.
    const auto of_run = [&](const json& p) { return p.value("runId", "") == run_id; };
    json a = manager_->frame("catalogSync", of_run);
    json b = user_->frame("catalogSync", of_run);
    EXPECT_EQ(at(a, "/payload"), at(b, "/payload"));
    return at(a, "/payload");
  }

  // Gives a null json when the run is not listed, so a caller's check on a field fails on the
  // comparison instead of throwing.
  json run_row(const std::string& run_id, const std::string& provider = "uex") {
    const json listed = manager_->ok("catalog.syncRuns", {{"providerId", provider}});
    for (const auto& r : listed["runs"])
      if (r["id"] == run_id) return r;
    return nullptr;
  }

  // Members are destroyed in reverse order: the connections go first, then the server they refer
  // to, and the fake last, so the server never outlives the addresses it was given.
  support::FakeGameData fake_;
  std::unique_ptr<support::TestServer> server_;
  std::unique_ptr<Member> manager_;
  std::unique_ptr<Member> user_;
};

TEST_F(CatalogSync, RunFromRequestToPromotedPrices) {
  Member& m = *manager_;
  // Has to come before enable_uex(), since the refusal is only given while the provider is still
  // gated.
  EXPECT_EQ(m.fail("catalog.setProviderState", {{"providerId", "uex"}, {"state", "enabled"}}),
            "409 provider is gated by its terms; enablement is an owner decision recorded outside the app");
  EXPECT_EQ(m.ok("catalog.providerPermission", {{"providerId", "uex"}}), (json{{"permission", nullptr}, {"providerId", "uex"}}));
  enable_uex();
  EXPECT_EQ(at(m.ok("catalog.providerPermission", {{"providerId", "uex"}}), "/permission/reference"),
            "licence mail 2026-01");
  json secret = m.ok("catalog.providerSecret", {{"providerId", "uex"}});
  EXPECT_EQ(secret["configured"], true);
  EXPECT_EQ(secret["hint"], "4321");
  // Searches the whole reply, so the token would be found in any field and not just in the hint.
  EXPECT_EQ(secret.dump().find(kToken), std::string::npos);
  // State names are case-sensitive: "Enabled" is refused where "enabled" was accepted.
  EXPECT_EQ(m.fail("catalog.setProviderState", {{"providerId", "uex"}, {"state", "Enabled"}}),
            "400 unknown provider state Enabled");
  // Three state changes were asked for and one entry is expected: the gated and the misspelled one
  // leave no audit record.
  EXPECT_EQ(support::audit_details(data(), "catalog.setProviderState"),
            std::vector<json>{(json{{"actor", m.user_id}, {"providerId", "uex"}, {"state", "enabled"}})});

  const std::string run = start({{"providerId", "uex"}, {"kinds", {"commodity", "terminal"}}});
  EXPECT_TRUE(std::regex_match(run, std::regex("sync_[0-9a-f-]{36}"))) << run;
  EXPECT_EQ(support::audit_details(data(), "catalog.sync").back(), (json{{"actor", m.user_id}, {"runId", run}}));

  json event = finished(run);
  const std::string snapshot = event.value("snapshotId", "");
  EXPECT_TRUE(snapshot.starts_with("snap_")) << event;
  // Compares the whole object, so a field added to the event fails here as well as a wrong value.
  EXPECT_EQ(event, (json{{"error", ""}, {"provider", "uex"}, {"runId", run}, {"snapshotId", snapshot},
                         {"state", "succeeded"}, {"type", "catalogSync"}}));

  const std::string base = "/uex/2.0/";
  // The order is part of the check: the game version first, then one list per requested kind, then
  // the prices of the terminal that the list returned. Prices are fetched although the request did
  // not name them as a kind.
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{base + "game_versions", base + "commodities", base + "terminals",
                                                         base + "commodities_prices?id_terminal=403"}));
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("accept"), "application/json") << r.target;
    EXPECT_EQ(r.header("authorization"), "Bearer " + kToken) << r.target;
    EXPECT_EQ(r.header("x-client-version"), "2.0") << r.target;
    EXPECT_TRUE(r.header("user-agent").starts_with("Quorvane-Server/0.3.1 (catalog sync; +")) << r.target;
  }

  json log = m.ok("catalog.syncRunLog", {{"id", run}});
  EXPECT_EQ(log["running"], false);
  ASSERT_EQ(log["log"].size(), 5u) << log;
  EXPECT_EQ(log["log"][0], "patch 4.0.2 (UEX live)");
  // Only the duration changes from run to run, so the pattern leaves just the digits before "ms"
  // open.
  EXPECT_TRUE(std::regex_match(log["log"][1].get<std::string>(), std::regex(R"(commodities: 1 records \(\d+ ms\))")))
      << log;
  EXPECT_TRUE(log["log"][2].get<std::string>().starts_with("terminals: 1 records ("));
  EXPECT_TRUE(log["log"][3].get<std::string>().starts_with("commodities_prices [1 terminals]: 1 rows ("));
  // One commodity, one terminal and one price row came in, which the run row below counts as 3
  // records. The candidate line says +2, so the price row is not part of that number.
  EXPECT_EQ(log["log"][4], "candidate " + snapshot + ": +2 ~0 =0 !0 conflicts 0");

  // Members see the runs; the row carries the counts.
  json runs = user_->ok("catalog.syncRuns", json::object());
  EXPECT_EQ(runs["httpEnabled"], true);
  EXPECT_EQ(runs["refreshHours"].size(), 12u);
  // The value is in hours: 2160 / 24 = 90 days.
  EXPECT_EQ(runs["refreshHours"]["faction"], 2160);
  json row = runs["runs"][0];
  EXPECT_EQ(row["id"], run);
  EXPECT_EQ(row["state"], "succeeded");
  EXPECT_EQ(row["patch"], "4.0.2");
  // One request each for the version, the commodities, the terminals and the prices makes 4.
  EXPECT_EQ(row["requests"], 4);
  EXPECT_EQ(row["records"], 3);
  EXPECT_EQ(row["snapshotId"], snapshot);
  EXPECT_EQ(row["startedBy"], m.user_id);
  // A plain member may list the runs but not read a run's log.
  EXPECT_EQ(user_->fail("catalog.syncRunLog", {{"id", run}}), "403 capability manageServer required");
  EXPECT_EQ(at(user_->ok("catalog.providers", nullptr), "/0/id"), "manual");

  // Raw records were kept: the commodity, the terminal and the price row.
  json records = m.ok("catalog.records", {{"providerId", "uex"}});
  ASSERT_EQ(records.size(), 3u) << records;
  std::string price_record;
  for (const auto& r : records)
    if (r["kind"] == "price") price_record = r["id"];
  ASSERT_FALSE(price_record.empty());
  // The payload is compared as text, so key order and spacing count too. The two raw literals are
  // joined into one string.
  EXPECT_EQ(at(m.ok("catalog.recordPayload", {{"id", price_record}}), "/payload"),
            R"({"date_modified":1767225600,"id_commodity":1,"id_terminal":403,"price_buy":2100,"price_sell":2300,)"
            R"("scu_buy":120,"status_buy":2})");
  EXPECT_EQ(m.fail("catalog.recordPayload", {{"id", "rec_nope"}}), "404 not found");

  // The run left only a candidate; the member's search and price queries below are made after its
  // promotion.
  m.ok("catalog.promote", {{"id", snapshot}});
  json found = user_->ok("catalog.search", {{"query", "agricium"}});
  const std::string agricium = at(found, "/hits/0/id").get<std::string>();
  json prices = user_->ok("catalog.prices", {{"entityId", agricium}});
  // The single price record turns into two rows: price_buy 2100 becomes "buy" and price_sell 2300
  // becomes "sell". Keying by kind makes the check independent of row order.
  std::map<std::string, double> by_kind;
  for (const auto& p : prices["rows"]) by_kind[p["kind"]] = p["price"];
  EXPECT_EQ(by_kind, (std::map<std::string, double>{{"buy", 2100.0}, {"sell", 2300.0}})) << prices;

  // A finished run is no longer there to cancel, although its log can still be read.
  EXPECT_EQ(m.fail("catalog.syncCancel", {{"id", run}}), "404 no such running sync");
  // Nothing anywhere gives the token back.
  const json final_log = m.ok("catalog.syncRunLog", {{"id", run}});
  for (const auto& line : final_log["log"])
    EXPECT_EQ(line.get<std::string>().find(kToken), std::string::npos);
}

TEST_F(CatalogSync, FailuresEndTheRunWithTheirText) {
  enable_uex();
  Member& m = *manager_;
  EXPECT_EQ(m.fail("catalog.sync", {{"providerId", "fleetyards"}}),
            "409 fleetyards has no sync adapter in this build (provider state: gated)" + kDash +
                "only scwiki and uex can sync");
  EXPECT_EQ(m.fail("catalog.sync", {{"providerId", "nope"}}), "404 not found");
  // Refused starts are not audited. This has to be checked before the first accepted run below
  // adds an entry.
  EXPECT_TRUE(support::audit_details(data(), "catalog.sync").empty());

  const std::string commodities = fake_.uex_base() + "/commodities";
  support::FakeGameData::Route route;
  route.status = 404;
  route.body = "{}";
  fake_.set("/uex/2.0/commodities", route);
  // A provider answer paired with the error text that the run's row should hold; the text in the
  // event is derived from it.
  struct Case {
    support::FakeGameData::Route route;
    std::string row_error;
  };
  // The last two answers arrive with HTTP 200, so the failure has to be read from the status field
  // in the body. The last one also echoes the token, which must come out as [redacted].
  std::vector<Case> cases{
      {route, "conflict: HTTP 404 for " + commodities},
      {support::FakeGameData::Route{200, {}, R"({"status":"requests_limit_reached"})", {}, false},
       "conflict: commodities: UEX rate limit reached (120/min, 172 800/day)"},
      {support::FakeGameData::Route{200, {}, R"({"status":"denied","message":"token Bearer )" + kToken + R"( refused"})",
                                    {}, false},
       "conflict: commodities: UEX status denied" + kDash + "token Bearer [redacted] refused"},
  };
  for (const auto& c : cases) {
    fake_.set("/uex/2.0/commodities", c.route);
    const std::string run = start({{"providerId", "uex"}, {"kinds", {"commodity"}}});
    json event = finished(run);
    EXPECT_EQ(event["state"], "failed");
    // The event puts "conflict: " in front of the row's text, so the first case reads "conflict:
    // conflict: HTTP 404 for" and the address.
    EXPECT_EQ(event["error"], "conflict: " + c.row_error);
    EXPECT_EQ(event["snapshotId"], "");
    json row = run_row(run);
    EXPECT_EQ(row["state"], "failed");
    EXPECT_EQ(row["error"], c.row_error);
    // The provider is in "error" now and may still sync.
    EXPECT_EQ(at(user_->ok("catalog.providers", nullptr), "/1/state"), "error");
  }
  // Each failure overwrites the one before, so only the text of the last case remains.
  EXPECT_EQ(e2e::sqlite_rows(data() / "catalog.db", "SELECT last_error FROM cat_providers WHERE id = 'uex'"),
            std::vector<std::string>{cases.back().row_error});

  // A cancel while the provider is slow to answer: nothing asked afterwards.
  fake_.set("/uex/2.0/commodities",
            support::FakeGameData::Route{200, {}, R"({"status":"ok","data":[]})", std::chrono::milliseconds(2500), false});
  // The fake keeps requests from all earlier runs, so this count marks where the ones of the
  // cancelled run begin.
  const auto before = fake_.requests().size();
  const std::string run = start({{"providerId", "uex"}, {"kinds", {"commodity"}}});
  // The three cases above asked for commodities once each, so the fourth request belongs to this
  // run. Waiting for it puts the cancel inside the 2500 ms delay.
  ASSERT_TRUE(fake_.wait_for("/uex/2.0/commodities", 4));
  EXPECT_EQ(m.ok("catalog.syncRunLog", {{"id", run}})["running"], true);
  EXPECT_EQ(m.ok("catalog.syncCancel", {{"id", run}}), (json{{"cancelling", true}, {"runId", run}}));
  // Repeating the cancel while the run is still winding down gives the same answer, and both calls
  // are audited, hence the 2 below.
  EXPECT_EQ(m.ok("catalog.syncCancel", {{"id", run}}), (json{{"cancelling", true}, {"runId", run}}));
  json event = finished(run);
  EXPECT_EQ(event["state"], "cancelled");
  EXPECT_EQ(event["error"], "conflict: cancelled");
  EXPECT_EQ(run_row(run)["error"], "conflict: cancelled");
  const auto targets = fake_.targets();
  EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
            (std::vector<std::string>{"/uex/2.0/game_versions", "/uex/2.0/commodities"}));
  EXPECT_EQ(support::audit_details(data(), "catalog.syncCancel").size(), 2u);
  EXPECT_EQ(m.fail("catalog.syncCancel", {{"id", run}}), "404 no such running sync");
  EXPECT_EQ(m.ok("catalog.syncRunLog", {{"id", run}})["running"], false);
}

TEST_F(CatalogSync, ConcurrentStartsMakeOneRun) {
  enable_uex();
  support::FakeGameData::Route held = support::FakeGameData::uex_ok(R"({"live":"4.0.2"})");
  // Holding the first answer keeps the accepted run alive until all eight replies are in.
  // Otherwise it could finish early and a later call could rightly start a second run.
  held.hold = true;
  fake_.set("/uex/2.0/game_versions", held);
  std::vector<std::pair<std::string, json>> calls(8, {"catalog.sync", json{{"providerId", "uex"}}});
  const auto replies = manager_->call_all(calls);
  std::string run;
  std::vector<std::string> refusals;
  // Any of the eight calls may win, so the replies are sorted by outcome and not by position. A
  // second success would leave only 6 refusals and fail the count of 7.
  for (const auto& r : replies) {
    if (r.contains("result"))
      run = at(r, "/result/runId");
    else
      refusals.push_back(support::outcome(r));
  }
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(refusals.size(), 7u);
  for (const auto& r : refusals) EXPECT_EQ(r, "409 a sync of uex is already running (" + run + ")");
  // The refused calls must not leave rows behind either.
  EXPECT_EQ(e2e::sqlite_rows(data() / "catalog.db", "SELECT COUNT(*) FROM cat_sync_runs"),
            std::vector<std::string>{"1"});
  // Has to come before finished(), because the run cannot get past the version request while the
  // route is held.
  fake_.release();
  EXPECT_EQ(finished(run)["state"], "succeeded");
}

TEST_F(CatalogSync, RefreshSettingIsStoredAuditedAndForManagersOnly) {
  enable_uex();
  // An interval of 1 hour is raised to 6, and autoPromote, which is not sent, is stored as false.
  // The audit entry holds the values as stored, not as requested.
  json stored = manager_->ok("catalog.autoRefresh", {{"providerId", "uex"}, {"set", true}, {"enabled", true},
                                                     {"everyHours", 1}, {"kinds", {"commodity"}}});
  EXPECT_EQ(stored, (json{{"autoPromote", false}, {"enabled", true}, {"everyHours", 6}, {"httpEnabled", true},
                          {"kinds", {"commodity"}}, {"providerId", "uex"}}));
  EXPECT_EQ(support::audit_details(data(), "catalog.autoRefresh").back(),
            (json{{"actor", manager_->user_id}, {"autoPromote", false}, {"enabled", true}, {"everyHours", 6},
                  {"kinds", {"commodity"}}, {"providerId", "uex"}}));
  // Without "set" the call only reads: the 500 hours are ignored and the reply equals what was
  // stored before.
  EXPECT_EQ(manager_->ok("catalog.autoRefresh", {{"providerId", "uex"}, {"everyHours", 500}}), stored);
  EXPECT_EQ(user_->fail("catalog.autoRefresh", {{"providerId", "uex"}}), "403 capability manageServer required");
  EXPECT_EQ(manager_->fail("catalog.autoRefresh", {{"providerId", "scwiki"}, {"set", true}, {"enabled", true}}),
            "409 provider scwiki is disabled" + kDash + "enable it before scheduling refreshes");
  // Still the one entry from the first call: the read, the member's refused call and the one for
  // the disabled provider add nothing.
  EXPECT_EQ(support::audit_details(data(), "catalog.autoRefresh").size(), 1u);
}

TEST_F(CatalogSync, RestartFailsTheRunItInterrupted) {
  enable_uex();
  support::FakeGameData::Route held = support::FakeGameData::uex_ok(R"({"live":"4.0.2"})");
  held.hold = true;
  fake_.set("/uex/2.0/game_versions", held);
  const std::string run = start({{"providerId", "uex"}});
  // Once the request has reached the fake and is held there, the run is certainly under way when
  // the server is stopped.
  ASSERT_TRUE(fake_.wait_for("/uex/2.0/game_versions"));
  // Both connections are closed before their server goes away.
  manager_.reset();
  user_.reset();
  server_->process().terminate();
  // The old process has to be gone before another one opens the same data folder.
  server_->process().wait_exit();

  auto env = this->env();
  env["TMPDIR"] = (server_->dir() / "tmp").string();
  support::Restarted again(data(), env);
  // The new server does not resume the run: at start-up it finds the one left unfinished, marks it
  // as failed and reports how many there were.
  EXPECT_NE(again.process->err().find("[catalog] marked 1 interrupted sync run(s) as failed\n"), std::string::npos)
      << again.process->err();
  const std::string where = "SELECT state || '|' || error FROM cat_sync_runs WHERE id = '" + run + "'";
  EXPECT_EQ(e2e::sqlite_rows(data() / "catalog.db", where.c_str()),
            std::vector<std::string>{"failed|server restarted during the run"});
}

// --- the Star Citizen Wiki provider ---------------------------------------------------------------

using Fake = support::FakeGameData;

// Gives the targets from index from onwards. It must not be larger than the list, as the iterator
// would then pass the end.
std::vector<std::string> since(const std::vector<std::string>& targets, std::size_t from) {
  return {targets.begin() + static_cast<long>(from), targets.end()};
}

TEST_F(CatalogSync, WikiRunsPageByPageIntoACandidate) {
  Member& m = *manager_;
  // Unlike uex, this provider is enabled by the state change alone, with no permission or token
  // recorded first.
  json p = m.ok("catalog.setProviderState", {{"providerId", "scwiki"}, {"state", "enabled"}});
  EXPECT_EQ(p["state"], "enabled") << p;

  const std::string run = start({{"providerId", "scwiki"}, {"kinds", {"ship"}}, {"patch", "4.0.2"}});
  json event = finished(run);
  const std::string snapshot = event.value("snapshotId", "");
  EXPECT_TRUE(snapshot.starts_with("snap_")) << event;
  EXPECT_EQ(event, (json{{"error", ""}, {"provider", "scwiki"}, {"runId", run}, {"snapshotId", snapshot},
                         {"state", "succeeded"}, {"type", "catalogSync"}}));
  // As the patch is given, no version is looked up and the first request is already page 1. The
  // brackets in the query are percent-encoded, and the recorded targets are compared in that form.
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{"/wiki/api/vehicles?page%5Bnumber%5D=1&page%5Bsize%5D=50&version=4.0.2",
                                                        "/wiki/api/vehicles?page%5Bnumber%5D=2&page%5Bsize%5D=50&version=4.0.2"}));
  for (const auto& r : fake_.requests()) {
    // The Wiki is asked without credentials, so the header has to be empty on each request.
    EXPECT_EQ(r.header("authorization"), "") << r.target;
    EXPECT_EQ(r.header("accept"), "application/json") << r.target;
  }
  json log = m.ok("catalog.syncRunLog", {{"id", run}})["log"];
  ASSERT_EQ(log.size(), 4u) << log;
  EXPECT_EQ(log[0], "patch 4.0.2");
  EXPECT_TRUE(std::regex_match(log[1].get<std::string>(), std::regex(R"(vehicles page 1/2: 1 records \(\d+ ms\))"))) << log;
  // The number is a running total: page 1 logs 1, page 2 logs 2, and the run row below also says 2
  // records, not 3.
  EXPECT_TRUE(log[2].get<std::string>().starts_with("vehicles page 2/2: 2 records (")) << log;
  EXPECT_EQ(log[3], "candidate " + snapshot + ": +2 ~0 =0 !0 conflicts 0");
  json row = run_row(run, "scwiki");
  EXPECT_EQ(row["state"], "succeeded");
  EXPECT_EQ(row["patch"], "4.0.2");
  EXPECT_EQ(row["records"], 2);
  EXPECT_EQ(row["requests"], 2);
  EXPECT_EQ(row["startedBy"], m.user_id);
  // Run by a member, the candidate waits for a promotion.
  json snapshots = m.ok("catalog.snapshots", {{"patch", "4.0.2"}});
  EXPECT_EQ(at(snapshots, "/0/state"), "candidate") << snapshots;
  // Baseline for the dry run below, which must leave this number as it is.
  const auto kept = m.ok("catalog.records", {{"providerId", "scwiki"}}).size();
  EXPECT_EQ(kept, 2u);

  // A dry run asks the same pages and keeps nothing.
  const std::string dry = start({{"providerId", "scwiki"}, {"kinds", {"ship"}}, {"patch", "4.0.2"}, {"dryRun", true}});
  event = finished(dry);
  EXPECT_EQ(event["state"], "succeeded");
  EXPECT_EQ(event["snapshotId"], "");
  EXPECT_EQ(m.ok("catalog.syncRunLog", {{"id", dry}})["log"].back(),
            "dry run: 2 entities would be imported; nothing written");
  EXPECT_EQ(m.ok("catalog.records", {{"providerId", "scwiki"}}).size(), kept);
  EXPECT_EQ(m.ok("catalog.snapshots", {{"patch", "4.0.2"}}).size(), snapshots.size());
  // The dry run's row still counts the 2 records it read, although none were stored.
  EXPECT_EQ(run_row(dry, "scwiki")["records"], 2);
}

TEST_F(CatalogSync, WikiFailuresAndCancel) {
  Member& m = *manager_;
  m.ok("catalog.setProviderState", {{"providerId", "scwiki"}, {"state", "enabled"}});
  // Looks the provider up by id and asks the server again on each call, so every check sees the
  // current state. Gives a null json when the id is not listed.
  const auto provider_row = [&] {
    for (const auto& p : user_->ok("catalog.providers", nullptr))
      if (p["id"] == "scwiki") return p;
    return json();
  };

  // Without a patch the default version is asked for first.
  Fake::Route no_code;
  // The answer is valid JSON but lacks the code, so the run has no version to ask pages for and
  // stops after this single request.
  no_code.body = R"({"data":{"channel":"LIVE"}})";
  fake_.set("/wiki/api/game-versions/default", no_code);
  std::string run = start({{"providerId", "scwiki"}, {"kinds", {"ship"}}});
  json event = finished(run);
  EXPECT_EQ(fake_.targets(), std::vector<std::string>{"/wiki/api/game-versions/default"});
  EXPECT_EQ(event["state"], "failed");
  EXPECT_EQ(event["error"], "conflict: game-versions/default returned no code");
  // Here the event and the row carry the same text, while the uex failures have an extra prefix in
  // the event.
  EXPECT_EQ(run_row(run, "scwiki")["error"], event["error"]);

  // Page 2 is not JSON.
  const std::string page1 = Fake::wiki_page_target("vehicles", 1, 50, "4.0.2");
  // Only page 2 is replaced, so page 1 still succeeds and the error has to name the second page.
  const std::string page2 = Fake::wiki_page_target("vehicles", 2, 50, "4.0.2");
  Fake::Route broken;
  broken.body = "<html>busy</html>";
  fake_.set(page2, broken);
  run = start({{"providerId", "scwiki"}, {"kinds", {"ship"}}, {"patch", "4.0.2"}});
  event = finished(run);
  EXPECT_EQ(event["state"], "failed");
  // What follows the prefix is the JSON parser's own text, which is left open.
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("conflict: vehicles page 2: invalid JSON: ")) << event;
  EXPECT_EQ(run_row(run, "scwiki")["error"], event["error"]);
  EXPECT_EQ(provider_row()["state"], "error");
  EXPECT_EQ(provider_row()["lastError"], event["error"]);

  // A cancel while page 1 is slow to come: page 2 is never asked for.
  Fake::Route slow = Fake::wiki_page(R"([{"uuid":"v-1","name":"Slow"}])", "2");
  slow.delay = std::chrono::milliseconds(2500);
  fake_.set(page1, slow);
  const auto before = fake_.targets().size();
  run = start({{"providerId", "scwiki"}, {"kinds", {"ship"}}, {"patch", "4.0.2"}});
  // The run with the broken page asked for page 1 once already, so the second request is the one
  // from this run.
  ASSERT_TRUE(fake_.wait_for(page1, 2));
  EXPECT_EQ(m.ok("catalog.syncCancel", {{"id", run}}), (json{{"cancelling", true}, {"runId", run}}));
  event = finished(run);
  EXPECT_EQ(event["state"], "cancelled");
  EXPECT_EQ(event["error"], "conflict: cancelled");
  // The route for page 2 is still the broken one, so going on to it would also have changed the
  // outcome from cancelled to failed.
  EXPECT_EQ(since(fake_.targets(), before), std::vector<std::string>{page1});
  // The failure before this had left the provider in "error" with a text. After the cancelled run
  // both are cleared, so a cancel does not count as a provider error.
  EXPECT_EQ(provider_row()["lastError"], "");
  EXPECT_EQ(provider_row()["state"], "enabled");
}

}  // namespace catalog_sync_test
