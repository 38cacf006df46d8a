#pragma once
// The tables of schedule.db on a connection the caller holds: the schema's
// one migration, the upsert of each record (which columns an existing row
// keeps is fixed here), the lookups by id and the list queries. Nothing here
// takes the store's lock, begins or commits: writers run inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "schedule/records.hpp"

namespace schedule {

namespace sql = common::sqlite;

// The schema's migrations, oldest first.
std::span<const migrate::Migration> migrations();

// --- upserts (rows changed) -----------------------------------------------
// Every column but id, created_by and created_at is replaced on an existing id.
std::expected<std::int64_t, sql::Error> put_series(sql::Connection& db, const EventSeries& series);
// series_id and local_date stay.
std::expected<std::int64_t, sql::Error> put_occurrence(sql::Connection& db, const Occurrence& occurrence);
// account_id and created_at stay.
std::expected<std::int64_t, sql::Error> put_availability(sql::Connection& db, const AvailabilityRule& rule);
// created_by and created_at stay.
std::expected<std::int64_t, sql::Error> put_blackout(sql::Connection& db, const Blackout& blackout);
// operation_id, account_id and created_at stay; a second id for the same
// operation and account violates the table's unique key.
std::expected<std::int64_t, sql::Error> put_waitlist(sql::Connection& db, const WaitlistEntry& entry);
// The first row with an id stays: a repeat changes nothing and reports 0.
std::expected<std::int64_t, sql::Error> put_reminder(sql::Connection& db, const ReminderRecord& record);

// --- lookups by id ----------------------------------------------------------
std::expected<std::optional<EventSeries>, sql::Error> get_series(sql::Connection& db, std::string_view id);
std::expected<std::optional<Occurrence>, sql::Error> get_occurrence(sql::Connection& db, std::string_view id);
std::expected<std::optional<AvailabilityRule>, sql::Error> get_availability(sql::Connection& db,
                                                                            std::string_view id);
std::expected<std::optional<Blackout>, sql::Error> get_blackout(sql::Connection& db, std::string_view id);
std::expected<std::optional<WaitlistEntry>, sql::Error> get_waitlist_entry(sql::Connection& db,
                                                                           std::string_view operation_id,
                                                                           std::string_view account_id);

// --- list queries (a statement with at most one text parameter) -------------
std::expected<std::vector<Occurrence>, sql::Error> query_occurrences(sql::Connection& db, std::string_view statement,
                                                                     std::optional<std::string_view> param = {});
std::expected<std::vector<AvailabilityRule>, sql::Error> query_availability(
    sql::Connection& db, std::string_view statement, std::optional<std::string_view> param = {});
std::expected<std::vector<EventSeries>, sql::Error> query_series(sql::Connection& db, std::string_view statement,
                                                                 std::optional<std::string_view> param = {});
std::expected<std::vector<Blackout>, sql::Error> query_blackouts(sql::Connection& db, std::string_view statement,
                                                                 std::optional<std::string_view> param = {});
// The waiting entries, by operation, then position.
std::expected<std::vector<WaitlistEntry>, sql::Error> waiting_entries(sql::Connection& db);
// Every occurrence by its scheduled instant (texts that are no time first),
// then id; an index on the very order serves it.
const std::string& all_occurrences_sql();
// A series' planned occurrences whose time key lies within [from_key, to_key],
// by instant, then id.
std::expected<std::vector<Occurrence>, sql::Error> planned_between(sql::Connection& db, std::string_view series_id,
                                                                   std::int64_t from_key, std::int64_t to_key);
// The time key of a series' first planned occurrence past `after_key`.
std::expected<std::optional<std::int64_t>, sql::Error> next_planned_key(sql::Connection& db,
                                                                        std::string_view series_id,
                                                                        std::int64_t after_key);
// The occurrences linked to any of these operations, in no order; an empty
// id names no operation and selects nothing.
std::expected<std::vector<Occurrence>, sql::Error> occurrences_of_operations(
    sql::Connection& db, const std::vector<std::string>& operation_ids);
// What the listing orders an occurrence by: the time key of its start, texts
// that are no time lowest.
std::int64_t occurrence_time_key(const Occurrence& occurrence);
// The reminders issued after `time`, oldest first.
std::expected<std::vector<ReminderRecord>, sql::Error> reminders_sent_after(sql::Connection& db,
                                                                            std::string_view time);

// The statements the snapshot and its readers share. Times are compared and
// ordered by time_key, never as text (a fraction sorts a text out of time
// order); series come in the order of their time-ordered ids.
inline constexpr std::string_view kOrgAvailabilitySql =
    "SELECT * FROM sched_availability WHERE privacy = 'org' OR account_id = ?1 "
    "ORDER BY account_id, weekday, start_minute";
inline constexpr std::string_view kAllAvailabilitySql =
    "SELECT * FROM sched_availability ORDER BY account_id, weekday, start_minute";
inline constexpr std::string_view kRecentSeriesSql =
    "SELECT * FROM sched_series WHERE status != 'ended' OR time_key(updated_at) > time_key(?1) ORDER BY id";
inline constexpr std::string_view kAllBlackoutsSql =
    "SELECT * FROM sched_blackouts ORDER BY time_key(starts_at), id";

}  // namespace schedule
