#pragma once
// The background removal of deleted channels' rows in a running server.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace messaging {

// How long a failed pass waits before the next: `first`, doubling up to `longest`.
struct PurgeRetry {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{5000};
};

// One thread that runs purge_deleted_channels until the queue is empty,
// again whenever it is woken (after each deletion). A pass that fails (the
// file busy past its time-out, say) is tried again after a wait that doubles
// as `retry` says: it never gives up while it runs.
// The first failure of a run of them is logged, then at most one line a
// minute while it lasts, and one when the removal goes through again.
class ChannelPurger {
 public:
  using Log = std::function<void(const std::string& line)>;
  // Starts with a pass, for the removals a stop cut short.
  ChannelPurger(std::filesystem::path store_path, Log log, PurgeRetry retry = {});
  ~ChannelPurger();
  ChannelPurger(const ChannelPurger&) = delete;
  ChannelPurger& operator=(const ChannelPurger&) = delete;

  void wake();
  // Ends the thread once its current step is done; idempotent.
  void stop();

 private:
  void run(std::stop_token stop);

  const std::filesystem::path store_path_;
  const Log log_;
  const PurgeRetry retry_;
  std::mutex mutex_;
  std::condition_variable_any woken_cv_;
  bool woken_ = true;
  std::jthread thread_;  // last: it starts once the rest is set
};

}  // namespace messaging
