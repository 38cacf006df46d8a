#pragma once
// The account endpoint gate shared by the public and admin routers: the
// per-address rate limit, the registration policy ("registration lock"), the
// account cap and the ring of refused sign-in and registration attempts.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"

namespace server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::uint32_t kRegisterLimit = 5;
  static constexpr std::uint32_t kDefaultLimit = 30;

  // Counts the attempt and answers true when it is within the limit of its
  // action ("register": 5, anything else: 30) for the address's current window.
  bool check(const std::string& ip, std::string_view action, Clock::time_point now);

  std::size_t tracked() const;

 private:
  struct Entry {
    Clock::time_point start;
    std::uint32_t count = 0;
  };
  void prune(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
  std::size_t inserts_since_prune_ = 0;
};

struct AuthEvent {
  std::uint64_t at_ms = 0;
  std::string ip;
  std::string kind;
};

// The last 200 refused attempts, in memory only.
class AuthEventLog {
 public:
  static constexpr std::size_t kCapacity = 200;

  void record(std::string_view kind, std::string ip);
  // The number held and up to `n` of the newest, newest first.
  std::pair<std::size_t, std::vector<AuthEvent>> recent(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<AuthEvent> events_;
};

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

  RateLimiter& limiter() { return limiter_; }
  AuthEventLog& events() { return events_; }

 private:
  mutable std::shared_mutex registration_lock_;
  gate::RegistrationPolicy policy_;
  std::optional<std::uint64_t> max_users_;
  RateLimiter limiter_;
  AuthEventLog events_;
};

// Compares an offered invite code with the policy's code without an early exit.
bool invite_code_matches(std::string_view offered, std::string_view code);

// Whole seconds since the server's start instant, fixed the first time it is read.
std::uint64_t uptime_secs();

}  // namespace server
