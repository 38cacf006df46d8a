#pragma once
// The account endpoint gate shared by the public and admin routers: the
// registration policy ("registration lock") and the account cap.

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "config.hpp"

namespace server {

class AuthGate {
 public:
  AuthGate(gate::RegistrationPolicy policy, std::optional<std::uint64_t> max_users)
      : policy_(std::move(policy)), max_users_(max_users) {}

  gate::RegistrationPolicy registration_policy() const {
    std::shared_lock lock(registration_lock_);
    return policy_;
  }
  void set_registration_policy(gate::RegistrationPolicy p) {
    std::unique_lock lock(registration_lock_);
    policy_ = std::move(p);
  }
  std::optional<std::uint64_t> max_users() const { return max_users_; }

 private:
  mutable std::shared_mutex registration_lock_;
  gate::RegistrationPolicy policy_;
  std::optional<std::uint64_t> max_users_;
};

// Whole seconds since the server's start instant, fixed the first time it is read.
std::uint64_t uptime_secs();

}  // namespace server
