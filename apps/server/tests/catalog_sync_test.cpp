// The provider request layer: the retry loop with a scripted provider, an
// injected clock and a jitter seed, and one HTTPS GET against the local fake
// of the game-data services; the UEX fetch and the automatic refresh.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "catalog/catalog_sync.hpp"
#include "catalog/provider_http.hpp"
#include "catalog/store.hpp"
#include "catalog_test_store.hpp"
#include "common/text.hpp"
#include "support/env.hpp"
#include "support/fake_game_data.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_sync::FetchError;
using catalog_sync::ProviderResponse;

// Checks catalogue syncing from a single fetch up to an automatic refresh. Scripted replaces both
// provider and clock, so the waits of fetch_with_retry are recorded instead of slept, while
// ProviderGet sends HTTPS requests to FakeGameData. UexRun calls run_provider directly on a
// temporary store with canned answers. SyncState starts runs that go on in the background, and has
// to wait for their completion event before it reads their results. The pacer and the store carry
// state from one step of a test to the next, so the order of the steps matters.
const std::string kUrl = "https://provider.test/uex/2.0/commodities";

// The body is a fixed empty JSON object, so scripted replies differ only in status and headers,
// which are what the retry loop decides by.
ProviderResponse answer(std::uint16_t status, std::map<std::string, std::string> headers = {}) {
  return ProviderResponse{"{}", std::move(headers), 1, status};
}

// A provider that answers from a script and a clock that only moves when slept.
struct Scripted {
  std::deque<std::expected<ProviderResponse, FetchError>> script;
  // Holds the requests that were really sent. A fetch refused before sending leaves it unchanged,
  // which is how the tests tell a refusal from a failed request.
  std::vector<std::string> urls;
  std::uint64_t now = 1'000'000;
  std::vector<std::uint64_t> sleeps;
  // Called after the clock has moved, so what it changes looks to the loop like something that
  // happened during the wait.
  std::function<void()> on_sleep;
  catalog_sync::SyncLimits limits = catalog_sync::SyncLimits::for_provider("uex");
  // Kept across calls of fetch on the same object: it carries the request count, the failure
  // streak and the spacing between requests.
  catalog_sync::RequestPacer pacer;
  std::atomic<bool> cancel{false};
  std::vector<std::string> log;

  Scripted() {
    // The seed is set before the pacer is built from the limits, so anything the pacer takes from
    // them already agrees with jitters(42, n).
    limits.jitterSeed = 42;
    pacer = catalog_sync::RequestPacer::for_limits(limits);
  }
  std::expected<ProviderResponse, std::string> fetch(const std::string& url = kUrl) {
    const catalog_sync::Getter get = [this](const std::string& u, const catalog_sync::HeaderList&) {
      urls.push_back(u);
      // An exhausted script answers 200, so a fetch that sends more requests than were scripted
      // ends in success. The reply is copied out before pop_front destroys it.
      auto next = script.empty() ? std::expected<ProviderResponse, FetchError>(answer(200)) : script.front();
      if (!script.empty()) script.pop_front();
      return next;
    };
    const catalog_sync::SyncClock clock{[this] { return now; }, [this](std::uint64_t ms) {
                                          sleeps.push_back(ms);
                                          now += ms;
                                          if (on_sleep) on_sleep();
                                        }};
    return catalog_sync::fetch_with_retry(get, clock, limits, pacer, cancel, url, {}, log);
  }
};

// The seeded generator's draws, as the loop takes them.
std::vector<std::uint64_t> jitters(std::uint64_t seed, int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) {
    // The product and sum wrap at 64 bits, as unsigned arithmetic defines. The shift keeps the top
    // 31 bits and the remainder gives 0 to 999 ms. The loop's generator has to match this step
    // exactly, or the expected sleeps no longer agree.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back((seed >> 33) % 1000);
  }
  return out;
}

