// The Star Citizen Wiki run against the local HTTPS fake of the game-data
// services, with a clock that never waits: which resources and pages are
// asked for, the patch, paging and budget rules, failures, cancel, dry runs,
// and what is kept and imported.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "catalog/catalog_sync.hpp"
#include "catalog/provider_http.hpp"
#include "catalog/store.hpp"
#include "catalog_test_store.hpp"
#include "support/fake_game_data.hpp"
#include "support/temp_dir.hpp"

namespace {

using Fake = support::FakeGameData;
using Result = std::expected<catalog_sync::RunOutcome, catalog::CatalogError>;

// The en dash as UTF-8 bytes, because the patch length error is compared byte for byte.
const std::string kDash = "\xE2\x80\x93";

// Builds the smallest record the tests use. Neither value is escaped, so a quote or backslash in
// one would break the JSON.
std::string record(const std::string& uuid, const std::string& name) {
  return R"({"uuid":")" + uuid + R"(","name":")" + name + R"("})";
}

// Each test gets its own store, fake service and cancel flag, but runs within one test share them,
// so kept records and provider state carry over. Members are built in declared order: dir_ must
// come before store_, which is opened inside it, and fake_ before agent_, which takes its CA file.
class WikiRun : public testing::Test {
 protected:
  void SetUp() override {
    store_ = test_catalog::open_enabled(dir_ / "catalog.db", "'scwiki'");
    ASSERT_TRUE(store_);
    // A fixed seed keeps the jitter the same from one test run to the next.
    limits_.jitterSeed = 1;
  }

  // Runs the provider once and remembers where that run begins. run_id_ and first_target_ describe
  // only the latest run, so log() and asked() must be read before run() is called again. An empty
  // kinds list selects every resource, and an empty patch makes the run ask the service for its
  // default version.
  Result run(std::vector<std::string> kinds, std::string patch, bool dry_run = false) {
    catalog_sync::SyncJob job;
    job.providerId = "scwiki";
    job.startedBy = "acc_1";
    job.kinds = std::move(kinds);
    job.patch = std::move(patch);
    job.dryRun = dry_run;
    auto row = store_->start_sync_run("scwiki", job.patch, job.startedBy, job.dryRun, "2026-02-01T00:00:00Z");
    EXPECT_TRUE(row);
    // Taken from the row rather than the result, so that a run ending in an error can still be
    // looked up.
    run_id_ = row->id;
    // The number of requests made so far becomes the offset at which asked() starts reading the
    // fake's target list.
    first_target_ = fake_.requests().size();
    const catalog_sync::ProviderSettings settings{"https://uex.test/2.0", fake_.ca_file().string(), fake_.wiki_base()};
    const catalog_sync::Getter get = [this](const std::string& url, const catalog_sync::HeaderList& headers) {
      // The hook runs before the request goes out, so a test can change state while a page is
      // still to come.
      if (on_get) on_get(url);
      return agent_.get(url, headers);
    };
    // Only the waiting is replaced; the time is real. Durations in the log therefore vary, and the
    // tests match them by pattern.
    const catalog_sync::SyncClock clock{[] { return catalog::sync::now_unix_ms(); }, [](std::uint64_t) {}};
    // The run watches cancel_ itself, so on_get can raise it midway. Nothing here lowers it again;
    // a test that goes on to another run has to do that.
    return catalog_sync::run_provider(*store_, job, *row, settings, get, clock, limits_, cancel_);
  }

  // The targets the last run asked for.
  std::vector<std::string> asked() const {
    // One local copy, so that both iterators belong to the same vector.
    const auto all = fake_.targets();
    return {all.begin() + static_cast<long>(first_target_), all.end()};
  }
  std::vector<std::string> log() const { return *store_->sync_run_log(run_id_); }
  // Counts what the whole test has stored, not just the last run, and stops at 1000.
  std::size_t kept() const { return store_->list_provider_records("scwiki", "", 1000)->size(); }

