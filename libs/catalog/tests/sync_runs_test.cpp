// Sync run rows, the start check, interrupted runs, the automatic-refresh
// setting and its due check, and the sync utilities.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "catalog/sync.hpp"
#include "common/time.hpp"
#include "helpers.hpp"

namespace {

using catalog_test::column;

using catalog_test::kNow;
const std::string kDash = " \xE2\x80\x94 ";

class SyncRuns : public testing::Test, public catalog_test::CatalogFixture {
 protected:
  // Writes through its own connection, which lets a test set up rows the store's methods would not
  // write. A failed ASSERT ends just this helper, and the calling test goes on.
  void run_sql(const std::string& text) {
    auto db = common::sqlite::Connection::open(db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(text)) << text;
  }
  std::string check(const char* id) {
    auto r = store().check_sync_start(id);
    return r ? "ok" : r.error().text();
  }
  // start_sync_run does not repeat the state and already-running refusals of check_sync_start:
  // tests below start runs of the gated uex, and a second one while the first is still running. A
  // caller that wants those refusals must make the check first.
  catalog::SyncRun start(const char* provider, bool dry = false) {
    auto r = store().start_sync_run(provider, "", "acc_1", dry, kNow);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : catalog::SyncRun{};
  }
};

// The refusals come in the order unknown provider, no adapter, wrong state, run in progress.
// manual is enabled and still refused, so the adapter check does not depend on the state.
TEST_F(SyncRuns, StartCheckRefusesInOrder) {
  run_sql("UPDATE cat_providers SET state = 'enabled' WHERE id = 'manual'; "
          "UPDATE cat_providers SET state = 'error' WHERE id = 'scwiki'");
  EXPECT_EQ(check("nobody"), "not found");
  EXPECT_EQ(check("manual"), "conflict: manual has no sync adapter in this build (provider state: enabled)" + kDash +
                                 "only scwiki and uex can sync");
  EXPECT_EQ(check("uex"), "conflict: provider uex is gated" + kDash + "enable it first (gated providers cannot be enabled)");
  EXPECT_EQ(check("scwiki"), "ok");  // "error" may sync
  const auto run = start("scwiki");
  EXPECT_EQ(check("scwiki"), "conflict: a sync of scwiki is already running (" + run.id + ")");
}

TEST_F(SyncRuns, StartFinishAndReadBack) {
  const auto run = start("uex");
  EXPECT_TRUE(run.id.starts_with("sync_")) << run.id;
  EXPECT_EQ(run.state, "running");
  EXPECT_EQ(run.startedAt, kNow);
  EXPECT_EQ(run.startedBy, "acc_1");
  EXPECT_TRUE(run.patch.empty() && run.finishedAt.empty() && run.snapshotId.empty() && run.error.empty());
  EXPECT_EQ(run.requests + run.records, 0);
  EXPECT_TRUE(run.warnings.empty());
  auto running = store().running_sync_run("uex");
  ASSERT_TRUE(running && *running);
  EXPECT_EQ(**running, run.id);

  std::vector<std::string> log;
  for (int i = 0; i < 250; ++i) log.push_back("line " + std::to_string(i));
  const std::vector<common::TrelmLabel> warnings{{"catalog.warn.pricesUnresolved", {{"count", "2"}, {"written", "1"}}}};
  auto first = store().finish_sync_run(run.id, "failed", 3, 7, "conflict: x", log, "2026-02-01T10:01:00Z", {});
  ASSERT_TRUE(first);
  // Finishing again overwrites every value of the first call.
  auto done = store().finish_sync_run(run.id, "succeeded", 4, 9, "", log, "2026-02-01T10:02:00Z", warnings);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->requests, 4);
  EXPECT_EQ(done->records, 9);
  EXPECT_EQ(done->error, "");
  EXPECT_EQ(done->finishedAt, "2026-02-01T10:02:00Z");
  EXPECT_EQ(done->warnings, warnings);
  EXPECT_EQ(column(db_path(), "SELECT warnings_json FROM cat_sync_runs"),
            std::vector<std::string>{R"([{"key":"catalog.warn.pricesUnresolved","args":{"count":"2","written":"1"}}])"});
  auto stored = store().sync_run_log(run.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 200u);
  EXPECT_EQ(stored->front(), "line 50");
  EXPECT_EQ(stored->back(), "line 249");
  EXPECT_FALSE(*store().running_sync_run("uex"));

