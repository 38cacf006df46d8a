// The readiness store's handle, the recorded runs, the match counters and the
// start-run cursor.

#include "preflight/store.hpp"

#include <system_error>
#include <wire/schema.hpp>

#include "store_rows.hpp"

namespace preflight {

namespace store_detail {

using namespace store_rows;

// Reads columns by position, so the two tables below must follow the column order of the SELECT in
// list_runs. The first column that cannot be read fails the whole row.
std::expected<PreflightRunSummary, sql::Error> run_summary_row(const sql::Statement& st) {
  PreflightRunSummary s;
  // The index is the column number. Column 1 is the version, an integer, so its place is null and
  // the loop skips it.
  std::string* texts[] = {&s.operation_id, nullptr, &s.trigger, &s.computed_at, &s.by, &s.verdict};
  std::int64_t* numbers[] = {&s.version, &s.blockers, &s.warnings};
  for (int i = 0; i < 6; ++i) {
    if (texts[i] == nullptr) continue;
    auto v = sql::text_at(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    *texts[i] = std::move(*v);
  }
  // Pairs with numbers by index: column 1 goes to version, 6 to blockers and 7 to warnings.
  const int number_columns[] = {1, 6, 7};
  for (int i = 0; i < 3; ++i) {
    auto v = sql::integer_at(st, number_columns[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *numbers[i] = *v;
  }
  return s;
}

// A counter the store only ever raises; anything but a positive integer
// reads as 0.
std::uint64_t counter_at(const sql::Statement& st, int column) {
  // The sign is checked before the cast, since a negative value would turn into a huge unsigned
  // one.
  auto v = sql::integer_at(st, column);
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

}  // namespace store_detail

// Brings the database up to the current schema before a store object exists, so a store obtained
// here never works on tables that were not migrated.
std::expected<std::shared_ptr<PreflightStore>, migrate::MigrateError> PreflightStore::open(
    const std::filesystem::path& path) {
  std::error_code ignored;
  // A bare file name has no parent to create. An error from creating the directory is dropped, and
  // the migration result alone decides whether opening fails.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  return std::make_shared<PreflightStore>(path);
}

// Methods here call this for their own connection instead of sharing a member, and a failure to
// open reaches the caller as a storage error.
Result<common::sqlite::Connection> PreflightStore::connect() const {
  using namespace store_rows;
  auto db = sql::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(storage(std::move(db.error())));
  return std::move(*db);
}

// The version the caller put in result is overwritten. The returned copy carries the number that
// was stored, so callers should go on with that one.
Result<PreflightResult> PreflightStore::record_run(PreflightResult result) {
  using namespace store_rows;
  return guarded([&]() -> Result<PreflightResult> {
    // The write lock is held before the version is chosen, so two runs of one
    // operation never take the same number.
    return write_grouped(*this, [&](sql::Connection& db) -> Result<PreflightResult> {
      // MAX over no rows is NULL, which COALESCE turns into 0, so an operation's first run gets 1;
      // after versions 1, 2 and 3 the next is 4.
      auto st = sql::bound_statement(db, "SELECT COALESCE(MAX(version), 0) + 1 FROM pfl_runs WHERE operation_id = ?1",
                                     {result.operation_id});
      if (!st) return std::unexpected(storage(std::move(st.error())));
      // An aggregate without GROUP BY gives exactly one row, so there is no check for an empty
      // result.
      auto step = st->step();
      if (!step) return std::unexpected(storage(std::move(step.error())));
      auto next = sql::integer_at(*st, 0);
      if (!next) return std::unexpected(storage(std::move(next.error())));
      // Only stored negative versions could give less; 1 is then still free.
      result.version = *next < 1 ? 1 : static_cast<std::uint64_t>(*next);

      std::string text;
      try {
        // Must come after the version is set, so that the stored text and the version column
        // agree.
        text = wire::write_text(result);
      } catch (const std::exception&) {
        text.clear();  // recorded without its result; reading it back gives none
      }
      auto inserted =
          run_write(db,
                    "INSERT INTO pfl_runs (operation_id, version, trigger, computed_at, by, verdict, "
                    "blockers, warnings, result_json) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                    {result.operation_id, static_cast<std::int64_t>(result.version), result.trigger, result.computed_at,
                     result.by, result.verdict, static_cast<std::int64_t>(result.blockers),
                     static_cast<std::int64_t>(result.warnings), std::move(text)});
      if (!inserted) return std::unexpected(inserted.error());
      // result is captured by reference, so a plain return would copy it.
      return std::move(result);
    });
  });
}

// Newest version first. The stored result text is not selected, which keeps the listing light;
// run_result fetches it for a single run.
Result<std::vector<PreflightRunSummary>> PreflightStore::list_runs(std::string_view operation_id) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::vector<PreflightRunSummary>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto rows = sql::collect_checked_rows<PreflightRunSummary>(
        *db,
        "SELECT operation_id, version, trigger, computed_at, by, verdict, blockers, warnings FROM pfl_runs "
        "WHERE operation_id = ?1 ORDER BY version DESC",
        {std::string(operation_id)}, &store_detail::run_summary_row);
    if (!rows) return std::unexpected(storage(std::move(rows.error())));
    return std::move(*rows);
  });
}

// Separates two outcomes: a database failure is an error, while a missing run or one whose text
// cannot be read is an empty optional. Callers cannot tell those last two apart.
Result<std::optional<PreflightResult>> PreflightStore::run_result(std::string_view operation_id,
                                                                  std::int64_t version) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::optional<PreflightResult>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto st = sql::bound_statement(*db, "SELECT result_json FROM pfl_runs WHERE operation_id = ?1 AND version = ?2",
                                   {std::string(operation_id), version});
    if (!st) return std::unexpected(storage(std::move(st.error())));
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) return std::nullopt;
    auto text = sql::text_at(*st, 0);
    if (!text) return std::nullopt;
    // The whole text is one result; a read failure means no result.
    auto read = wire::read_text<PreflightResult>(*text);
    if (!read) return std::nullopt;
    return std::optional<PreflightResult>(std::move(*read));
  });
}

