/*
 * Declares the records of the schedule log and, below them, the wire schemas that tie their
 * members to JSON keys. A change is built as one of the op structs, held in the ScheduleOp
 * variant, and placed in a ScheduleEvent together with its number, time and actor. The structs
 * know nothing of JSON; the schemas at the end carry the key names, and the variant's schema adds
 * one tag per alternative. A new op therefore needs a struct, a place in the variant, a field
 * schema and a tag.
 */
#pragma once
// The schedule change log's records: ScheduleOp, one committed change tagged
// by "type"; ScheduleEvent, one numbered entry of the log; ScheduleSnapshot,
// the schedule as one viewer sees it; and ScheduleError, what a store
// operation answers when it does not succeed.

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <wire/schema.hpp>

#include "common/sqlite.hpp"
#include "schedule/records.hpp"

namespace schedule {

namespace schedule_op {

// Carries the whole rule, so an insert and a replacement share one form. The defaulted comparison
// here and in the other structs works member by member and needs each member type to have its own
// ==.
struct UpsertAvailability {
  AvailabilityRule rule;
  friend bool operator==(const UpsertAvailability&, const UpsertAvailability&) = default;
};
// The only removal that carries more than an id: the owner goes along because the id alone does
// not say whose rule it was.
struct RemoveAvailability {
  std::string id;
  std::string account_id;  // the rule's owner
  friend bool operator==(const RemoveAvailability&, const RemoveAvailability&) = default;
};
struct UpsertSeries {
  EventSeries series;
  friend bool operator==(const UpsertSeries&, const UpsertSeries&) = default;
};
struct RemoveSeries {
  std::string id;
  friend bool operator==(const RemoveSeries&, const RemoveSeries&) = default;
};
// Also one of the two kinds of change that regenerate_occurrences reports, ahead of the removals.
struct UpsertOccurrence {
  Occurrence occurrence;
  friend bool operator==(const UpsertOccurrence&, const UpsertOccurrence&) = default;
};
struct RemoveOccurrence {
  std::string id;
  friend bool operator==(const RemoveOccurrence&, const RemoveOccurrence&) = default;
};
struct UpsertBlackout {
  Blackout blackout;
  friend bool operator==(const UpsertBlackout&, const UpsertBlackout&) = default;
};
struct RemoveBlackout {
  std::string id;
  friend bool operator==(const RemoveBlackout&, const RemoveBlackout&) = default;
};
struct UpsertWaitlist {
  WaitlistEntry entry;
  friend bool operator==(const UpsertWaitlist&, const UpsertWaitlist&) = default;
};
struct RemoveWaitlist {
  std::string id;
  friend bool operator==(const RemoveWaitlist&, const RemoveWaitlist&) = default;
};
// The one op that neither upserts nor removes; it carries the complete reminder record.
struct ReminderDue {
  ReminderRecord record;
  friend bool operator==(const ReminderDue&, const ReminderDue&) = default;
};

}  // namespace schedule_op

using ScheduleOp =
    std::variant<schedule_op::UpsertAvailability, schedule_op::RemoveAvailability, schedule_op::UpsertSeries,
                 schedule_op::RemoveSeries, schedule_op::UpsertOccurrence, schedule_op::RemoveOccurrence,
                 schedule_op::UpsertBlackout, schedule_op::RemoveBlackout, schedule_op::UpsertWaitlist,
                 schedule_op::RemoveWaitlist, schedule_op::ReminderDue>;

// A default-constructed event already holds an op: std::variant starts with its first alternative,
// here an empty UpsertAvailability. Set op explicitly, since nothing in the type marks it as
// unset.
struct ScheduleEvent {
  std::string stream = "schedule";
  std::uint64_t seq = 0;
  std::string at;
  std::string actor_id;  // "" for the sweep's changes
  ScheduleOp op;
  friend bool operator==(const ScheduleEvent&, const ScheduleEvent&) = default;
};

struct ScheduleSnapshot {
  std::uint64_t seq = 0;
  std::vector<AvailabilityRule> availability;
  std::vector<EventSeries> series;
  std::vector<Occurrence> occurrences;
  std::vector<Blackout> blackouts;
  std::vector<WaitlistEntry> waitlist;
  std::vector<ReminderRecord> reminders;
  friend bool operator==(const ScheduleSnapshot&, const ScheduleSnapshot&) = default;
};

// The kind decides which other members mean anything: a text, the two numbers or the SQLite error.
// The factories below fill just those and leave the rest empty or zero.
struct ScheduleError {
  enum class Kind { not_found, invalid, stale, lifecycle, conflict, sqlite };
  // An error built without a factory counts as a storage failure.
  Kind kind = Kind::sqlite;
  std::string message;  // invalid, lifecycle, conflict
  std::uint64_t current = 0;   // stale
  std::uint64_t expected = 0;  // stale
  common::sqlite::Error sqlite;

