// The schema of training.db, the handle, connections and the row helpers the
// store's sources share.

#include <array>
#include <system_error>

#include "internal.hpp"
#include "wire/writer.hpp"

namespace training {

namespace store_schema {

// Sets up the training database and gives the other sources their access to it. Opening the store
// creates the directory, runs the migrations and asks for write-ahead mode, then returns a handle
// built from the path; connect later opens connections from that path. The baseline tables must
// exist before the second migration, which indexes them. The helpers at the end read columns by
// name, turn id lists into JSON text and back, and run single writes.
constexpr std::string_view kBaselineSchema = R"sql(
CREATE TABLE IF NOT EXISTS trn_tracks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  awards_qualification_id TEXT NOT NULL DEFAULT '',
  prerequisites_json TEXT NOT NULL DEFAULT '[]',
  evaluator_qualification_id TEXT NOT NULL DEFAULT '',
  validity_days INTEGER NOT NULL DEFAULT 0,
  steps_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'active',
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS trn_enrollments (
  track_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  status TEXT NOT NULL,
  enrolled_at TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT '',
  awarded_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (track_id, account_id)
);
CREATE TABLE IF NOT EXISTS trn_completions (
  track_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  status TEXT NOT NULL,
  evidence TEXT NOT NULL DEFAULT '',
  marked_at TEXT NOT NULL DEFAULT '',
  endorsed_by TEXT NOT NULL DEFAULT '',
  endorsed_at TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (track_id, account_id, step_id)
);
CREATE TABLE IF NOT EXISTS trn_reminders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  qualification_id TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  sent_at TEXT NOT NULL,
  UNIQUE (account_id, qualification_id, expires_at)
);
CREATE TABLE IF NOT EXISTS trn_succession (
  id TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  primary_id TEXT NOT NULL DEFAULT '',
  backups_json TEXT NOT NULL DEFAULT '[]',
  criteria TEXT NOT NULL DEFAULT '',
  qualifications_json TEXT NOT NULL DEFAULT '[]',
  updated_by TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS trn_enrollments_account ON trn_enrollments(account_id);
CREATE INDEX IF NOT EXISTS trn_completions_status ON trn_completions(status);
)sql";

// The enrolment listings (everyone's and one member's) and the endorsement
// queue read in the order of these instead of sorting every row.
std::expected<void, common::sqlite::Error> time_order_indexes(common::sqlite::Connection& db) {
  namespace sql = common::sqlite;
  // SQLite uses an index on an expression only for queries that write the same expression, so a
  // listing has to sort by what sql::time_order gives to profit from these.
  const std::string enrolled = sql::time_order("enrolled_at");
  // The column matched by equality comes first and the time second, so the entries of one account
  // or one status already lie in time order. The trailing key columns settle equal times.
  return db.exec("CREATE INDEX IF NOT EXISTS trn_enrollments_enrolled ON trn_enrollments (" + enrolled +
                 ", track_id, account_id);"
                 "CREATE INDEX IF NOT EXISTS trn_enrollments_account_enrolled ON trn_enrollments (account_id, " +
                 enrolled +
                 ", track_id);"
                 "CREATE INDEX IF NOT EXISTS trn_completions_status_marked ON trn_completions (status, " +
                 sql::time_order("marked_at") +
                 ", track_id, account_id, step_id);"
                 // One member's completions, beside their enrolments, without a scan of everyone's.
                 "CREATE INDEX IF NOT EXISTS trn_completions_account ON trn_completions (account_id, track_id, "
                 "step_id);");
}

// The baseline stays first because step 2 names tables it creates. A new step goes at the end with
// the next number, and the array size has to grow with it.
constexpr std::array<migrate::Migration, 2> kMigrations{
    {{1, "training-baseline", &apply_baseline}, {2, "training-time-order-indexes", &time_order_indexes}}};

}  // namespace store_schema