// Counts only runs whose trigger is exactly 'start'. An operation without any gives 0, not an
// error.
Result<std::int64_t> PreflightStore::count_start_runs(std::string_view operation_id) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::int64_t> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto st = sql::bound_statement(*db, "SELECT COUNT(*) FROM pfl_runs WHERE operation_id = ?1 AND trigger = 'start'",
                                   {std::string(operation_id)});
    if (!st) return std::unexpected(storage(std::move(st.error())));
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    auto count = sql::integer_at(*st, 0);
    if (!count) return std::unexpected(storage(std::move(count.error())));
    return *count;
  });
}

// A failed count is passed on as an error, so it is never mistaken for "no start run".
Result<bool> PreflightStore::has_start_run(std::string_view operation_id) const {
  auto count = count_start_runs(operation_id);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// Reads the single row with id 1, which record_match_feedback creates on first use.
Result<MatchStats> PreflightStore::match_stats() const {
  using namespace store_rows;
  return guarded([&]() -> Result<MatchStats> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto st = sql::bound_statement(*db, "SELECT accepted, rejected, updated_at FROM pfl_match_stats WHERE id = 1");
    if (!st) return std::unexpected(storage(std::move(st.error())));
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    MatchStats stats;
    // No feedback has been recorded yet, so the default counters are returned.
    if (*step == sql::Step::done) return stats;
    stats.accepted = store_detail::counter_at(*st, 0);
    stats.rejected = store_detail::counter_at(*st, 1);
    stats.updated_at = sql::text_at(*st, 2).value_or("");
    return stats;
  });
}

// Raises one counter in a write of its own, then reads the totals back through match_stats.
Result<MatchStats> PreflightStore::record_match_feedback(bool accepted, std::string_view at) {
  using namespace store_rows;
  auto counted = guarded([&]() -> Result<void> {
    return write_grouped(*this, [&](sql::Connection& db) -> Result<void> {
      // The UPDATE below changes nothing unless row 1 exists. This creates it at zero the first
      // time and is ignored later, so a first acceptance leaves accepted 1, rejected 0.
      auto row = run_write(db,
                           "INSERT OR IGNORE INTO pfl_match_stats (id, accepted, rejected, updated_at) "
                           "VALUES (1, 0, 0, '')",
                           {});
      if (!row) return std::unexpected(row.error());
      // The addition happens inside the statement, so feedback given at the
      // same time is counted once each.
      auto raised =
          run_write(db,
                    accepted ? "UPDATE pfl_match_stats SET accepted = accepted + 1, updated_at = ?1 WHERE id = 1"
                             : "UPDATE pfl_match_stats SET rejected = rejected + 1, updated_at = ?1 WHERE id = 1",
                    {std::string(at)});
      if (!raised) return std::unexpected(raised.error());
      return {};
    });
  });
  if (!counted) return std::unexpected(counted.error());
  // This read happens after the write has finished, so the totals may already include feedback
  // from another caller.
  return match_stats();
}

// The cursor is a member guarded by cursor_mutex_ and is not written to the database here, so a
// new store object does not inherit it. It is returned by value, so the caller holds no reference
// past the lock.
std::optional<std::uint64_t> PreflightStore::start_cursor() const {
  std::lock_guard lock(cursor_mutex_);
  return start_cursor_;
}

// Replaces the cursor without comparing, so a smaller seq moves it back; callers must keep the
// order themselves.
void PreflightStore::set_start_cursor(std::uint64_t seq) {
  std::lock_guard lock(cursor_mutex_);
  start_cursor_ = seq;
}

}  // namespace preflight