  // The factories initialise the struct by position: kind, message, current, expected, sqlite.
  // Adding or reordering a member means revisiting each of them.
  static ScheduleError not_found() { return {Kind::not_found, {}, 0, 0, {}}; }
  static ScheduleError invalid(std::string text) { return {Kind::invalid, std::move(text), 0, 0, {}}; }
  // Both arguments have the same type, so swapping them compiles without complaint; current comes
  // first.
  static ScheduleError stale(std::uint64_t current, std::uint64_t expected) {
    return {Kind::stale, {}, current, expected, {}};
  }
  static ScheduleError lifecycle(std::string text) { return {Kind::lifecycle, std::move(text), 0, 0, {}}; }
  static ScheduleError conflict(std::string text) { return {Kind::conflict, std::move(text), 0, 0, {}}; }
  static ScheduleError storage(common::sqlite::Error e) { return {Kind::sqlite, {}, 0, 0, std::move(e)}; }

  // For logs: the kind and its text.
  std::string text() const;
};

}  // namespace schedule

// Specialises wire::Schema for one op struct. R is an alias inside the specialisation, which lets
// the arguments say &R::id whatever the struct is. The field list is variadic because its commas
// would otherwise split it into separate macro arguments. The name is joined from two literals, so
// RemoveSeries gives "variant ScheduleOp::RemoveSeries". It is used outside namespace schedule
// because a specialisation of wire::Schema cannot be declared there.
#define QV_SCHEDULE_OP_SCHEMA(Variant, ...)                                                    \
  template <>                                                                                  \
  struct wire::Schema<schedule::schedule_op::Variant> {                                        \
    using R = schedule::schedule_op::Variant;                                                  \
    static constexpr std::string_view name = "variant ScheduleOp::" #Variant;                  \
    static constexpr auto fields = std::tuple{__VA_ARGS__};                                    \
  };

// Keys are spelled out rather than derived from the member names, so renaming a C++ member leaves
// the JSON as it was. Whole-record ops each use their own key, such as "rule", "blackout" or
// "entry".
QV_SCHEDULE_OP_SCHEMA(UpsertAvailability, wire::field("rule", &R::rule))
QV_SCHEDULE_OP_SCHEMA(RemoveAvailability, wire::field("id", &R::id), wire::field("accountId", &R::account_id))
QV_SCHEDULE_OP_SCHEMA(UpsertSeries, wire::field("series", &R::series))
QV_SCHEDULE_OP_SCHEMA(RemoveSeries, wire::field("id", &R::id))
QV_SCHEDULE_OP_SCHEMA(UpsertOccurrence, wire::field("occurrence", &R::occurrence))
QV_SCHEDULE_OP_SCHEMA(RemoveOccurrence, wire::field("id", &R::id))
QV_SCHEDULE_OP_SCHEMA(UpsertBlackout, wire::field("blackout", &R::blackout))
QV_SCHEDULE_OP_SCHEMA(RemoveBlackout, wire::field("id", &R::id))
QV_SCHEDULE_OP_SCHEMA(UpsertWaitlist, wire::field("entry", &R::entry))
QV_SCHEDULE_OP_SCHEMA(RemoveWaitlist, wire::field("id", &R::id))
QV_SCHEDULE_OP_SCHEMA(ReminderDue, wire::field("record", &R::record))

#undef QV_SCHEDULE_OP_SCHEMA

template <>
struct wire::Schema<schedule::ScheduleOp> {
  static constexpr std::string_view name = "ScheduleOp";
  // Tags stand in the same order as the alternatives of ScheduleOp: index 3 is RemoveSeries there
  // and "removeSeries" here. Insert a new op at the same place in both lists and raise the size.
  // Too many tags for the size fail to compile, but too few leave empty tags at the end without a
  // warning.
  static constexpr std::array<std::string_view, 11> tags{
      "upsertAvailability", "removeAvailability", "upsertSeries",   "removeSeries",
      "upsertOccurrence",   "removeOccurrence",   "upsertBlackout", "removeBlackout",
      "upsertWaitlist",     "removeWaitlist",     "reminderDue"};
};

template <>
struct wire::Schema<schedule::ScheduleEvent> {
  using R = schedule::ScheduleEvent;
  static constexpr std::string_view name = "ScheduleEvent";
  // The op is nested under its own key, beside the event's number and time, rather than merged
  // with them.
  static constexpr auto fields = std::tuple{wire::field("stream", &R::stream), wire::field("seq", &R::seq),
                                            wire::field("at", &R::at), wire::field("actorId", &R::actor_id),
                                            wire::field("op", &R::op)};
};

template <>
struct wire::Schema<schedule::ScheduleSnapshot> {
  using R = schedule::ScheduleSnapshot;
  static constexpr std::string_view name = "ScheduleSnapshot";
  // Every list of the snapshot has an entry here; a member added to the struct stays out of the
  // JSON until it is listed too.
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),           wire::field("availability", &R::availability),
      wire::field("series", &R::series),     wire::field("occurrences", &R::occurrences),
      wire::field("blackouts", &R::blackouts), wire::field("waitlist", &R::waitlist),
      wire::field("reminders", &R::reminders)};
};
