/*
 * Counts attempts per address and action in fixed windows, keeps a bounded log of refusals, and
 * compares invite codes. The limiter and the log each guard their state with their own mutex, so
 * concurrent requests may use them.
 */
#include "accounts/auth_gate.hpp"

#include <openssl/crypto.h>

namespace server {

bool RateLimiter::check(const std::string& ip, std::string_view action, Clock::time_point now) {
  const std::uint32_t limit = action == "register" ? kRegisterLimit : kDefaultLimit;
  std::lock_guard lock(mu_);
  auto key = std::make_pair(ip, std::string(action));
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Pruning runs on every 256th new key, not on every call.
    if (++inserts_since_prune_ >= 256) prune(now);
    it = entries_.emplace(std::move(key), Entry{now, 0}).first;
  }
  Entry& e = it->second;
  // For "register", five calls raise the count to 5 and the sixth is refused uncounted; a call 60
  // seconds after the start opens a new window.
  if (now - e.start >= kWindow) e = Entry{now, 0};
  if (e.count >= limit) return false;
  ++e.count;
  return true;
}

// An entry whose window has ended would be restarted on its next use anyway,
// so dropping it does not change any count.
void RateLimiter::prune(Clock::time_point now) {
  // Called with mu_ held, so it must not lock it again.
  inserts_since_prune_ = 0;
  std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.start >= kWindow; });
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void AuthEventLog::record(std::string_view kind, std::string ip) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard lock(mu_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(AuthEvent{static_cast<std::uint64_t>(ms), std::move(ip), std::string(kind)});
}

std::pair<std::size_t, std::vector<AuthEvent>> AuthEventLog::recent(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<AuthEvent> out;
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < n; ++it) out.push_back(*it);
  // The first value is the total held, so 200 events and n = 50 give 200 with 50 entries.
  return {events_.size(), std::move(out)};
}

bool invite_code_matches(std::string_view offered, std::string_view code) {
  // Must come first, because CRYPTO_memcmp reads the same number of bytes from both.
  if (offered.size() != code.size()) return false;
  return CRYPTO_memcmp(offered.data(), code.data(), code.size()) == 0;
}

std::uint64_t uptime_secs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace server