TEST(FetchWithRetry, BacksOffExponentiallyThenGivesUp) {
  Scripted s;
  // Four failures use up the four attempts. Only the first three are followed by a wait, of 2000,
  // 4000 and 8000 ms plus one draw each, so three draws and three log lines are expected.
  s.script = {answer(503), answer(503), answer(503), answer(503)};
  auto r = s.fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 503 after 4 attempts for " + kUrl);
  const auto j = jitters(42, 3);
  EXPECT_EQ(s.sleeps, (std::vector<std::uint64_t>{2000 + j[0], 4000 + j[1], 8000 + j[2]}));
  ASSERT_EQ(s.log.size(), 3u);
  EXPECT_EQ(s.log[0], "HTTP 503 on attempt 1 for " + kUrl + "; backing off " + std::to_string(2000 + j[0]) + " ms");
  // The failed attempts count singly, not once per fetch, both against the request budget and
  // towards the failure streak.
  EXPECT_EQ(s.pacer.requests, 4u);
  EXPECT_EQ(s.pacer.consecutiveFailures, 4u);

  // One more retryable failure reaches the streak limit: that fetch's next
  // attempt and every later fetch are refused unsent.
  s.script = {answer(500)};
  EXPECT_EQ(s.fetch().error(), "circuit open after 5 consecutive failures");
  const auto sent = s.urls.size();
  // Four requests from the first fetch and the one that got the 500; nothing was sent after the
  // streak reached five.
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(s.fetch().error(), "circuit open after 5 consecutive failures");
  EXPECT_EQ(s.urls.size(), sent);

  // The same seed and failures wait the same delays.
  Scripted again;
  again.script = {answer(503), answer(503), answer(503), answer(503)};
  (void)again.fetch();
  // The later fetch added waits of its own to s, starting with the spacing before the fifth
  // request, so only the first three sleeps are comparable.
  EXPECT_EQ(std::vector<std::uint64_t>(again.sleeps.begin(), again.sleeps.end()),
            std::vector<std::uint64_t>(s.sleeps.begin(), s.sleeps.begin() + 3));
}

TEST(FetchWithRetry, RetryAfterCountsInWholeSeconds) {
  // The number is the wait before jitter: the larger of the header's time and the first back-off
  // of 2000 ms. So "30" gives 30000, while "1" stays at 2000. A date, trailing letters or a minus
  // sign make the header count as absent, but a leading plus is read.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"30", 30'000}, {"+5", 5'000},     {"Wed, 21 Oct 2026 07:28:00 GMT", 2'000},
      {"5x", 2'000},  {"-5", 2'000},     {"1", 2'000},
      {"100000", 300'000},  // capped
      {"99999999999999999999", 2'000},  // beyond 64 bits: no header
  };
  for (const auto& [value, base] : cases) {
    Scripted s;
    s.script = {answer(429, {{"retry-after", value}}), answer(200)};
    ASSERT_TRUE(s.fetch()) << value;
    ASSERT_EQ(s.sleeps.size(), 1u) << value;
    // The jitter comes on top of the cap, so the wait for "100000" is 300000 ms plus the draw.
    EXPECT_EQ(s.sleeps[0], base + jitters(42, 1)[0]) << value;
  }
  // The smallest number of seconds whose milliseconds do not fit: times 1000 it exceeds the 64-bit
  // maximum by 385. Without saturation the product would wrap round to a tiny wait.
  EXPECT_EQ(catalog_sync::retry_after_ms("18446744073709552"), UINT64_MAX);  // saturates
}

TEST(FetchWithRetry, OtherStatusesAndLargeBodiesFailAtOnce) {
  // Even 204 is a failure, though it is in the success range, and a redirect is not followed. None
  // of these is retried.
  const std::pair<std::expected<ProviderResponse, FetchError>, std::string> cases[] = {
      {answer(404), "HTTP 404 for " + kUrl},
      {answer(204), "HTTP 204 for " + kUrl},
      {answer(301), "HTTP 301 for " + kUrl},
      {std::unexpected(FetchError{FetchError::Kind::tooLarge, {}, 9'000'000}),
       "body too large (9000000 bytes) for " + kUrl},
  };
  for (const auto& [reply, want] : cases) {
    Scripted s;
    s.script = {reply};
    EXPECT_EQ(s.fetch().error(), want);
    EXPECT_TRUE(s.sleeps.empty());
    EXPECT_TRUE(s.log.empty());
    // An answer that is final does not count towards the streak, so a run of missing pages cannot
    // open the circuit.
    EXPECT_EQ(s.pacer.consecutiveFailures, 0u);
  }
  Scripted timeouts;
  // Changing the limits after construction works here because fetch passes them on with each call.
  // Three timeouts then give two waits, and so two log lines, before the fetch gives up.
  timeouts.limits.maxAttempts = 3;
  timeouts.script = {std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0}),
                     std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0}),
                     std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0})};
  EXPECT_EQ(timeouts.fetch().error(), "timeout after 3 attempts for " + kUrl);
  EXPECT_EQ(timeouts.log.size(), 2u);
}

TEST(FetchWithRetry, BudgetSpacingAndCancel) {
  Scripted budget;
  // The count already equals the budget, so the next request would be number 5001. The check comes
  // before sending, as the empty url list shows.
  budget.pacer.requests = 5000;
  EXPECT_EQ(budget.fetch().error(), "request budget of 5000 exhausted");
  EXPECT_TRUE(budget.urls.empty());

  // The first request goes at once; the next one waits for the rest of the spacing.
  Scripted spaced;
  ASSERT_TRUE(spaced.fetch());
  EXPECT_TRUE(spaced.sleeps.empty());
  // The spacing is 500 ms and 120 of them have passed, which leaves 380 to wait. No jitter is
  // added to spacing, so the value is exact.
  spaced.now += 120;
  ASSERT_TRUE(spaced.fetch());
  EXPECT_EQ(spaced.sleeps, std::vector<std::uint64_t>{380});

  // A cancel during a back-off ends the fetch after the sleep, unsent.
  Scripted cancelled;
  cancelled.script = {answer(503)};
  // After the single 503 the script is empty and would answer 200. Only a check of the flag after
  // the sleep keeps this fetch from succeeding.
  cancelled.on_sleep = [&] { cancelled.cancel = true; };
  EXPECT_EQ(cancelled.fetch().error(), "cancelled");
  EXPECT_EQ(cancelled.urls.size(), 1u);
  EXPECT_EQ(cancelled.sleeps.size(), 1u);
}