  support::TempDir dir_{"qv-wikirun"};
  std::optional<catalog::CatalogStore> store_;
  Fake fake_;
  catalog_sync::HttpAgent agent_{fake_.ca_file().string()};
  catalog_sync::SyncLimits limits_ = catalog_sync::SyncLimits::for_provider("scwiki");
  std::atomic<bool> cancel_{false};
  std::function<void(const std::string&)> on_get;
  std::string run_id_;
  std::size_t first_target_ = 0;
};

// Gives each resource a single page, then compares the whole list of requests, so a missing, extra
// or misplaced resource fails. The second half narrows the run by kind.
TEST_F(WikiRun, ResourcesInTableOrderWithTheirPageSizes) {
  const char* resources[] = {"manufacturers", "factions", "vehicles", "ground-vehicles", "vehicle-items",
                             "vehicle-weapons", "weapons", "armor", "items", "commodities", "starsystems",
                             "celestial-objects", "locations", "missions"};
  std::vector<std::string> want;
  for (const std::string r : resources) {
    // Vehicles are asked for 50 at a time, the others 200. The patch has to be percent-encoded in
    // the query: "4.0.2 LIVE+" becomes "4.0.2%20LIVE%2B", since a bare plus could be read as a
    // space.
    const std::string target = Fake::wiki_page_target(r, 1, r == "vehicles" ? 50 : 200, "4.0.2%20LIVE%2B");
    fake_.set(target, Fake::wiki_page(r == "manufacturers" ? R"([{"uuid":"m-1","name":"Drake","code":"DRAK"}])" : "[]",
                                      "1"));
    want.push_back(target);
  }
  auto done = run({}, "4.0.2 LIVE+");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(asked(), want);
  EXPECT_EQ(done->run.state, "succeeded");
  EXPECT_EQ(done->run.patch, "4.0.2 LIVE+");
  EXPECT_EQ(done->run.records, 1);
  EXPECT_EQ(done->run.requests, 14);
  // Resources that returned nothing still get an entry. The keys are resource names such as
  // "manufacturers", not entity kinds.
  EXPECT_EQ(done->perKind.size(), 14u);
  EXPECT_EQ(done->perKind.at("manufacturers"), 1u);
  EXPECT_EQ(log().front(), "patch 4.0.2 LIVE+");

  // The kinds filter names resources by their kind, exactly.
  for (const std::string r : {"starsystems", "celestial-objects", "vehicle-weapons", "weapons"})
    fake_.set(Fake::wiki_page_target(r, 1, 200, "4.0.2"), Fake::wiki_page(R"([{"uuid":"x","code":"X.Y","name":"N"}])", ""));
  const std::string p = "/wiki/api/";
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> targets;
  };
  // One kind may cover several resources, as "weapon" does with vehicle-weapons and weapons. In
  // the last case "Ship" adds nothing because the match is case-sensitive. The two vehicles pages
  // are the fake's own.
  const Case cases[] = {
      {{"ship"}, {Fake::wiki_page_target("vehicles", 1, 50, "4.0.2"), Fake::wiki_page_target("vehicles", 2, 50, "4.0.2")}},
      {{"starmap_object"},
       {Fake::wiki_page_target("starsystems", 1, 200, "4.0.2"), Fake::wiki_page_target("celestial-objects", 1, 200, "4.0.2")}},
      {{"weapon", "Ship"},
       {Fake::wiki_page_target("vehicle-weapons", 1, 200, "4.0.2"), Fake::wiki_page_target("weapons", 1, 200, "4.0.2")}},
  };
  for (const auto& c : cases) {
    auto r = run(c.kinds, "4.0.2");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(asked(), c.targets) << c.kinds[0];
  }
  // When no resource matches, the run fails without sending a request instead of succeeding with
  // nothing.
  auto none = run({"Ship", "terminal"}, "4.0.2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "conflict: provider returned no records");
  EXPECT_TRUE(asked().empty());
}

// Checks both the pages requested and the page count logged, for well-formed and odd last_page
// values.
TEST_F(WikiRun, PagesEndAtTheLastPageOrAnEmptyPage) {
  struct Case {
    std::string version;
    // last_page is given as JSON text, so a quoted 3 is a string and not a number.
    std::vector<std::pair<std::string, std::string>> pages;  // data, last_page
    std::vector<std::string> lines;                           // page lines without their time
  };
  // One record lacks a uuid, yet the page line reports 2: it counts the entries received, before
  // any are mapped.
  const std::string two = "[" + record("a", "A") + R"(,{"name":"no uuid"}])";
  // An absent, string or negative last page counts as 1. An empty page ends the resource whatever
  // was announced: "empty-early" promises 10 pages but stops after page 2. Data that is not an
  // array counts as 0 records, so "object-data" stops at page 1 of 2.
  const Case cases[] = {
      {"no-last", {{two, ""}}, {"items page 1/1: 2 records"}},
      {"three", {{two, "3"}, {"[" + record("b", "B") + "]", "3"}, {"[]", "3"}},
       {"items page 1/3: 2 records", "items page 2/3: 1 records", "items page 3/3: 0 records"}},
      {"empty-early", {{two, "10"}, {"[]", "10"}}, {"items page 1/10: 2 records", "items page 2/10: 0 records"}},
      {"string-last", {{two, R"("3")"}}, {"items page 1/1: 2 records"}},
      {"negative-last", {{two, "-1"}}, {"items page 1/1: 2 records"}},
      {"object-data", {{R"({"uuid":"c","name":"C"})", "2"}}, {"items page 1/2: 0 records"}},
  };
  // The first group leaves out the duration, the one part of the line that changes between runs.
  const std::regex page_line(R"((items page \d+/\d+: \d+ records) \(\d+ ms\))");
  for (const auto& c : cases) {
    std::vector<std::string> targets;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      // The version is part of the target, so each case has routes of its own and cannot pick up
      // another's pages.
      targets.push_back(Fake::wiki_page_target("items", static_cast<unsigned>(i + 1), 200, c.version));
      fake_.set(targets.back(), Fake::wiki_page(c.pages[i].first, c.pages[i].second));
    }
    auto r = run({"item"}, c.version);
    EXPECT_EQ(asked(), targets) << c.version;
    std::vector<std::string> lines;
    std::smatch m;
    for (const auto& line : log())
      if (std::regex_match(line, m, page_line)) lines.push_back(m[1]);
    EXPECT_EQ(lines, c.lines) << c.version;
  }
}

