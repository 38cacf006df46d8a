// Holding a qualification at a time, and how long a holding stays valid.

#include "training/validity.hpp"

#include <algorithm>

namespace training {

// Judges expiry times and looks up qualification ids from its arguments alone, with no state and
// no database. In both time checks an empty expiry means no end, and a holding is over at its
// expiry instant, not just after it. With a window of 30 days, an expiry exactly 30 days ahead is
// "expiring" and one a millisecond further is "valid".
std::string_view qualification_validity(std::string_view expires_at, common::i128 now_ms, std::int64_t window_days) {
  if (expires_at.empty()) return "valid";
  const common::i128 expiry = common::parse_time_ms(expires_at);
  if (now_ms >= expiry) return "expired";
  if (window_days <= 0) return "valid";
  // Widened before the multiplication, so that a very large window does not overflow 64 bits.
  const common::i128 window = static_cast<common::i128>(window_days) * kDayMs;
  return expiry - now_ms <= window ? "expiring" : "valid";
}

bool holds_qualification(const operations::OpsSnapshot& snapshot, std::string_view account_id,
                         std::string_view qualification_id, std::string_view now) {
  const common::i128 now_ms = common::parse_time_ms(now);
  // A member may have several grants of one qualification; a single one still running is enough.
  return std::ranges::any_of(snapshot.member_qualifications, [&](const operations::MemberQualification& m) {
    if (m.account_id != account_id || m.qualification_id != qualification_id) return false;
    return m.expires_at.empty() || now_ms < common::parse_time_ms(m.expires_at);
  });
}

bool qualification_known(std::span<const operations::Qualification> qualifications, std::string_view id) {
  // An empty id stands for no qualification and passes.
  return id.empty() ||
         std::ranges::any_of(qualifications, [&](const operations::Qualification& q) { return q.id == id; });
}

bool prerequisites_known(std::span<const std::string> prerequisite_ids, const operations::OpsSnapshot& snapshot) {
  return std::ranges::all_of(prerequisite_ids,
                             [&](const std::string& id) { return qualification_known(snapshot.qualifications, id); });
}

}  // namespace training