TEST(FetchWithRetry, PlainHttpIsRetriedAsTransportAndNeverSent) {
  catalog_sync::HttpAgent agent;
  Scripted s;
  // Puts the actual client under the retry loop, so its own refusal of the scheme comes back as a
  // FetchError and uses up the attempts like any other transport failure.
  const catalog_sync::Getter get = [&](const std::string& url, const catalog_sync::HeaderList& h) {
    return agent.get(url, h);
  };
  // This clock moves without recording, so the back-offs cost no real time and the log's length is
  // what shows the three retries.
  const catalog_sync::SyncClock clock{[&] { return s.now; }, [&](std::uint64_t ms) { s.now += ms; }};
  const std::string url = "http://127.0.0.1:9/uex/2.0/commodities";
  auto r = catalog_sync::fetch_with_retry(get, clock, s.limits, s.pacer, s.cancel, url, {}, s.log);
  EXPECT_EQ(r.error(), "transport: only https:// provider URLs are allowed after 4 attempts for " + url);
  EXPECT_EQ(s.log.size(), 3u);
}

// --- one GET against the fake ---------------------------------------------------------------

class ProviderGet : public testing::Test {
 protected:
  // Has to be declared before agent_, whose initializer reads the fake's authority file; members
  // are initialized in the order of declaration.
  support::FakeGameData fake_;
  catalog_sync::HttpAgent agent_{fake_.ca_file().string()};

  std::expected<ProviderResponse, FetchError> get(const std::string& target,
                                                  const catalog_sync::HeaderList& headers = {}) {
    return catalog_sync::provider_get_json(agent_, fake_.base() + target, headers);
  }
};

TEST_F(ProviderGet, AnswersWithHeadersAndAnyStatus) {
  support::FakeGameData::Route route;
  route.status = 404;
  // Two headers whose names differ only in case. The names are lowered on receipt and the first
  // value wins, so "x-twice" holds "first".
  route.headers = {{"Content-Type", "application/json"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  route.body = R"({"status":"missing"})";
  fake_.set("/missing?q=1", route);
  auto r = get("/missing?q=1", {{"authorization", "Bearer tok"}, {"x-client-version", "2.0"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"status":"missing"})");
  EXPECT_EQ(r->headers.at("x-twice"), "first");
  EXPECT_EQ(r->headers.at("content-type"), "application/json");
  const auto sent = fake_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("x-client-version"), "2.0");
  // Only the beginning is compared, but it contains the version number, so a change of version has
  // to be made here as well.
  EXPECT_TRUE(sent.header("user-agent").starts_with("Quorvane-Server/0.3.1 (catalog sync; +")) << sent.header("user-agent");
  // A redirect is an answer, not followed.
  route = {};
  route.status = 301;
  route.headers = {{"location", "/elsewhere"}};
  fake_.set("/moved", route);
  EXPECT_EQ(get("/moved")->status, 301);
  // The redirect's target does not appear among the requests, which proves that it was not
  // followed.
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{"/missing?q=1", "/moved"}));
}

TEST_F(ProviderGet, BodyLimitsAndEncoding) {
  support::FakeGameData::Route route;
  // A body of exactly the limit is accepted; the byte appended below makes the smallest one that
  // is refused.
  route.body = std::string(catalog_sync::kBodyLimit, 'a');
  fake_.set("/exact", route);
  route.body.push_back('a');
  fake_.set("/over", route);
  route.body = "{}";
  // The body is just two bytes, so it is the announced length that causes the refusal. A leading
  // plus still reads as a number.
  route.headers = {{"content-length", "+9000000"}};
  fake_.set("/announced", route);
  route.body = "";
  fake_.set("/announced-only", route);  // the head alone says too much
  // Not a number to the limit check (the client's framing reads its 12).
  route.headers = {{"content-length", "12abc"}};
  // Twelve bytes long, which matches the digits the client's framing takes from "12abc", so the
  // body arrives whole.
  route.body = R"({"a":123456})";
  fake_.set("/odd-length", route);
  route.headers = {};
  // The byte 0xff cannot occur anywhere in UTF-8, so the body is refused as a whole rather than
  // repaired.
  route.body = "\"\xff\"";
  fake_.set("/latin1", route);

  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), catalog_sync::kBodyLimit);
  auto over = get("/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FetchError::Kind::tooLarge);
  EXPECT_EQ(over.error().bytes, catalog_sync::kBodyLimit + 1);
  auto announced = get("/announced");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().kind, FetchError::Kind::tooLarge);
  EXPECT_EQ(announced.error().bytes, 9'000'000u);
  EXPECT_EQ(get("/announced-only").error().bytes, 9'000'000u);
  auto odd = get("/odd-length");
  ASSERT_TRUE(odd) << odd.error().text;
  EXPECT_EQ(odd->body, R"({"a":123456})");
  auto latin1 = get("/latin1");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().text, "read body: stream did not contain valid UTF-8");
  // Still usable after the refusals.
  EXPECT_EQ(get("/uex/2.0/game_versions")->status, 200);
}

