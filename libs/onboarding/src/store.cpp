// The schema of onboarding.db, the handle, the row reads and writes and the
// rule that turns marks and derived flags into checklist items.

#include "onboarding/store.hpp"

#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/group_commit.hpp"
#include "common/sqlite_row.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace onboarding {

namespace store_rows {

namespace sql = common::sqlite;
using operations::OpsError;

// Both statements use IF NOT EXISTS, so running them on a file that already holds the tables
// leaves its rows alone. The queries in this store address onb_org by the fixed id 'org', which
// makes it a one-row table, while onb_member has a row per account. The defaults read back as an
// untouched record: '{}' parses to no marks and an empty applied_json means no application.
constexpr std::string_view kBaselineSchema = R"sql(
CREATE TABLE IF NOT EXISTS onb_org (
  id TEXT PRIMARY KEY,
  archetype TEXT NOT NULL DEFAULT '',
  steps_json TEXT NOT NULL DEFAULT '{}',
  applied_json TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS onb_member (
  account_id TEXT PRIMARY KEY,
  steps_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 0
);
)sql";

// migrations() hands out a span over this array, so it must outlive every caller; at namespace
// scope it has static storage.
constexpr std::array<migrate::Migration, 1> kMigrations{{{1, "onboarding-baseline", &baseline_schema}}};

// Callers move their error in, since it is taken by value and passed on.
OpsError storage(sql::Error e) { return OpsError::storage(std::move(e)); }

// Keeps exceptions (memory) inside the store as storage failures.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // The body's return type must be constructible from std::unexpected of an OpsError, because the
  // handler below returns one. Anything thrown that does not derive from std::exception passes
  // through.
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(OpsError::storage_text(e.what()));
  }
}

// SQLite integers are signed. Zero and negatives become 0, as a plain cast would turn -1 into the
// largest 64-bit value; 7 stays 7.
std::uint64_t revision_of(std::int64_t stored) { return stored > 0 ? static_cast<std::uint64_t>(stored) : 0; }

std::optional<AppliedArchetype> read_applied(std::string_view text) {
  // save_org writes an empty string for an absent record, so this is the normal "nothing applied"
  // case and not a parse failure.
  if (text.empty()) return std::nullopt;
  auto read = wire::read_text<AppliedArchetype>(text);
  // An unreadable record is reported like a missing one, so load_org still returns the rest of the
  // row.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// For statements whose outcome is just success or failure: binding and running can fail
// separately, and both errors come back as storage failures.
Result<void> run_write(sql::Connection& db, std::string_view text, const sql::Params& params) {
  auto st = sql::bound_statement(db, text, params);
  if (!st) return std::unexpected(storage(std::move(st.error())));
  if (auto done = st->run(); !done) return std::unexpected(storage(std::move(done.error())));
  return {};
}

}  // namespace store_rows

std::expected<void, common::sqlite::Error> baseline_schema(common::sqlite::Connection& db) {
  return db.exec(store_rows::kBaselineSchema);
}

std::span<const migrate::Migration> migrations() { return store_rows::kMigrations; }

std::expected<std::shared_ptr<OnboardingStore>, migrate::MigrateError> OnboardingStore::open(
    const std::filesystem::path& path) {
  std::error_code ignored;
  // A bare file name has no parent path, so there is nothing to create. The error_code overload
  // reports a filesystem failure without throwing; the result is dropped and the migration that
  // follows has to cope with the path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // Migrating before the object is built means that a store returned from here has had its schema
  // step succeed.
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  return std::make_shared<OnboardingStore>(path);
}

Result<common::sqlite::Connection> connect(const OnboardingStore& store) {
  using namespace store_rows;
  return guarded([&]() -> Result<sql::Connection> {
    // The inner result carries an sql::Error and the outer one an OpsError, so the value and the
    // error are each moved across by hand.
    auto db = sql::Connection::open(store.path(), {.reuse = true});
    if (!db) return std::unexpected(storage(std::move(db.error())));
    return std::move(*db);
  });
}

