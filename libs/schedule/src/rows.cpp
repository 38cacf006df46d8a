// The schema of schedule.db, the record upserts and the queries.

#include "schedule/rows.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string>

#include <wire/schema.hpp>

#include "common/sqlite_row.hpp"
#include "common/time.hpp"

namespace schedule {

namespace {

using common::sqlite::Params;
using common::sqlite::Row;

constexpr std::string_view kBaseline = R"sql(
CREATE TABLE IF NOT EXISTS sched_availability (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  weekday INTEGER NOT NULL DEFAULT 0,
  start_minute INTEGER NOT NULL DEFAULT 0,
  end_minute INTEGER NOT NULL DEFAULT 0,
  tz TEXT NOT NULL DEFAULT 'UTC',
  starts_at TEXT NOT NULL DEFAULT '',
  ends_at TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  privacy TEXT NOT NULL DEFAULT 'org',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS sched_availability_account ON sched_availability (account_id);
CREATE TABLE IF NOT EXISTS sched_series (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'operation',
  description TEXT NOT NULL DEFAULT '',
  tz TEXT NOT NULL DEFAULT 'UTC',
  freq TEXT NOT NULL DEFAULT 'weekly',
  interval INTEGER NOT NULL DEFAULT 1,
  by_weekday TEXT NOT NULL DEFAULT '[]',
  by_monthday INTEGER NOT NULL DEFAULT 0,
  start_local TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL DEFAULT 120,
  until_local TEXT NOT NULL DEFAULT '',
  count INTEGER NOT NULL DEFAULT 0,
  exdates TEXT NOT NULL DEFAULT '[]',
  horizon_days INTEGER NOT NULL DEFAULT 14,
  capacity INTEGER NOT NULL DEFAULT 0,
  min_participants INTEGER NOT NULL DEFAULT 0,
  rsvp_deadline_minutes INTEGER NOT NULL DEFAULT 0,
  reminder_minutes TEXT NOT NULL DEFAULT '[]',
  auto_start TEXT NOT NULL DEFAULT '',
  auto_join TEXT NOT NULL DEFAULT 'prompt',
  status TEXT NOT NULL DEFAULT 'active',
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS sched_occurrences (
  id TEXT PRIMARY KEY,
  series_id TEXT NOT NULL,
  local_date TEXT NOT NULL,
  scheduled_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'planned',
  operation_id TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS sched_occurrences_series ON sched_occurrences (series_id, local_date);
CREATE INDEX IF NOT EXISTS sched_occurrences_operation ON sched_occurrences (operation_id);
CREATE TABLE IF NOT EXISTS sched_blackouts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  starts_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS sched_waitlist (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'waiting',
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX IF NOT EXISTS sched_waitlist_key ON sched_waitlist (operation_id, account_id);
CREATE TABLE IF NOT EXISTS sched_reminders (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  minutes_before INTEGER NOT NULL DEFAULT 0,
  due_at TEXT NOT NULL,
  sent_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sched_reminders_operation ON sched_reminders (operation_id);
CREATE TABLE IF NOT EXISTS sched_events (
  seq INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  actor_id TEXT NOT NULL,
  op TEXT NOT NULL
);
)sql";

std::expected<void, sql::Error> baseline(sql::Connection& db) { return db.exec(kBaseline); }

// The listing of every occurrence and the reminders of the last day seek in
// these instead of sorting or scanning the whole table; CREATE INDEX fills
// them for the rows already there.
std::expected<void, sql::Error> time_order_indexes(sql::Connection& db) {
  return db.exec("CREATE INDEX IF NOT EXISTS sched_occurrences_time ON sched_occurrences (" +
                 sql::time_order("scheduled_at") +
                 ", id);"
                 "CREATE INDEX IF NOT EXISTS sched_reminders_sent ON sched_reminders (" +
                 sql::time_order("sent_at") + ", id);");
}

// The sweep reads a series' planned occurrences from now to its horizon, and
// regeneration its planned ones from now on: a seek here, not the series' past.
std::expected<void, sql::Error> planned_by_instant_index(sql::Connection& db) {
  return db.exec("CREATE INDEX IF NOT EXISTS sched_occurrences_series_status_time ON sched_occurrences (series_id, "
                 "status, " +
                 sql::time_order("scheduled_at") + ", id);");
}

constexpr std::array<migrate::Migration, 3> kMigrations{{{1, "schedule-baseline", &baseline},
                                                         {2, "schedule-time-order-indexes", &time_order_indexes},
                                                         {3, "schedule-planned-by-instant", &planned_by_instant_index}}};

std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Runs one write statement; the rows it changed.
std::expected<std::int64_t, sql::Error> changed_rows(sql::Connection& db, std::string_view text,
                                                     const Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return db.changes();
}

Params text_param(std::optional<std::string_view> param) {
  if (!param) return {};
  return {std::string(*param)};
}

}  // namespace

std::span<const migrate::Migration> migrations() { return kMigrations; }

std::expected<std::int64_t, sql::Error> put_series(sql::Connection& db, const EventSeries& s) {
  return changed_rows(
      db,
      "INSERT INTO sched_series (id, name, kind, description, tz, freq, interval, by_weekday, by_monthday, "
      "start_local, duration_minutes, until_local, count, exdates, horizon_days, capacity, min_participants, "
      "rsvp_deadline_minutes, reminder_minutes, auto_start, auto_join, status, created_by, created_at, updated_at, "
      "revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
      "?20, ?21, ?22, ?23, ?24, ?25, ?26) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
      "kind = excluded.kind, description = excluded.description, tz = excluded.tz, freq = excluded.freq, "
      "interval = excluded.interval, by_weekday = excluded.by_weekday, by_monthday = excluded.by_monthday, "
      "start_local = excluded.start_local, duration_minutes = excluded.duration_minutes, "
      "until_local = excluded.until_local, count = excluded.count, exdates = excluded.exdates, "
      "horizon_days = excluded.horizon_days, capacity = excluded.capacity, "
      "min_participants = excluded.min_participants, rsvp_deadline_minutes = excluded.rsvp_deadline_minutes, "
      "reminder_minutes = excluded.reminder_minutes, auto_start = excluded.auto_start, "
      "auto_join = excluded.auto_join, status = excluded.status, updated_at = excluded.updated_at, "
      "revision = excluded.revision",
      {s.id,
       s.name,
       s.kind,
       s.description,
       s.tz,
       s.freq,
       s.interval,
       wire::write_text(s.by_weekday),
       s.by_monthday,
       s.start_local,
       s.duration_minutes,
       s.until_local,
       s.count,
       wire::write_text(s.exdates),
       s.horizon_days,
       s.capacity,
       s.min_participants,
       s.rsvp_deadline_minutes,
       wire::write_text(s.reminder_minutes),
       s.auto_start,
       s.auto_join,
       s.status,
       s.created_by,
       s.created_at,
       s.updated_at,
       as_int(s.revision)});
}

std::expected<std::int64_t, sql::Error> put_occurrence(sql::Connection& db, const Occurrence& o) {
  return changed_rows(db,
                      "INSERT INTO sched_occurrences (id, series_id, local_date, scheduled_at, ends_at, status, "
                      "operation_id, note, updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                      "ON CONFLICT(id) DO UPDATE SET scheduled_at = excluded.scheduled_at, "
                      "ends_at = excluded.ends_at, status = excluded.status, operation_id = excluded.operation_id, "
                      "note = excluded.note, updated_at = excluded.updated_at, revision = excluded.revision",
                      {o.id, o.series_id, o.local_date, o.scheduled_at, o.ends_at, o.status, o.operation_id, o.note,
                       o.updated_at, as_int(o.revision)});
}

std::expected<std::int64_t, sql::Error> put_availability(sql::Connection& db, const AvailabilityRule& r) {
  return changed_rows(db,
                      "INSERT INTO sched_availability (id, account_id, kind, weekday, start_minute, end_minute, tz, "
                      "starts_at, ends_at, note, privacy, created_at, updated_at, revision) VALUES (?1, ?2, ?3, ?4, "
                      "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(id) DO UPDATE SET "
                      "kind = excluded.kind, weekday = excluded.weekday, start_minute = excluded.start_minute, "
                      "end_minute = excluded.end_minute, tz = excluded.tz, starts_at = excluded.starts_at, "
                      "ends_at = excluded.ends_at, note = excluded.note, privacy = excluded.privacy, "
                      "updated_at = excluded.updated_at, revision = excluded.revision",
                      {r.id, r.account_id, r.kind, r.weekday, r.start_minute, r.end_minute, r.tz, r.starts_at,
                       r.ends_at, r.note, r.privacy, r.created_at, r.updated_at, as_int(r.revision)});
}

std::expected<std::int64_t, sql::Error> put_blackout(sql::Connection& db, const Blackout& b) {
  return changed_rows(db,
                      "INSERT INTO sched_blackouts (id, name, starts_at, ends_at, reason, created_by, created_at, "
                      "updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE "
                      "SET name = excluded.name, starts_at = excluded.starts_at, ends_at = excluded.ends_at, "
                      "reason = excluded.reason, updated_at = excluded.updated_at, revision = excluded.revision",
                      {b.id, b.name, b.starts_at, b.ends_at, b.reason, b.created_by, b.created_at, b.updated_at,
                       as_int(b.revision)});
}

std::expected<std::int64_t, sql::Error> put_waitlist(sql::Connection& db, const WaitlistEntry& e) {
  return changed_rows(db,
                      "INSERT INTO sched_waitlist (id, operation_id, account_id, status, position, created_at, "
                      "updated_at, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
                      "status = excluded.status, position = excluded.position, updated_at = excluded.updated_at, "
                      "revision = excluded.revision",
                      {e.id, e.operation_id, e.account_id, e.status, e.position, e.created_at, e.updated_at,
                       as_int(e.revision)});
}

std::expected<std::int64_t, sql::Error> put_reminder(sql::Connection& db, const ReminderRecord& r) {
  return changed_rows(db,
                      "INSERT OR IGNORE INTO sched_reminders (id, operation_id, kind, minutes_before, due_at, "
                      "sent_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      {r.id, r.operation_id, r.kind, r.minutes_before, r.due_at, r.sent_at});
}

std::expected<std::optional<EventSeries>, sql::Error> get_series(sql::Connection& db, std::string_view id) {
  return sql::first_row<EventSeries>(db, "SELECT * FROM sched_series WHERE id = ?1", {std::string(id)},
                                     &EventSeries::from_row);
}

std::expected<std::optional<Occurrence>, sql::Error> get_occurrence(sql::Connection& db, std::string_view id) {
  return sql::first_row<Occurrence>(db, "SELECT * FROM sched_occurrences WHERE id = ?1", {std::string(id)},
                                    &Occurrence::from_row);
}

std::expected<std::optional<AvailabilityRule>, sql::Error> get_availability(sql::Connection& db,
                                                                            std::string_view id) {
  return sql::first_row<AvailabilityRule>(db, "SELECT * FROM sched_availability WHERE id = ?1", {std::string(id)},
                                          &AvailabilityRule::from_row);
}

std::expected<std::optional<Blackout>, sql::Error> get_blackout(sql::Connection& db, std::string_view id) {
  return sql::first_row<Blackout>(db, "SELECT * FROM sched_blackouts WHERE id = ?1", {std::string(id)},
                                  &Blackout::from_row);
}

std::expected<std::optional<WaitlistEntry>, sql::Error> get_waitlist_entry(sql::Connection& db,
                                                                           std::string_view operation_id,
                                                                           std::string_view account_id) {
  return sql::first_row<WaitlistEntry>(db,
                                       "SELECT * FROM sched_waitlist WHERE operation_id = ?1 AND account_id = ?2",
                                       {std::string(operation_id), std::string(account_id)},
                                       &WaitlistEntry::from_row);
}

std::expected<std::vector<Occurrence>, sql::Error> query_occurrences(sql::Connection& db, std::string_view statement,
                                                                     std::optional<std::string_view> param) {
  return sql::collect_rows<Occurrence>(db, statement, text_param(param), &Occurrence::from_row);
}

std::expected<std::vector<AvailabilityRule>, sql::Error> query_availability(sql::Connection& db,
                                                                            std::string_view statement,
                                                                            std::optional<std::string_view> param) {
  return sql::collect_rows<AvailabilityRule>(db, statement, text_param(param), &AvailabilityRule::from_row);
}

std::expected<std::vector<EventSeries>, sql::Error> query_series(sql::Connection& db, std::string_view statement,
                                                                 std::optional<std::string_view> param) {
  return sql::collect_rows<EventSeries>(db, statement, text_param(param), &EventSeries::from_row);
}

std::expected<std::vector<Blackout>, sql::Error> query_blackouts(sql::Connection& db, std::string_view statement,
                                                                 std::optional<std::string_view> param) {
  return sql::collect_rows<Blackout>(db, statement, text_param(param), &Blackout::from_row);
}

std::expected<std::vector<WaitlistEntry>, sql::Error> waiting_entries(sql::Connection& db) {
  return sql::collect_rows<WaitlistEntry>(
      db, "SELECT * FROM sched_waitlist WHERE status = 'waiting' ORDER BY operation_id, position", {},
      &WaitlistEntry::from_row);
}

std::expected<std::vector<ReminderRecord>, sql::Error> reminders_sent_after(sql::Connection& db,
                                                                            std::string_view time) {
  // A sent time that is no time never passes the comparison, as it never did.
  static const std::string text = "SELECT * FROM sched_reminders WHERE " + sql::time_order("sent_at") +
                                  " > time_key(?1) ORDER BY " + sql::time_order("sent_at") + ", id";
  return sql::collect_rows<ReminderRecord>(db, text, {std::string(time)}, &ReminderRecord::from_row);
}

std::expected<std::vector<Occurrence>, sql::Error> planned_between(sql::Connection& db, std::string_view series_id,
                                                                   std::int64_t from_key, std::int64_t to_key) {
  static const std::string text = "SELECT * FROM sched_occurrences WHERE series_id = ?1 AND status = 'planned' AND " +
                                  sql::time_order("scheduled_at") + " BETWEEN ?2 AND ?3 ORDER BY " +
                                  sql::time_order("scheduled_at") + ", id";
  return sql::collect_rows<Occurrence>(db, text, {std::string(series_id), from_key, to_key}, &Occurrence::from_row);
}

std::expected<std::optional<std::int64_t>, sql::Error> next_planned_key(sql::Connection& db,
                                                                        std::string_view series_id,
                                                                        std::int64_t after_key) {
  static const std::string text = "SELECT " + sql::time_order("scheduled_at") +
                                  " AS k FROM sched_occurrences WHERE series_id = ?1 AND status = 'planned' AND " +
                                  sql::time_order("scheduled_at") + " > ?2 ORDER BY " +
                                  sql::time_order("scheduled_at") + " LIMIT 1";
  return sql::first_row<std::int64_t>(db, text, {std::string(series_id), after_key},
                                      [](const Row& row) { return row.integer("k"); });
}

std::expected<std::vector<Occurrence>, sql::Error> occurrences_of_operations(
    sql::Connection& db, const std::vector<std::string>& operation_ids) {
  // Every occurrence of no operation has the empty id: asked for, it would
  // bring the whole unlinked schedule along.
  std::vector<std::string> named;
  named.reserve(operation_ids.size());
  std::ranges::copy_if(operation_ids, std::back_inserter(named), [](const std::string& id) { return !id.empty(); });
  if (named.empty()) return std::vector<Occurrence>{};
  return sql::collect_rows<Occurrence>(
      db, "SELECT * FROM sched_occurrences WHERE operation_id IN (SELECT value FROM json_each(?1))",
      {wire::write_text(named)}, &Occurrence::from_row);
}

std::int64_t occurrence_time_key(const Occurrence& o) {
  return common::parse_time_ticks(o.scheduled_at).value_or(std::numeric_limits<std::int64_t>::min());
}

const std::string& all_occurrences_sql() {
  static const std::string text =
      "SELECT * FROM sched_occurrences ORDER BY " + sql::time_order("scheduled_at") + ", id";
  return text;
}

}  // namespace schedule
