#pragma once
// The scheduling sweep: what scheduling does on its own, run once a second and
// after schedule writes. It rolls every unended series' window of dates on
// (hourly), turns planned occurrences that come within their series' horizon
// into published operations, carries later moves and cancellations of an
// occurrence over to its operation, fills free seats from waiting lists and
// issues reminders. Each change is its own short transaction; a run never
// fails, it logs or skips what does not work and the next run picks it up.
//
// Runs are serialised by their SweepState, which also keeps what makes a
// quiet second cheap and what keeps a half-done change from being done twice:
// failures already logged, reminders known issued, cancellations the
// operations store refused. An operation made for an occurrence not yet
// recorded is known to the operations store itself, across restarts.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/error.hpp"
#include "operations/ops_op.hpp"
#include "schedule/events.hpp"
#include "schedule/zones.hpp"

namespace operations {
class OpsStore;
}

namespace schedule {

class ScheduleStore;

struct SweepOutcome {
  std::vector<ScheduleEvent> events;                // committed, in commit order
  std::vector<operations::OpsEvent> ops_changes;    // in call order
  std::uint64_t materialized = 0;
  std::uint64_t operations_synced = 0;
  std::uint64_t promoted = 0;
  std::uint64_t reminders_issued = 0;
};

using OpsPicture = std::shared_ptr<const operations::OpsSnapshot>;

struct SweepOptions {
  // A run that finds another one in progress waits for it (a request's run,
  // which must see its own write followed); false: it returns the empty
  // outcome at once (the tick's turn, taken again a second later).
  bool wait_if_busy = true;
  // Where the operations picture comes from; null: a fresh snapshot.
  std::function<std::expected<OpsPicture, operations::OpsError>()> ops_picture;
  // Where the run's lines go; null: standard error.
  std::function<void(const std::string&)> log;
  // Test seams: after the lock is requested / once the snapshots are taken.
  std::function<void()> before_lock;
  std::function<void()> after_snapshots;
  // Between an occurrence's operation (made or found) and its recording.
  std::function<void(const std::string& occurrence_id, const std::string& operation_id)> after_create;
};

// A series name longer than this is cut so that "<name> — <date>" stays
// within the 120 characters of an operation name.
inline constexpr std::size_t kMaterializedSeriesNameChars = 107;
// "<series name> — <local date>", the series part cut to 107 characters on a
// character boundary.
std::string materialized_name(std::string_view series_name, std::string_view local_date);

// The memory of one process's sweeps. Keep one per pair of stores.
class SweepState {
 public:
  SweepState() = default;
  SweepState(const SweepState&) = delete;
  SweepState& operator=(const SweepState&) = delete;

 private:
  friend SweepOutcome sweep(SweepState&, ScheduleStore&, operations::OpsStore&, std::string_view,
                            const SweepOptions&);
  friend struct SweepRun;

  std::mutex run_;
  // Everything below is guarded by run_.
  bool quiet_known_ = false;       // the fields below describe the last full pass
  std::uint64_t schedule_seq_ = 0;  // as its snapshot saw them
  std::uint64_t ops_head_ = 0;
  Instant last_now_;
  std::optional<Instant> next_trigger_;  // none: nothing falls due by time alone
  // (occurrence or series, error) already logged, while it keeps failing.
  std::set<std::pair<std::string, std::string>, std::less<>> logged_;
  // Reminder ids known to be stored.
  std::set<std::string, std::less<>> issued_;
  // Operation → its updatedAt when a follow-up change was refused.
  std::map<std::string, std::string, std::less<>> refused_;
};

// One run at `now` (RFC 3339). Never fails: an unreadable `now` or a snapshot
// that cannot be taken gives the empty outcome (the latter with a line).
SweepOutcome sweep(SweepState& state, ScheduleStore& store, operations::OpsStore& ops, std::string_view now,
                   const SweepOptions& options = {});

}  // namespace schedule