Result<void> write_grouped(const OnboardingStore& store,
                           const std::function<Result<void>(common::sqlite::Connection&)>& body) {
  using namespace store_rows;
  return guarded([&]() -> Result<void> {
    // The opener holds the store by reference, which is valid because the caller's store outlives
    // this call. The last argument converts connection-level errors, so they reach the caller in
    // the same type as the body's own failures.
    return sql::write_together(
        {.file = store.path(), .open = [&store] { return sql::Connection::open(store.path(), {.reuse = true}); }},
        body, [](const sql::Error& e) { return storage(e); });
  });
}

// Builds one JSON object keyed by step id, in the map's order. Marks for branding and identity
// give {"branding":...,"identity":...}; an empty map gives {}, the same text as the column
// default.
std::string marks_text(const Marks& marks) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, mark] : marks) {
    if (!first) out += ',';
    first = false;
    // The id goes through the string writer because a JSON key needs quoting and escaping.
    wire::append_string(out, id);
    out += ':';
    wire::write_text(out, mark);
  }
  out += '}';
  return out;
}

// Reading is all or nothing: text that is not a JSON object, or a single value that does not read
// as a mark, yields nullopt and not a partial map. The loaders turn that into empty marks.
std::optional<Marks> read_marks(std::string_view text) {
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Marks marks;
  for (auto& [id, value] : parsed->items()) {
    // A mark is an object; the array form of the record is not a stored form.
    if (!value.is_object()) return std::nullopt;
    // The value can be moved out because the parsed tree is dropped when the function returns.
    auto mark = wire::read_value<Mark>(std::move(value));
    if (!mark) return std::nullopt;
    marks.emplace(id, std::move(*mark));
  }
  return marks;
}

Result<OrgRecord> load_org(common::sqlite::Connection& db) {
  using namespace store_rows;
  return guarded([&]() -> Result<OrgRecord> {
    auto st = sql::bound_statement(
        db, "SELECT archetype, steps_json, applied_json, updated_at, revision FROM onb_org WHERE id = 'org'");
    if (!st) return std::unexpected(storage(std::move(st.error())));
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    OrgRecord org;
    // A database without the 'org' row is not an error: the caller gets a default record, so a
    // first save that adds one to its revision stores 1.
    if (*step == sql::Step::done) return org;
    // The indexes below follow the column order of the SELECT, starting at 0, and must change
    // together with it.
    auto archetype = sql::text_at(*st, 0);
    if (!archetype) return std::unexpected(storage(std::move(archetype.error())));
    auto steps = sql::text_at(*st, 1);
    if (!steps) return std::unexpected(storage(std::move(steps.error())));
    auto applied = sql::text_at(*st, 2);
    if (!applied) return std::unexpected(storage(std::move(applied.error())));
    auto updated = sql::text_at(*st, 3);
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    auto revision = sql::integer_at(*st, 4);
    if (!revision) return std::unexpected(storage(std::move(revision.error())));
    org.archetype = std::move(*archetype);
    // A column that cannot be fetched fails the load above, but text that is fetched and does not
    // parse counts as no marks.
    org.marks = read_marks(*steps).value_or(Marks{});
    org.applied = read_applied(*applied);
    org.updated_at = std::move(*updated);
    org.revision = revision_of(*revision);
    return org;
  });
}

// Replaces the whole row, so a caller who wants to change one part must pass the others as loaded.
// The revision is stored as given; counting it up is the caller's job.
Result<void> save_org(common::sqlite::Connection& db, std::string_view archetype, const Marks& marks,
                      const std::optional<AppliedArchetype>& applied, std::string_view updated_at,
                      std::uint64_t revision) {
  using namespace store_rows;
  return guarded([&]() -> Result<void> {
    // The braces at the end fill ?1 to ?5 in order, while the id is a literal in the SQL.
    // Inserting or updating in one statement spares the caller from knowing whether the row
    // exists.
    return run_write(db,
                     "INSERT INTO onb_org (id, archetype, steps_json, applied_json, updated_at, revision) "
                     "VALUES ('org', ?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(id) DO UPDATE SET archetype=excluded.archetype, steps_json=excluded.steps_json, "
                     "applied_json=excluded.applied_json, updated_at=excluded.updated_at, "
                     "revision=excluded.revision",
                     {std::string(archetype), marks_text(marks), applied ? wire::write_text(*applied) : std::string(),
                      std::string(updated_at), static_cast<std::int64_t>(revision)});
  });
}

