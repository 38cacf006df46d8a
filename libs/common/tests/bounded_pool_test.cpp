#include "common/bounded_pool.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Each test declares its pool after everything its jobs touch: the pool goes
// first and joins its threads before those go.
namespace {

using common::BoundedPool;

constexpr auto kPatience = std::chrono::seconds(30);

bool arrives(std::promise<void>& p) { return p.get_future().wait_for(kPatience) == std::future_status::ready; }

// Holds the pool's threads until opened.
struct Gate {
  std::atomic<int> running{0};
  std::atomic<bool> released{false};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();

  void open() {
    if (!released.exchange(true)) gate.set_value();
  }

  BoundedPool::Job job() {
    return [this] {
      ++running;
      opened.wait();
    };
  }
  bool wait_running(int n) const {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (running.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// Declared after the pool, so that a test that stops early still lets its threads go.
struct OpensOnExit {
  Gate& gate;
  ~OpensOnExit() { gate.open(); }
};

// Posts until the pool takes the job: a place comes back just after the job
// that held it has finished, so a post right then may still be refused.
bool eventually_accepted(BoundedPool& pool, const std::function<void()>& job) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (pool.try_post(job)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(BoundedPool, QueuedJobsRunInOrderAndAFullQueueRefusesAtOnce) {
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> third;
  std::promise<void> again;
  bool ran = false;
  BoundedPool pool(1, 3);
  OpensOnExit opens{gate};
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.queue_bound(), 3u);
  ASSERT_TRUE(pool.try_post(gate.job()));
  ASSERT_TRUE(gate.wait_running(1));

  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(pool.try_post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (i == 3) third.set_value();
    })) << i;

  // The thread is busy and three wait: a fourth is refused, and what it
  // carried is let go without running.
  auto carried = std::make_shared<int>(4);
  std::weak_ptr<int> watch = carried;
  EXPECT_FALSE(pool.try_post([carried = std::move(carried), &ran] { ran = true; }));
  EXPECT_TRUE(watch.expired());

  gate.open();
  ASSERT_TRUE(arrives(third));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_FALSE(ran);

  // Once the queue has drained the pool takes work again.
  ASSERT_TRUE(eventually_accepted(pool, [&again] { again.set_value(); }));
  EXPECT_TRUE(arrives(again));
}

TEST(BoundedPool, EveryThreadRunsAJobAtOnceAndWithoutAQueueTheNextIsRefused) {
  Gate gate;
  std::promise<void> later;
  BoundedPool pool(3, 0);
  OpensOnExit opens{gate};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_post(gate.job())) << i;
  // All three are running side by side.
  ASSERT_TRUE(gate.wait_running(3));
  EXPECT_FALSE(pool.try_post([] {}));
  gate.open();

  ASSERT_TRUE(eventually_accepted(pool, [&later] { later.set_value(); }));
  EXPECT_TRUE(arrives(later));
}

TEST(BoundedPool, AThrowingJobLeavesTheThreadAndItsPlace) {
  std::promise<void> next;
  BoundedPool pool(1, 0);
  ASSERT_TRUE(eventually_accepted(pool, [] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(eventually_accepted(pool, [&next] { next.set_value(); }));
  EXPECT_TRUE(arrives(next));
}

// The job that held the only place signals its end a moment before the place
// is given back; wait_for_room() covers that moment, so the next post is taken
// every time.
TEST(BoundedPool, AfterWaitingForRoomTheNextJobIsAccepted) {
  constexpr int kRounds = 200;
  std::atomic<int> ran{0};
  BoundedPool pool(1, 0);
  for (int round = 0; round < kRounds; ++round) {
    std::promise<void> finished;
    ASSERT_TRUE(pool.try_post([&finished, &ran] {
      ++ran;
      finished.set_value();
    })) << "round " << round;
    ASSERT_TRUE(arrives(finished)) << "round " << round;
    pool.wait_for_room();
  }
  EXPECT_TRUE(pool.try_post([] {}));
  EXPECT_EQ(ran.load(), kRounds);
}

TEST(BoundedPool, ZeroThreadsMeansOne) {
  std::promise<void> ran;
  BoundedPool pool(0, 0);
  EXPECT_EQ(pool.threads(), 1u);
  ASSERT_TRUE(pool.try_post([&ran] { ran.set_value(); }));
  EXPECT_TRUE(arrives(ran));
}

}  // namespace
