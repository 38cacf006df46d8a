/*
 * Checks the server's background work: the numbered maintenance passes and their steps, the
 * periodic task, and the relay that rebuilds after change signals. The pass tests call the tick
 * directly on one thread, while the task tests run coroutines on an io_context and hand the work
 * to a thread pool. Those stop the io_context first and join the threads and the pool before they
 * read what was recorded, because a step may still be running when the stop is asked for. Upper
 * bounds and order are checked exactly, and real delays are kept to milliseconds where the test
 * allows it.
 */
#include "live/maintenance.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "live/tasks.hpp"
#include "live/notifier.hpp"
#include "support/process.hpp"

namespace {

using server::TickStep;

TEST(MaintenancePass, StepsRunInOrderWithTheirCadence) {
  server::MaintenanceTick tick;
  std::vector<std::pair<std::uint64_t, TickStep>> seen;
  // Count is the enum's end marker, so the loop gives each step a recorder. The step is captured
  // by value since the loop variable is gone when the pass runs.
  for (std::size_t i = 0; i < static_cast<std::size_t>(TickStep::Count); ++i) {
    const auto step = static_cast<TickStep>(i);
    tick.set_step(step, [&seen, step](const server::TickContext& ctx) { seen.emplace_back(ctx.pass, step); });
  }
  // Both ends are included, which makes 31 passes and lets a step that runs on every thirtieth
  // show up twice.
  for (std::uint64_t pass = 0; pass <= 30; ++pass) tick.run_pass({pass, "now"});

  auto count = [&](TickStep s) {
    std::vector<std::uint64_t> passes;
    for (const auto& [p, step] : seen)
      if (step == s) passes.push_back(p);
    return passes;
  };
  // Cadence is counted from pass 0, on which every step is due: multiples of 30 here, multiples of
  // 5 for the sweep, and all 31 passes for the countdowns.
  EXPECT_EQ(count(TickStep::VoiceAccessRecheck), (std::vector<std::uint64_t>{0, 30}));
  EXPECT_EQ(count(TickStep::VoiceSessionSweep), (std::vector<std::uint64_t>{0, 5, 10, 15, 20, 25, 30}));
  EXPECT_EQ(count(TickStep::TacticalCountdowns).size(), 31u);

  // Within one pass the steps keep their declared order.
  std::vector<TickStep> first;
  for (const auto& [p, step] : seen)
    if (p == 0) first.push_back(step);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(TickStep::Count));
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<TickStep>(i));
}

TEST(MaintenancePass, AFailingStepDoesNotEndThePass) {
  server::MaintenanceTick tick;
  int after = 0;
  // Its reason, which may name a path, stays on the one line.
  tick.set_step(TickStep::MissionExpiry,
                [](const server::TickContext&) { throw std::runtime_error("boom in /da\nta\x1b[2J"); });
  // This step can only count if the exception from the other one was caught within the pass.
  tick.set_step(TickStep::TacticalReadyChecks, [&](const server::TickContext&) { ++after; });
  testing::internal::CaptureStderr();
  tick.run_pass({0, "now"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, 1);
  // The newline and the escape character in the reason are written out as visible text, so the one
  // real line break is the one ending the entry.
  EXPECT_EQ(err, "[tick] mission expiry sweep failed: boom in /da\\nta\\x1b[2J\n");
}

// Two threads run the io_context and four serve the pool, so overlapping passes would be possible
// if the task did not wait for one to finish before starting the next.
TEST(MaintenanceTask, PassesNeverOverlapAndAreNumberedInOrder) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(4);
  auto tick = std::make_shared<server::MaintenanceTick>();
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::mutex mu;
  std::vector<std::uint64_t> passes;
  tick->set_step(TickStep::TacticalCountdowns, [&](const server::TickContext& ctx) {
    const int now = ++running;
    max_running = std::max(max_running.load(), now);
    // Pass 0 lasts ten times the 5 ms interval. A task that started passes by the clock alone
    // would begin others during this sleep.
    if (ctx.pass == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      // Steps run on pool threads, so the list needs the lock. The inner block releases it before
      // the running count goes down.
      std::lock_guard lock(mu);
      passes.push_back(ctx.pass);
      if (passes.size() == 20) ioc.stop();
    }
    --running;
  });
  boost::asio::co_spawn(ioc, net::maintenance_tick(tick, pool, std::chrono::milliseconds(5)),
                        [](std::exception_ptr) {});
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  // Waits for a step that was still at work when the io_context stopped; after this the list can
  // be read without the lock.
  pool.join();
  EXPECT_EQ(max_running.load(), 1);
  // At least 20, since a stop does not undo a pass already under way.
  ASSERT_GE(passes.size(), 20u);
  // Entry i holds pass i, so no number was skipped, repeated or recorded out of turn.
  for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i], i);
}