TEST_F(ProviderGet, UntrustedCertificateIsATransportFailure) {
  // Built without an authority file, this agent does not know the one that signed the fake's
  // certificate, so the connection fails before there is any status to report.
  catalog_sync::HttpAgent system_trust;
  auto r = catalog_sync::provider_get_json(system_trust, fake_.uex_base() + "/game_versions", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::transport);
  // The wording belongs to the TLS layer, so the test asks only that there is some.
  EXPECT_FALSE(r.error().text.empty());
  // The scheme is compared with its case, so capitals get the same refusal as plain http.
  auto refused = catalog_sync::provider_get_json(agent_, "HTTPS://127.0.0.1/", {});
  EXPECT_EQ(refused.error().text, "only https:// provider URLs are allowed");
}

// A trust file is the bytes that name it, UTF-8 or not; one that cannot be
// read fails the request in words that are text.
TEST_F(ProviderGet, ATrustFileIsTheBytesThatNameIt) {
  support::TempDir dir;
  // The byte 0xe9 followed by a dot is not valid UTF-8. A path that was converted to text on the
  // way would no longer name this file.
  const auto named = dir / "caf\xe9.pem";
  std::filesystem::copy_file(fake_.ca_file(), named);
  catalog_sync::HttpAgent trusting(named.string());
  EXPECT_EQ(catalog_sync::provider_get_json(trusting, fake_.uex_base() + "/game_versions", {})->status, 200);
  // Building the agent with a file that does not exist raises nothing; the failure shows at the
  // first request, as a transport error.
  catalog_sync::HttpAgent missing((dir / "gone\xe9.pem").string());
  auto r = catalog_sync::provider_get_json(missing, fake_.uex_base() + "/game_versions", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::transport);
  // The three bytes are U+FFFD, the replacement character: the byte that is not text is replaced
  // in the message, though not in the path used to open the file.
  EXPECT_NE(r.error().text.find("gone\xef\xbf\xbd.pem"), std::string::npos) << r.error().text;
}

}  // namespace

// --- the UEX fetch and the finishing of a run, with a scripted provider ----------------------

namespace {

// Answers by target instead of in sequence, so a test can check which lists are requested and in
// what order. A target without a body gets 404, which the retry loop does not repeat.
struct ScriptedProvider {
  std::map<std::string, std::string> bodies;  // target after the base -> UEX data JSON
  std::vector<std::string> asked;
  std::function<void(const std::string&)> on_get;

  catalog_sync::Getter getter() {
    return [this](const std::string& url, const catalog_sync::HeaderList&)
               -> std::expected<ProviderResponse, FetchError> {
      // Cuts off the base by its length, so it has to agree with the base address that run puts in
      // the settings, plus the slash.
      const std::string target = url.substr(std::string("https://uex.test/2.0/").size());
      asked.push_back(target);
      // Runs once the request is recorded but before its answer is given, so a cancel set here
      // arrives while that request is still in progress.
      if (on_get) on_get(target);
      const auto it = bodies.find(target);
      if (it == bodies.end()) return answer(404);
      // Adds the provider's envelope, so the bodies in the tests hold only what belongs under
      // "data".
      return ProviderResponse{R"({"status":"ok","data":)" + it->second + "}", {}, 3, 200};
    };
  }
};

// Provider and starter are left out because UexRun::run fills them in. An empty patch makes the
// run ask the provider for its live version.
catalog_sync::SyncJob job_of(std::vector<std::string> kinds, std::string patch = {}, bool dry_run = false) {
  catalog_sync::SyncJob job;
  job.kinds = std::move(kinds);
  job.patch = std::move(patch);
  job.dryRun = dry_run;
  return job;
}

class UexRun : public testing::Test {
 protected:
  void SetUp() override {
    store_ = test_catalog::open_enabled(dir_ / "catalog.db", "'uex'");
    ASSERT_TRUE(store_);
  }

