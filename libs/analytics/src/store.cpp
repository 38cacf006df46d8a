// The analytics store: schema, policy, adoption counters, snapshots, trend
// and the retention purge.

#include "analytics/store.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "common/sqlite_row.hpp"
#include "common/time.hpp"

namespace analytics {

namespace analytics_store {

namespace sql = common::sqlite;

// Keeps the analytics policy, usage counters and report snapshots in a SQLite database. Each
// database operation opens its own connection, and those with several dependent statements wrap
// them in a transaction. Calls are counted in memory under a mutex and reach the table only when
// flush_adoption runs. The telemetry switch is cached in the store object so that counting a call
// needs no database read. A discard number lets a failed flush tell whether its counts may still
// be put back.
constexpr std::string_view kBaselineSchema =
    "CREATE TABLE IF NOT EXISTS an_policy (id INTEGER PRIMARY KEY CHECK (id = 1), policy_json TEXT NOT NULL, "
    "revision INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS an_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, from_at TEXT NOT NULL, "
    "to_at TEXT NOT NULL, computed_at TEXT NOT NULL, by TEXT NOT NULL DEFAULT '', report_json TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS an_adoption (day TEXT NOT NULL, family TEXT NOT NULL, calls INTEGER NOT NULL "
    "DEFAULT 0, errors INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (day, family));";

constexpr std::array<migrate::Migration, 1> kMigrations{{{1, "analytics-baseline", &apply_baseline}}};

constexpr std::int64_t kMsPerDay = 86'400'000;
// Turns a number of days into a row limit for list_adoption.
constexpr std::uint64_t kRowsPerDay = 40;
constexpr std::uint64_t kMaxAdoptionDays = 366;
constexpr std::uint64_t kMaxTrend = 200;

// Wraps an SQLite error as a storage error, in a form that converts to a Result of any value type.
inline std::unexpected<AnalyticsError> fail(sql::Error e) {
  return std::unexpected(AnalyticsError::storage(std::move(e)));
}

// Runs a store operation; an exception (memory, a library) becomes a storage
// error instead of leaving the call.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(AnalyticsError::storage_text(e.what()));
  }
}

// Runs one statement and gives the rows it changed.
std::expected<std::int64_t, sql::Error> changed(sql::Connection& db, std::string_view text,
                                                const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(std::move(ran.error()));
  // Must be read right after the run, because the next statement on this connection that changes
  // rows would replace the number.
  return db.changes();
}

// SQLite integers are signed 64-bit, so larger counts are stored as the highest value instead of
// turning negative.
inline std::int64_t as_int(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

inline std::uint64_t as_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The policy stored on this connection: the default one when there is no
// row or its text does not read; a failing statement is a storage error.
Result<AnalyticsPolicy> stored_policy(sql::Connection& db) {
  auto st = db.prepare("SELECT policy_json FROM an_policy WHERE id = 1");
  if (!st) return fail(std::move(st.error()));
  auto step = st->step();
  if (!step) return fail(std::move(step.error()));
  // Stepping to done at once means that no policy has been saved yet.
  if (*step == sql::Step::done) return AnalyticsPolicy{};
  auto text = sql::text_at(*st, 0);
  if (!text) return AnalyticsPolicy{};
  auto policy = read_policy_json(*text);
  if (!policy) return AnalyticsPolicy{};
  return std::move(*policy);
}

}  // namespace analytics_store

using namespace analytics_store;

// Every statement uses IF NOT EXISTS, so tables that are already there keep their rows.
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db) {
  return db.exec(kBaselineSchema);
}

std::span<const migrate::Migration> migrations() { return kMigrations; }

AnalyticsStore::AnalyticsStore(std::filesystem::path path, std::span<const std::string_view> served_families)
    : path_(std::move(path)) {
  for (auto family : served_families) served_.emplace(family);
}

