#include "common/read_hook.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace common {

namespace {

// A hook that may be set while others call it: each call takes the one set then.
template <class... Args>
class Hook {
 public:
  void set(std::function<void(Args...)> fn) {
    std::lock_guard lock(mu_);
    fn_ = fn ? std::make_shared<const std::function<void(Args...)>>(std::move(fn)) : nullptr;
  }
  void operator()(Args... args) {
    std::shared_ptr<const std::function<void(Args...)>> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) (*fn)(args...);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const std::function<void(Args...)>> fn_;
};

Hook<std::string_view> reads;
Hook<std::size_t> gate_waits;

}  // namespace

void set_read_hook(std::function<void(std::string_view read)> hook) { reads.set(std::move(hook)); }

void read_hook(std::string_view read) { reads(read); }

void set_gate_hook(std::function<void(std::size_t waiting)> hook) { gate_waits.set(std::move(hook)); }

void gate_hook(std::size_t waiting) { gate_waits(waiting); }

}  // namespace common
