// What one member or one peer may take of what every connection shares: the
// fair queue's order of service, a member's admitted requests and unwritten
// replies, and the listener's per-address bound before the hello.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/fair_queue.hpp"
#include "net/peer_gate.hpp"

namespace {

// A pool whose threads are the test: posted jobs wait until run_next().
struct ManualPool {
  std::deque<net::FairQueue::Job> posted;
  net::FairQueue::Post post() {
    return [this](net::FairQueue::Job job) { posted.push_back(std::move(job)); };
  }
  // Runs the oldest posted job; false when none is posted.
  bool run_next() {
    if (posted.empty()) return false;
    auto job = std::move(posted.front());
    posted.pop_front();
    job();
    return true;
  }
};

struct Served {
  std::vector<std::string> order;
  net::FairQueue::Job job(std::string name) {
    return [this, name = std::move(name)] { order.push_back(name); };
  }
};

TEST(FairQueue, MembersWithWorkWaitingAreServedInTurn) {
  ManualPool pool;
  Served served;
  net::FairQueue q(1, 1, pool.post());
  // A floods first: ten requests queued before B's two arrive.
  for (int i = 1; i <= 10; ++i) q.submit("a", served.job("a" + std::to_string(i)));
  q.submit("b", served.job("b1"));
  q.submit("b", served.job("b2"));
  q.submit("c", served.job("c1"));
  EXPECT_EQ(q.running(), 1u);
  EXPECT_EQ(q.waiting(), 12u);
  while (pool.run_next()) {
  }
  const std::vector<std::string> expected{"a1", "a2", "b1", "c1", "a3", "b2", "a4", "a5",
                                          "a6", "a7", "a8", "a9", "a10"};
  EXPECT_EQ(served.order, expected);
  EXPECT_EQ(q.running(), 0u);
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(FairQueue, NeverMoreOnThePoolThanItsThreadsNorAllOfThemForOneMember) {
  ManualPool pool;
  Served served;
  net::FairQueue q(4, 3, pool.post());
  for (int i = 1; i <= 8; ++i) q.submit("a", served.job("a" + std::to_string(i)));
  // A may hold three of the four threads; the fourth waits for someone else.
  EXPECT_EQ(pool.posted.size(), 3u);
  q.submit("b", served.job("b1"));
  EXPECT_EQ(pool.posted.size(), 4u);
  // B's request went to the free thread at once, ahead of A's five waiting.
  q.submit("b", served.job("b2"));
  EXPECT_EQ(pool.posted.size(), 4u);
  EXPECT_EQ(q.waiting(), 6u);
  // As threads free up the members take them in turn: A's next (it was
  // first in turn), then B's second, and A's others only after it.
  while (pool.run_next()) {
  }
  EXPECT_EQ(served.order, (std::vector<std::string>{"a1", "a2", "a3", "b1", "a4", "b2", "a5", "a6", "a7", "a8"}));
}

TEST(FairQueue, AJobPostedFromAFinishingJobKeepsItsMembersOrder) {
  ManualPool pool;
  Served served;
  net::FairQueue q(1, 1, pool.post());
  q.submit("a", [&] {
    served.order.push_back("a1");
    q.submit("a", served.job("a2"));
  });
  q.submit("b", served.job("b1"));
  while (pool.run_next()) {
  }
  EXPECT_EQ(served.order, (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST(MemberLoads, AMemberPastItsRequestsWaitsInOrderAndOthersGoOn) {
  net::MemberLoads loads(2, 1'000);
  std::vector<std::string> resumed;
  auto waiter = [&](std::string name) -> net::MemberLoads::Resume {
    return [&resumed, name = std::move(name)] { resumed.push_back(name); };
  };
  EXPECT_TRUE(loads.try_admit("a"));
  net::MemberLoads::Resume r = waiter("a2");
  EXPECT_TRUE(loads.admit("a", r));
  EXPECT_FALSE(loads.try_admit("a"));
  net::MemberLoads::Resume w3 = waiter("a3"), w4 = waiter("a4");
  EXPECT_FALSE(loads.admit("a", w3));
  EXPECT_FALSE(loads.admit("a", w4));
  // Another member is not held up by A.
  EXPECT_TRUE(loads.try_admit("b"));
  EXPECT_TRUE(resumed.empty());
  loads.finished("a");
  EXPECT_EQ(resumed, (std::vector<std::string>{"a3"}));
  // A waiting request is never overtaken by a newcomer.
  EXPECT_FALSE(loads.try_admit("a"));
  loads.finished("a");
  EXPECT_EQ(resumed, (std::vector<std::string>{"a3", "a4"}));
  EXPECT_EQ(loads.admitted("a"), 2u);
}

TEST(MemberLoads, UnwrittenRepliesPastTheBudgetHoldTheMembersRequests) {
  net::MemberLoads loads(8, 1'000);
  std::vector<std::string> resumed;
  ASSERT_TRUE(loads.try_admit("a"));
  loads.add_reply_bytes("a", 800);
  loads.finished("a");
  // Up to the budget a request is still admitted.
  ASSERT_TRUE(loads.try_admit("a"));
  loads.add_reply_bytes("a", 400);
  loads.finished("a");
  EXPECT_EQ(loads.reply_bytes("a"), 1'200u);
  EXPECT_FALSE(loads.try_admit("a"));
  net::MemberLoads::Resume r = [&] { resumed.push_back("a"); };
  EXPECT_FALSE(loads.admit("a", r));
  EXPECT_TRUE(loads.try_admit("b"));
  // The first reply written brings it back under the budget.
  loads.written("a", 400);
  EXPECT_EQ(resumed, std::vector<std::string>{"a"});
  // Taking back more than was added never wraps around.
  loads.finished("a");
  loads.written("a", 5'000);
  EXPECT_EQ(loads.reply_bytes("a"), 0u);
  EXPECT_TRUE(loads.try_admit("a"));
}

struct Closes {
  std::vector<int> closed;
  std::function<void()> of(int n) {
    return [this, n] { closed.push_back(n); };
  }
};

TEST(PeerGate, TheOldestSilentConnectionOfAnAddressGoesWhenItsBoundIsReached) {
  auto gate = std::make_shared<net::PeerGate>(net::PeerLimits{.before_hello_per_address = 3});
  Closes c;
  std::vector<net::PeerGate::Slot> slots;
  for (int i = 1; i <= 3; ++i) slots.push_back(gate->admit("10.0.0.1", c.of(i)));
  // Another address has bounds of its own.
  slots.push_back(gate->admit("10.0.0.2", c.of(20)));
  EXPECT_TRUE(c.closed.empty());
  // The second signs in: it no longer counts and is never closed for room.
  slots[1].signed_in();
  EXPECT_EQ(gate->before_hello("10.0.0.1"), 2u);
  slots.push_back(gate->admit("10.0.0.1", c.of(4)));
  EXPECT_TRUE(c.closed.empty());
  slots.push_back(gate->admit("10.0.0.1", c.of(5)));
  EXPECT_EQ(c.closed, std::vector<int>{1});
  slots.push_back(gate->admit("10.0.0.1", c.of(6)));
  EXPECT_EQ(c.closed, (std::vector<int>{1, 3}));
  EXPECT_EQ(gate->before_hello("10.0.0.1"), 3u);
  EXPECT_EQ(gate->before_hello("10.0.0.2"), 1u);
  // A connection that ended is no longer a candidate.
  slots[3 + 1] = {};  // the fourth of 10.0.0.1
  slots.push_back(gate->admit("10.0.0.1", c.of(7)));
  EXPECT_EQ(c.closed, (std::vector<int>{1, 3}));
  EXPECT_EQ(gate->open(), 7u);
}

TEST(PeerGate, RoomIsCountedOverEveryConnectionUntilItEnds) {
  auto gate = std::make_shared<net::PeerGate>(net::PeerLimits{.max_open = 2});
  Closes c;
  auto a = gate->admit("10.0.0.1", c.of(1));
  EXPECT_TRUE(gate->has_room());
  auto b = gate->admit("10.0.0.2", c.of(2));
  b.signed_in();
  EXPECT_FALSE(gate->has_room());
  { auto moved = std::move(a); }
  EXPECT_TRUE(gate->has_room());
  EXPECT_EQ(gate->open(), 1u);
  EXPECT_EQ(gate->before_hello("10.0.0.1"), 0u);
  EXPECT_TRUE(c.closed.empty());
}

}  // namespace
