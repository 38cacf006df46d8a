#pragma once
// Registry of the live WebSocket connections ("hub lock").

#include <cstddef>
#include <mutex>

namespace server {

class Hub {
 public:
  std::size_t connection_count() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t connections_ = 0;
};

}  // namespace server
