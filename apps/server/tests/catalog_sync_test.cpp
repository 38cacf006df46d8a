// The provider request layer: the retry loop with a scripted provider, an
// injected clock and a jitter seed, and one HTTPS GET against the local fake
// of the game-data services.

#include <gtest/gtest.h>

#include <deque>

#include "catalog/catalog_sync.hpp"
#include "catalog/provider_http.hpp"
#include "support/fake_game_data.hpp"

namespace {

using catalog_sync::FetchError;
using catalog_sync::ProviderResponse;

const std::string kUrl = "https://provider.test/uex/2.0/commodities";

ProviderResponse answer(std::uint16_t status, std::map<std::string, std::string> headers = {}) {
  return ProviderResponse{"{}", std::move(headers), 1, status};
}

// A provider that answers from a script and a clock that only moves when slept.
struct Scripted {
  std::deque<std::expected<ProviderResponse, FetchError>> script;
  std::vector<std::string> urls;
  std::uint64_t now = 1'000'000;
  std::vector<std::uint64_t> sleeps;
  std::function<void()> on_sleep;
  catalog_sync::SyncLimits limits = catalog_sync::SyncLimits::for_provider("uex");
  catalog_sync::RequestPacer pacer;
  std::atomic<bool> cancel{false};
  std::vector<std::string> log;

  Scripted() {
    limits.jitterSeed = 42;
    pacer = catalog_sync::RequestPacer::for_limits(limits);
  }
  std::expected<ProviderResponse, std::string> fetch(const std::string& url = kUrl) {
    const catalog_sync::Getter get = [this](const std::string& u, const catalog_sync::HeaderList&) {
      urls.push_back(u);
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
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back((seed >> 33) % 1000);
  }
  return out;
}

TEST(FetchWithRetry, BacksOffExponentiallyThenGivesUp) {
  Scripted s;
  s.script = {answer(503), answer(503), answer(503), answer(503)};
  auto r = s.fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP 503 after 4 attempts for " + kUrl);
  const auto j = jitters(42, 3);
  EXPECT_EQ(s.sleeps, (std::vector<std::uint64_t>{2000 + j[0], 4000 + j[1], 8000 + j[2]}));
  ASSERT_EQ(s.log.size(), 3u);
  EXPECT_EQ(s.log[0], "HTTP 503 on attempt 1 for " + kUrl + "; backing off " + std::to_string(2000 + j[0]) + " ms");
  EXPECT_EQ(s.pacer.requests, 4u);
  EXPECT_EQ(s.pacer.consecutiveFailures, 4u);

  // One more retryable failure reaches the streak limit: that fetch's next
  // attempt and every later fetch are refused unsent.
  s.script = {answer(500)};
  EXPECT_EQ(s.fetch().error(), "circuit open after 5 consecutive failures");
  const auto sent = s.urls.size();
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(s.fetch().error(), "circuit open after 5 consecutive failures");
  EXPECT_EQ(s.urls.size(), sent);

  // The same seed and failures wait the same delays.
  Scripted again;
  again.script = {answer(503), answer(503), answer(503), answer(503)};
  (void)again.fetch();
  EXPECT_EQ(std::vector<std::uint64_t>(again.sleeps.begin(), again.sleeps.end()),
            std::vector<std::uint64_t>(s.sleeps.begin(), s.sleeps.begin() + 3));
}

TEST(FetchWithRetry, RetryAfterCountsInWholeSeconds) {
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
    EXPECT_EQ(s.sleeps[0], base + jitters(42, 1)[0]) << value;
  }
  EXPECT_EQ(catalog_sync::retry_after_ms("18446744073709552"), UINT64_MAX);  // saturates
}

TEST(FetchWithRetry, OtherStatusesAndLargeBodiesFailAtOnce) {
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
    EXPECT_EQ(s.pacer.consecutiveFailures, 0u);
  }
  Scripted timeouts;
  timeouts.limits.maxAttempts = 3;
  timeouts.script = {std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0}),
                     std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0}),
                     std::unexpected(FetchError{FetchError::Kind::timeout, {}, 0})};
  EXPECT_EQ(timeouts.fetch().error(), "timeout after 3 attempts for " + kUrl);
  EXPECT_EQ(timeouts.log.size(), 2u);
}

