// A series' occurrences regenerated from its rule.

#include "schedule/occurrences.hpp"

#include <map>
#include <set>
#include <string>

#include "common/sqlite_row.hpp"
#include "schedule/expand.hpp"
#include "schedule/rows.hpp"
#include "schedule/zones.hpp"

namespace schedule {

namespace occurrence_detail {

ScheduleError storage(sql::Error e) { return ScheduleError::storage(std::move(e)); }

}  // namespace occurrence_detail

Result<std::vector<ScheduleOp>> regenerate_occurrences(sql::Connection& db, const EventSeries& series,
                                                       std::string_view now) {
  using occurrence_detail::storage;
  const auto at = parse_instant(now);
  if (!at) return std::unexpected(ScheduleError::invalid("now must be RFC 3339"));

  auto rows = query_occurrences(db, "SELECT * FROM sched_occurrences WHERE series_id = ?1", series.id);
  if (!rows) return std::unexpected(storage(std::move(rows.error())));
  std::map<std::string, Occurrence> stored;
  for (auto& o : *rows) {
    std::string id = o.id;
    stored.emplace(std::move(id), std::move(o));
  }

  const bool ended = series.status == "ended";
  std::vector<SeriesInstance> instances;
  if (!ended) instances = expand_series(series, *at);

  std::vector<ScheduleOp> ops;
  std::set<std::string> seen;
  for (const auto& instance : instances) {
    std::string id = series.id + "@" + instance.local_date;
    seen.insert(id);
    const auto found = stored.find(id);
    Occurrence written;
    if (found == stored.end()) {
      written.id = std::move(id);
      written.series_id = series.id;
      written.local_date = instance.local_date;
      written.scheduled_at = instance.scheduled_at;
      written.ends_at = instance.ends_at;
      written.status = "planned";
      written.updated_at = std::string(now);
      written.revision = 1;
    } else {
      const Occurrence& old = found->second;
      if (old.status != "planned") continue;
      if (old.scheduled_at == instance.scheduled_at && old.ends_at == instance.ends_at) continue;
      written = old;
      written.scheduled_at = instance.scheduled_at;
      written.ends_at = instance.ends_at;
      written.updated_at = std::string(now);
      written.revision = old.revision + 1;
    }
    if (auto put = put_occurrence(db, written); !put) return std::unexpected(storage(std::move(put.error())));
    ops.emplace_back(schedule_op::UpsertOccurrence{std::move(written)});
  }

  for (const auto& [id, old] : stored) {
    if (seen.contains(id) || old.status != "planned") continue;
    // Planned dates before now stay as they are, unless the series ended:
    // an ended series has no planned occurrences at all.
    if (const auto start = parse_instant(old.scheduled_at); !ended && start && *start < *at) continue;
    auto st = sql::bound_statement(db, "DELETE FROM sched_occurrences WHERE id = ?1", {id});
    if (!st) return std::unexpected(storage(std::move(st.error())));
    if (auto r = st->run(); !r) return std::unexpected(storage(std::move(r.error())));
    ops.emplace_back(schedule_op::RemoveOccurrence{id});
  }
  return ops;
}

}  // namespace schedule
