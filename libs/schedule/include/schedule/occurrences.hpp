#pragma once
// Keeping a series' stored occurrences in step with its rule, inside the
// caller's write transaction.

#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "schedule/events.hpp"
#include "schedule/records.hpp"
#include "schedule/store.hpp"

namespace schedule {

// Compares the series' expansion from `now` on with its stored occurrences and
// writes only the planned ones that change: new dates are inserted, dates whose
// times moved are rewritten, dates that left the rule (or all, for an ended
// series) are deleted. Occurrences that are materialized, cancelled or
// rescheduled are never touched, and neither are planned ones that start
// before `now`: the window only moves forward, so a date it has passed is
// history, not a date that left the rule. Returns the changes made, the
// upserts in date order and then the removals by id; nothing is committed.
// An unreadable `now` is invalid.
Result<std::vector<ScheduleOp>> regenerate_occurrences(sql::Connection& db, const EventSeries& series,
                                                       std::string_view now);

}  // namespace schedule
