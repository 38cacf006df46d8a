// Joining and leaving an operation's waiting list.

#include <string>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"

namespace schedule {

// Puts the actor at the end of the operation's queue. Joining twice is harmless: a row that is
// already waiting is returned as it stands, with no events. A row with another status is taken up
// again, and without a row a new entry is made.
Result<Written<WaitlistEntry>> ScheduleStore::join_waitlist(std::string_view operation_id, std::string_view actor,
                                                            std::string_view now) {
  WaitlistEntry entry;
  bool already_waiting = false;
  auto events = write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = get_waitlist_entry(db, operation_id, actor);
    if (!stored) return std::unexpected(ScheduleError::storage(std::move(stored.error())));
    if (*stored && (*stored)->status == "waiting") {
      already_waiting = true;
      // Success with no ops added; the flag tells the code after write() to read the entry, since
      // the local one was never filled.
      return {};
    }
    // The maximum runs over waiting rows, so gaps are kept and a free last place is given out
    // again: with 1, 2 and 4 waiting the next is 5, and once 4 has withdrawn it is 3. An empty
    // queue gives 0, so the first position is 1.
    auto end = sql::first_row<std::int64_t>(
        db, "SELECT COALESCE(MAX(position), 0) AS last FROM sched_waitlist WHERE operation_id = ?1 AND status = 'waiting'",
        {std::string(operation_id)}, [](const sql::Row& row) { return row.integer("last"); });
    if (!end) return std::unexpected(ScheduleError::storage(std::move(end.error())));
    const std::int64_t last = end->value_or(0);
    if (*stored) {
      // Rejoining keeps the row's id and created_at and raises its revision; the position is set
      // anew below, so the old place is lost.
      entry = std::move(**stored);
      entry.revision += 1;
    } else {
      entry.id = common::new_id("wl");
      entry.created_at = std::string(now);
      entry.revision = 1;
    }
    entry.operation_id = std::string(operation_id);
    entry.account_id = std::string(actor);
    entry.status = "waiting";
    entry.position = last + 1;
    entry.updated_at = std::string(now);
    if (auto put = put_waitlist(db, entry); !put) return std::unexpected(ScheduleError::storage(put.error()));
    ops.emplace_back(schedule_op::UpsertWaitlist{entry});
    return {};
  });
  if (!events) return std::unexpected(events.error());
  if (!already_waiting) return Written<WaitlistEntry>{std::move(entry), std::move(*events)};

  // Nothing written: the entry as it stands now, read outside the lock.
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto again = get_waitlist_entry(*db, operation_id, actor);
  if (!again) return std::unexpected(ScheduleError::storage(std::move(again.error())));
  // The row can have changed or gone since the callback saw it, so its absence is handled here
  // too.
  if (!*again) return std::unexpected(ScheduleError::not_found());
  return Written<WaitlistEntry>{std::move(**again), {}};
}

// Withdraws the actor's waiting entry. The row is stored again with the new status and is not
// deleted, which is what lets join_waitlist take it up later. The positions of the others stay as
// they are.
Result<std::vector<ScheduleEvent>> ScheduleStore::leave_waitlist(std::string_view operation_id,
                                                                 std::string_view actor, std::string_view now) {
  return write(actor, now, [&](sql::Connection& db, std::vector<ScheduleOp>& ops) -> Result<void> {
    auto stored = sql::first_row<WaitlistEntry>(
        db, "SELECT * FROM sched_waitlist WHERE operation_id = ?1 AND account_id = ?2 AND status = 'waiting'",
        {std::string(operation_id), std::string(actor)}, &WaitlistEntry::from_row);
    if (!stored) return std::unexpected(ScheduleError::storage(std::move(stored.error())));
    // The query matches waiting rows alone, so leaving a second time ends here and writes nothing.
    if (!*stored) return std::unexpected(ScheduleError::not_found());
    WaitlistEntry entry = std::move(**stored);
    entry.status = "withdrawn";
    entry.updated_at = std::string(now);
    entry.revision += 1;
    if (auto put = put_waitlist(db, entry); !put) return std::unexpected(ScheduleError::storage(put.error()));
    ops.emplace_back(schedule_op::RemoveWaitlist{entry.id});
    return {};
  });
}

}  // namespace schedule
