// The schedule store's handle, its write protocol with the change log, the
// history reads from the ring and the snapshots.

#include "schedule/store.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <wire/schema.hpp>
#include <wire/writer.hpp>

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

namespace {

std::int64_t time_key_of(Instant at) { return at.seconds * 10'000'000 + at.nanos / 100; }

Instant instant_of_key(std::int64_t key) {
  std::int64_t seconds = key / 10'000'000, rest = key % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return Instant{seconds, static_cast<std::int32_t>(rest * 100)};
}

// The listing's order: by the start's time key, then id; each id once.
void in_listing_order(std::vector<Occurrence>& list) {
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keyed.emplace_back(occurrence_time_key(list[i]), i);
  std::ranges::sort(keyed, [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return list[a.second].id < list[b.second].id;
  });
  std::vector<Occurrence> out;
  out.reserve(list.size());
  for (const auto& [key, i] : keyed)
    if (out.empty() || out.back().id != list[i].id) out.push_back(std::move(list[i]));
  list = std::move(out);
}

}  // namespace

Result<ScopedOccurrences> ScheduleStore::occurrences_in(const OccurrenceScope& scope) {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  ScopedOccurrences out;
  for (const auto& span : scope.planned) {
    // Time keys round down to 100 ns: the caller compares the instants.
    const std::int64_t to = time_key_of(span.to);
    auto rows = planned_between(*db, span.series_id, time_key_of(span.from), to);
    if (!rows) return std::unexpected(storage(std::move(rows.error())));
    for (auto& o : *rows) out.occurrences.push_back(std::move(o));
    auto next = next_planned_key(*db, span.series_id, to);
    if (!next) return std::unexpected(storage(std::move(next.error())));
    if (*next) out.next_planned.insert_or_assign(span.series_id, instant_of_key(**next));
  }
  auto linked = occurrences_of_operations(*db, scope.operations);
  if (!linked) return std::unexpected(storage(std::move(linked.error())));
  for (auto& o : *linked) out.occurrences.push_back(std::move(o));
  in_listing_order(out.occurrences);
  return out;
}

namespace {

// What the snapshot's text is likely to take at most for one occurrence: its
// keys and marks, ids, times and a short note.
constexpr std::size_t kOccurrenceTextRoom = 512;

std::string snapshot_cutoff(std::string_view now) {
  return common::ms_to_rfc3339(common::parse_time_ms(now) - 86'400'000);
}

// Every part of the snapshot read before its occurrences; no viewer: every
// rule of every member.
Result<void> read_rules_and_series(sql::Connection& db, ScheduleSnapshot& out, std::optional<std::string_view> viewer,
                                   const std::string& cutoff) {
  auto availability = viewer ? query_availability(db, kOrgAvailabilitySql, *viewer)
                             : query_availability(db, kAllAvailabilitySql);
  if (!availability) return std::unexpected(storage(std::move(availability.error())));
  out.availability = std::move(*availability);
  auto series = query_series(db, kRecentSeriesSql, cutoff);
  if (!series) return std::unexpected(storage(std::move(series.error())));
  out.series = std::move(*series);
  return {};
}

// Every part of the snapshot read after its occurrences.
Result<void> read_blackouts_and_waits(sql::Connection& db, ScheduleSnapshot& out, const std::string& cutoff) {
  auto blackouts = query_blackouts(db, kAllBlackoutsSql);
  if (!blackouts) return std::unexpected(storage(std::move(blackouts.error())));
  out.blackouts = std::move(*blackouts);
  auto waitlist = waiting_entries(db);
  if (!waitlist) return std::unexpected(storage(std::move(waitlist.error())));
  out.waitlist = std::move(*waitlist);
  auto reminders = reminders_sent_after(db, cutoff);
  if (!reminders) return std::unexpected(storage(std::move(reminders.error())));
  out.reminders = std::move(*reminders);
  return {};
}

// Every occurrence in snapshot order, each given to `visit` as it is read.
template <class Visit>
Result<void> each_occurrence(sql::Connection& db, Visit&& visit) {
  // Held after the first occurrence read, while the read's snapshot is held.
  bool first = true;
  auto read = sql::each_row(db, all_occurrences_sql(), {}, [&](const sql::Row& row) {
    Occurrence o = Occurrence::from_row(row);
    if (std::exchange(first, false)) common::read_hook("schedule.occurrences");
    visit(std::move(o));
  });
  if (!read) return std::unexpected(storage(std::move(read.error())));
  return {};
}

// A snapshot's connection, its cutoff for what changed lately, and the
// snapshot with its seq and the parts read before its occurrences.
struct SnapshotStart {
  sql::Connection db;
  std::string cutoff;
  ScheduleSnapshot out;
  // From before the first read until the snapshot is read.
  std::unique_ptr<sql::LongRead> long_read;
};

Result<SnapshotStart> begin_snapshot(Result<std::uint64_t> seq, Result<sql::Connection> db,
                                     std::optional<std::string_view> viewer, std::string_view now) {
  if (!seq) return std::unexpected(seq.error());
  if (!db) return std::unexpected(db.error());
  SnapshotStart start{std::move(*db), snapshot_cutoff(now), {}, nullptr};
  start.long_read = std::make_unique<sql::LongRead>(start.db);
  start.out.seq = *seq;
  if (auto read = read_rules_and_series(start.db, start.out, viewer, start.cutoff); !read)
    return std::unexpected(read.error());
  return start;
}

std::size_t occurrence_count(sql::Connection& db) {
  return sql::count_hint(db, "SELECT count(*) AS n FROM sched_occurrences");
}

}  // namespace