  EXPECT_EQ(store().finish_sync_run("sync_nope", "failed", 0, 0, "", {}, kNow, {}).error().text(), "not found");
  EXPECT_EQ(store().sync_run_log("sync_nope").error().text(), "not found");
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_sync_runs"), std::vector<std::string>{"1"});
}

TEST_F(SyncRuns, ListingIsNewestFirstAndClamped) {
  std::vector<std::string> ids;
  // All three runs start at kNow, so the start time alone cannot order them; the run started last
  // must still be listed first.
  for (const char* p : {"uex", "scwiki", "uex"}) ids.push_back(start(p).id);
  auto all = store().list_sync_runs("", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // 0 means 1
  EXPECT_EQ(all->front().id, ids[2]);
  all = store().list_sync_runs("", 1000);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(1).id, ids[1]);
  auto uex = store().list_sync_runs("uex", 10);
  ASSERT_EQ(uex->size(), 2u);
  EXPECT_EQ(uex->at(0).id, ids[2]);
  EXPECT_EQ(uex->at(1).id, ids[0]);
}

TEST_F(SyncRuns, DamagedJsonReadsAsEmptyLists) {
  const auto run = start("uex");
  // One value is no JSON at all, the other is valid JSON but not a list. Setting records in the
  // same statement shows that the rest of the row is still read.
  run_sql("UPDATE cat_sync_runs SET warnings_json = 'not json', log_json = '{}', records = 5");
  auto read = store().sync_run(run.id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->warnings.empty());
  EXPECT_EQ(read->records, 5);
  EXPECT_EQ(store().sync_run_log(run.id).value(), std::vector<std::string>{});
  // This is well-formed JSON, but args must hold strings. The number 1 makes the whole list read
  // as empty.
  run_sql(R"(UPDATE cat_sync_runs SET warnings_json = '[{"key":"k","args":{"n":1}}]')");
  EXPECT_TRUE(store().sync_run(run.id)->warnings.empty());
  // SQLite lets the text into the column. Unlike damaged JSON, a count of the wrong type is
  // reported as an error and not replaced by a default.
  run_sql("UPDATE cat_sync_runs SET records = 'many'");
  EXPECT_EQ(store().sync_run(run.id).error().kind, catalog::CatalogError::Kind::Sqlite);
}

TEST_F(SyncRuns, InterruptedRunsFailAndPatchIsRecorded) {
  const auto a = start("uex");
  const auto b = start("scwiki");
  ASSERT_TRUE(store().finish_sync_run(b.id, "succeeded", 0, 0, "", {}, kNow, {}));
  const auto c = start("scwiki");
  {
    auto db = store().connect();
    ASSERT_TRUE(db);
    // The result is the number of rows changed, so an unknown id gives 0 and no error.
    EXPECT_EQ(catalog::CatalogStore::set_run_patch(*db, a.id, "4.0.2").value(), 1);
    EXPECT_EQ(catalog::CatalogStore::set_run_patch(*db, "sync_nope", "4.0.2").value(), 0);
  }
  // Runs a and c are still running and b has finished, so two rows change. The patch recorded on a
  // survives, and a second call finds nothing left to fail.
  EXPECT_EQ(store().fail_interrupted_sync_runs("2026-02-02T00:00:00Z").value(), 2);
  for (const auto& id : {a.id, c.id}) {
    auto r = store().sync_run(id);
    EXPECT_EQ(r->state, "failed");
    EXPECT_EQ(r->error, "server restarted during the run");
    EXPECT_EQ(r->finishedAt, "2026-02-02T00:00:00Z");
  }
  EXPECT_EQ(store().sync_run(a.id)->patch, "4.0.2");
  EXPECT_EQ(store().sync_run(b.id)->state, "succeeded");
  EXPECT_EQ(store().fail_interrupted_sync_runs(kNow).value(), 0);
}

