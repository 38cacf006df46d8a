#include "live/tasks.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "common/time.hpp"
#include "live/hub.hpp"
#include "net/blocking.hpp"

namespace net {

namespace {

// `failed` is the line's text before the reason, "[hub] relay failed".
void guarded(const char* failed, const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    // A library's text may name a path: shown on the one line.
    std::fprintf(stderr, "%s: %s\n", failed, common::one_line(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "%s\n", failed);
  }
}

}  // namespace

asio::awaitable<void> maintenance_tick(std::shared_ptr<const server::MaintenanceTick> tick,
                                       asio::thread_pool& pool, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (std::uint64_t pass = 0;; ++pass) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    server::TickContext ctx{pass, common::now_rfc3339()};
    co_await run_blocking(pool, [&] { tick->run_pass(ctx); });
    due += period;
  }
}

asio::awaitable<void> relay_hub_on_change(std::shared_ptr<server::ChangeNotifier> changed,
                                          std::shared_ptr<const server::RelayHooks> hooks, asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  for (;;) {
    wake.expires_at(asio::steady_timer::time_point::max());
    // The wake-up is posted to this task's strand, so it runs only once the
    // wait below has started.
    if (!changed->take_or_wait([&wake, executor] { asio::post(executor, [&wake] { wake.cancel(); }); })) {
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    asio::steady_timer settle(executor, std::chrono::milliseconds(250));
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await run_blocking_guarded<server::HeldWakes>(pool, [&] { guarded("[hub] relay failed", hooks->relay_step); });
  }
}

asio::awaitable<void> relay_hub_periodically(std::shared_ptr<const server::RelayHooks> hooks,
                                             asio::thread_pool& pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (std::uint32_t pass = 1;; ++pass) {
    due += std::chrono::seconds(15);
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Every fourth pass the snapshot follows the events under the same held
    // wakes: each connection writes both frames at once.
    const bool snapshot = pass % 4 == 0;
    co_await run_blocking_guarded<server::PassWakes>(pool, [&] {
      guarded("[hub] relay failed", hooks->relay_step);
      if (snapshot) guarded("[hub] snapshot failed", hooks->broadcast_full_snapshot);
    });
  }
}

asio::awaitable<void> run_periodically(const char* what, std::function<void()> step, asio::thread_pool& pool,
                                       std::chrono::milliseconds first, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + first;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await run_blocking(pool, [&] { guarded(what, step); });
    // Periods that passed during a long run are skipped, not caught up.
    due += period;
    const auto now = std::chrono::steady_clock::now();
    if (due <= now && period.count() > 0) due += ((now - due) / period + 1) * period;
  }
}

}  // namespace net
