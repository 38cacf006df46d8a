#pragma once
// The scheduling records: a member's availability rule, a recurring event
// series, one dated occurrence of a series, a blackout period, a waiting-list
// entry and an issued reminder. One JSON form each: every field under its key
// in declared order, nothing left out.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace common::sqlite {
class Row;
}

namespace schedule {

struct SeriesUpdateParams;

struct AvailabilityRule {
  std::string id;
  std::string account_id;
  std::string kind;  // "window", "absence" or "preferred"
  std::int64_t weekday = 0;
  std::int64_t start_minute = 0;
  std::int64_t end_minute = 0;
  std::string tz = "UTC";
  std::string starts_at;
  std::string ends_at;
  std::string note;
  std::string privacy = "org";  // "org" or "private"
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const AvailabilityRule&, const AvailabilityRule&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static AvailabilityRule from_row(const common::sqlite::Row& row);
};

struct EventSeries {
  std::string id;
  std::string name;
  std::string kind = "operation";
  std::string description;
  std::string tz = "UTC";
  std::string freq = "weekly";  // "once", "daily", "weekly" or "monthly"
  std::int64_t interval = 1;
  std::vector<std::int64_t> by_weekday;
  std::int64_t by_monthday = 0;
  std::string start_local;  // "YYYY-MM-DDTHH:MM" in tz
  std::int64_t duration_minutes = 120;
  std::string until_local;  // "YYYY-MM-DD" or ""
  std::int64_t count = 0;
  std::vector<std::string> exdates;
  std::int64_t horizon_days = 14;
  std::int64_t capacity = 0;
  std::int64_t min_participants = 0;
  std::int64_t rsvp_deadline_minutes = 0;
  std::vector<std::int64_t> reminder_minutes;
  std::string auto_start;
  std::string auto_join = "prompt";
  std::string status = "active";  // "active", "paused" or "ended"
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const EventSeries&, const EventSeries&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static EventSeries from_row(const common::sqlite::Row& row);
  // Overwrites every field the update carries (the name trimmed); identity,
  // status, creation, updatedAt and revision are left to the caller.
  void apply_update(const SeriesUpdateParams& update);
};

struct Occurrence {
  std::string id;  // the series id, "@" and the local date
  std::string series_id;
  std::string local_date;
  std::string scheduled_at;
  std::string ends_at;
  std::string status = "planned";  // "planned", "materialized", "cancelled" or "rescheduled"
  std::string operation_id;
  std::string note;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static Occurrence from_row(const common::sqlite::Row& row);
};

struct Blackout {
  std::string id;
  std::string name;
  std::string starts_at;
  std::string ends_at;
  std::string reason;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Blackout&, const Blackout&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static Blackout from_row(const common::sqlite::Row& row);
};

struct WaitlistEntry {
  std::string id;
  std::string operation_id;
  std::string account_id;
  std::string status = "waiting";  // "waiting", "withdrawn" or "promoted"
  std::int64_t position = 0;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const WaitlistEntry&, const WaitlistEntry&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static WaitlistEntry from_row(const common::sqlite::Row& row);
};

struct ReminderRecord {
  std::string id;
  std::string operation_id;
  std::string kind;  // "reminder", "rsvpDeadline" or "staffingRisk"
  std::int64_t minutes_before = 0;
  std::string due_at;
  std::string sent_at;
  friend bool operator==(const ReminderRecord&, const ReminderRecord&) = default;
  // Columns by their snake_case names; never fails: a missing, NULL or
  // wrongly-typed column gives the field's zero value.
  static ReminderRecord from_row(const common::sqlite::Row& row);
};

}  // namespace schedule

template <>
struct wire::Schema<schedule::AvailabilityRule> {
  using R = schedule::AvailabilityRule;
  static constexpr std::string_view name = "AvailabilityRule";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),                    wire::field("accountId", &R::account_id),
      wire::field("kind", &R::kind),                wire::field("weekday", &R::weekday),
      wire::field("startMinute", &R::start_minute), wire::field("endMinute", &R::end_minute),
      wire::field("tz", &R::tz),                    wire::field("startsAt", &R::starts_at),
      wire::field("endsAt", &R::ends_at),           wire::field("note", &R::note),
      wire::field("privacy", &R::privacy),          wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),     wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<schedule::EventSeries> {
  using R = schedule::EventSeries;
  static constexpr std::string_view name = "EventSeries";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("description", &R::description),
      wire::field("tz", &R::tz),
      wire::field("freq", &R::freq),
      wire::field("interval", &R::interval),
      wire::field("byWeekday", &R::by_weekday),
      wire::field("byMonthday", &R::by_monthday),
      wire::field("startLocal", &R::start_local),
      wire::field("durationMinutes", &R::duration_minutes),
      wire::field("untilLocal", &R::until_local),
      wire::field("count", &R::count),
      wire::field("exdates", &R::exdates),
      wire::field("horizonDays", &R::horizon_days),
      wire::field("capacity", &R::capacity),
      wire::field("minParticipants", &R::min_participants),
      wire::field("rsvpDeadlineMinutes", &R::rsvp_deadline_minutes),
      wire::field("reminderMinutes", &R::reminder_minutes),
      wire::field("autoStart", &R::auto_start),
      wire::field("autoJoin", &R::auto_join),
      wire::field("status", &R::status),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<schedule::Occurrence> {
  using R = schedule::Occurrence;
  static constexpr std::string_view name = "Occurrence";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),                    wire::field("seriesId", &R::series_id),
      wire::field("localDate", &R::local_date),     wire::field("scheduledAt", &R::scheduled_at),
      wire::field("endsAt", &R::ends_at),           wire::field("status", &R::status),
      wire::field("operationId", &R::operation_id), wire::field("note", &R::note),
      wire::field("updatedAt", &R::updated_at),     wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<schedule::Blackout> {
  using R = schedule::Blackout;
  static constexpr std::string_view name = "Blackout";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),               wire::field("name", &R::name),
      wire::field("startsAt", &R::starts_at),  wire::field("endsAt", &R::ends_at),
      wire::field("reason", &R::reason),       wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at), wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<schedule::WaitlistEntry> {
  using R = schedule::WaitlistEntry;
  static constexpr std::string_view name = "WaitlistEntry";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),               wire::field("operationId", &R::operation_id),
      wire::field("accountId", &R::account_id), wire::field("status", &R::status),
      wire::field("position", &R::position),   wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at), wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<schedule::ReminderRecord> {
  using R = schedule::ReminderRecord;
  static constexpr std::string_view name = "ReminderRecord";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),                        wire::field("operationId", &R::operation_id),
      wire::field("kind", &R::kind),                    wire::field("minutesBefore", &R::minutes_before),
      wire::field("dueAt", &R::due_at),                 wire::field("sentAt", &R::sent_at)};
};