// Each statement says IF NOT EXISTS, so tables that are already there are left as they are. A
// column added to the baseline text would therefore not reach an existing table; that takes a
// further migration.
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db) {
  return db.exec(store_schema::kBaselineSchema);
}

std::span<const migrate::Migration> migrations() { return store_schema::kMigrations; }

// The migrations run before a handle exists, so whoever holds a store from here has the full
// schema. A failed migration returns its error and no handle.
std::expected<std::shared_ptr<TrainingStore>, migrate::MigrateError> TrainingStore::open(
    const std::filesystem::path& path) {
  std::error_code ignored;
  // A bare file name has no parent to create. A directory that could not be made is not reported
  // here; it shows when the database inside it cannot be opened.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  // The listing of every enrolment is one long read: in write-ahead mode it
  // never holds a writer's commit past its busy time-out.
  auto db = common::sqlite::Connection::open(path);
  if (!db) return std::unexpected(migrate::MigrateError{migrate::MigrateError::Kind::Sqlite, db.error().message});
  // A file that cannot switch (another process reading it in the older
  // mode) still works as before.
  (void)common::sqlite::use_write_ahead(*db);
  // This connection closes on return. The journal mode outlasts it, because SQLite records
  // write-ahead mode in the database file itself.
  return std::make_shared<TrainingStore>(path);
}

// Opens by path only and runs no migrations, so it counts on TrainingStore::open having prepared
// the file. Errors and exceptions both come back as storage errors.
Result<common::sqlite::Connection> connect(const TrainingStore& store) {
  using namespace detail;
  return guarded([&]() -> Result<sql::Connection> {
    auto db = sql::Connection::open(store.path(), {.reuse = true});
    if (!db) return fail(std::move(db.error()));
    return std::move(*db);
  });
}

namespace detail {

// names_ points at the object's own list here and at the caller's list in the other constructor,
// so index reads through one pointer in both cases.
NamedColumns::NamedColumns(const sql::Statement& st) : st_(st), own_(names_of(st)), names_(&own_) {}

// The list is borrowed, not copied: it must outlive this object and come from names_of on the same
// statement, since positions in it are used as column numbers.
NamedColumns::NamedColumns(const sql::Statement& st, const std::vector<std::string>& names)
    : st_(st), names_(&names) {}

std::vector<std::string> NamedColumns::names_of(const sql::Statement& st) {
  std::vector<std::string> names;
  const int count = st.column_count();
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(st.column_name(i));
  return names;
}

// The match is exact, including case, and the first of two equal names wins. For columns id, role,
// status, the name "role" gives 1 and "Role" gives the error.
std::expected<int, sql::Error> NamedColumns::index(std::string_view name) const {
  const std::vector<std::string>& names = *names_;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return std::unexpected(sql::Error{sql::rc::error, "no column named " + std::string(name), sql::rc::error});
}

std::expected<std::string, sql::Error> NamedColumns::text(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return sql::text_at(st_, *i);
}

std::expected<std::int64_t, sql::Error> NamedColumns::integer(std::string_view name) const {
  auto i = index(name);
  if (!i) return std::unexpected(std::move(i.error()));
  return sql::integer_at(st_, *i);
}

// A caller cannot tell unreadable text from a stored empty list, as both come back empty.
std::vector<std::string> read_id_list(std::string_view text) {
  auto list = wire::read_text<std::vector<std::string>>(text);
  if (!list) return {};
  return std::move(*list);
}

std::string id_list_text(const std::vector<std::string>& ids) { return wire::write_text(ids); }

// Changing 0 rows is a success, not an error; record_expiry_reminders relies on that to recognise
// a reminder that is already stored.
std::expected<std::int64_t, sql::Error> changed_rows(sql::Connection& db, std::string_view text,
                                                     const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(std::move(ran.error()));
  // SQLite keeps this count per connection for the latest finished write, so it has to be read
  // before another write runs on db.
  return db.changes();
}

}  // namespace detail

}  // namespace training