Result<MemberRecord> load_member(common::sqlite::Connection& db, std::string_view account_id) {
  using namespace store_rows;
  return guarded([&]() -> Result<MemberRecord> {
    auto st = sql::bound_statement(db, "SELECT steps_json, updated_at, revision FROM onb_member WHERE account_id = ?1",
                                   {std::string(account_id)});
    if (!st) return std::unexpected(storage(std::move(st.error())));
    auto step = st->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    MemberRecord member;
    // An account without a row gets a default record, just as load_org does for the organisation.
    if (*step == sql::Step::done) return member;
    auto steps = sql::text_at(*st, 0);
    if (!steps) return std::unexpected(storage(std::move(steps.error())));
    auto updated = sql::text_at(*st, 1);
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    auto revision = sql::integer_at(*st, 2);
    if (!revision) return std::unexpected(storage(std::move(revision.error())));
    member.marks = read_marks(*steps).value_or(Marks{});
    member.updated_at = std::move(*updated);
    member.revision = revision_of(*revision);
    return member;
  });
}

// Works like save_org, with the account id as the conflict key: marks, time and revision are all
// overwritten.
Result<void> save_member(common::sqlite::Connection& db, std::string_view account_id, const Marks& marks,
                         std::string_view updated_at, std::uint64_t revision) {
  using namespace store_rows;
  return guarded([&]() -> Result<void> {
    return run_write(db,
                     "INSERT INTO onb_member (account_id, steps_json, updated_at, revision) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT(account_id) DO UPDATE SET steps_json=excluded.steps_json, "
                     "updated_at=excluded.updated_at, revision=excluded.revision",
                     {std::string(account_id), marks_text(marks), std::string(updated_at),
                      static_cast<std::int64_t>(revision)});
  });
}

// The mutex is a function-local static, so it is shared by the whole process and initialised
// thread-safely on first use. The lock lasts as long as the returned object, so keep it in a named
// variable. It is not recursive: a thread already holding it must not call this again. Other
// processes are not held back.
std::unique_lock<std::mutex> lock_org_writers() {
  static std::mutex org_writers;
  return std::unique_lock<std::mutex>(org_writers);
}

// The items follow the order of step_ids, and marks or flags for ids outside that list are left
// out.
std::vector<ChecklistItem> build_checklist(std::span<const std::string_view> step_ids, const Marks& marks,
                                           const std::map<std::string, bool, std::less<>>& derived) {
  std::vector<ChecklistItem> items;
  items.reserve(step_ids.size());
  for (std::string_view id : step_ids) {
    ChecklistItem item;
    item.id = std::string(id);
    const auto mark = marks.find(item.id);
    const auto flag = derived.find(id);
    // A true flag beats a manual mark. A false flag counts the same as a missing one, so the mark,
    // if there is one, decides the status.
    if (flag != derived.end() && flag->second) {
      item.status = "done";
      item.source = "derived";
    } else if (mark != marks.end()) {
      item.status = mark->second.status;
      item.source = "manual";
    } else {
      item.status = "pending";
      item.source = "none";
    }
    // Done separately from the status so that a mark's details survive a derived flag. A "skipped"
    // mark with a note plus a true flag gives status "done", source "derived" and still the note.
    if (mark != marks.end()) {
      item.at = mark->second.at;
      item.by = mark->second.by;
      item.note = mark->second.note;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace onboarding
