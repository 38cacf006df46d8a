#pragma once
// A change notification with one stored permit: a signal given while nobody
// waits satisfies the next wait, and several such signals count as one.

#include <functional>
#include <mutex>
#include <utility>

namespace server {

class ChangeNotifier {
 public:
  void signal() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (waiter_) {
        wake = std::exchange(waiter_, nullptr);
      } else {
        pending_ = true;
      }
    }
    if (wake) wake();
  }

  // Consumes a stored permit and returns true, or registers `wake` to be
  // called by the next signal and returns false.
  bool take_or_wait(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      return true;
    }
    waiter_ = std::move(wake);
    return false;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> waiter_;
};

}  // namespace server