  // Records the run's row first, since run_provider works on an existing row, and keeps its id: a
  // failed run returns only an error, and the tests then need the id to look up what was stored.
  std::expected<catalog_sync::RunOutcome, catalog::CatalogError> run(catalog_sync::SyncJob job) {
    job.providerId = "uex";
    job.startedBy = "acc_1";
    auto row = store_->start_sync_run("uex", job.patch, job.startedBy, job.dryRun, "2026-02-01T00:00:00Z");
    EXPECT_TRUE(row);
    run_id_ = row->id;
    catalog_sync::ProviderSettings settings{"https://uex.test/2.0", "", ""};
    // Time stands still and sleeping does nothing, so back-offs and request spacing take no time
    // in these tests.
    const catalog_sync::SyncClock clock{[] { return std::uint64_t{0}; }, [](std::uint64_t) {}};
    auto limits = catalog_sync::SyncLimits::for_provider("uex");
    limits.jitterSeed = 1;
    return catalog_sync::run_provider(*store_, job, *row, settings, provider_.getter(), clock, limits, cancel_);
  }

  // Declared before the store, so the store is destroyed first, while the folder object that holds
  // its database still exists.
  support::TempDir dir_{"qv-uexrun"};
  std::optional<catalog::CatalogStore> store_;
  ScriptedProvider provider_;
  std::atomic<bool> cancel_{false};
  std::string run_id_;
};

TEST_F(UexRun, KindsDecideWhatIsAskedFor) {
  // Ids 25 down to 1, so that the ascending order in the price requests shows they were sorted.
  std::string terminals = "[";
  for (int id = 25; id >= 1; --id) terminals += R"({"id":)" + std::to_string(id) + R"(,"name":"T)" + std::to_string(id) +
                                                R"(","type":"commodity"},)";
  // Id 3 comes a second time and must be asked for once. Id 40 is hidden by is_visible 0, but the
  // boolean false on 41 does not hide it. Id 42 is of another type. That leaves 26 terminals,
  // requested in groups of 10, 10 and 6.
  terminals += R"({"id":3,"name":"T3 again","type":"commodity"},{"id":40,"name":"Hidden","type":"commodity","is_visible":0},)"
               R"({"id":41,"name":"Shown","type":"commodity_raw","is_visible":false},{"id":42,"name":"Shop","type":"item"}])";
  // The spaces round the version are trimmed before it becomes the run's patch.
  provider_.bodies = {{"game_versions", R"({"live":"  4.0.2  "})"},
                      {"commodities", R"([{"id":1,"name":"Agricium"}])"},
                      {"terminals", terminals},
                      {"star_systems", "{}"},
                      {"planets", R"([{"id":3,"name":"Hurston","id_star_system":1}])"},
                      {"moons", "[]"}, {"space_stations", "[]"}, {"cities", "[]"}, {"outposts", "[]"}};
  const std::string first10 = "commodities_prices?id_terminal=1%2C2%2C3%2C4%2C5%2C6%2C7%2C8%2C9%2C10";
  // The second row names no commodity and is dropped, so the count for prices below is 1.
  provider_.bodies[first10] = R"([{"id_commodity":1,"id_terminal":1,"price_buy":5},{"id_terminal":2}])";
  provider_.bodies["commodities_prices?id_terminal=11%2C12%2C13%2C14%2C15%2C16%2C17%2C18%2C19%2C20"] = "[]";
  provider_.bodies["commodities_prices?id_terminal=21%2C22%2C23%2C24%2C25%2C41"] = "[]";

  auto done = run(job_of({"commodity"}));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(provider_.asked,
            (std::vector<std::string>{"game_versions", "commodities", "terminals", first10,
                                      "commodities_prices?id_terminal=11%2C12%2C13%2C14%2C15%2C16%2C17%2C18%2C19%2C20",
                                      "commodities_prices?id_terminal=21%2C22%2C23%2C24%2C25%2C41"}));
  EXPECT_EQ(done->run.patch, "4.0.2");
  // Terminals count as they were received, 25 from the loop and the four extra rows, with the
  // repeated, hidden and unsuitable ones included. Together with one commodity and one price that
  // makes the 31 records.
  EXPECT_EQ(done->perKind, (std::map<std::string, std::uint64_t>{{"commodities", 1}, {"commodities_prices", 1}, {"terminals", 29}}));
  EXPECT_EQ(done->run.records, 31);
  EXPECT_EQ(done->run.requests, 6);
  // Terminals read only for the prices are neither kept nor imported.
  auto kinds = store_->list_provider_records("uex", "", 100);
  // The commodity and its price.
  ASSERT_EQ(kinds->size(), 2u);
  ASSERT_TRUE(done->report);
  EXPECT_EQ(done->report->created, 1);
  EXPECT_EQ(done->report->warnings.at(0).key, "catalog.warn.pricesUnresolved");  // its terminal is unknown

  provider_.asked.clear();
  auto terminal_only = run(job_of({"terminal"}));
  ASSERT_TRUE(terminal_only) << terminal_only.error().text();
  EXPECT_EQ(provider_.asked, (std::vector<std::string>{"game_versions", "terminals"}));

  provider_.asked.clear();
  // With a patch given, the run does not ask for game_versions and goes straight to the lists.
  auto locations = run(job_of({"location"}, "4.0.1"));
  ASSERT_TRUE(locations) << locations.error().text();
  EXPECT_EQ(provider_.asked, (std::vector<std::string>{"star_systems", "planets", "moons", "space_stations", "cities",
                                                        "outposts"}));
  EXPECT_EQ(locations->run.patch, "4.0.1");
  EXPECT_EQ(locations->perKind.at("star_systems"), 0u);  // not an array
}

