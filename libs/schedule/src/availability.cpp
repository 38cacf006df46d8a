// Setting and removing a member's availability rules.

#include <string>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"
#include "schedule/zones.hpp"

namespace schedule {

namespace {

// Stores and deletes members' availability rules. Input is checked before write() is entered, so a
// bad rule is refused without touching the database. Inside write(), the callback reads the stored
// rule, decides whether the actor may change it, alters the table and only then appends the
// matching op, so an op stands for a change that went through. An error returned by the callback
// reaches the caller in place of events.
Result<void> validate_availability(const AvailabilityParams& in) {
  if (auto ok = check_one_of(in.kind, {"window", "absence", "preferred"}, "kind"); !ok) return ok;
  if (auto ok = check_one_of(in.privacy, {"org", "private"}, "privacy"); !ok) return ok;
  if (auto ok = check_length(in.note, 4000, "note"); !ok) return ok;
  if (zone_by_name(in.tz) == nullptr)
    return std::unexpected(ScheduleError::invalid("tz must be an IANA zone name (e.g. Europe/Berlin)"));
  // An absence is a dated span, so it is judged by its two instants alone and returns before the
  // weekday and minute checks, which apply to the two weekly kinds.
  if (in.kind == "absence") {
    const auto start = parse_instant(in.starts_at);
    const auto end = parse_instant(in.ends_at);
    if (!start || !end) return std::unexpected(ScheduleError::invalid("absence needs startsAt/endsAt (RFC 3339)"));
    // Compares instants, not texts, so mixed offsets work: 10:00+02:00 to 09:00Z is a valid hour.
    // Equal ends are refused.
    if (!(*end > *start)) return std::unexpected(ScheduleError::invalid("endsAt must be after startsAt"));
    return {};
  }
  if (in.weekday < 1 || in.weekday > 7)
    return std::unexpected(ScheduleError::invalid("weekday must be 1 (Monday) \xE2\x80\xA6 7 (Sunday)"));
  // Minutes count from midnight, and 1440 is the end of the day. 1320 to 1440 passes, while 1320
  // to 120 is refused, so a span over midnight takes two rules.
  if (in.start_minute < 0 || in.start_minute > 1440 || in.end_minute > 1440 || in.end_minute <= in.start_minute)
    return std::unexpected(
        ScheduleError::invalid("startMinute/endMinute must be 0\xE2\x80\x93" "1440 and end after start"));
  return {};
}

}  // namespace

Result<Written<AvailabilityRule>> ScheduleStore::set_availability(std::string_view actor,
                                                                  const AvailabilityParams& input,
                                                                  std::string_view now) {
  if (auto valid = validate_availability(input); !valid) return std::unexpected(valid.error());
  // Declared outside the callback, which fills it, so that it can be returned once write() has
  // succeeded.
  AvailabilityRule rule;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    std::optional<AvailabilityRule> stored;
    // An id that finds no stored rule is not an error: the rule is then created under a fresh id,
    // not the one given.
    if (input.id) {
      auto found = get_availability(db, *input.id);
      if (!found) return std::unexpected(ScheduleError::storage(std::move(found.error())));
      stored = std::move(*found);
    }
    // Only the owner may change a rule; there is no may_manage exception as in
    // remove_availability.
    if (stored && stored->account_id != actor)
      return std::unexpected(ScheduleError::conflict("that availability rule belongs to someone else"));
    if (stored) {
      rule.id = stored->id;
      rule.account_id = stored->account_id;
      rule.created_at = stored->created_at;
      rule.revision = stored->revision + 1;
    } else {
      rule.id = common::new_id("avl");
      rule.account_id = std::string(actor);
      rule.created_at = std::string(now);
      rule.revision = 1;
    }
    rule.kind = input.kind;
    // Weekday 0 lies outside 1..7, so an absence never matches a real weekday.
    rule.weekday = input.kind == "absence" ? 0 : input.weekday;
    rule.start_minute = input.start_minute;
    rule.end_minute = input.end_minute;
    rule.tz = input.tz;
    rule.starts_at = input.starts_at;
    rule.ends_at = input.ends_at;
    rule.note = input.note;
    rule.privacy = input.privacy;
    rule.updated_at = std::string(now);
    if (auto put = put_availability(db, rule); !put) return std::unexpected(ScheduleError::storage(put.error()));
    ops.emplace_back(schedule_op::UpsertAvailability{rule});
    return {};
  });
  if (!events) return std::unexpected(events.error());
  return Written<AvailabilityRule>{std::move(rule), std::move(*events)};
}

Result<std::vector<ScheduleEvent>> ScheduleStore::remove_availability(std::string_view actor, std::string_view id,
                                                                      bool may_manage, std::string_view now) {
  return write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    // The owner is read before the delete because both the permission check and the op need it,
    // and the row is gone afterwards.
    auto owner = sql::first_row<std::string>(db, "SELECT account_id FROM sched_availability WHERE id = ?1",
                                             {std::string(id)},
                                             [](const sql::Row& row) { return row.text("account_id"); });
    // A lookup that failed is the storage's fault, not a missing rule.
    if (!owner) return std::unexpected(ScheduleError::storage(std::move(owner.error())));
    if (!*owner) return std::unexpected(ScheduleError::not_found());
    if (**owner != actor && !may_manage) return std::unexpected(ScheduleError::conflict("not your availability rule"));
    auto st = sql::bound_statement(db, "DELETE FROM sched_availability WHERE id = ?1", {std::string(id)});
    if (!st) return std::unexpected(ScheduleError::storage(std::move(st.error())));
    if (auto r = st->run(); !r) return std::unexpected(ScheduleError::storage(std::move(r.error())));
    // Carries the rule's owner rather than the actor; the two differ when a manager removes
    // someone else's rule.
    ops.emplace_back(schedule_op::RemoveAvailability{std::string(id), std::move(**owner)});
    return {};
  });
}

}  // namespace schedule
