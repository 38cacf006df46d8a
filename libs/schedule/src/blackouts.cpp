// Upserting and removing blackouts.

#include <string>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"

namespace schedule {

namespace {

// Creates, updates and deletes blackouts, which are named spans of time. An upsert is validated
// first, then write() runs a callback that merges the input with any stored row, saves it and
// appends the op describing the change. Removal skips the prior read and learns from the delete
// itself whether the row existed.
Result<void> validate_blackout(const BlackoutParams& in) {
  if (common::trim_ws(in.name).empty()) return std::unexpected(ScheduleError::invalid("name is required"));
  // Measures the name as given, spaces around it included, although the trimmed name is what gets
  // stored: 119 letters between two spaces make 121 and are refused.
  if (auto ok = check_length(in.name, 120, "name"); !ok) return ok;
  if (auto ok = check_length(in.reason, 4000, "reason"); !ok) return ok;
  const auto start = parse_instant(in.starts_at);
  const auto end = parse_instant(in.ends_at);
  if (!start || !end) return std::unexpected(ScheduleError::invalid("startsAt/endsAt must be RFC 3339"));
  // Both ends are compared as instants, so they may carry different offsets; an empty span is
  // refused.
  if (!(*end > *start)) return std::unexpected(ScheduleError::invalid("endsAt must be after startsAt"));
  return {};
}

}  // namespace

Result<Written<Blackout>> ScheduleStore::upsert_blackout(const BlackoutParams& input, std::string_view actor,
                                                         std::string_view now) {
  if (auto valid = validate_blackout(input); !valid) return std::unexpected(valid.error());
  Blackout blackout;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    std::optional<Blackout> stored;
    if (input.id) {
      auto found = get_blackout(db, *input.id);
      if (!found) return std::unexpected(ScheduleError::storage(std::move(found.error())));
      stored = std::move(*found);
    }
    // An update keeps id, creator and creation time, even when another actor makes it, and raises
    // the revision by one, say from 3 to 4. An id without a stored row falls to the other branch
    // and gets a new id.
    if (stored) {
      blackout.id = stored->id;
      blackout.created_by = stored->created_by;
      blackout.created_at = stored->created_at;
      blackout.revision = stored->revision + 1;
    } else {
      blackout.id = common::new_id("blk");
      blackout.created_by = std::string(actor);
      blackout.created_at = std::string(now);
      blackout.revision = 1;
    }
    blackout.name = std::string(common::trim_ws(input.name));
    blackout.starts_at = input.starts_at;
    blackout.ends_at = input.ends_at;
    blackout.reason = input.reason;
    blackout.updated_at = std::string(now);
    if (auto put = put_blackout(db, blackout); !put) return std::unexpected(ScheduleError::storage(put.error()));
    ops.emplace_back(schedule_op::UpsertBlackout{blackout});
    return {};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Blackout>{std::move(blackout), std::move(*events)};
}

Result<std::vector<ScheduleEvent>> ScheduleStore::remove_blackout(std::string_view id, std::string_view actor,
                                                                  std::string_view now) {
  return write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto st = sql::bound_statement(db, "DELETE FROM sched_blackouts WHERE id = ?1", {std::string(id)});
    if (!st) return std::unexpected(ScheduleError::storage(std::move(st.error())));
    if (auto r = st->run(); !r) return std::unexpected(ScheduleError::storage(std::move(r.error())));
    // Deleting a missing row succeeds in SQL, so the count of changed rows tells it apart. It must
    // be read before another statement changes rows on this connection.
    if (db.changes() == 0) return std::unexpected(ScheduleError::not_found());
    ops.emplace_back(schedule_op::RemoveBlackout{std::string(id)});
    return {};
  });
}

}  // namespace schedule
