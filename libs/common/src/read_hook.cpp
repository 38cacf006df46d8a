#include "common/read_hook.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace common {

namespace {

std::mutex hook_mu;
std::shared_ptr<const std::function<void(std::string_view)>> hook_fn;

}  // namespace

void set_read_hook(std::function<void(std::string_view read)> hook) {
  std::lock_guard lock(hook_mu);
  hook_fn = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

void read_hook(std::string_view read) {
  std::shared_ptr<const std::function<void(std::string_view)>> fn;
  {
    std::lock_guard lock(hook_mu);
    fn = hook_fn;
  }
  if (fn) (*fn)(read);
}

}  // namespace common