// The budget must stop a resource that would never end by itself: each page is full and the
// announced last page is far out of reach.
TEST_F(WikiRun, ARequestBudgetEndsAnEndlessResource) {
  std::string full = "[";
  for (int i = 0; i < 50; ++i) full += (i ? "," : "") + record("v-" + std::to_string(i), "Ship " + std::to_string(i));
  full += "]";
  // The prefix route answers every page number with the same 50 records.
  fake_.set_prefix("/wiki/api/vehicles?", Fake::wiki_page(full, "4000000000"));
  limits_.requestBudget = 5;
  auto r = run({"ship"}, "endless");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "conflict: request budget of 5 exhausted");
  EXPECT_EQ(asked().size(), 5u);
  const auto row = store_->sync_run(run_id_);
  EXPECT_EQ(row->state, "failed");
  EXPECT_EQ(row->error, r.error().text());
  EXPECT_EQ(row->requests, 5);
  EXPECT_EQ(row->records, 0);  // the resource never ended
  // One patch line and five page lines; the refused sixth request leaves no line.
  EXPECT_EQ(log().size(), 6u);
  EXPECT_TRUE(log().back().starts_with("vehicles page 5/4000000000: 50 records (")) << log().back();
  // What was kept before the end stays, each record once.
  EXPECT_EQ(kept(), 50u);
}

