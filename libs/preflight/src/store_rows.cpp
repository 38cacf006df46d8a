// The schema of preflight.db, its migration list and the row mappings the
// store's operations share.

#include "store_rows.hpp"

#include <array>
#include <limits>
#include <wire/schema.hpp>

namespace preflight {

namespace rows_detail {

// Run by the first migration. IF NOT EXISTS leaves a table that is already there as it is, so a
// column added to this text would not reach an existing database; that takes a migration of its
// own. CHECK (id = 1) limits pfl_policy and pfl_match_stats to one row each, and read_policy
// relies on that id.
constexpr std::string_view kBaselineSchema = R"sql(
CREATE TABLE IF NOT EXISTS pfl_requirements (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  unit_id TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL,
  station TEXT NOT NULL DEFAULT '',
  qualification_id TEXT NOT NULL,
  min_count INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS pfl_requirements_op ON pfl_requirements (operation_id);
CREATE TABLE IF NOT EXISTS pfl_overrides (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL,
  finding_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  by TEXT NOT NULL,
  at TEXT NOT NULL,
  revoked_by TEXT NOT NULL DEFAULT '',
  revoked_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS pfl_overrides_op ON pfl_overrides (operation_id, finding_id);
CREATE TABLE IF NOT EXISTS pfl_runs (
  operation_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  trigger TEXT NOT NULL,
  computed_at TEXT NOT NULL,
  by TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL,
  blockers INTEGER NOT NULL,
  warnings INTEGER NOT NULL,
  result_json TEXT NOT NULL,
  PRIMARY KEY (operation_id, version)
);
CREATE TABLE IF NOT EXISTS pfl_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  policy_json TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pfl_match_stats (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  accepted INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT ''
);
)sql";

namespace sql = common::sqlite;

// The requirements of an operation or of a qualification (every operation's)
// are read in the order of these, not sorted or scanned from the whole table.
std::expected<void, sql::Error> requirement_time_indexes(sql::Connection& db) {
  // SQLite uses an index on an expression for sorting when the query has the same expression.
  // requirements_where builds its ORDER BY from the same time_order call followed by id, so a
  // change to one of them has to be made in both.
  const std::string order = sql::time_order("created_at") + ", id";
  // The column compared for equality comes first and the sort keys follow, so the rows of one
  // operation or one qualification lie next to each other already in reading order.
  return db.exec("CREATE INDEX IF NOT EXISTS pfl_requirements_op_created ON pfl_requirements (operation_id, " + order +
                 ");"
                 "CREATE INDEX IF NOT EXISTS pfl_requirements_qualification_created ON pfl_requirements "
                 "(qualification_id, " +
                 order + ");");
}

// The array's size is part of its type, so another migration also needs the 2 raised. Version 1
// creates the table that version 2 puts its indexes on, which fixes their order.
constexpr std::array<migrate::Migration, 2> kMigrations{{
    {1, "preflight-baseline", &baseline_schema},
    {2, "preflight-requirement-time-indexes", &requirement_time_indexes},
}};

// Created times are texts whose trailing zeros are dropped, so they are
// ordered by their parsed instant, then by id.
std::string requirements_where(std::string_view where) {
  // requirement_row reads these columns by position, 0 for id up to 10 for revision, so the two
  // must change together. The condition is pasted into the statement as it is; callers pass fixed
  // text with ?1 in it and bind the value separately.
  return "SELECT id, operation_id, unit_id, scope, station, qualification_id, min_count, created_by, created_at, "
         "updated_at, revision FROM pfl_requirements WHERE " +
         std::string(where) + " ORDER BY " + sql::time_order("created_at") + ", id";
}

// Every column must hold its own storage class; only a negative revision is
// mended (to 0), and min_count is taken as stored.
std::expected<PreflightRequirement, sql::Error> requirement_row(const sql::Statement& st) {
  PreflightRequirement r;
  // Columns 0 to 5 in the order of the SELECT; the pointer at index i receives column i.
  std::string* texts[] = {&r.id, &r.operation_id, &r.unit_id, &r.scope, &r.station, &r.qualification_id};
  // The first column that cannot be read as text ends the mapping with its error, so a partly
  // filled requirement is never returned.
  for (int i = 0; i < 6; ++i) {
    auto v = sql::text_at(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    *texts[i] = std::move(*v);
  }
  auto min_count = sql::integer_at(st, 6);
  if (!min_count) return std::unexpected(std::move(min_count.error()));
  r.min_count = *min_count;
  std::string* later[] = {&r.created_by, &r.created_at, &r.updated_at};
  // These follow min_count in column 6, hence the offset: i = 2 reads column 9, updated_at.
  for (int i = 0; i < 3; ++i) {
    auto v = sql::text_at(st, 7 + i);
    if (!v) return std::unexpected(std::move(v.error()));
    *later[i] = std::move(*v);
  }
  auto revision = sql::integer_at(st, 10);
  if (!revision) return std::unexpected(std::move(revision.error()));
  // Without the test, a stored -1 would become 18446744073709551615 in the unsigned cast, and
  // next_revision would then take it for the highest revision.
  r.revision = *revision < 0 ? 0 : static_cast<std::uint64_t>(*revision);
  return r;
}

}  // namespace rows_detail

std::expected<void, common::sqlite::Error> baseline_schema(common::sqlite::Connection& db) {
  return db.exec(rows_detail::kBaselineSchema);
}

// The span points into a constexpr array at namespace scope, so it stays valid for the whole run
// of the program.
std::span<const migrate::Migration> migrations() { return rows_detail::kMigrations; }

namespace store_rows {

// Preparing, binding and running can each fail, and each failure comes back as a storage error. A
// statement that runs but matches nothing is a success with 0, which remove_requirement turns into
// not_found.
Result<std::int64_t> run_write(sql::Connection& db, std::string_view text, const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(storage(std::move(st.error())));
  if (auto done = st->run(); !done) return std::unexpected(storage(std::move(done.error())));
  // The count belongs to the connection's latest write, so it is read before anything else runs on
  // that connection.
  return db.changes();
}

Result<std::vector<PreflightRequirement>> query_requirements(sql::Connection& db, RequirementsBy by,
                                                             std::string_view value) {
  // The statement texts are built once, on the first call, and shared by later ones; C++ makes the
  // initialisation of local statics safe between threads.
  static const std::string by_operation = rows_detail::requirements_where("operation_id = ?1");
  static const std::string by_id = rows_detail::requirements_where("id = ?1");
  static const std::string by_qualification = rows_detail::requirements_where("qualification_id = ?1");
  // The ids of several operations travel as one bound JSON array.
  static const std::string by_operations =
      rows_detail::requirements_where("operation_id IN (SELECT value FROM json_each(?1))");
  // RequirementsBy::operation is the fall-through case, so a new enumerator without a branch here
  // would silently read by operation.
  const std::string& text = by == RequirementsBy::id              ? by_id
                            : by == RequirementsBy::qualification ? by_qualification
                            : by == RequirementsBy::operations    ? by_operations
                                                                  : by_operation;
  // The value is bound to ?1 whatever the condition. For RequirementsBy::operations it has to be
  // the JSON array text, not a single id.
  auto rows =
      sql::collect_checked_rows<PreflightRequirement>(db, text, {std::string(value)}, &rows_detail::requirement_row);
  if (!rows) return std::unexpected(storage(std::move(rows.error())));
  return std::move(*rows);
}

// A statement that cannot be prepared or stepped is reported as a storage error. Once the query
// has answered, a missing row, a value that is not text and a text that does not parse all give
// the default policy, so callers need no case for a policy that was never saved.
Result<MatchPolicy> read_policy(sql::Connection& db) {
  auto st = sql::bound_statement(db, "SELECT policy_json FROM pfl_policy WHERE id = 1");
  if (!st) return std::unexpected(storage(std::move(st.error())));
  auto step = st->step();
  if (!step) return std::unexpected(storage(std::move(step.error())));
  if (*step == sql::Step::done) return MatchPolicy{};
  auto text = sql::text_at(*st, 0);
  if (!text) return MatchPolicy{};
  auto policy = wire::read_text<MatchPolicy>(*text);
  if (!policy) return MatchPolicy{};
  return std::move(*policy);
}

}  // namespace store_rows

}  // namespace preflight
