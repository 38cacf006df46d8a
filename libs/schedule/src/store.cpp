// The schedule store's handle, its write protocol with the change log, the
// history reads from the ring and the snapshots.

#include "schedule/store.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <wire/schema.hpp>

#include "common/group_commit.hpp"
#include "common/journal.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite_row.hpp"
#include "common/time.hpp"
#include "schedule/rows.hpp"

namespace schedule {

namespace {

ScheduleError storage(sql::Error e) { return ScheduleError::storage(std::move(e)); }

// The highest stored seq on the caller's connection; 0 for an empty log.
std::expected<std::uint64_t, sql::Error> stored_last_seq(sql::Connection& db) {
  auto st = db.prepare("SELECT MAX(seq) FROM sched_events");
  if (!st) return std::unexpected(std::move(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == sql::Step::row && st->column_type(0) == sql::column_type::integer && st->column_int64(0) > 0)
    return static_cast<std::uint64_t>(st->column_int64(0));
  return std::uint64_t{0};
}

ScheduleError unexpected_failure(const char* what) { return storage(sql::Error{sql::rc::error, what, sql::rc::error}); }

}  // namespace

std::expected<std::shared_ptr<ScheduleStore>, migrate::MigrateError> ScheduleStore::open(
    const std::filesystem::path& path, ScheduleStoreOptions options) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  // The snapshot reads every occurrence: in write-ahead mode a long one
  // never holds a writer's commit past its busy time-out.
  auto db = sql::Connection::open(path);
  if (!db) return std::unexpected(migrate::MigrateError{migrate::MigrateError::Kind::Sqlite, db.error().message});
  // A file that cannot switch (another process reading it in the older
  // mode) still works as before.
  (void)sql::use_write_ahead(*db);
  return std::make_shared<ScheduleStore>(path, std::move(options));
}

Result<sql::Connection> ScheduleStore::connect() const {
  auto db = sql::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(storage(std::move(db.error())));
  return std::move(*db);
}

Result<void> ScheduleStore::load_seq() {
  if (loaded_) return {};
  if (options_.fail_seq_load && options_.fail_seq_load())
    return std::unexpected(unexpected_failure("the last schedule seq could not be read"));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto last = stored_last_seq(*db);
  if (!last) return std::unexpected(storage(std::move(last.error())));
  // Only a read that succeeded counts: marked at 0 after a failure, every
  // later write would collide with the stored rows.
  last_seq_ = *last;
  loaded_ = true;
  return {};
}

Result<std::uint64_t> ScheduleStore::current_seq() {
  std::lock_guard lock(events_mutex_);
  try {
    if (auto loaded = load_seq(); !loaded) return std::unexpected(loaded.error());
    return last_seq_;
  } catch (const std::exception& e) {
    return std::unexpected(unexpected_failure(e.what()));
  }
}

std::optional<std::vector<ScheduleEvent>> ScheduleStore::events_since(std::uint64_t after) {
  std::lock_guard lock(events_mutex_);
  try {
    // Without the last seq nothing proves the caller up to date.
    if (!load_seq()) return std::nullopt;
    if (after >= last_seq_) return std::vector<ScheduleEvent>{};
    if (ring_.empty() || after + 1 < ring_.front().seq) return std::nullopt;
    std::vector<ScheduleEvent> out;
    for (const auto& e : ring_)
      if (e.seq > after) out.push_back(e);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, sql::Error> ScheduleStore::insert_event(sql::Connection& db, const ScheduleEvent& event) {
  auto st = sql::bound_statement(db, "INSERT INTO sched_events (seq, at, actor_id, op) VALUES (?1, ?2, ?3, ?4)",
                               {static_cast<std::int64_t>(event.seq), event.at, event.actor_id,
                                wire::write_text(event.op)});
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

void ScheduleStore::push_ring(const std::vector<ScheduleEvent>& events) {
  for (const auto& e : events) ring_.push_back(e);
  while (ring_.size() > kEventRingCapacity) ring_.pop_front();
}

// One write in the grouped writes of the file. It numbers its events after
// the seq the writes before it in the batch left; the last seq and the ring
// move only once the batch is on disk, in commit order, under the event lock
// (the batch's hold).
struct ScheduleStore::GroupedWrite final : sql::GroupWrite {
  GroupedWrite(ScheduleStore& store, std::string_view actor, std::string_view now, const WriteBody& body)
      : store(store), actor(actor), now(now), body(body) {}

  bool run(sql::Connection& db, const sql::GroupTurn& turn) override {
    if (turn.index == 0) store.staged_seq_.reset();
    try {
      answer = attempt(db);
    } catch (const std::exception& e) {
      answer = std::unexpected(unexpected_failure(e.what()));
    }
    // No change: nothing of it is kept and no event is made.
    if (!*answer || (*answer)->empty()) return false;
    store.staged_seq_ = base + (*answer)->size();
    return true;
  }

  void committed() override {
    // Committed: from here on nothing may leave the in-memory state behind the file.
    if (base != store.last_seq_) store.ring_.clear();  // the ring would have a gap
    store.last_seq_ = base + (*answer)->size();
    try {
      store.push_ring(**answer);
    } catch (const std::exception&) {
      store.ring_.clear();  // history requests start again from a snapshot
    }
    store.announcer_(**answer);
  }

  void lost(const sql::Error& error) override { answer = std::unexpected(storage(error)); }

  Result<std::vector<ScheduleEvent>> attempt(sql::Connection& db) {
    if (store.staged_seq_) {
      base = *store.staged_seq_;
    } else {
      if (auto loaded = store.load_seq(); !loaded) return std::unexpected(loaded.error());
      base = store.last_seq_;
    }
    std::vector<ScheduleOp> ops;
    if (auto done = body(db, ops); !done) return std::unexpected(done.error());
    std::vector<ScheduleEvent> events(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      events[i].at = std::string(now);
      events[i].actor_id = std::string(actor);
      events[i].op = std::move(ops[i]);
    }
    if (events.empty()) return events;
    // A log that grew behind the store's back (another connection's rows) is
    // numbered after its stored head instead.
    auto numbered = sql::append_numbered(
        db, base, events.size(),
        [&](std::size_t i, std::uint64_t seq) {
          events[i].seq = seq;
          return insert_event(db, events[i]);
        },
        [&] { return stored_last_seq(db); });
    if (!numbered) return std::unexpected(storage(std::move(numbered.error())));
    base = *numbered;
    return events;
  }

  ScheduleStore& store;
  std::string_view actor;
  std::string_view now;
  const WriteBody& body;
  std::uint64_t base = 0;  // the seq its events follow
  std::optional<Result<std::vector<ScheduleEvent>>> answer;
};

Result<std::vector<ScheduleEvent>> ScheduleStore::write(std::string_view actor, std::string_view now,
                                                        const WriteBody& body) {
  GroupedWrite write(*this, actor, now, body);
  try {
    sql::GroupOptions options = sql::file_writes(path_);
    options.hold = &events_mutex_;
    sql::write_grouped(options, write);
  } catch (const std::exception& e) {
    return std::unexpected(unexpected_failure(e.what()));
  }
  return std::move(*write.answer);
}

std::size_t ScheduleStore::writes_waiting() { return sql::grouped_waiting(path_, &events_mutex_); }

Result<ScheduleSnapshot> ScheduleStore::snapshot(std::string_view viewer, std::string_view now) {
  auto seq = current_seq();
  if (!seq) return std::unexpected(seq.error());
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  const sql::LongRead long_read(*db);
  const std::string cutoff = common::ms_to_rfc3339(common::parse_time_ms(now) - 86'400'000);

  ScheduleSnapshot out;
  out.seq = *seq;
  auto availability = query_availability(*db, kOrgAvailabilitySql, viewer);
  if (!availability) return std::unexpected(storage(std::move(availability.error())));
  out.availability = std::move(*availability);
  auto series = query_series(*db, kRecentSeriesSql, cutoff);
  if (!series) return std::unexpected(storage(std::move(series.error())));
  out.series = std::move(*series);
  // Room for every occurrence first: a million of them are not moved each
  // time the list grows.
  const std::size_t expected = sql::count_hint(*db, "SELECT count(*) AS n FROM sched_occurrences");
  // Held after the first occurrence read, while the read's snapshot is held.
  bool first = true;
  auto occurrences = sql::collect_rows<Occurrence>(
      *db, all_occurrences_sql(), {},
      [&](const sql::Row& row) {
        Occurrence o = Occurrence::from_row(row);
        if (std::exchange(first, false)) common::read_hook("schedule.occurrences");
        return o;
      },
      expected);
  if (!occurrences) return std::unexpected(storage(std::move(occurrences.error())));
  out.occurrences = std::move(*occurrences);
  auto blackouts = query_blackouts(*db, kAllBlackoutsSql);
  if (!blackouts) return std::unexpected(storage(std::move(blackouts.error())));
  out.blackouts = std::move(*blackouts);
  auto waitlist = waiting_entries(*db);
  if (!waitlist) return std::unexpected(storage(std::move(waitlist.error())));
  out.waitlist = std::move(*waitlist);
  auto reminders = reminders_sent_after(*db, cutoff);
  if (!reminders) return std::unexpected(storage(std::move(reminders.error())));
  out.reminders = std::move(*reminders);
  return out;
}

Result<ScheduleSnapshot> ScheduleStore::full_snapshot(std::string_view now) {
  auto out = snapshot("", now);
  if (!out) return out;
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto availability = query_availability(*db, kAllAvailabilitySql);
  if (!availability) return std::unexpected(storage(std::move(availability.error())));
  out->availability = std::move(*availability);
  return out;
}

}  // namespace schedule
