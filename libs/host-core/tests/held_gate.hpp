#pragma once
// Where a test holds an operation part way: the operation calls hold() and
// waits there until the test, having seen held(), calls release().

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host_core::test_gate {

class HeldGate {
 public:
  void hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  // Whether the operation got there (within `within`).
  bool held(std::chrono::seconds within = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [this] { return holding_; });
  }
  void release() {
    {
      const std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

}  // namespace host_core::test_gate