TEST_F(SyncRuns, RawRecordsOfOneResponseAreDeduplicated) {
  auto db = store().connect();
  ASSERT_TRUE(db);
  const std::vector<catalog::RawRecord> batch{{"commodity", "commodities:1", R"({"id":1})"},
                                              {"commodity", "commodities:2", R"({"id":2})"}};
  auto first = store().store_provider_records(*db, "uex", "4.0", kNow, "sync_x", batch);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_TRUE(first->at(0).inserted && first->at(1).inserted);
  // The same records under another run id are not stored again. The results keep the order of the
  // batch and carry the id of the row already there.
  auto again = store().store_provider_records(*db, "uex", "4.0", kNow, "sync_y", batch);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->at(0).inserted);
  EXPECT_EQ(again->at(1).id, first->at(1).id);
  // The payload {"id":1} is 8 bytes long. Both rows still name sync_x, so a repeated record stays
  // with the run that first stored it.
  EXPECT_EQ(column(db_path(), "SELECT sync_run_id || ' ' || bytes FROM cat_provider_records ORDER BY external_id"),
            (std::vector<std::string>{"sync_x 8", "sync_x 8"}));
}

// --- automatic refresh ---------------------------------------------------------------

class AutoRefresh : public SyncRuns {};

TEST_F(AutoRefresh, StoredMemberReadsByItsRules) {
  // The expected fields are enabled, everyHours, kinds and autoPromote, and {} is the default
  // setting. An absent everyHours reads as 168 and an unknown member is ignored. A negative or
  // fractional number, a repeated member or a fifth list element discards the whole setting, even
  // a valid enabled beside it. A list is read by position and may stop early: [true,24,["ship"]]
  // leaves autoPromote false.
  const std::pair<const char*, catalog::AutoRefresh> cases[] = {
      {"{}", {}},
      {R"({"autoRefresh":{"enabled":true}})", {true, 168, {}, false}},
      {R"({"autoRefresh":{"everyHours":-5}})", {}},
      {R"({"autoRefresh":{"everyHours":2.5,"enabled":true}})", {}},
      {R"({"autoRefresh":{"enabled":true,"enabled":false}})", {}},
      {R"({"autoRefresh":[true,24,["ship"]]})", {true, 24, {"ship"}, false}},
      {R"({"autoRefresh":[true,24,[],false,1]})", {}},
      {R"({"autoRefresh":"yes"})", {}},
      {R"({"autoRefresh":{"enabled":true,"other":1,"kinds":["a"]}})", {true, 168, {"a"}, false}},
      {"not json", {}},
  };
  for (const auto& [config, want] : cases) {
    // The whole config_json is replaced, so no case sees the one before. The text goes between
    // single quotes in the SQL, so a case must not contain one.
    run_sql(std::string("UPDATE cat_providers SET config_json = '") + config + "' WHERE id = 'uex'");
    auto read = store().auto_refresh("uex");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, want) << config;
  }
  EXPECT_EQ(store().auto_refresh("nobody").error().text(), "not found");
}

