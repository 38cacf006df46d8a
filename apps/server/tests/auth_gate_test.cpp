#include "accounts/auth_gate.hpp"

#include <gtest/gtest.h>

namespace {

using server::RateLimiter;
using namespace std::chrono_literals;

TEST(RateLimiter, WindowsPerAddressAndAction) {
  RateLimiter limiter;
  const auto t0 = RateLimiter::Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check("10.0.0.1", "register", t0 + i * 1s)) << i;
  EXPECT_FALSE(limiter.check("10.0.0.1", "register", t0 + 59s));  // sixth within the window
  // Refusals do not extend the window: it restarts 60 s after its first attempt.
  EXPECT_TRUE(limiter.check("10.0.0.1", "register", t0 + 60s));

  // Sign-ins count separately, 30 to a window.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(limiter.check("10.0.0.1", "login", t0)) << i;
  EXPECT_FALSE(limiter.check("10.0.0.1", "login", t0 + 1s));

  // Another address has its own count; IPv4 and IPv6 texts are different keys.
  EXPECT_TRUE(limiter.check("10.0.0.2", "login", t0 + 1s));
  EXPECT_TRUE(limiter.check("::ffff:10.0.0.1", "login", t0 + 1s));
}

TEST(RateLimiter, EndedWindowsAreDroppedWithoutChangingCounts) {
  RateLimiter limiter;
  const auto t0 = RateLimiter::Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.check("keep", "register", t0 + 61s));
  for (int i = 0; i < 600; ++i) limiter.check("10.1." + std::to_string(i), "login", t0);
  // A minute later the old addresses are pruned as new ones arrive...
  for (int i = 0; i < 300; ++i) limiter.check("10.2." + std::to_string(i), "login", t0 + 61s);
  EXPECT_LT(limiter.tracked(), 600u);
  // ...while a live window keeps its count.
  EXPECT_FALSE(limiter.check("keep", "register", t0 + 62s));
}

TEST(AuthEventLog, KeepsTheNewest200) {
  server::AuthEventLog log;
  for (int i = 0; i < 201; ++i) log.record(i % 2 ? "loginFailed" : "rateLimited", "10.0.0." + std::to_string(i));
  const auto [total, recent] = log.recent(20);
  EXPECT_EQ(total, 200u);
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().ip, "10.0.0.200");
  EXPECT_EQ(recent.front().kind, "rateLimited");
  EXPECT_EQ(recent.back().ip, "10.0.0.181");
  EXPECT_EQ(log.recent(1000).second.back().ip, "10.0.0.1");  // the first one was dropped
}

TEST(AuthGate, PolicyChangesAreSeenAtOnceAndInviteCodesCompareExactly) {
  server::AuthGate g(gate::Open{}, std::nullopt);
  EXPECT_EQ(gate::policy_name(g.registration_policy()), "open");
  g.set_registration_policy(gate::Closed{});
  EXPECT_EQ(gate::policy_name(g.registration_policy()), "closed");

  EXPECT_TRUE(server::invite_code_matches("abc", "abc"));
  EXPECT_FALSE(server::invite_code_matches("abd", "abc"));
  EXPECT_FALSE(server::invite_code_matches("ab", "abc"));
  EXPECT_FALSE(server::invite_code_matches("ABC", "abc"));
}

}  // namespace