TEST_F(UexRun, DryRunsFailuresAndCancel) {
  provider_.bodies = {{"game_versions", R"({"live":"4.0.2"})"}, {"commodities", R"([{"id":1,"name":"Agricium"}])"},
                      {"terminals", "[]"}};
  // A dry run still fetches and counts, and ends as succeeded; what it leaves out is the import,
  // so there is no report and no provider record.
  auto dry = run(job_of({"commodity"}, "", true));
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->run.state, "succeeded");
  EXPECT_FALSE(dry->report);
  EXPECT_EQ(store_->list_provider_records("uex", "", 10)->size(), 0u);
  EXPECT_EQ(store_->sync_run_log(run_id_)->back(),
            "dry run: 1 entities, 0 relationships, 0 price observations would be imported; nothing written");

  struct Case {
    std::string live;
    std::vector<std::string> kinds;
    std::string error;
  };
  const Case cases[] = {
      {R"({"live":402})", {}, "conflict: game_versions returned no live version"},
      {R"({"live":"  "})", {}, "conflict: game_versions returned no live version"},
      {R"({"live":"4.0.2"})", {"ship"}, "conflict: provider returned no records"},
  };
  for (const auto& c : cases) {
    provider_.bodies["game_versions"] = c.live;
    auto failed = run(job_of(c.kinds));
    ASSERT_FALSE(failed);
    // The stored error already begins with "conflict: " and text() puts the error's kind in front
    // again, so the returned text has it twice.
    EXPECT_EQ(failed.error().text(), "conflict: " + c.error);
    EXPECT_EQ(store_->sync_run(run_id_)->state, "failed");
    EXPECT_EQ(store_->sync_run(run_id_)->error, c.error);
    EXPECT_EQ(store_->provider("uex")->state, "error");
  }

  // A cancel noticed by the fetch before its next list request.
  provider_.bodies["game_versions"] = R"({"live":"4.0.2"})";
  provider_.asked.clear();
  // The commodities answer is still delivered; the terminals request that would come next is never
  // sent.
  provider_.on_get = [&](const std::string& target) {
    if (target == "commodities") cancel_ = true;
  };
  auto cancelled = run(job_of({"commodity"}));
  // A cancelled run comes back as an outcome with its own state, not as an error like the failed
  // runs above.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->run.state, "cancelled");
  EXPECT_EQ(cancelled->run.error, "conflict: cancelled");
  EXPECT_EQ(provider_.asked, (std::vector<std::string>{"game_versions", "commodities"}));
  // The failed runs above left the provider in its error state; a cancel is not the provider's
  // fault and leaves no error text on it.
  EXPECT_EQ(store_->provider("uex")->lastError, "");
}

}  // namespace

// --- the automatic refresh and the run's thread ---------------------------------------------------