// With no patch given, the default version must be settled before any resource is asked for. The
// good answer comes last on purpose of order: it shows that a success clears the error state left
// by the failures before it.
TEST_F(WikiRun, DefaultVersionSettlesThePatch) {
  struct Case {
    std::string body;
    std::string error;  // prefix of the error; empty: succeeds
  };
  // A numeric code such as 402 counts as no code at all, while an empty string is a code and fails
  // the length rule instead. The first entry ends in a colon and space because the parser's own
  // message follows.
  const Case cases[] = {
      {"not json", "conflict: game-versions/default: "},
      {R"({"data":{"channel":"LIVE"}})", "conflict: game-versions/default returned no code"},
      {R"({"data":{"code":402}})", "conflict: game-versions/default returned no code"},
      {R"({"data":["4.0.2"]})", "conflict: game-versions/default returned no code"},
      {R"({"data":{"code":""}})", "invalid: patch code must be 1" + kDash + "64 characters"},
      {R"({"data":{"code":"4.0.2","channel":"LIVE","released_at":"2025-12-19T00:00:00Z"}})", ""},
  };
  for (const auto& c : cases) {
    Fake::Route route;
    route.body = c.body;
    fake_.set("/wiki/api/game-versions/default", route);
    auto r = run({"ship"}, "");
    EXPECT_EQ(asked().front(), "/wiki/api/game-versions/default");
    const auto row = store_->sync_run(run_id_);
    const auto provider = store_->provider("scwiki");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(row->patch, "4.0.2");
      EXPECT_EQ(provider->state, "enabled");
      EXPECT_EQ(provider->lastError, "");
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(row->state, "failed");
    EXPECT_EQ(row->error, r.error().text());  // stored as it is
    EXPECT_EQ(provider->state, "error");
    EXPECT_EQ(provider->lastError, row->error);
    // The version request is the only one; a run without a patch never reaches the vehicles.
    EXPECT_EQ(asked().size(), 1u);
  }
  const auto patches = store_->list_patches();
  // A single patch is listed, so the failed answers left none behind.
  ASSERT_EQ(patches->size(), 1u);
  EXPECT_EQ(patches->at(0).channel, "LIVE");
  EXPECT_EQ(patches->at(0).releasedAt, "2025-12-19T00:00:00Z");
}

// Uses the fake's own vehicles: page 1 has one record and page 2 has two, one of them without a
// uuid. Three are received, two are mapped, kept and imported.
TEST_F(WikiRun, KeepsRawRecordsAndImportsOneCandidate) {
  auto first = run({"ship"}, "4.0.2");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->run.state, "succeeded");
  EXPECT_EQ(first->run.requests, 2);
  EXPECT_EQ(first->run.records, 2);  // the record without a uuid maps to nothing
  EXPECT_EQ(first->perKind, (std::map<std::string, std::uint64_t>{{"vehicles", 2}}));
  EXPECT_EQ(first->rawNew, 2u);
  ASSERT_TRUE(first->report);
  const std::string snapshot = first->report->snapshot.id;
  EXPECT_EQ(first->run.snapshotId, snapshot);
  EXPECT_EQ(first->report->created, 2);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "patch 4.0.2");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(vehicles page 1/2: 1 records \(\d+ ms\))"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(vehicles page 2/2: 2 records \(\d+ ms\))"))) << lines[2];
  EXPECT_EQ(lines[3], "candidate " + snapshot + ": +2 ~0 =0 !0 conflicts 0");

  // Kept as the raw record under the entity's kind and key, one per record.
  const auto records = store_->list_provider_records("scwiki", "", 10);
  ASSERT_EQ(records->size(), 2u);
  std::map<std::string, std::string> kind_of;
  // The kind comes from the record, not from the filter: a run for "ship" also stores v-cyclone,
  // as "vehicle".
  for (const auto& r : *records) kind_of[r.externalId] = r.kind;
  EXPECT_EQ(kind_of, (std::map<std::string, std::string>{{"v-cutlass", "ship"}, {"v-cyclone", "vehicle"}}));
  for (const auto& r : *records) {
    if (r.externalId != "v-cyclone") continue;
    // The payload comes back as compact JSON with its keys in alphabetical order, which makes an
    // exact text comparison possible.
    EXPECT_EQ(*store_->provider_record_payload(r.id),
              R"({"is_spaceship":false,"is_vehicle":true,"name":"Cyclone","slug":"cyclone","uuid":"v-cyclone"})");
  }

  // The same records again: deduplicated, still imported.
  auto second = run({"ship"}, "4.0.2");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->rawNew, 0u);
  EXPECT_EQ(second->deduplicated, 2u);
  ASSERT_TRUE(second->report);
  // Deduplication applies to the raw records only. The second run stores none, yet builds a new
  // snapshot holding both entities.
  EXPECT_NE(second->run.snapshotId, snapshot);
  EXPECT_EQ(store_->snapshot(second->run.snapshotId)->entityCount, 2);
  EXPECT_EQ(store_->snapshot(second->run.snapshotId)->note,
            "sync " + run_id_ + " by acc_1 (0 raw new, 2 deduplicated)");
  EXPECT_EQ(kept(), 2u);
}

