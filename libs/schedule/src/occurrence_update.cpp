// The hand changes of a single occurrence: cancel, move, restore and note.

#include <algorithm>
#include <optional>
#include <string>

#include "common/sqlite_row.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"
#include "schedule/zones.hpp"

namespace schedule {

namespace occurrence_update_detail {

ScheduleError storage(sql::Error e) { return ScheduleError::storage(std::move(e)); }

// The end of an occurrence that starts at `start`: at least a minute later,
// or the start itself when the end would lie past the civil years.
std::string end_text(Instant start, std::int64_t duration_minutes) {
  // Any longer duration ends past the civil years anyway.
  constexpr std::int64_t kLongest = std::int64_t{1} << 40;
  const std::int64_t minutes = std::clamp<std::int64_t>(duration_minutes, 1, kLongest);
  Instant end{start.seconds + minutes * 60, 0};
  if (end > latest_civil_instant()) end = Instant{start.seconds, 0};
  return format_utc_seconds(end);
}

Result<void> check_request(const OccurrenceParams& in) {
  if (in.status) {
    if (auto ok = check_one_of(*in.status, {"planned", "materialized", "cancelled", "rescheduled"}, "status"); !ok)
      return ok;
    if (*in.status == "materialized")
      return std::unexpected(ScheduleError::invalid("materialized is set by the scheduler"));
  }
  if (in.scheduled_at && !parse_instant(*in.scheduled_at))
    return std::unexpected(ScheduleError::invalid("scheduledAt must be RFC 3339"));
  if (in.note) return check_length(*in.note, 4000, "note");
  return {};
}

// The occurrence as the request leaves it; revision and updatedAt untouched.
Result<Occurrence> changed_occurrence(const Occurrence& stored, const EventSeries& series,
                                      const OccurrenceParams& in) {
  Occurrence next = stored;
  const bool has_operation = !stored.operation_id.empty();
  if (in.status && *in.status == "cancelled") {
    next.status = "cancelled";
  } else if (in.status && *in.status == "planned") {
    const auto date = parse_local_date(stored.local_date);
    const auto start = parse_local_datetime(series.start_local);
    const Zone* zone = zone_by_name(series.tz);
    if (!date || !start || zone == nullptr) return std::unexpected(ScheduleError::not_found());
    const auto begins = local_to_instant(*zone, *date, start->time);
    if (!begins) return std::unexpected(ScheduleError::not_found());
    next.scheduled_at = format_utc_seconds(*begins);
    next.ends_at = end_text(*begins, series.duration_minutes);
    next.status = has_operation ? "materialized" : "planned";
  } else if (in.scheduled_at) {
    // Checked before the lock: it reads.
    const Instant begins = *parse_instant(*in.scheduled_at);
    next.scheduled_at = instant_text(begins);
    next.ends_at = end_text(Instant{begins.seconds, 0}, series.duration_minutes);
    next.status = has_operation ? "materialized" : "rescheduled";
  }
  if (in.note) next.note = *in.note;
  return next;
}

}  // namespace occurrence_update_detail

Result<Written<Occurrence>> ScheduleStore::update_occurrence(const OccurrenceParams& input, std::string_view actor,
                                                             std::string_view now) {
  using namespace occurrence_update_detail;
  if (auto ok = check_request(input); !ok) return std::unexpected(ok.error());
  std::optional<Occurrence> changed;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = get_occurrence(db, input.id);
    if (!stored) return std::unexpected(storage(std::move(stored.error())));
    if (!*stored) return std::unexpected(ScheduleError::not_found());
    auto series = get_series(db, (*stored)->series_id);
    if (!series) return std::unexpected(storage(std::move(series.error())));
    if (!*series) return std::unexpected(ScheduleError::not_found());
    auto next = changed_occurrence(**stored, **series, input);
    if (!next) return std::unexpected(next.error());
    if (*next == **stored) return {};
    next->updated_at = std::string(now);
    next->revision = (*stored)->revision + 1;
    if (auto put = put_occurrence(db, *next); !put) return std::unexpected(storage(std::move(put.error())));
    ops.emplace_back(schedule_op::UpsertOccurrence{*next});
    changed = std::move(*next);
    return {};
  });
  if (!events) return std::unexpected(events.error());
  if (changed) return Written<Occurrence>{std::move(*changed), std::move(*events)};
  // Unchanged: the occurrence as it is now, read after the lock was released.
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto stored = get_occurrence(*db, input.id);
  if (!stored) return std::unexpected(storage(std::move(stored.error())));
  if (!*stored) return std::unexpected(ScheduleError::not_found());
  return Written<Occurrence>{std::move(**stored), {}};
}

}  // namespace schedule