namespace {

// The handles a sync start uses, over a fresh catalogue whose listed
// providers are enabled.
class SyncState : public testing::Test {
 protected:
  // Has to come first in a test, because state_ has no catalogue, hub, audit log or secrets folder
  // until then. It also registers events_ with the hub, which is where finished looks for the end
  // of a run.
  void enable(const char* ids) {
    auto opened = test_catalog::open_enabled(dir_ / "catalog.db", ids);
    ASSERT_TRUE(opened);
    state_.catalog = std::make_shared<const catalog::CatalogStore>(*opened);
    state_.hub = std::make_shared<server::Hub>();
    state_.audit = std::make_shared<admin::AuditLog>(dir_ / "audit.jsonl");
    state_.secrets_dir = std::make_shared<const std::filesystem::path>(dir_ / "secrets");
    state_.hub->register_connection("watcher", "dev", "s1", events_, std::make_shared<std::atomic<std::uint64_t>>(0),
                                    1 << 20);
  }
  // Waits for the run's completion event, which its task sends after
  // everything else it does (the registry entry goes before a promotion).
  bool finished(const std::string& run_id) {
    // Events are taken off the queue for good, so their text is gathered in seen_; one that
    // arrives during the wait for another run can still be found later.
    return support::eventually([&] {
      while (auto f = events_->try_pop()) seen_ += std::string(f->frame->text()) + "\n";
      // The closing quote is part of the search, so an id that is merely the beginning of a longer
      // one does not match.
      return seen_.find("\"runId\":\"" + run_id + "\"") != std::string::npos;
    });
  }
  std::shared_ptr<server::OutboundQueue> events_ = std::make_shared<server::OutboundQueue>(64);
  std::string seen_;
  support::TempDir dir_{"qv-syncstate"};
  server::AppState state_;
  // The runs' providers, as the runs find them in the environment.
  support::FakeGameData fake_;
  // These read addresses from fake_ and so have to be declared after it.
  support::ScopedEnv uex_base_{"QUORVANE_UEX_API_BASE", fake_.uex_base()};
  support::ScopedEnv wiki_base_{"QUORVANE_SCWIKI_API_BASE", fake_.wiki_base()};
  support::ScopedEnv ca_{"QUORVANE_PROVIDER_CA_FILE", fake_.ca_file().string()};
};

TEST_F(SyncState, AutoRefreshStartsDueProvidersAsTheSchedulerAndPromotes) {
  enable("'uex', 'fleetyards'");
  const server::AppState& state = state_;
  ASSERT_TRUE(state.catalog->set_auto_refresh("uex", {true, 24, {"commodity"}, true}));
  // No kinds are named and autoPromote is off, in contrast to uex. This provider is here to be
  // refused, as it has no sync adapter.
  ASSERT_TRUE(state.catalog->set_auto_refresh("fleetyards", {true, 24, {}, false}));

  // The capture spans both checks and the run itself, since the promotion message is printed by
  // the run in the background. Ending it before finished returns could miss that message.
  testing::internal::CaptureStderr();
  const auto started = catalog_sync::check_auto_refresh(state, 1'767'225'600'000);
  // Neither provider has been refreshed yet, so both are due; the refused one adds no id and does
  // not stop the other from starting.
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(finished(started[0]));
  const auto run = state.catalog->sync_run(started[0]);
  // Refreshed just now: only the provider without an adapter is refused again.
  const auto again = catalog_sync::check_auto_refresh(state, static_cast<std::int64_t>(catalog::sync::now_unix_ms()));
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(again.empty());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "succeeded") << run->error;
  EXPECT_EQ(run->startedBy, "scheduler");
  const std::string refused = "[catalog] auto-refresh for fleetyards refused: conflict: fleetyards has no sync adapter "
                              "in this build (provider state: enabled) \xE2\x80\x94 only scwiki and uex can sync\n";
  EXPECT_NE(err.find(refused), std::string::npos) << err;
  // Searches on from just past the first match, which proves that the refusal was printed by each
  // of the two checks.
  EXPECT_NE(err.find(refused, err.find(refused) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("[catalog] auto-refresh started for uex (run " + started[0] + ")\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[catalog] auto-refresh promoted " + run->snapshotId + " (run " + started[0] + ")\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(state.catalog->snapshot(run->snapshotId)->state, "promoted");
  std::ifstream audit(dir_ / "audit.jsonl");
  std::string line;
  // The promotion is the first entry in the audit log; starting the run by schedule has not
  // written one before it.
  ASSERT_TRUE(std::getline(audit, line));
  const auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["action"], "catalog.promote");
  EXPECT_EQ(entry["detail"], (nlohmann::json{{"actor", "scheduler"}, {"autoPromote", true}, {"providerId", "uex"},
                                             {"runId", started[0]}, {"snapshotId", run->snapshotId}}));
}

TEST_F(SyncState, SchedulerStartsWikiRunsWithTheirKindsAndSkipsRunningOnes) {
  enable("'scwiki', 'uex'");
  const server::AppState& state = state_;
  ASSERT_TRUE(state.catalog->set_auto_refresh("scwiki", {true, 6, {"ship"}, false}));
  const auto now = static_cast<std::int64_t>(catalog::sync::now_unix_ms());

  // A run in progress (here one by hand) holds the provider back.
  auto by_hand = state.catalog->start_sync_run("scwiki", "", "acc_1", false, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(by_hand);
  testing::internal::CaptureStderr();
  const auto skipped = catalog_sync::check_auto_refresh(state, now);
  // Unlike a provider that is refused, one that is busy is passed over without a message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(skipped.empty());
  // Ending the manual run is the only change before the next check, which uses the same time, so
  // the run in progress was what held the provider back.
  ASSERT_TRUE(state.catalog->finish_sync_run(by_hand->id, "failed", 0, 0, "stopped", {}, "2026-01-01T00:00:01Z", {}));

  testing::internal::CaptureStderr();
  const auto started = catalog_sync::check_auto_refresh(state, now);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(finished(started[0]));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[catalog] auto-refresh started for scwiki (run " + started[0] + ")\n");
  const auto run = state.catalog->sync_run(started[0]);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "succeeded") << run->error;
  EXPECT_EQ(run->startedBy, "scheduler");
  // The setting names no patch, so the run takes the default version it asks for first and uses it
  // in both page requests.
  EXPECT_EQ(run->patch, "4.0.2");
  // Only what the setting's kinds name; no promotion without autoPromote.
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{"/wiki/api/game-versions/default",
                                                       support::FakeGameData::wiki_page_target("vehicles", 1, 50, "4.0.2"),
                                                       support::FakeGameData::wiki_page_target("vehicles", 2, 50, "4.0.2")}));
  EXPECT_EQ(state.catalog->snapshot(run->snapshotId)->state, "candidate");
  // Refreshed just now: not due again until its period has passed.
  EXPECT_TRUE(catalog_sync::check_auto_refresh(state, now).empty());
}

