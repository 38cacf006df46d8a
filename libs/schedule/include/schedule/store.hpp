#pragma once
// The schedule store: schedule.db, one connection per call, and the change
// log. Every write runs under the event lock from the head read to the ring,
// among the file's grouped writes: writes that meet share one immediate
// transaction, each in a savepoint of its own, their changes numbered after
// the last seq in commit order, the committed events kept in a ring of the
// 512 newest for the history reads. In-memory state changes only after
// COMMIT, so a failed write leaves the last seq and the ring as they were and
// the next write reuses its numbers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/announcer.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "schedule/events.hpp"
#include "schedule/params.hpp"
#include "schedule/records.hpp"
#include "schedule/zones.hpp"

namespace schedule {

namespace sql = common::sqlite;

inline constexpr std::size_t kEventRingCapacity = 512;

template <class T>
using Result = std::expected<T, ScheduleError>;

// A write's own result with the events it committed, in seq order.
template <class T>
struct Written {
  T value;
  std::vector<ScheduleEvent> events;
};

// What one pass of the periodic regeneration did.
struct DueRegeneration {
  std::vector<ScheduleEvent> events;  // in commit order
  // Series whose regeneration failed (tried again on the next pass), with the error.
  std::vector<std::pair<std::string, ScheduleError>> failed;
};

// How often the periodic pass regenerates one series.
inline constexpr std::int64_t kRegenerationSeconds = 3600;

// The occurrences a read names: the planned ones of each series of `planned`
// whose start lies from its `from` to its `to` (both included), and every one
// linked to an operation of `operations`.
struct OccurrenceScope {
  struct Span {
    std::string series_id;
    Instant from;
    Instant to;
  };
  std::vector<Span> planned;
  std::vector<std::string> operations;
};

struct ScopedOccurrences {
  // In the listing's order (by instant, then id), each once.
  std::vector<Occurrence> occurrences;
  // Each series of the scope with a planned occurrence past its span: that
  // occurrence's start, rounded down to 100 ns.
  std::map<std::string, Instant, std::less<>> next_planned;
};

struct ScheduleStoreOptions {
  // Asked before each read of the last seq; true makes that read fail.
  std::function<bool()> fail_seq_load;
};

class ScheduleStore {
 public:
  // Creates the folder, migrates the file and makes the handle (nothing loaded).
  static std::expected<std::shared_ptr<ScheduleStore>, migrate::MigrateError> open(
      const std::filesystem::path& path, ScheduleStoreOptions options = {});