TEST(FetchWithRetry, BudgetSpacingAndCancel) {
  Scripted budget;
  budget.pacer.requests = 5000;
  EXPECT_EQ(budget.fetch().error(), "request budget of 5000 exhausted");
  EXPECT_TRUE(budget.urls.empty());

  // The first request goes at once; the next one waits for the rest of the spacing.
  Scripted spaced;
  ASSERT_TRUE(spaced.fetch());
  EXPECT_TRUE(spaced.sleeps.empty());
  spaced.now += 120;
  ASSERT_TRUE(spaced.fetch());
  EXPECT_EQ(spaced.sleeps, std::vector<std::uint64_t>{380});

  // A cancel during a back-off ends the fetch after the sleep, unsent.
  Scripted cancelled;
  cancelled.script = {answer(503)};
  cancelled.on_sleep = [&] { cancelled.cancel = true; };
  EXPECT_EQ(cancelled.fetch().error(), "cancelled");
  EXPECT_EQ(cancelled.urls.size(), 1u);
  EXPECT_EQ(cancelled.sleeps.size(), 1u);
}

TEST(FetchWithRetry, PlainHttpIsRetriedAsTransportAndNeverSent) {
  catalog_sync::HttpAgent agent;
  Scripted s;
  const catalog_sync::Getter get = [&](const std::string& url, const catalog_sync::HeaderList& h) {
    return agent.get(url, h);
  };
  const catalog_sync::SyncClock clock{[&] { return s.now; }, [&](std::uint64_t ms) { s.now += ms; }};
  const std::string url = "http://127.0.0.1:9/uex/2.0/commodities";
  auto r = catalog_sync::fetch_with_retry(get, clock, s.limits, s.pacer, s.cancel, url, {}, s.log);
  EXPECT_EQ(r.error(), "transport: only https:// provider URLs are allowed after 4 attempts for " + url);
  EXPECT_EQ(s.log.size(), 3u);
}

// --- one GET against the fake ---------------------------------------------------------------

class ProviderGet : public testing::Test {
 protected:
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
  EXPECT_TRUE(sent.header("user-agent").starts_with("Quorvane-Server/0.3.1 (catalog sync; +")) << sent.header("user-agent");
  // A redirect is an answer, not followed.
  route = {};
  route.status = 301;
  route.headers = {{"location", "/elsewhere"}};
  fake_.set("/moved", route);
  EXPECT_EQ(get("/moved")->status, 301);
  EXPECT_EQ(fake_.targets(), (std::vector<std::string>{"/missing?q=1", "/moved"}));
}

TEST_F(ProviderGet, BodyLimitsAndEncoding) {
  support::FakeGameData::Route route;
  route.body = std::string(catalog_sync::kBodyLimit, 'a');
  fake_.set("/exact", route);
  route.body.push_back('a');
  fake_.set("/over", route);
  route.body = "{}";
  route.headers = {{"content-length", "+9000000"}};
  fake_.set("/announced", route);
  route.headers = {{"content-length", "12abc"}};
  route.body = "{}";
  fake_.set("/odd-length", route);
  route.headers = {};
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
  auto latin1 = get("/latin1");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().text, "read body: stream did not contain valid UTF-8");
  // Still usable after the refusals.
  EXPECT_EQ(get("/uex/2.0/game_versions")->status, 200);
}

TEST_F(ProviderGet, UntrustedCertificateIsATransportFailure) {
  catalog_sync::HttpAgent system_trust;
  auto r = catalog_sync::provider_get_json(system_trust, fake_.uex_base() + "/game_versions", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::transport);
  EXPECT_FALSE(r.error().text.empty());
  auto refused = catalog_sync::provider_get_json(agent_, "HTTPS://127.0.0.1/", {});
  EXPECT_EQ(refused.error().text, "only https:// provider URLs are allowed");
}

}  // namespace
