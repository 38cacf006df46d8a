// The series lifecycle: create, update (in place or split from a date), status
// and removal, each regenerating the series' occurrences in its transaction;
// and the periodic regeneration that keeps the occurrence window moving.

#include <fmt/format.h>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "schedule/occurrences.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"
#include "schedule/validate.hpp"

namespace schedule {

namespace series_detail {

ScheduleError storage(sql::Error e) { return ScheduleError::storage(std::move(e)); }

// Wraps the validator's message as an invalid error that callers can return unchanged, also from
// inside a write body.
Result<void> validated(const EventSeries& series) {
  if (auto ok = validate_series(series); !ok) return std::unexpected(ScheduleError::invalid(std::move(ok.error())));
  return {};
}

// Writes the series, records it, then regenerates its occurrences after it.
Result<void> put_and_regenerate(sql::Connection& db, const EventSeries& series, std::string_view now,
                                std::vector<ScheduleOp>& ops) {
  if (auto put = put_series(db, series); !put) return std::unexpected(storage(std::move(put.error())));
  // The series goes into the ops before its occurrences. Events are numbered in the order of the
  // ops, so a reader of the log meets the series first.
  ops.emplace_back(schedule_op::UpsertSeries{series});
  auto changes = regenerate_occurrences(db, series, now);
  if (!changes) return std::unexpected(changes.error());
  for (auto& op : *changes) ops.push_back(std::move(op));
  return {};
}

// A failed read and an absent row stay apart: storage error or not_found. Callers that patch the
// row run this inside their write, so the next revision starts from the row as it stands there.
Result<EventSeries> stored_series(sql::Connection& db, std::string_view id) {
  auto found = get_series(db, id);
  if (!found) return std::unexpected(storage(std::move(found.error())));
  if (!*found) return std::unexpected(ScheduleError::not_found());
  return std::move(**found);
}

// Builds revision 1 of an active series and fills in what the input leaves out. It checks nothing
// itself: the result must pass validated() before it is written.
EventSeries from_params(const SeriesCreateParams& in, std::string_view actor, std::string_view now) {
  EventSeries s;
  s.id = common::new_id("ser");
  s.name = std::string(common::trim_ws(in.name));
  s.kind = in.kind.empty() ? "operation" : in.kind;
  s.description = in.description;
  s.tz = in.tz;
  s.freq = in.freq.empty() ? "weekly" : in.freq;
  s.interval = in.interval <= 0 ? 1 : in.interval;
  s.by_weekday = in.by_weekday;
  s.by_monthday = in.by_monthday;
  s.start_local = in.start_local;
  // Zero counts as not given and becomes 120 minutes, while a negative length is kept for
  // validation to judge. The interval above differs: zero and negative both become 1.
  s.duration_minutes = in.duration_minutes == 0 ? 120 : in.duration_minutes;
  s.until_local = in.until_local;
  s.count = in.count;
  s.exdates = in.exdates;
  s.horizon_days = in.horizon_days == 0 ? 14 : in.horizon_days;
  s.capacity = in.capacity;
  s.min_participants = in.min_participants;
  s.rsvp_deadline_minutes = in.rsvp_deadline_minutes;
  s.reminder_minutes = in.reminder_minutes;
  s.auto_start = in.auto_start;
  s.auto_join = in.auto_join.empty() ? "prompt" : in.auto_join;
  s.status = "active";
  s.created_by = std::string(actor);
  s.created_at = std::string(now);
  s.updated_at = std::string(now);
  s.revision = 1;
  return s;
}

// Scope "future": the stored series ends the day before `from`, a new one
// with the patch starts on it. The new series is left in `result`.
Result<void> split_series(sql::Connection& db, const EventSeries& stored, const SeriesUpdateParams& in,
                          std::string_view now, std::vector<ScheduleOp>& ops, EventSeries& result) {
  const auto from = parse_local_date(in.from_local_date);
  if (!from) return std::unexpected(ScheduleError::invalid("fromLocalDate must be YYYY-MM-DD"));
  const std::int64_t from_day = days_from_date(*from);
  // The old half ends on the day before, so that day must exist too: 1 January of kMinCivilYear is
  // refused, 2 January is the first date accepted.
  if (from_day <= days_from_date(CivilDate{kMinCivilYear, 1, 1}))
    return std::unexpected(ScheduleError::invalid("fromLocalDate out of range"));
  const std::int64_t last_day = from_day - 1;

  EventSeries old = stored;
  // Going through day numbers handles month ends: a split from 2024-03-01 gives 2024-02-29.
  old.until_local = format_local_date(civil_from_days(last_day));
  old.updated_at = std::string(now);
  old.revision = stored.revision + 1;
  // A split on or before the first day leaves the old half no day at all. With a start of
  // 2024-05-06T20:00 and a split from 2024-05-06, last_day is 5 May, before the start, so the old
  // series is ended.
  if (const auto start = parse_local_datetime(old.start_local); start && last_day < days_from_date(start->date))
    old.status = "ended";
  // Both halves share one write: if the new half fails further down, the returned error also
  // undoes this one.
  if (auto done = put_and_regenerate(db, old, now, ops); !done) return done;

  // Copied from the stored series, not from the shortened one, so the new half keeps the original
  // end unless the patch changes it.
  EventSeries fresh = stored;
  fresh.apply_update(in);
  const auto start = parse_local_datetime(fresh.start_local);
  if (!start) return std::unexpected(ScheduleError::invalid("startLocal"));
  // The split date replaces the date of the start; only the time of day survives, taken after the
  // patch. A patched start of 2024-01-01T19:30 with a split from 2024-06-03 becomes
  // 2024-06-03T19:30.
  fresh.start_local = fmt::format("{}T{:02}:{:02}", format_local_date(*from), start->time.hour, start->time.minute);
  fresh.id = common::new_id("ser");
  fresh.created_at = std::string(now);
  fresh.updated_at = std::string(now);
  fresh.revision = 1;
  // The new half is active even when the stored series was paused or ended.
  fresh.status = "active";
  if (auto ok = validated(fresh); !ok) return ok;
  if (auto done = put_and_regenerate(db, fresh, now, ops); !done) return done;
  result = std::move(fresh);
  return {};
}

}  // namespace series_detail

Result<Written<EventSeries>> ScheduleStore::create_series(const SeriesCreateParams& input, std::string_view actor,
                                                          std::string_view now) {
  using namespace series_detail;
  // Built and validated before the write, so bad input never takes a turn there. The body holds
  // the series by reference, and it is moved out only after write() has returned.
  EventSeries series = from_params(input, actor, now);
  if (auto ok = validated(series); !ok) return std::unexpected(ok.error());
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) {
    return put_and_regenerate(db, series, now, ops);
  });
  if (!events) return std::unexpected(events.error());
  return Written<EventSeries>{std::move(series), std::move(*events)};
}

