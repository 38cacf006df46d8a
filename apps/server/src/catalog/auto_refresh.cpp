// The scheduler task of the catalogue's automatic refresh.

#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_state.hpp"
#include "catalog/catalog_sync.hpp"
#include "live/tasks.hpp"

namespace catalog_sync {

// The detached task can outlive the caller's state, so the check captures its own copy of
// AppState, whose shared handles keep the catalogue store and the hub alive.
void spawn_auto_refresh(const server::AppState& state, boost::asio::io_context& ioc, boost::asio::thread_pool& pool) {
  auto check = [state] {
    // The clock value is unsigned but the due check takes a signed one; anything above INT64_MAX
    // is clamped so that it cannot turn negative.
    const auto now = catalog::sync::now_unix_ms();
    (void)check_auto_refresh(state, now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                : static_cast<std::int64_t>(now));
  };
  boost::asio::co_spawn(ioc, net::run_periodically("[catalog] auto-refresh check failed", std::move(check), pool,
                                                         std::chrono::seconds(30), std::chrono::hours(1)), boost::asio::detached);
}

}  // namespace catalog_sync
