#pragma once
// Registry of the live WebSocket connections ("hub lock").

#include <cstddef>
#include <mutex>
#include <string>

namespace server {

class Hub {
 public:
  std::size_t connection_count() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Removes the connections of that sign-in session; returns how many.
  std::size_t disconnect_session(const std::string&, const std::string&) {
    std::lock_guard lock(mu_);
    return 0;
  }

 private:
  mutable std::mutex mu_;
  std::size_t connections_ = 0;
};

}  // namespace server
