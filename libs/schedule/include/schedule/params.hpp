/*
 * Holds the raw arguments of the schedule methods and the schemas that read them from JSON.
 * Reading settles only the shape: dates, kinds and frequencies stay plain text, and numbers are
 * taken without a range check, so the code that receives a record must validate it. Two field
 * policies do the work. wire::defaulted fills a plain member with its zero value when it is left
 * out, and wire::optional keeps "left out" visible as nullopt. The order of each field list fixes
 * the positions of the array form.
 */
#pragma once
// Parameter records of the "schedule." methods, in both forms: element i of
// an array is field i; an object is read by exact key, unknown keys ignored.
// Every field may be left out and reads as its zero value; plain fields refuse
// null, optional fields read null as left out.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace schedule {

// The number is unsigned and 64 bits wide, like ScheduleEvent::seq, and reads as 0 when left out.
struct HistoryParams {
  std::uint64_t after = 0;
};

// A missing id and an empty one both arrive as "", so one check for an empty string covers the
// two.
struct IdParams {
  std::string id;
};

struct IdStatusParams {
  std::string id;
  std::string status;
};

struct OperationParams {
  std::string operation_id;
};

// Every member is plain, so a create cannot tell a missing value from an explicit zero: {} and
// {"interval":0} give the same record. Whatever zero or "" should mean has to be decided by the
// receiver.
struct SeriesCreateParams {
  std::string name;
  std::string kind;
  std::string description;
  std::string tz;
  std::string freq;
  std::int64_t interval = 0;
  // Left out, this is an empty list, the same as an explicit [].
  std::vector<std::int64_t> by_weekday;
  std::int64_t by_monthday = 0;
  std::string start_local;
  std::int64_t duration_minutes = 0;
  std::string until_local;
  std::int64_t count = 0;
  std::vector<std::string> exdates;
  std::int64_t horizon_days = 0;
  std::int64_t capacity = 0;
  std::int64_t min_participants = 0;
  std::int64_t rsvp_deadline_minutes = 0;
  std::vector<std::int64_t> reminder_minutes;
  std::string auto_start;
  std::string auto_join;
};

// The fields of a series create, each left unchanged when absent.
struct SeriesUpdateParams {
  // These first three members say what to update and from where, so they are plain and read as ""
  // when missing; the optional ones after them hold the new values.
  std::string id;
  std::string scope;  // "occurrence", "future" or "series"
  std::string from_local_date;
  // A value that is present counts as a change even when it is empty or zero: {"count":0} sets
  // count to 0, while {"count":null} and a missing count both leave it alone. Null therefore
  // cannot be used to clear a field.
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> tz;
  std::optional<std::string> freq;
  std::optional<std::int64_t> interval;
  // Three cases to keep apart: nullopt leaves the weekdays as they are, an empty list replaces
  // them with none, and a filled list replaces them. The same holds for exdates and
  // reminder_minutes.
  std::optional<std::vector<std::int64_t>> by_weekday;
  std::optional<std::int64_t> by_monthday;
  std::optional<std::string> start_local;
  std::optional<std::int64_t> duration_minutes;
  std::optional<std::string> until_local;
  std::optional<std::int64_t> count;
  std::optional<std::vector<std::string>> exdates;
  std::optional<std::int64_t> horizon_days;
  std::optional<std::int64_t> capacity;
  std::optional<std::int64_t> min_participants;
  std::optional<std::int64_t> rsvp_deadline_minutes;
  std::optional<std::vector<std::int64_t>> reminder_minutes;
  std::optional<std::string> auto_start;
  std::optional<std::string> auto_join;
};

// Only the id is plain. Test each other member for presence before using it, since an empty note
// is not the same as no note.
struct OccurrenceParams {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> note;
};

// The optional id tells a record without one from a record that names one. The other members are
// plain, so {"id":"b1","name":"x"} yields empty times and an empty reason, with no sign that they
// were left out.
struct BlackoutParams {
  std::optional<std::string> id;
  std::string name;
  std::string starts_at;
  std::string ends_at;
  std::string reason;
};

struct AvailabilityParams {
  std::optional<std::string> id;
  std::string kind;
  // Zero is also what a missing weekday reads as, so the record cannot show whether the sender
  // gave one. The two minute members behave alike.
  std::int64_t weekday = 0;
  std::int64_t start_minute = 0;
  std::int64_t end_minute = 0;
  std::string tz;
  std::string starts_at;
  std::string ends_at;
  std::string note;
  std::string privacy;
};

}  // namespace schedule

