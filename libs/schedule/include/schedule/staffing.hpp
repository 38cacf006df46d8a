#pragma once
// Whether an operation will be manned and what it clashes with: the staffing
// report (answers, waiting list, seat limits, members free or away at the start
// and the risk of falling short) and the conflict list (other operations that
// share members or owned assets or simply run at the same time, blackouts and
// members' absences). Both read snapshots the caller has taken, write nothing
// and never fail; read_staffing_report takes the schedule's snapshot itself.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

#include "schedule/events.hpp"

namespace operations {
struct OpsSnapshot;
}

namespace schedule {

class ScheduleStore;

// One overlap of the examined operation with something else; every field is a
// text, empty where the kind has nothing to say.
struct ScheduleConflict {
  std::string kind;  // "personal", "asset", "organization", "blackout" or "availability"
  std::string operation_id;
  std::string other_id;    // the other operation, the blackout or the absence rule
  std::string other_name;  // its name, or the absence's note
  std::string account_id;  // the shared member (personal) or the absent member (availability)
  std::string asset_label;  // the examined operation's asset (asset)
  std::string starts_at;    // start and end of the overlap
  std::string ends_at;
  std::string commitment;  // "reserved", "tentative" or "confirmed" (personal, availability)
  friend bool operator==(const ScheduleConflict&, const ScheduleConflict&) = default;
};

struct StaffingReport {
  std::string operation_id;
  std::string scheduled_at;
  std::uint64_t confirmed = 0;
  std::uint64_t tentative = 0;
  std::uint64_t declined = 0;
  std::uint64_t unanswered = 0;
  std::uint64_t waitlisted = 0;
  std::uint64_t capacity = 0;
  std::uint64_t min_participants = 0;
  std::uint64_t available_members = 0;
  std::uint64_t absent_members = 0;
  std::string fill_risk;  // "ok", "risk" or "low"; empty for an unknown operation
  std::vector<ScheduleConflict> conflicts;
  std::string computed_at;
  friend bool operator==(const StaffingReport&, const StaffingReport&) = default;
};

// An operation or period without a known end lasts this long.
inline constexpr std::int64_t kDefaultLengthMs = 7'200'000;

// The report of the operation; `members` are the accounts whose availability
// rules are examined, in that order. An operation the operations snapshot does
// not hold gives the empty report.
StaffingReport staffing_report(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops,
                               std::string_view operation_id, const std::vector<std::string>& members,
                               std::string_view computed_at);

// Everything that overlaps the operation: per other operation (in snapshot
// order) its personal, asset and organization conflicts, then blackouts, then
// the absences of its members. Empty for an operation the snapshot does not
// hold or whose start is not a date-time.
std::vector<ScheduleConflict> conflicts_for(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops,
                                            std::string_view operation_id);

// The operations whose occurrence the report, the conflicts and the member
// match of `targets` look at: the targets and every operation that is not
// over. A snapshot with only their occurrences gives them the same answer.
std::vector<std::string> operations_in_play(const operations::OpsSnapshot& ops,
                                            const std::vector<std::string>& targets);

// The report over the store as it is now: every member's rules count, the
// occurrences read are only those of the operations in play, and `viewer`'s
// own snapshot stands in when every member's rules cannot be read. The
// same report as staffing_report gives over the whole full snapshot.
std::expected<StaffingReport, ScheduleError> read_staffing_report(ScheduleStore& store,
                                                                  const operations::OpsSnapshot& ops,
                                                                  std::string_view operation_id,
                                                                  const std::vector<std::string>& members,
                                                                  std::string_view viewer, std::string_view now);

}  // namespace schedule

template <>
struct wire::Schema<schedule::ScheduleConflict> {
  using R = schedule::ScheduleConflict;
  static constexpr std::string_view name = "ScheduleConflict";
  static constexpr auto fields = std::tuple{
      wire::field("kind", &R::kind),           wire::field("operationId", &R::operation_id),
      wire::field("otherId", &R::other_id),    wire::field("otherName", &R::other_name),
      wire::field("accountId", &R::account_id), wire::field("assetLabel", &R::asset_label),
      wire::field("startsAt", &R::starts_at),  wire::field("endsAt", &R::ends_at),
      wire::field("commitment", &R::commitment)};
};

template <>
struct wire::Schema<schedule::StaffingReport> {
  using R = schedule::StaffingReport;
  static constexpr std::string_view name = "StaffingReport";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id),
                                            wire::field("scheduledAt", &R::scheduled_at),
                                            wire::field("confirmed", &R::confirmed),
                                            wire::field("tentative", &R::tentative),
                                            wire::field("declined", &R::declined),
                                            wire::field("unanswered", &R::unanswered),
                                            wire::field("waitlisted", &R::waitlisted),
                                            wire::field("capacity", &R::capacity),
                                            wire::field("minParticipants", &R::min_participants),
                                            wire::field("availableMembers", &R::available_members),
                                            wire::field("absentMembers", &R::absent_members),
                                            wire::field("fillRisk", &R::fill_risk),
                                            wire::field("conflicts", &R::conflicts),
                                            wire::field("computedAt", &R::computed_at)};
};