TEST_F(AutoRefresh, SettingAppliesItsRulesAndKeepsOtherMembers) {
  // The state is written directly because uex is seeded as gated, and enabling a schedule is
  // refused in that state.
  run_sql(R"(UPDATE cat_providers SET state = 'enabled', config_json = '{"permission":{"reference":"r"}}' WHERE id = 'uex')");
  // An enabled schedule is held between 6 and 720 hours, so 1 becomes 6 and 1000 becomes 720. A
  // disabled one keeps its 0 hours but loses autoPromote. Repeated kinds are stored as given.
  const std::pair<catalog::AutoRefresh, catalog::AutoRefresh> cases[] = {
      {{true, 1, {}, true}, {true, 6, {}, true}},
      {{true, 1000, {}, false}, {true, 720, {}, false}},
      {{true, 24, {"commodity", "commodity"}, false}, {true, 24, {"commodity", "commodity"}, false}},
      {{false, 0, {}, true}, {false, 0, {}, false}},
  };
  for (const auto& [in, want] : cases) {
    auto stored = store().set_auto_refresh("uex", in);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, want);
    EXPECT_EQ(store().auto_refresh("uex").value(), want);
  }
  // The last case is the one stored. The permission member beside it is untouched, which is why
  // the setting has to be merged into the config and not written over it.
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'uex'"),
            std::vector<std::string>{R"({"autoRefresh":{"autoPromote":false,"enabled":false,"everyHours":0,)"
                                     R"("kinds":[]},"permission":{"reference":"r"}})"});
  // A config that cannot be parsed does not block the change: it is replaced by an object holding
  // just the new setting.
  run_sql("UPDATE cat_providers SET config_json = 'broken' WHERE id = 'uex'");
  ASSERT_TRUE(store().set_auto_refresh("uex", {true, 24, {"commodity"}, false}));
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'uex'"),
            std::vector<std::string>{R"({"autoRefresh":{"autoPromote":false,"enabled":true,"everyHours":24,)"
                                     R"("kinds":["commodity"]}})"});

  // The text is kept to show that the refused call below writes nothing.
  const std::string before = column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'fleetyards'")[0];
  EXPECT_EQ(store().set_auto_refresh("fleetyards", {true, 24, {}, false}).error().text(),
            "conflict: provider fleetyards is gated" + kDash + "enable it before scheduling refreshes");
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'fleetyards'")[0], before);
  EXPECT_TRUE(store().set_auto_refresh("fleetyards", {false, 24, {}, true}));  // disabling is always allowed
  EXPECT_EQ(store().set_auto_refresh("nobody", {}).error().text(), "not found");
}