// The migrations must run before the policy is loaded, because loading reads a table they create.
std::expected<std::shared_ptr<AnalyticsStore>, migrate::MigrateError> AnalyticsStore::open(
    const std::filesystem::path& path, std::span<const std::string_view> served_families) {
  std::error_code ignored;
  // A failure to create the folder is not reported here; opening goes on to the migration run with
  // the same path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  auto store = std::make_shared<AnalyticsStore>(path, served_families);
  // A policy that cannot be read leaves counting off.
  if (auto policy = load_policy(*store)) store->telemetry_.store(policy->telemetry_enabled);
  return store;
}

// The family is the text before the first dot, so "a.b.c" gives "a", and a name without a dot is
// taken whole. The result can point into the caller's text, so it must be copied to outlive it, as
// record_call does for a new key.
std::string_view AnalyticsStore::family_of(std::string_view method) const {
  const auto dot = method.find('.');
  const std::string_view family = dot == std::string_view::npos ? method : method.substr(0, dot);
  // Only families the server serves get a counter of their own, so made-up
  // method names cannot grow the counters or the table without bound.
  if (served_.contains(family)) return family;
  return kOtherFamily;
}

// Copies the counts not yet flushed and leaves them in place, so a later flush still writes them.
std::vector<AnalyticsAdoptionRow> AnalyticsStore::pending_counts() const {
  std::lock_guard lock(counters_mutex_);
  std::vector<AnalyticsAdoptionRow> out;
  out.reserve(counters_.size());
  for (const auto& [key, count] : counters_) out.push_back({key.first, key.second, count.calls, count.errors});
  return out;
}

void AnalyticsStore::discard_counters() {
  // Declared outside the locked scope, so the old entries are freed after the mutex is released
  // and counting calls do not wait for it.
  Counters dropped;
  {
    std::lock_guard lock(counters_mutex_);
    dropped.swap(counters_);
    // Tells a flush that has already taken its counts that they must not come back if its write
    // fails.
    ++discards_;
  }
}

Result<common::sqlite::Connection> connect(const AnalyticsStore& store) {
  return guarded([&]() -> Result<sql::Connection> {
    auto db = sql::Connection::open(store.path(), {.reuse = true});
    if (!db) return fail(std::move(db.error()));
    return std::move(*db);
  });
}

Result<AnalyticsPolicy> load_policy(const AnalyticsStore& store) {
  return guarded([&]() -> Result<AnalyticsPolicy> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    return stored_policy(*db);
  });
}