TEST_F(SyncState, AFailedCheckIsPrintedAndTheNextOneWorks) {
  enable("'scwiki'");
  const server::AppState& state = state_;
  ASSERT_TRUE(state.catalog->set_auto_refresh("scwiki", {true, 6, {"ship"}, false}));
  auto db = state.catalog->connect();
  // Renaming the table over a second connection makes the check's query fail while the rest of the
  // store stays intact.
  ASSERT_TRUE(db->exec("ALTER TABLE cat_sync_runs RENAME TO cat_sync_runs_away"));
  const auto now = static_cast<std::int64_t>(catalog::sync::now_unix_ms());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(catalog_sync::check_auto_refresh(state, now).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[catalog] auto-refresh check failed: sqlite: ")) << err;
  EXPECT_NE(err.find("cat_sync_runs"), std::string::npos) << err;
  // The check failed before any run began, so the provider received no request.
  EXPECT_TRUE(fake_.targets().empty());

  ASSERT_TRUE(db->exec("ALTER TABLE cat_sync_runs_away RENAME TO cat_sync_runs"));
  // With the table back, the same store and the same time are enough to start the run: the failed
  // check left nothing behind that blocks it.
  const auto started = catalog_sync::check_auto_refresh(state, now);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(finished(started[0]));
  EXPECT_EQ(state.catalog->sync_run(started[0])->state, "succeeded");
}

// The trust file a run takes from its variable is the bytes that name it:
// one in a folder whose name is no text is the one trusted (no system store
// knows the provider's authority, so a run without it fails).
TEST_F(SyncState, ARunTrustsTheFileItsVariableNamesWhateverItsBytes) {
  enable("'uex'");
  const server::AppState& state = state_;
  const auto folder = dir_ / "caf\xe9";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(fake_.ca_file(), folder / "authority.pem");
  // Replaces the fixture's value until the end of the test. It has to be set before the run
  // starts, because the run takes the path from the environment.
  support::ScopedEnv trusted{"QUORVANE_PROVIDER_CA_FILE", (folder / "authority.pem").string()};
  catalog_sync::SyncJob job;
  job.providerId = "uex";
  job.kinds = {"commodity"};
  job.startedBy = "acc_1";
  const auto id = catalog_sync::start_sync_run(state, job);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(finished(*id));
  const auto run = state.catalog->sync_run(*id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "succeeded") << run->error;
  EXPECT_EQ(run->error, "");
  EXPECT_TRUE(fake_.wait_for("/uex/2.0/commodities"));
}

TEST_F(SyncState, AnAbnormalEndFailsTheRunAndFreesTheProvider) {
  enable("'uex'");
  const server::AppState& state = state_;
  catalog_sync::SyncJob job;
  job.providerId = "uex";
  // With a patch given there is no version request, so the exception comes from the first list
  // request.
  job.patch = "4.0.2";
  job.startedBy = "acc_1";
  // Takes the place of the function that builds the client from the settings, so the run gets a
  // getter that throws instead of returning a FetchError. The retry loop has no reply to judge,
  // and the exception ends the run.
  const auto throwing = [](const catalog_sync::ProviderSettings&) -> catalog_sync::Getter {
    return [](const std::string&, const catalog_sync::HeaderList&) -> std::expected<ProviderResponse, FetchError> {
      throw std::runtime_error("provider client broke");
    };
  };
  auto id = catalog_sync::start_sync_run(state, job, throwing);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(finished(*id));
  auto run = state.catalog->sync_run(*id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->state, "failed");
  // The exception's own text is kept in the stored error, so the cause can be read from the run.
  EXPECT_EQ(run->error, "conflict: sync run ended abnormally: provider client broke");
  EXPECT_FALSE(run->finishedAt.empty());
  EXPECT_TRUE(state.catalog->check_sync_start("uex")) << "the provider stays blocked";
  // The run is no longer registered, so there is nothing left to cancel.
  EXPECT_FALSE(catalog_sync::cancel_sync_run(*id));
}

}  // namespace
