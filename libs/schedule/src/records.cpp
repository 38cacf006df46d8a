// Row decoding of the scheduling records and the patch of a series.

#include <string>
#include <vector>

#include <wire/schema.hpp>

#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "schedule/params.hpp"
#include "schedule/records.hpp"

namespace schedule {

namespace {

using common::sqlite::Row;

// A stored list column: a JSON array of its element type and nothing after
// it but white space; anything else reads as empty.
template <class T>
std::vector<T> list_column(const Row& row, std::string_view column) {
  auto list = wire::read_text<std::vector<T>>(row.text(column));
  return list ? std::move(*list) : std::vector<T>{};
}

}  // namespace

AvailabilityRule AvailabilityRule::from_row(const Row& row) {
  AvailabilityRule r;
  r.id = row.text("id");
  r.account_id = row.text("account_id");
  r.kind = row.text("kind");
  r.weekday = row.integer("weekday");
  r.start_minute = row.integer("start_minute");
  r.end_minute = row.integer("end_minute");
  r.tz = row.text("tz");
  r.starts_at = row.text("starts_at");
  r.ends_at = row.text("ends_at");
  r.note = row.text("note");
  r.privacy = row.text("privacy");
  r.created_at = row.text("created_at");
  r.updated_at = row.text("updated_at");
  r.revision = row.revision("revision");
  return r;
}

EventSeries EventSeries::from_row(const Row& row) {
  EventSeries s;
  s.id = row.text("id");
  s.name = row.text("name");
  s.kind = row.text("kind");
  s.description = row.text("description");
  s.tz = row.text("tz");
  s.freq = row.text("freq");
  s.interval = row.integer("interval");
  s.by_weekday = list_column<std::int64_t>(row, "by_weekday");
  s.by_monthday = row.integer("by_monthday");
  s.start_local = row.text("start_local");
  s.duration_minutes = row.integer("duration_minutes");
  s.until_local = row.text("until_local");
  s.count = row.integer("count");
  s.exdates = list_column<std::string>(row, "exdates");
  s.horizon_days = row.integer("horizon_days");
  s.capacity = row.integer("capacity");
  s.min_participants = row.integer("min_participants");
  s.rsvp_deadline_minutes = row.integer("rsvp_deadline_minutes");
  s.reminder_minutes = list_column<std::int64_t>(row, "reminder_minutes");
  s.auto_start = row.text("auto_start");
  s.auto_join = row.text("auto_join");
  s.status = row.text("status");
  s.created_by = row.text("created_by");
  s.created_at = row.text("created_at");
  s.updated_at = row.text("updated_at");
  s.revision = row.revision("revision");
  return s;
}

Occurrence Occurrence::from_row(const Row& row) {
  Occurrence o;
  o.id = row.text("id");
  o.series_id = row.text("series_id");
  o.local_date = row.text("local_date");
  o.scheduled_at = row.text("scheduled_at");
  o.ends_at = row.text("ends_at");
  o.status = row.text("status");
  o.operation_id = row.text("operation_id");
  o.note = row.text("note");
  o.updated_at = row.text("updated_at");
  o.revision = row.revision("revision");
  return o;
}

Blackout Blackout::from_row(const Row& row) {
  Blackout b;
  b.id = row.text("id");
  b.name = row.text("name");
  b.starts_at = row.text("starts_at");
  b.ends_at = row.text("ends_at");
  b.reason = row.text("reason");
  b.created_by = row.text("created_by");
  b.created_at = row.text("created_at");
  b.updated_at = row.text("updated_at");
  b.revision = row.revision("revision");
  return b;
}

WaitlistEntry WaitlistEntry::from_row(const Row& row) {
  WaitlistEntry e;
  e.id = row.text("id");
  e.operation_id = row.text("operation_id");
  e.account_id = row.text("account_id");
  e.status = row.text("status");
  e.position = row.integer("position");
  e.created_at = row.text("created_at");
  e.updated_at = row.text("updated_at");
  e.revision = row.revision("revision");
  return e;
}

ReminderRecord ReminderRecord::from_row(const Row& row) {
  ReminderRecord r;
  r.id = row.text("id");
  r.operation_id = row.text("operation_id");
  r.kind = row.text("kind");
  r.minutes_before = row.integer("minutes_before");
  r.due_at = row.text("due_at");
  r.sent_at = row.text("sent_at");
  return r;
}

void EventSeries::apply_update(const SeriesUpdateParams& u) {
  const auto take = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  if (u.name) name = std::string(common::trim_ws(*u.name));
  take(kind, u.kind);
  take(description, u.description);
  take(tz, u.tz);
  take(freq, u.freq);
  take(interval, u.interval);
  take(by_weekday, u.by_weekday);
  take(by_monthday, u.by_monthday);
  take(start_local, u.start_local);
  take(duration_minutes, u.duration_minutes);
  take(until_local, u.until_local);
  take(count, u.count);
  take(exdates, u.exdates);
  take(horizon_days, u.horizon_days);
  take(capacity, u.capacity);
  take(min_participants, u.min_participants);
  take(rsvp_deadline_minutes, u.rsvp_deadline_minutes);
  take(reminder_minutes, u.reminder_minutes);
  take(auto_start, u.auto_start);
  take(auto_join, u.auto_join);
}

}  // namespace schedule