// Scope "series" patches the row in place and raises its revision by one; scope "future" hands
// over to split_series and returns the new half, with the events of both.
Result<Written<EventSeries>> ScheduleStore::update_series(const SeriesUpdateParams& input, std::string_view actor,
                                                          std::string_view now) {
  using namespace series_detail;
  if (auto ok = check_one_of(input.scope, {"occurrence", "future", "series"}, "scope"); !ok)
    return std::unexpected(ok.error());
  if (input.scope == "occurrence")
    return std::unexpected(ScheduleError::invalid("use schedule.occurrence.update for a single occurrence"));

  EventSeries result;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = stored_series(db, input.id);
    if (!stored) return std::unexpected(stored.error());
    if (input.scope == "future") return split_series(db, *stored, input, now, ops, result);
    EventSeries patched = *stored;
    patched.apply_update(input);
    patched.updated_at = std::string(now);
    patched.revision = stored->revision + 1;
    if (auto ok = validated(patched); !ok) return ok;
    if (auto done = put_and_regenerate(db, patched, now, ops); !done) return done;
    result = std::move(patched);
    return {};
  });
  if (!events) return std::unexpected(events.error());
  return Written<EventSeries>{std::move(result), std::move(*events)};
}

Result<Written<EventSeries>> ScheduleStore::set_series_status(std::string_view id, std::string_view status,
                                                              std::string_view actor, std::string_view now) {
  using namespace series_detail;
  if (auto ok = check_one_of(status, {"active", "paused", "ended"}, "status"); !ok) return std::unexpected(ok.error());
  std::optional<EventSeries> changed;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = stored_series(db, id);
    if (!stored) return std::unexpected(stored.error());
    // Returning with no ops makes write() keep nothing and yield no events, so repeating a status
    // neither raises the revision nor adds to the log.
    if (stored->status == status) return {};
    EventSeries next = *stored;
    next.status = std::string(status);
    next.updated_at = std::string(now);
    next.revision = stored->revision + 1;
    if (auto done = put_and_regenerate(db, next, now, ops); !done) return done;
    changed = std::move(next);
    return {};
  });
  if (!events) return std::unexpected(events.error());
  if (changed) return Written<EventSeries>{std::move(*changed), std::move(*events)};
  // Unchanged: the series as it is now, read after the lock was released.
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  // Another write may come in between, so this can return a later status, or not_found when the
  // series has just been removed.
  auto stored = stored_series(*db, id);
  if (!stored) return std::unexpected(stored.error());
  return Written<EventSeries>{std::move(*stored), {}};
}