  ScheduleStore(std::filesystem::path path, ScheduleStoreOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}
  ScheduleStore(const ScheduleStore&) = delete;
  ScheduleStore& operator=(const ScheduleStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Told the events of every committed write, in commit order, by the thread
  // that ran the commit and before the next write of the file begins (the
  // server's "scheduleEvent" frames). Set before the store is shared.
  void announce_events(std::function<void(const std::vector<ScheduleEvent>&)> tell) {
    announcer_.set(std::move(tell));
  }
  // Read-write, create, URI names, no library mutex, 3 s busy time-out.
  Result<sql::Connection> connect() const;

  // --- the change log -------------------------------------------------------
  // The last committed seq (read from the file once).
  Result<std::uint64_t> current_seq();
  // The events after `after` from the ring, oldest first; empty when the
  // caller is up to date; none when the ring cannot prove that nothing was
  // missed (the caller starts again from a snapshot).
  std::optional<std::vector<ScheduleEvent>> events_since(std::uint64_t after);
  // Inside the caller's transaction.
  static std::expected<void, sql::Error> insert_event(sql::Connection& db, const ScheduleEvent& event);

  // The body of a write: its reads, checks and writes on the transaction's
  // connection, its changes appended to `ops` in the order they happen.
  // No change: nothing is committed and no event is made.
  using WriteBody = std::function<Result<void>(sql::Connection& db, std::vector<ScheduleOp>& ops)>;
  // Runs `body` under the event lock among the file's grouped writes (a
  // savepoint of its own in a shared BEGIN IMMEDIATE transaction) and returns
  // the events committed, stamped with `now` and `actor`, once they are on disk.
  Result<std::vector<ScheduleEvent>> write(std::string_view actor, std::string_view now, const WriteBody& body);

  // Writes waiting for the next batch of the file's grouped writes.
  std::size_t writes_waiting();

  // --- reads ------------------------------------------------------------------
  // What `viewer` may see: "org" rules and the viewer's own, unended series and
  // those changed in the last 24 hours, every occurrence and blackout, the
  // waiting entries and the reminders of the last 24 hours.
  Result<ScheduleSnapshot> snapshot(std::string_view viewer, std::string_view now);
  // The same snapshot as the reply's JSON text, byte for byte what its value
  // writes, each occurrence written as it is read and none of them kept.
  Result<std::vector<std::uint8_t>> snapshot_text(std::string_view viewer, std::string_view now);
  // The same with every rule of every member, private ones included.
  Result<ScheduleSnapshot> full_snapshot(std::string_view now);
  // The snapshot of `viewer` whose occurrences are only those linked to
  // `operations` (none for an empty list; an empty id selects none), in the
  // same order.
  Result<ScheduleSnapshot> snapshot_linked(std::string_view viewer, std::string_view now,
                                           const std::vector<std::string>& operations);
  // The full snapshot with only those occurrences.
  Result<ScheduleSnapshot> full_snapshot_linked(std::string_view now, const std::vector<std::string>& operations);
  // The occurrences of `scope`, each read through an index, never the whole table.
  Result<ScopedOccurrences> occurrences_in(const OccurrenceScope& scope);

  // --- series ----------------------------------------------------------------------
  // Each write below regenerates the series' occurrences in its transaction and
  // returns the series as stored with the events committed.
  // A new "active" series at revision 1, validated before anything is locked.
  Result<Written<EventSeries>> create_series(const SeriesCreateParams& input, std::string_view actor,
                                             std::string_view now);
  // Scope "series" patches the series in place. Scope "future" splits it at
  // `from_local_date`: the stored series ends the day before (and is ended when
  // no day of it remains), and a new "active" series with the patch takes over
  // from that day at the stored start time; the new series is returned. Scope
  // "occurrence" belongs to update_occurrence. No expected revision: the last
  // write wins.
  Result<Written<EventSeries>> update_series(const SeriesUpdateParams& input, std::string_view actor,
                                             std::string_view now);
  // The same status again: the stored series and no event.
  Result<Written<EventSeries>> set_series_status(std::string_view id, std::string_view status,
                                                 std::string_view actor, std::string_view now);
  // The series and every occurrence of it, with one removeSeries event; refused
  // (conflict) while an occurrence has become an operation.
  Result<std::vector<ScheduleEvent>> remove_series(std::string_view id, std::string_view actor,
                                                   std::string_view now);
  // For the scheduling sweep, on every tick: regenerates every series that is not
  // ended and was not regenerated by this pass in the last hour, each in its own
  // write with the empty actor, so that the window of occurrences follows the
  // clock instead of stopping at the dates seen when the series was last written.
  // Fails only when `now` does not read or the series cannot be listed.
  Result<DueRegeneration> regenerate_due_series(std::string_view now);
  // The second (since the epoch) at which the periodic pass next finds a series
  // it regenerated due again; none while it has regenerated none.
  std::optional<std::int64_t> next_regeneration_due();

  // --- occurrences ----------------------------------------------------------------
  // Cancel ("cancelled"), restore to the rule's time ("planned"), move (a new
  // scheduledAt) and note. An occurrence with an operation stays "materialized"
  // when moved or restored. Nothing changed: the stored occurrence and no event.
  Result<Written<Occurrence>> update_occurrence(const OccurrenceParams& input, std::string_view actor,
                                                std::string_view now);

  // --- availability -------------------------------------------------------------
  Result<Written<AvailabilityRule>> set_availability(std::string_view actor, const AvailabilityParams& input,
                                                     std::string_view now);
  Result<std::vector<ScheduleEvent>> remove_availability(std::string_view actor, std::string_view id,
                                                         bool may_manage, std::string_view now);

  // --- blackouts -----------------------------------------------------------------
  Result<Written<Blackout>> upsert_blackout(const BlackoutParams& input, std::string_view actor,
                                            std::string_view now);
  Result<std::vector<ScheduleEvent>> remove_blackout(std::string_view id, std::string_view actor,
                                                     std::string_view now);

  // --- waiting lists ---------------------------------------------------------------
  // Already waiting: the stored entry and no event.
  Result<Written<WaitlistEntry>> join_waitlist(std::string_view operation_id, std::string_view actor,
                                               std::string_view now);
  Result<std::vector<ScheduleEvent>> leave_waitlist(std::string_view operation_id, std::string_view actor,
                                                    std::string_view now);

 private:
  struct GroupedWrite;

  // `viewer` none: every rule of every member; `linked` null: every occurrence.
  Result<ScheduleSnapshot> snapshot_of(std::optional<std::string_view> viewer, std::string_view now,
                                       const std::vector<std::string>* linked);
  // Under the event lock; marks the seq loaded only once a read succeeded.
  Result<void> load_seq();
  void push_ring(const std::vector<ScheduleEvent>& events);

  std::filesystem::path path_;
  ScheduleStoreOptions options_;
  std::mutex events_mutex_;
  sql::Announcer<std::vector<ScheduleEvent>> announcer_;
  std::deque<ScheduleEvent> ring_;  // oldest first
  std::uint64_t last_seq_ = 0;
  bool loaded_ = false;
  // The seq the writes of the running batch have taken so far (under the event lock).
  std::optional<std::uint64_t> staged_seq_;
  // When the periodic pass last regenerated each series (seconds since the epoch).
  std::mutex regeneration_mutex_;
  std::map<std::string, std::int64_t, std::less<>> regenerated_at_;
};

// --- shared checks ------------------------------------------------------------
// `value` must be one of `allowed` exactly: else Invalid
// "<field> must be one of a|b|c".
Result<void> check_one_of(std::string_view value, std::initializer_list<std::string_view> allowed,
                          std::string_view field);
// At most `max` characters (Unicode scalar values): else Invalid
// "<field> too long (max <max>)".
Result<void> check_length(std::string_view value, std::size_t max, std::string_view field);
// An RFC 3339 date-time (date, time of day, "Z" or a numeric offset); none for
// anything else.
std::optional<Instant> parse_instant(std::string_view text);
// "%Y-%m-%dT%H:%M:%SZ": whole seconds in UTC, a fraction dropped.
std::string instant_text(Instant at);

}  // namespace schedule
