#pragma once
// The detached background tasks: the maintenance tick and the two hub relays.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "live/maintenance.hpp"
#include "live/notifier.hpp"

namespace net {

namespace asio = boost::asio;

// One pass a second, the first at once. A pass runs on the blocking pool and
// passes never overlap; ticks that fall due during a long pass are run back
// to back afterwards until the tick has caught up.
asio::awaitable<void> maintenance_tick(std::shared_ptr<const server::MaintenanceTick> tick,
                                       asio::thread_pool& pool,
                                       std::chrono::milliseconds period = std::chrono::seconds(1));

// Waits for a change signal, lets 250 ms pass for the burst to settle, then
// runs the relay step. Must run on a strand.
asio::awaitable<void> relay_hub_on_change(std::shared_ptr<server::ChangeNotifier> changed,
                                          std::shared_ptr<const server::RelayHooks> hooks, asio::thread_pool& pool);

// Every 15 s (nothing on the start tick); a full snapshot every fourth pass.
asio::awaitable<void> relay_hub_periodically(std::shared_ptr<const server::RelayHooks> hooks,
                                             asio::thread_pool& pool);

// Runs `step` on the blocking pool `first` after the start, then every
// `period`; a failure is reported as "<what>: <reason>" and the next run goes
// on. Periods missed while a run went on are skipped.
asio::awaitable<void> run_periodically(const char* what, std::function<void()> step, asio::thread_pool& pool,
                                       std::chrono::milliseconds first, std::chrono::milliseconds period);

}  // namespace net