TEST(PeriodicTask, ChecksGoOnAfterOneThrows) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(2);
  std::atomic<int> checks{0};
  // Calls 1 and 2 throw, 3 and 4 return normally, and the fourth also stops the loop. Reaching 4
  // therefore proves that the task outlived both failures.
  const auto check = [&] {
    if (++checks == 4) ioc.stop();
    if (checks <= 2) throw std::runtime_error("store gone");
  };
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(ioc, net::run_periodically("[catalog] auto-refresh check failed", check, pool,
                                                          std::chrono::milliseconds(1), std::chrono::milliseconds(5)),
                        [](std::exception_ptr) {});
  ioc.run();
  pool.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(checks.load(), 4);
  EXPECT_NE(err.find("[catalog] auto-refresh check failed: store gone\n"), std::string::npos) << err;
}

TEST(ChangeNotifier, StoresOnePermit) {
  server::ChangeNotifier n;
  int woken = 0;
  // Signals while nobody waits count as one.
  n.signal();
  n.signal();
  // The two signals left one permit, which this call takes at once without keeping the callback.
  // The next call finds none and registers its callback.
  EXPECT_TRUE(n.take_or_wait([&] { ++woken; }));
  EXPECT_FALSE(n.take_or_wait([&] { ++woken; }));
  n.signal();  // wakes the registered waiter instead of storing
  EXPECT_EQ(woken, 1);
  // The signal was spent on the waiter, so there is no permit left and this caller has to wait as
  // well.
  EXPECT_FALSE(n.take_or_wait([&] { ++woken; }));
}

}  // namespace

namespace {

TEST(HubRelay, ABurstOfSignalsGivesAtMostTwoRebuilds) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(2);
  auto changed = std::make_shared<server::ChangeNotifier>();
  auto hooks = std::make_shared<server::RelayHooks>();
  std::atomic<int> rebuilds{0};
  hooks->relay_step = [&] { ++rebuilds; };
  auto strand = boost::asio::make_strand(ioc);
  boost::asio::co_spawn(strand, net::relay_hub_on_change(changed, hooks, pool), [](std::exception_ptr) {});
  std::thread runner([&] { ioc.run(); });

  // Signals that arrive while a rebuild is pending or running merge into one permit, so ten of
  // them can lead to one rebuild and at most one more.
  for (int i = 0; i < 10; ++i) changed->signal();
  // The burst's rebuild comes after the settle delay, however busy the
  // machine keeps it; then long enough for one more round.
  const bool rebuilt = support::eventually([&] { return rebuilds.load() >= 1; }, std::chrono::seconds(60));
  // Leaves time for surplus rebuilds to appear; without the wait the upper bound would hold
  // trivially.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ioc.stop();
  runner.join();
  pool.join();
  // The outcome was only stored earlier and is checked here, after the threads are joined and the
  // count can no longer change.
  EXPECT_TRUE(rebuilt) << "no rebuild after a burst of signals";
  EXPECT_LE(rebuilds.load(), 2);
}

}  // namespace