Result<ScheduleSnapshot> ScheduleStore::snapshot(std::string_view viewer, std::string_view now) {
  return snapshot_of(viewer, now, nullptr);
}

Result<ScheduleSnapshot> ScheduleStore::snapshot_linked(std::string_view viewer, std::string_view now,
                                                        const std::vector<std::string>& operations) {
  return snapshot_of(viewer, now, &operations);
}

Result<ScheduleSnapshot> ScheduleStore::full_snapshot(std::string_view now) {
  return snapshot_of(std::nullopt, now, nullptr);
}

Result<ScheduleSnapshot> ScheduleStore::full_snapshot_linked(std::string_view now,
                                                             const std::vector<std::string>& operations) {
  return snapshot_of(std::nullopt, now, &operations);
}

Result<ScheduleSnapshot> ScheduleStore::snapshot_of(std::optional<std::string_view> viewer, std::string_view now,
                                                    const std::vector<std::string>* linked) {
  auto seq = current_seq();
  auto start = begin_snapshot(std::move(seq), connect(), viewer, now);
  if (!start) return std::unexpected(start.error());
  auto& [db, cutoff, out, long_read] = *start;
  if (linked) {
    auto occurrences = occurrences_of_operations(db, *linked);
    if (!occurrences) return std::unexpected(storage(std::move(occurrences.error())));
    out.occurrences = std::move(*occurrences);
    in_listing_order(out.occurrences);
  } else {
    // Room for every occurrence first: a million of them are not moved each
    // time the list grows.
    out.occurrences.reserve(occurrence_count(db));
    auto occurrences = each_occurrence(db, [&](Occurrence&& o) { out.occurrences.push_back(std::move(o)); });
    if (!occurrences) return std::unexpected(occurrences.error());
  }
  if (auto read = read_blackouts_and_waits(db, out, cutoff); !read) return std::unexpected(read.error());
  return std::move(out);
}

Result<std::vector<std::uint8_t>> ScheduleStore::snapshot_text(std::string_view viewer, std::string_view now) {
  auto seq = current_seq();
  auto start = begin_snapshot(std::move(seq), connect(), viewer, now);
  if (!start) return std::unexpected(start.error());
  auto& [db, cutoff, rest, long_read] = *start;
  // The text writes its members in key order, the occurrences among them:
  // every other part is read first, and the occurrences are written as the
  // statement steps.
  if (auto read = read_blackouts_and_waits(db, rest, cutoff); !read) return std::unexpected(read.error());
  wire::PiecedText text(occurrence_count(db) * kOccurrenceTextRoom + 1024 * 1024);
  Result<void> occurrences;
  wire::write_value_text_holding(text.piece(), rest, "occurrences", [&](std::string& out) {
    out += '[';
    bool first = true;
    occurrences = each_occurrence(db, [&](Occurrence&& o) {
      if (!std::exchange(first, false)) out += ',';
      wire::write_value_text(out, o);
      text.wrote();
    });
    out += ']';
  });
  if (!occurrences) return std::unexpected(occurrences.error());
  return text.take();
}

}  // namespace schedule