// Three runs share one store, so the kept count builds up: 1 after the broken page, 2 after the
// cancel, and still 2 after the dry run.
TEST_F(WikiRun, BrokenPagesCancelAndDryRuns) {
  // Page 2 of "items" is not JSON: page 1's records stay kept.
  fake_.set(Fake::wiki_page_target("items", 1, 200, "4.0.2"), Fake::wiki_page("[" + record("i-1", "Box") + "]", "2"));
  Fake::Route broken;
  broken.body = "{\"data\": [";
  fake_.set(Fake::wiki_page_target("items", 2, 200, "4.0.2"), broken);
  auto failed = run({"item"}, "4.0.2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("conflict: items page 2: invalid JSON: ")) << failed.error().text();
  EXPECT_EQ(store_->sync_run(run_id_)->error, failed.error().text());
  EXPECT_EQ(kept(), 1u);
  EXPECT_EQ(store_->provider("scwiki")->state, "error");

  // A cancel raised while page 1 is on its way: page 2 is never asked for.
  on_get = [&](const std::string& url) {
    // The trailing ampersand ties the match to page 1; without it page 10 would match too.
    if (url.find("vehicles?page%5Bnumber%5D=1&") != std::string::npos) cancel_ = true;
  };
  auto cancelled = run({"ship"}, "4.0.2");
  // A cancelled run returns an outcome, not an error; the reason is found in run.error.
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(cancelled->run.state, "cancelled");
  EXPECT_EQ(cancelled->run.error, "conflict: cancelled");
  EXPECT_EQ(asked(), std::vector<std::string>{Fake::wiki_page_target("vehicles", 1, 50, "4.0.2")});
  // The broken page had put the provider in the error state. A cancel is not held against it, and
  // the provider ends up enabled with no error text.
  EXPECT_EQ(store_->provider("scwiki")->lastError, "");
  EXPECT_EQ(store_->provider("scwiki")->state, "enabled");
  on_get = nullptr;
  cancel_ = false;

  // Page 1 came and was kept before the cancel was seen.
  EXPECT_EQ(kept(), 2u);

  // A dry run counts what maps and keeps nothing.
  const auto snapshots_before = store_->list_snapshots("4.0.2")->size();
  auto dry = run({"ship"}, "4.0.2", true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->run.state, "succeeded");
  EXPECT_EQ(dry->run.records, 2);
  EXPECT_EQ(dry->run.snapshotId, "");
  EXPECT_FALSE(dry->report);
  EXPECT_EQ(log().back(), "dry run: 2 entities would be imported; nothing written");
  // The dry run maps two vehicles but only one had been kept so far, so a write would have raised
  // this count.
  EXPECT_EQ(kept(), 2u);
  EXPECT_EQ(store_->list_snapshots("4.0.2")->size(), snapshots_before);
}

}  // namespace