Result<AnalyticsPolicy> set_policy(AnalyticsStore& store, const AnalyticsPolicy& policy, std::string_view by,
                                   std::string_view at) {
  // Both ranges are checked before the database is opened, so a rejected policy changes nothing.
  if (policy.min_cohort < 1 || policy.min_cohort > 1000)
    return std::unexpected(AnalyticsError::invalid("minCohort must be 1–1000"));
  if (policy.retention_days < 0 || policy.retention_days > 3650)
    return std::unexpected(AnalyticsError::invalid("retentionDays must be 0–3650"));
  auto stored = guarded([&]() -> Result<AnalyticsPolicy> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // The read and the write in one transaction, so two sets never hand out
    // the same revision.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    auto current = stored_policy(*db);
    if (!current) return std::unexpected(std::move(current.error()));
    AnalyticsPolicy next = policy;
    // The revision, author and time are set here, whatever the caller's policy holds in those
    // fields. The next revision is one above the stored one.
    next.revision = current->revision + 1;
    next.updated_by = std::string(by);
    next.updated_at = std::string(at);
    // The table allows only id 1, so the replacement keeps exactly one policy row.
    auto wrote = changed(*db, "INSERT OR REPLACE INTO an_policy (id, policy_json, revision) VALUES (1, ?1, ?2)",
                         {write_policy_json(next), as_int(next.revision)});
    if (!wrote) return fail(std::move(wrote.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return next;
  });
  if (!stored) return stored;
  // The cached switch follows the database only after the commit, so a failed write leaves
  // counting as it was. Switching off comes before the discard; the other way round, calls
  // arriving in between would still be counted.
  store.telemetry_.store(stored->telemetry_enabled);
  if (!stored->telemetry_enabled) store.discard_counters();
  return stored;
}

// Adds one call to the counter for its day and family, and one error if it failed. It never
// touches the database, and with telemetry off it returns before taking the lock.
void record_call(AnalyticsStore& store, std::string_view method, bool failed, std::string_view at) noexcept {
  if (!store.telemetry_enabled()) return;
  const std::string_view family = store.family_of(method);
  // The first ten characters are the date: "2024-03-05T10:00:00Z" gives "2024-03-05". A shorter
  // time is counted under an empty day.
  const std::string_view day = at.size() < 10 ? std::string_view{} : at.substr(0, 10);
  try {
    std::lock_guard lock(store.counters_mutex_);
    // The lookup uses views, so strings are built only for the first call of a day and family.
    auto it = store.counters_.find(std::pair{day, family});
    if (it == store.counters_.end())
      it = store.counters_.emplace(std::pair{std::string(day), std::string(family)}, AdoptionCount{}).first;
    ++it->second.calls;
    if (failed) ++it->second.errors;
  } catch (...) {
    // Out of memory: the call goes uncounted rather than failing.
  }
}

// Moves the counters out under the lock and writes them without it, so calls can be counted during
// the database work. Returns the number of day and family pairs written, not the number of calls.
Result<std::uint64_t> flush_adoption(AnalyticsStore& store) {
  AnalyticsStore::Counters taken;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(store.counters_mutex_);
    taken.swap(store.counters_);
    // Must be read under the same lock as the swap, so that any discard after the counts were
    // taken shows as a different number.
    generation = store.discards_;
  }
  if (taken.empty()) return 0;
  auto written = guarded([&]() -> Result<std::uint64_t> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    // Adds to a row that already exists, so several flushes on one day accumulate: 5 calls stored
    // and 3 flushed give 8.
    auto st = db->prepare(
        "INSERT INTO an_adoption (day, family, calls, errors) VALUES (?1,?2,?3,?4) ON CONFLICT(day, family) DO "
        "UPDATE SET calls = calls + excluded.calls, errors = errors + excluded.errors");
    if (!st) return fail(std::move(st.error()));
    for (const auto& [key, count] : taken) {
      // The one prepared statement is used for all the rows, so it has to be reset before new
      // values are bound.
      st->reset();
      if (auto b = st->bind_all(key.first, key.second, as_int(count.calls), as_int(count.errors)); !b)
        return fail(std::move(b.error()));
      if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    }
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return static_cast<std::uint64_t>(taken.size());
  });
  if (!written) {
    // Nothing was written: the counts go back, unless a policy change or a
    // clearing discarded the counters meanwhile.
    try {
      std::lock_guard lock(store.counters_mutex_);
      if (store.discards_ == generation) {
        for (auto& [key, count] : taken) {
          auto& into = store.counters_[key];
          // Adds rather than assigns, because new calls may have been counted under the same key
          // during the write.
          into.calls += count.calls;
          into.errors += count.errors;
        }
      }
    } catch (...) {
      // Out of memory: these counts are lost.
    }
  }
  return written;
}

Result<std::vector<AnalyticsAdoptionRow>> list_adoption(const AnalyticsStore& store, std::uint64_t days) {
  // The limit is on rows, not dates: 7 days allow 280 rows, and 0 is raised to 1 day, or 40 rows.
  // Days with few families therefore let the list reach further back.
  const std::uint64_t rows = std::clamp<std::uint64_t>(days, 1, kMaxAdoptionDays) * kRowsPerDay;
  return guarded([&]() -> Result<std::vector<AnalyticsAdoptionRow>> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    auto list = sql::collect_checked_rows<AnalyticsAdoptionRow>(
        *db, "SELECT day, family, calls, errors FROM an_adoption ORDER BY day DESC, family LIMIT ?1",
        {as_int(rows)}, &read_adoption_row);
    if (!list) return fail(std::move(list.error()));
    return std::move(*list);
  });
}