template <>
struct wire::Schema<schedule::HistoryParams> {
  using R = schedule::HistoryParams;
  static constexpr std::string_view name = "HistoryParams";
  // Both {} and [] are accepted and give 0, but {"after":null} is refused because the member is
  // plain.
  static constexpr auto fields = std::tuple{wire::field("after", &R::after, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::IdParams> {
  using R = schedule::IdParams;
  static constexpr std::string_view name = "IdParams";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::IdStatusParams> {
  using R = schedule::IdStatusParams;
  static constexpr std::string_view name = "IdStatusParams";
  // In array form the id comes first, so ["a","b"] reads as id "a" and status "b". Swapping the
  // two entries would silently swap the values, as both are strings.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id, wire::defaulted), wire::field("status", &R::status, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::OperationParams> {
  using R = schedule::OperationParams;
  static constexpr std::string_view name = "OperationParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::SeriesCreateParams> {
  using R = schedule::SeriesCreateParams;
  static constexpr std::string_view name = "SeriesCreateParams";
  // Positions count from 0 in this order: name is 0, interval 5, byWeekday 6 and autoJoin 19. Add
  // new fields at the end; one put in the middle shifts those after it and changes what existing
  // array callers send.
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("description", &R::description, wire::defaulted),
      wire::field("tz", &R::tz, wire::defaulted),
      wire::field("freq", &R::freq, wire::defaulted),
      wire::field("interval", &R::interval, wire::defaulted),
      wire::field("byWeekday", &R::by_weekday, wire::defaulted),
      wire::field("byMonthday", &R::by_monthday, wire::defaulted),
      wire::field("startLocal", &R::start_local, wire::defaulted),
      wire::field("durationMinutes", &R::duration_minutes, wire::defaulted),
      wire::field("untilLocal", &R::until_local, wire::defaulted),
      wire::field("count", &R::count, wire::defaulted),
      wire::field("exdates", &R::exdates, wire::defaulted),
      wire::field("horizonDays", &R::horizon_days, wire::defaulted),
      wire::field("capacity", &R::capacity, wire::defaulted),
      wire::field("minParticipants", &R::min_participants, wire::defaulted),
      wire::field("rsvpDeadlineMinutes", &R::rsvp_deadline_minutes, wire::defaulted),
      wire::field("reminderMinutes", &R::reminder_minutes, wire::defaulted),
      wire::field("autoStart", &R::auto_start, wire::defaulted),
      wire::field("autoJoin", &R::auto_join, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::SeriesUpdateParams> {
  using R = schedule::SeriesUpdateParams;
  static constexpr std::string_view name = "SeriesUpdateParams";
  // The three addressing fields come first, so each shared field sits three places later than in a
  // create: name is 3 and interval 8. In array form null skips a field, so
  // ["s1","series","",null,"x"] leaves the name alone and sets kind to "x".
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("scope", &R::scope, wire::defaulted),
      wire::field("fromLocalDate", &R::from_local_date, wire::defaulted),
      wire::field("name", &R::name, wire::optional),
      wire::field("kind", &R::kind, wire::optional),
      wire::field("description", &R::description, wire::optional),
      wire::field("tz", &R::tz, wire::optional),
      wire::field("freq", &R::freq, wire::optional),
      wire::field("interval", &R::interval, wire::optional),
      wire::field("byWeekday", &R::by_weekday, wire::optional),
      wire::field("byMonthday", &R::by_monthday, wire::optional),
      wire::field("startLocal", &R::start_local, wire::optional),
      wire::field("durationMinutes", &R::duration_minutes, wire::optional),
      wire::field("untilLocal", &R::until_local, wire::optional),
      wire::field("count", &R::count, wire::optional),
      wire::field("exdates", &R::exdates, wire::optional),
      wire::field("horizonDays", &R::horizon_days, wire::optional),
      wire::field("capacity", &R::capacity, wire::optional),
      wire::field("minParticipants", &R::min_participants, wire::optional),
      wire::field("rsvpDeadlineMinutes", &R::rsvp_deadline_minutes, wire::optional),
      wire::field("reminderMinutes", &R::reminder_minutes, wire::optional),
      wire::field("autoStart", &R::auto_start, wire::optional),
      wire::field("autoJoin", &R::auto_join, wire::optional)};
};

template <>
struct wire::Schema<schedule::OccurrenceParams> {
  using R = schedule::OccurrenceParams;
  static constexpr std::string_view name = "OccurrenceParams";
  // Null also serves as a placeholder here: ["o1",null,null,"late"] changes the note and leaves
  // status and scheduledAt absent.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted), wire::field("status", &R::status, wire::optional),
      wire::field("scheduledAt", &R::scheduled_at, wire::optional), wire::field("note", &R::note, wire::optional)};
};

template <>
struct wire::Schema<schedule::BlackoutParams> {
  using R = schedule::BlackoutParams;
  static constexpr std::string_view name = "BlackoutParams";
  // The id keeps position 0 although it is optional, so an array without one must begin with null:
  // [null,"Break"] sets only the name.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::optional),         wire::field("name", &R::name, wire::defaulted),
      wire::field("startsAt", &R::starts_at, wire::defaulted), wire::field("endsAt", &R::ends_at, wire::defaulted),
      wire::field("reason", &R::reason, wire::defaulted)};
};

template <>
struct wire::Schema<schedule::AvailabilityParams> {
  using R = schedule::AvailabilityParams;
  static constexpr std::string_view name = "AvailabilityParams";
  // As with blackouts, null holds the place of a missing id: [null,"k",3] gives kind "k" and
  // weekday 3, and the remaining fields read as zero or "". A null at a later position is refused,
  // since those members are plain.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::optional),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("weekday", &R::weekday, wire::defaulted),
      wire::field("startMinute", &R::start_minute, wire::defaulted),
      wire::field("endMinute", &R::end_minute, wire::defaulted),
      wire::field("tz", &R::tz, wire::defaulted),
      wire::field("startsAt", &R::starts_at, wire::defaulted),
      wire::field("endsAt", &R::ends_at, wire::defaulted),
      wire::field("note", &R::note, wire::defaulted),
      wire::field("privacy", &R::privacy, wire::defaulted)};
};