Result<std::vector<ScheduleEvent>> ScheduleStore::remove_series(std::string_view id, std::string_view actor,
                                                                std::string_view now) {
  using namespace series_detail;
  return write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = stored_series(db, id);
    if (!stored) return std::unexpected(stored.error());
    // Looked up in the same write as the deletes, so no other write of this store can materialize
    // an occurrence in between.
    auto materialized = query_occurrences(
        db, "SELECT * FROM sched_occurrences WHERE series_id = ?1 AND status = 'materialized'", id);
    if (!materialized) return std::unexpected(storage(std::move(materialized.error())));
    if (!materialized->empty())
      return std::unexpected(
          ScheduleError::conflict("series has materialized operations \xE2\x80\x94 end it instead of removing it"));
    for (const char* text :
         {"DELETE FROM sched_occurrences WHERE series_id = ?1", "DELETE FROM sched_series WHERE id = ?1"}) {
      auto st = sql::bound_statement(db, text, {std::string(id)});
      if (!st) return std::unexpected(storage(std::move(st.error())));
      if (auto r = st->run(); !r) return std::unexpected(storage(std::move(r.error())));
    }
    // The deleted occurrences get no ops of their own: this one op stands for them too.
    ops.emplace_back(schedule_op::RemoveSeries{std::string(id)});
    return {};
  });
}

// Lists the series that have not ended, picks the due ones by their last regeneration, then gives
// each its own write. A failed write lands in out.failed and the rest go on.
Result<DueRegeneration> ScheduleStore::regenerate_due_series(std::string_view now) {
  using namespace series_detail;
  const auto at = parse_instant(now);
  if (!at) return std::unexpected(ScheduleError::invalid("now must be RFC 3339"));
  std::vector<EventSeries> listed;
  {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto rows = query_series(*db, "SELECT * FROM sched_series WHERE status != 'ended' ORDER BY id");
    if (!rows) return std::unexpected(storage(std::move(rows.error())));
    listed = std::move(*rows);
  }

  std::vector<std::string> due;
  {
    std::lock_guard lock(regeneration_mutex_);
    // Forget series that were removed or ended.
    std::map<std::string, std::int64_t, std::less<>> kept;
    for (const auto& s : listed) {
      // A due series is left out of kept and gets its entry back only after a successful write, so
      // one that fails is due again on the next call. An entry of 1000 holds the series back until
      // second 1000 + kRegenerationSeconds.
      const auto last = regenerated_at_.find(s.id);
      // A clock set back makes every series due again.
      if (last != regenerated_at_.end() && at->seconds >= last->second &&
          at->seconds - last->second < kRegenerationSeconds) {
        kept.insert(*last);
        continue;
      }
      due.push_back(s.id);
    }
    regenerated_at_ = std::move(kept);
  }

  DueRegeneration out;
  for (const auto& id : due) {
    auto events = write("", now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
      auto found = get_series(db, id);
      if (!found) return std::unexpected(storage(std::move(found.error())));
      // Removed or ended since the list was read: nothing of it is regenerated here.
      if (!*found || (*found)->status == "ended") return {};
      // Works on the row just read, not the listed copy. The row is not written again, so its
      // revision stays and only occurrence ops are logged; without changes there is no event.
      auto changes = regenerate_occurrences(db, **found, now);
      if (!changes) return std::unexpected(changes.error());
      ops = std::move(*changes);
      return {};
    });
    if (!events) {
      out.failed.emplace_back(id, std::move(events.error()));
      continue;
    }
    for (auto& e : *events) out.events.push_back(std::move(e));
    std::lock_guard lock(regeneration_mutex_);
    regenerated_at_[id] = at->seconds;
  }
  return out;
}

// Counts just the series with a recorded regeneration. An empty answer means that none is
// recorded, not that nothing is due.
std::optional<std::int64_t> ScheduleStore::next_regeneration_due() {
  std::lock_guard lock(regeneration_mutex_);
  std::optional<std::int64_t> earliest;
  for (const auto& [id, at] : regenerated_at_)
    if (!earliest || at < *earliest) earliest = at;
  if (!earliest) return std::nullopt;
  return *earliest + kRegenerationSeconds;
}

}  // namespace schedule