// The id exists only after the insert, yet the JSON text must contain it. The row is therefore
// inserted with an empty text, which is then filled in under the new id. Returns a copy of the
// report with that id; the caller's report is unchanged.
Result<AnalyticsReport> save_snapshot(const AnalyticsStore& store, const AnalyticsReport& report,
                                      std::string_view by) {
  return guarded([&]() -> Result<AnalyticsReport> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // The row and the text naming its own id are committed together: no
    // snapshot is ever stored carrying snapshotId 0.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    AnalyticsReport stored = report;
    auto inserted = changed(*db,
                            "INSERT INTO an_snapshots (from_at, to_at, computed_at, by, report_json) "
                            "VALUES (?1,?2,?3,?4,?5)",
                            {report.from, report.to, report.computed_at, std::string(by), std::string()});
    if (!inserted) return fail(std::move(inserted.error()));
    const std::int64_t id = db->last_insert_rowid();
    stored.snapshot_id = id < 1 ? 0 : static_cast<std::uint64_t>(id);
    auto updated = changed(*db, "UPDATE an_snapshots SET report_json = ?2 WHERE id = ?1",
                           {id, write_report_json(stored)});
    if (!updated) return fail(std::move(updated.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return stored;
  });
}

Result<AnalyticsTrend> list_trend(const AnalyticsStore& store, std::uint64_t limit) {
  const std::uint64_t rows = std::clamp<std::uint64_t>(limit, 1, kMaxTrend);
  return guarded([&]() -> Result<AnalyticsTrend> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // Sorting by descending id makes the limit keep the newest snapshots; the reversal below then
    // puts them oldest first.
    auto list = sql::collect_checked_rows<AnalyticsSnapshotSummary>(
        *db, "SELECT id, from_at, to_at, computed_at, report_json FROM an_snapshots ORDER BY id DESC LIMIT ?1",
        {as_int(rows)}, &read_snapshot_row);
    if (!list) return fail(std::move(list.error()));
    AnalyticsTrend trend;
    trend.points = std::move(*list);
    std::reverse(trend.points.begin(), trend.points.end());
    trend.note = common::TrelmLabel::make(trend.points.empty() ? "anl.trend.none" : "anl.trend.note");
    return trend;
  });
}

Result<std::uint64_t> purge_expired(const AnalyticsStore& store, std::string_view now) {
  auto policy = load_policy(store);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // A retention of 0 days means nothing expires, so no row is deleted.
  if (policy->retention_days < 1) return 0;
  const common::i128 now_ms = common::parse_time_ms(now);
  const std::string cutoff =
      common::ms_to_rfc3339(now_ms - static_cast<common::i128>(policy->retention_days) * kMsPerDay);
  // A cut-off before the year 0000 leaves nothing older than it.
  if (cutoff.size() < 10) return 0;
  return guarded([&]() -> Result<std::uint64_t> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // Both deletes or neither: a failure never leaves half a purge behind.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    // Chronological, not textual: "…05Z" and "…05.1Z" compare by instant.
    auto snapshots = changed(*db, "DELETE FROM an_snapshots WHERE time_key(computed_at) < time_key(?1)", {cutoff});
    if (!snapshots) return fail(std::move(snapshots.error()));
    // Days in the form YYYY-MM-DD sort as text in date order. The cut-off day itself stays, since
    // its counts may include calls made after the cut-off time. Rows with an empty day sort before
    // every date and are deleted.
    auto days = changed(*db, "DELETE FROM an_adoption WHERE day < ?1", {cutoff.substr(0, 10)});
    if (!days) return fail(std::move(days.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return as_count(*snapshots) + as_count(*days);
  });
}

// Removes snapshots and adoption rows in one transaction but keeps the policy. The result counts
// deleted rows only, not the counters dropped from memory.
Result<std::uint64_t> clear_all(AnalyticsStore& store) {
  auto removed = guarded([&]() -> Result<std::uint64_t> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail(std::move(tx.error()));
    auto snapshots = changed(*db, "DELETE FROM an_snapshots", {});
    if (!snapshots) return fail(std::move(snapshots.error()));
    auto days = changed(*db, "DELETE FROM an_adoption", {});
    if (!days) return fail(std::move(days.error()));
    if (auto done = tx->commit(); !done) return fail(std::move(done.error()));
    return as_count(*snapshots) + as_count(*days);
  });
  // The counters go only once the rows are gone.
  if (removed) store.discard_counters();
  return removed;
}

}  // namespace analytics
