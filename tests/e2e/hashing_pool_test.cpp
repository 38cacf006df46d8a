// Password hashing has a bounded pool of its own: while it is full, requests,
// sign-ins over the WebSocket and /health are answered, and a sign-in beyond
// its queue is refused at once with a Retry-After.
//
// The pool is made tiny through the server's settings (one thread, one
// waiting hash), and it is filled with sign-ins to an account whose stored
// hash asks for so many passes that its verification never ends while the
// test runs: whatever is answered meanwhile was answered while the pool was
// full, with no clock involved.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace hashing_pool_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Argon2id at the usual memory cost and 100,000 passes: hours of work.
constexpr const char* kEndlessHash =
    "$argon2id$v=19$m=19456,t=100000,p=1$9lB4OFwTl/RWsvDjR4Mvvw$uh8Tl+OqrRS9ox7eMr+dUWjmQ69nBo03TTOM1uf1UeE";

std::string sign_in_body(const std::string& user, const std::string& password) {
  return json({{"credentials", {{"username", user}, {"password", password}}},
               {"device", {{"name", "Desk"}, {"platform", "linux"}}},
               {"remember", false}})
      .dump();
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Sign-ins sent at once, each from its own address and on its own thread;
// the server is stopped before the threads are joined, which ends the ones
// still waiting for their answer.
class SignInFlood {
 public:
  SignInFlood(support::TestServer& server, const std::string& user, std::size_t n) : server_(server) {
    replies_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      threads_.emplace_back([this, i, user, from = support::fresh_loopback_address()] {
        try {
          auto reply = server_.post("/auth/login", sign_in_body(user, "any password"), from);
          std::lock_guard lock(mu_);
          replies_[i] = std::move(reply);
          ++answered_;
        } catch (const std::exception&) {
          // The server went away first.
        }
      });
  }
  ~SignInFlood() {
    server_.stop();
    for (auto& t : threads_) t.join();
  }

  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::vector<support::HttpReply> answers() {
    std::lock_guard lock(mu_);
    std::vector<support::HttpReply> out;
    for (const auto& r : replies_)
      if (r.status != 0) out.push_back(r);
    return out;
  }

 private:
  support::TestServer& server_;
  std::mutex mu_;
  std::vector<support::HttpReply> replies_;
  std::size_t answered_ = 0;
  std::vector<std::thread> threads_;
};

// A refusal of the full pool: 503 {"error":"serverBusy"} and a Retry-After of whole seconds, at least 1.
void expect_busy(const support::HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
  EXPECT_EQ(reply.body, R"({"error":"serverBusy"})") << what;
  const std::string after = reply.header("retry-after");
  EXPECT_TRUE(!after.empty() && std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; }) &&
              std::stoul(after) >= 1)
      << what << ": retry-after '" << after << "'";
}

TEST(HashingPool, RequestsAreServedWhileItIsFullAndASignInBeyondItsQueueIsRefused) {
  support::TestServer server({{"QUORVANE_HASH_THREADS", "1"}, {"QUORVANE_HASH_QUEUE", "1"}});
  const auto watcher = server.register_member("watcher", "watcher password");
  ASSERT_FALSE(watcher.token.empty());
  support::Member member(server, watcher);
  ASSERT_TRUE(member.welcomed);
  ASSERT_FALSE(server.register_member("stuck", "stuck password").token.empty());
  ASSERT_EQ(e2e::sqlite_exec(server.dir() / "data" / "auth.db",
                             std::string("UPDATE accounts SET password_hash='") + kEndlessHash +
                                 "' WHERE username='stuck'"),
            "");

  // More sign-ins than the blocking pool has threads (twice the CPUs, at
  // least four): were they hashed there, nothing else would get a turn.
  const std::size_t n = std::max(4u, 2 * usable_cpus()) + 2;
  const std::size_t admitted = 2;  // one hashing, one waiting
  SignInFlood flood(server, "stuck", n);
  // Only refusals are answered: the pool is full from here on.
  EXPECT_TRUE(support::eventually([&] { return flood.answered() >= n - admitted; }, 60s))
      << flood.answered() << " of " << n << " sign-ins answered";

  // A request, a WebSocket sign-in (its hello checked on the blocking pool) and /health.
  const json state = member.ok("hub.state", json::object());
  EXPECT_TRUE(state.is_object() && state.contains("modules")) << state;
  support::Member second(server, watcher);
  EXPECT_TRUE(second.welcomed);
  const auto health = support::http_get("127.0.0.1", server.port(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("status":"ok")"), std::string::npos) << health.body;

  // What needs a hash is refused at once and changes nothing.
  EXPECT_EQ(support::outcome(member.call("auth.password.change",
                                         {{"currentPassword", "watcher password"}, {"newPassword", "new password 1"}})),
            "503 password not changed: the server could not complete it and nothing was changed - try again");
  expect_busy(server.post("/auth/register", sign_in_body("late", "late password"), support::fresh_loopback_address()),
              "registration");
  EXPECT_EQ(e2e::sqlite_rows(server.dir() / "data" / "auth.db", "SELECT COUNT(*) FROM accounts WHERE username='late'"),
            std::vector<std::string>{"0"});

  // All of that while the admitted sign-ins were still in the pool.
  const auto answers = flood.answers();
  EXPECT_EQ(answers.size(), n - admitted);
  for (const auto& reply : answers) expect_busy(reply, "sign-in");
}

}  // namespace hashing_pool_test