TEST_F(AutoRefresh, DueCheckFollowsTheLastSuccessfulRealRun) {
  run_sql("UPDATE cat_providers SET state = 'enabled' WHERE id = 'uex'; "
          "UPDATE cat_providers SET state = 'error' WHERE id = 'scwiki'");
  ASSERT_TRUE(store().set_auto_refresh("uex", {true, 24, {"commodity"}, false}));
  ASSERT_TRUE(store().set_auto_refresh("scwiki", {true, 24, {}, false}));
  const auto due_ids = [&](std::int64_t now) {
    std::vector<std::string> out;
    auto due = store().due_auto_refreshes(now);
    EXPECT_TRUE(due) << due.error().text();
    for (const auto& d : *due) out.push_back(d.providerId);
    return out;
  };
  const std::int64_t t = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  // Never refreshed: both due, in listing order (precedence).
  EXPECT_EQ(due_ids(t), (std::vector<std::string>{"uex", "scwiki"}));
  ASSERT_EQ(store().due_auto_refreshes(t)->front().setting.kinds, std::vector<std::string>{"commodity"});

  const auto real = start("uex");
  EXPECT_EQ(due_ids(t), std::vector<std::string>{"scwiki"});  // a running run is not due
  ASSERT_TRUE(store().finish_sync_run(real.id, "succeeded", 1, 1, "", {}, "2026-01-01T00:00:00Z", {}));
  // Newer dry and failed runs do not count.
  const auto dry = start("uex", true);
  // If this dry run counted, the next refresh would fall at 23 + 24 = 47 hours after t, and the
  // cases at 24 and 25 hours would fail. The failed run at 23:30 is there for the same reason.
  ASSERT_TRUE(store().finish_sync_run(dry.id, "succeeded", 1, 1, "", {}, "2026-01-01T23:00:00Z", {}));
  const auto failed = start("uex");
  ASSERT_TRUE(store().finish_sync_run(failed.id, "failed", 1, 1, "x", {}, "2026-01-01T23:30:00Z", {}));
  // The real run finished at t with an interval of 24 hours. One minute short of that is not due,
  // and exactly 24 hours is.
  const std::pair<std::int64_t, bool> cases[] = {
      {t + (23 * 60 + 59) * 60'000, false}, {t + 24 * 3'600'000, true}, {t + 25 * 3'600'000, true}};
  for (const auto& [now, due] : cases) {
    const auto ids = due_ids(now);
    EXPECT_EQ(std::ranges::count(ids, "uex") == 1, due) << now;
  }
  // The stored schedule is still enabled and long overdue, so it is the provider's state that
  // keeps uex out.
  run_sql("UPDATE cat_providers SET state = 'disabled' WHERE id = 'uex'");
  EXPECT_EQ(due_ids(t + 48 * 3'600'000), std::vector<std::string>{"scwiki"});
}

// The arguments are the last success, the interval in hours and the current time in milliseconds.
// An empty last success is due at once, and a sum equal to the current time counts as due.
TEST(RefreshDue, CheckedArithmetic) {
  const std::int64_t t = 1'767'225'600'000;
  const std::string at = common::ms_to_rfc3339(t);
  EXPECT_TRUE(catalog::refresh_due("", 24, 0));
  EXPECT_TRUE(catalog::refresh_due(at, 0, t));
  EXPECT_FALSE(catalog::refresh_due(at, 0, t - 1));
  EXPECT_TRUE(catalog::refresh_due("unreadable", 24, 24 * 3'600'000));  // reads as 1970
  // Turning this many hours into milliseconds overflows. The answer must then be "not due", not
  // the result of a wrapped number.
  EXPECT_FALSE(catalog::refresh_due(at, UINT64_MAX, INT64_MAX));
  // The product still fits: 2,562,047,788,000 * 3,600,000 = 9,223,372,036,800,000,000, about 54.8
  // million below INT64_MAX. Adding t, about 1.77 trillion, goes past it, so the addition needs
  // its own check.
  EXPECT_FALSE(catalog::refresh_due(at, 2'562'047'788'000, INT64_MAX));  // sum beyond the range
  // The digits are read as a time at the top of the range. Taken as unreadable they would mean
  // 1970, and the refresh would be due.
  EXPECT_FALSE(catalog::refresh_due("9223372036854775807", 1, INT64_MAX));
}

TEST(SyncUtilities, PercentEncode) {
  // Letters, digits and - . _ ~ pass unchanged. Other input is encoded byte by byte in upper-case
  // hex, so the two bytes of one accented letter give two groups, and a space becomes %20, not a
  // plus sign.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Port Olisar", "Port%20Olisar"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"/?=&", "%2F%3F%3D%26"},
      {"1,2", "1%2C2"},
      {"\xC3\xA9", "%C3%A9"},
      {"a+b", "a%2Bb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::sync::percent_encode(in), want) << in;
}

TEST(SyncUtilities, RetryableStatusesAndJitter) {
  for (int s : {408, 429, 500, 503, 599}) EXPECT_TRUE(catalog::sync::is_retryable_status(static_cast<std::uint16_t>(s))) << s;
  // 499 and 600 sit just outside the retryable range of 500 to 599, so a bound that is off by one
  // fails here.
  for (int s : {200, 204, 301, 400, 401, 403, 404, 499, 600}) EXPECT_FALSE(catalog::sync::is_retryable_status(static_cast<std::uint16_t>(s))) << s;
  std::set<std::uint64_t> seen;
  // 500 even draws from 1000 values give about 390 different ones, so asking for more than 100
  // leaves a wide margin against chance failures.
  for (int i = 0; i < 500; ++i) {
    const auto j = catalog::sync::jitter_ms();
    ASSERT_LT(j, 1000u);
    seen.insert(j);
  }
  EXPECT_GT(seen.size(), 100u);  // drawn, not constant
  EXPECT_GT(catalog::sync::now_unix_ms(), 1'700'000'000'000u);
}

}  // namespace
