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

// The catalogue's automatic refresh: the first check 30 s after the start,
// then one an hour, each on the blocking pool; periods missed while a check
// ran are skipped.
asio::awaitable<void> auto_refresh_tick(std::function<void()> check, asio::thread_pool& pool,
                                        std::chrono::milliseconds first = std::chrono::seconds(30),
                                        std::chrono::milliseconds period = std::chrono::hours(1));

}  // namespace net
