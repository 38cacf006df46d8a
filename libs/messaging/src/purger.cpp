/*
 * Runs one background thread that removes the rows of deleted channels whenever it is woken.
 * wake() sets a flag under the mutex and run() consumes it, so several wakes before a pass merge
 * into one. A failed pass sets the flag again itself and retries with growing waits until one
 * succeeds or a stop is requested.
 */
#include "messaging/purger.hpp"

#include <algorithm>
#include <exception>

#include "messaging/store.hpp"

namespace messaging {

ChannelPurger::ChannelPurger(std::filesystem::path store_path, Log log, PurgeRetry retry)
    : store_path_(std::move(store_path)),
      log_(std::move(log)),
      retry_(retry),
      thread_([this](std::stop_token stop) { run(stop); }) {}

ChannelPurger::~ChannelPurger() { stop(); }

void ChannelPurger::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  woken_cv_.notify_one();
}

void ChannelPurger::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A thread cannot join itself, so a call from the worker only requests the stop.
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ChannelPurger::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLogEvery = std::chrono::minutes(1);
  std::size_t failures = 0;
  Clock::time_point logged{};
  auto wait = retry_.first;
  std::unique_lock lock(mutex_);
  while (woken_cv_.wait(lock, stop, [this] { return woken_; })) {
    // Cleared before the pass, so a wake() that arrives during it causes another pass.
    woken_ = false;
    lock.unlock();
    std::string error;
    try {
      if (auto r = purge_deleted_channels(store_path_, stop); !r) error = r.error().detail;
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    // Tested before the result, so a pass cut short by the stop is not logged as a failure.
    if (stop.stop_requested()) return;
    if (error.empty()) {
      if (failures > 0 && log_)
        log_("[chat] deleted channels' rows removed after " + std::to_string(failures) +
             (failures == 1 ? " failed try" : " failed tries"));
      failures = 0;
      wait = retry_.first;
      continue;
    }
    ++failures;
    const auto now = Clock::now();
    if (log_ && (failures == 1 || now - logged >= kLogEvery)) {
      logged = now;
      log_("[chat] deleted channels' rows could not be removed: " + error + "; trying again (" +
           std::to_string(failures) + (failures == 1 ? " failed try)" : " failed tries)"));
    }
    woken_ = true;
    // Only a stop cuts the wait short: a deletion meanwhile meets the same file.
    woken_cv_.wait_for(lock, stop, wait, [] { return false; });
    // With first = 1 s and longest = 5 s the waits run 1, 2, 4, 5, 5 s.
    wait = std::min(wait * 2, retry_.longest);
  }
}

}  // namespace messaging
