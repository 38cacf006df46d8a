#pragma once
// Whether a member holds a qualification, and how long it stays valid: the
// tests the tracks, enrolments, reminders and the readiness matrix share.
// Pure; they read only the snapshot and never fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "operations/ops_op.hpp"

namespace training {

// The reminder window of every caller.
inline constexpr std::int64_t kReminderWindowDays = 30;
inline constexpr std::int64_t kDayMs = 86'400'000;

// "valid" (no expiry, or more than the window ahead), "expiring" (within the
// window, its end included) or "expired" (at or before now; an unreadable
// expiry is instant 0).
std::string_view qualification_validity(std::string_view expires_at, common::i128 now_ms,
                                        std::int64_t window_days = kReminderWindowDays);

// The member holds the qualification at now: a grant without expiry, or one
// expiring strictly after now.
bool holds_qualification(const operations::OpsSnapshot& snapshot, std::string_view account_id,
                         std::string_view qualification_id, std::string_view now);
// Empty, or the id of one of the qualifications.
bool qualification_known(std::span<const operations::Qualification> qualifications, std::string_view id);
// Every non-empty id is known.
bool prerequisites_known(std::span<const std::string> prerequisite_ids, const operations::OpsSnapshot& snapshot);

}  // namespace training
