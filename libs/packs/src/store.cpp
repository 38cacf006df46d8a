// packs.db: its schema, the handle, connections and the installation rows.

#include "packs/store.hpp"

#include <array>
#include <exception>
#include <system_error>

#include <common/sqlite_row.hpp>

#include "packs/manifest.hpp"

namespace packs {

namespace install_rows {

namespace sql = common::sqlite;

// IF NOT EXISTS leaves a table that is already there untouched, so a column added to this text
// would not reach existing databases. New columns need a migration of their own, as kDetached
// shows.
constexpr std::string_view kBaseline =
    "CREATE TABLE IF NOT EXISTS pk_installs (id TEXT PRIMARY KEY, pack_id TEXT NOT NULL, name TEXT NOT NULL, "
    "version TEXT NOT NULL, integrity TEXT NOT NULL DEFAULT '', publisher TEXT NOT NULL DEFAULT '', "
    "signed INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, installed_by TEXT NOT NULL, "
    "installed_at TEXT NOT NULL, updated_at TEXT NOT NULL, manifest_json TEXT NOT NULL, "
    "created_json TEXT NOT NULL DEFAULT '[]', reused_json TEXT NOT NULL DEFAULT '[]', "
    "failure TEXT NOT NULL DEFAULT '');";
// SQLite accepts a new NOT NULL column only with a non-null default. The empty JSON list also lets
// rows written earlier read as having nothing detached.
constexpr std::string_view kDetached =
    "ALTER TABLE pk_installs ADD COLUMN detached_json TEXT NOT NULL DEFAULT '[]';";

std::expected<void, sql::Error> apply_baseline(sql::Connection& db) { return db.exec(kBaseline); }
std::expected<void, sql::Error> apply_detached(sql::Connection& db) { return db.exec(kDetached); }

// The order matters: the second step alters the table that the first one creates.
constexpr std::array<migrate::Migration, 2> kMigrations{
    {{1, "packs-baseline", &apply_baseline}, {2, "packs-detached", &apply_detached}}};

std::unexpected<PackError> fail(sql::Error e) { return std::unexpected(PackError::storage(std::move(e))); }

// Runs a store operation; an exception (memory, a library) becomes a storage
// error instead of leaving the call.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // The return type is taken from the body, so lambdas passed in must spell out their Result type;
  // the error built in the catch has to convert to it.
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(PackError::storage_text(e.what()));
  }
}

// Finding columns by name keeps the readers independent of column order, which matters because
// they use SELECT * and migrations append columns. An unknown name is an error, never a wrong
// column.
std::expected<int, sql::Error> column_index(const sql::Statement& st, std::string_view name) {
  const int count = st.column_count();
  for (int i = 0; i < count; ++i)
    if (st.column_name(i) == name) return i;
  return std::unexpected(sql::Error{sql::rc::error, "no column named " + std::string(name), sql::rc::error});
}

std::expected<std::string, sql::Error> text_column(const sql::Statement& st, std::string_view name) {
  auto i = column_index(st, name);
  if (!i) return std::unexpected(std::move(i.error()));
  return sql::text_at(st, *i);
}

// A damaged list never hides the rest of the record.
std::vector<PackObjectRef> lenient_refs(std::string_view text) {
  // Unreadable text gives the same empty list as '[]', and the caller is not told which it was.
  auto refs = read_object_ref_list_json(text);
  if (!refs) return {};
  return std::move(*refs);
}

}  // namespace install_rows

std::span<const migrate::Migration> migrations() { return install_rows::kMigrations; }

// Prepares the file and returns a handle that only keeps the path. Connections are opened later,
// by connect.
std::expected<std::shared_ptr<PackStore>, migrate::MigrateError> PackStore::open(const std::filesystem::path& path) {
  std::error_code ignored;
  // A bare file name has no parent, so there is nothing to create. A failure to create the
  // directories is not reported here, and the migration still runs.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // Must succeed before a handle exists, because read_install_row asks for detached_json by name
  // and fails on a table without that column.
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  return std::make_shared<PackStore>(path);
}

// Store methods that read call this themselves, while save_install takes a connection from its
// caller.
Result<common::sqlite::Connection> connect(const PackStore& store) {
  return install_rows::guarded([&]() -> Result<common::sqlite::Connection> {
    auto db = common::sqlite::Connection::open(store.path(), {.reuse = true});
    if (!db) return install_rows::fail(std::move(db.error()));
    return std::move(*db);
  });
}

// Expects a statement standing on a row that has all the columns named below. A missing or
// unreadable column fails the whole record, whereas a list column with damaged JSON only comes
// back empty.
Result<PackInstall> read_install_row(const common::sqlite::Statement& row) {
  using install_rows::fail;
  using install_rows::text_column;
  PackInstall out;
  // Pairs each column with the member it fills, so a further plain text field needs only one more
  // entry.
  const std::pair<std::string_view, std::string PackInstall::*> head[] = {
      {"id", &PackInstall::id},         {"pack_id", &PackInstall::pack_id},
      {"name", &PackInstall::name},     {"version", &PackInstall::version},
      {"integrity", &PackInstall::integrity}, {"publisher", &PackInstall::publisher}};
  for (const auto& [column, member] : head) {
    auto v = text_column(row, column);
    if (!v) return fail(std::move(v.error()));
    out.*member = std::move(*v);
  }
  auto signed_index = install_rows::column_index(row, "signed");
  if (!signed_index) return fail(std::move(signed_index.error()));
  auto signed_value = common::sqlite::integer_at(row, *signed_index);
  if (!signed_value) return fail(std::move(signed_value.error()));
  // Any non-zero value reads as signed; save_install writes only 0 or 1.
  out.is_signed = *signed_value != 0;
  const std::pair<std::string_view, std::string PackInstall::*> times[] = {
      {"status", &PackInstall::status},
      {"installed_by", &PackInstall::installed_by},
      {"installed_at", &PackInstall::installed_at},
      {"updated_at", &PackInstall::updated_at}};
  for (const auto& [column, member] : times) {
    auto v = text_column(row, column);
    if (!v) return fail(std::move(v.error()));
    out.*member = std::move(*v);
  }
  auto created = text_column(row, "created_json");
  if (!created) return fail(std::move(created.error()));
  auto reused = text_column(row, "reused_json");
  if (!reused) return fail(std::move(reused.error()));
  auto failure = text_column(row, "failure");
  if (!failure) return fail(std::move(failure.error()));
  auto detached = text_column(row, "detached_json");
  if (!detached) return fail(std::move(detached.error()));
  out.created = install_rows::lenient_refs(*created);
  out.reused = install_rows::lenient_refs(*reused);
  out.failure = std::move(*failure);
  out.detached = install_rows::lenient_refs(*detached);
  // local_overrides is not filled here: it has no column and is worked out from the other stores
  // by set_local_overrides. manifest_json is not read either.
  return out;
}

// Writes the complete row through the caller's connection, which lets the caller group it with
// other statements in one transaction. REPLACE removes an existing row with the same id, so the
// full manifest text must be passed again on each save, even if only the status changed.
Result<void> PackStore::save_install(common::sqlite::Connection& db, const PackInstall& install,
                                     std::string_view manifest_text) {
  return install_rows::guarded([&]() -> Result<void> {
    // The values are bound by position and must stay in the order of the column list: install.id
    // is ?1 and the detached list is ?16.
    auto st = common::sqlite::bound_statement(
        db,
        "INSERT OR REPLACE INTO pk_installs (id, pack_id, name, version, integrity, publisher, signed, status, "
        "installed_by, installed_at, updated_at, manifest_json, created_json, reused_json, failure, detached_json) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
        {install.id, install.pack_id, install.name, install.version, install.integrity, install.publisher,
         std::int64_t{install.is_signed ? 1 : 0}, install.status, install.installed_by, install.installed_at,
         install.updated_at, std::string(manifest_text), write_object_ref_list_json(install.created),
         write_object_ref_list_json(install.reused), install.failure, write_object_ref_list_json(install.detached)});
    if (!st) return install_rows::fail(std::move(st.error()));
    if (auto ran = st->run(); !ran) return install_rows::fail(std::move(ran.error()));
    return {};
  });
}

// Gives the records newest first. One row that cannot be read fails the whole list, while an empty
// table gives an empty list.
Result<std::vector<PackInstall>> PackStore::list_installs() const {
  return install_rows::guarded([&]() -> Result<std::vector<PackInstall>> {
    auto db = connect(*this);
    if (!db) return std::unexpected(std::move(db.error()));
    // Ids are time-ordered and made with installedAt, so they order
    // chronologically where the time texts may not.
    auto st = common::sqlite::bound_statement(*db, "SELECT * FROM pk_installs ORDER BY id DESC");
    if (!st) return install_rows::fail(std::move(st.error()));
    std::vector<PackInstall> out;
    for (;;) {
      auto step = st->step();
      if (!step) return install_rows::fail(std::move(step.error()));
      if (*step == common::sqlite::Step::done) return out;
      auto install = read_install_row(*st);
      if (!install) return std::unexpected(std::move(install.error()));
      out.push_back(std::move(*install));
    }
  });
}

// Tells three outcomes apart: an error, an empty optional when no record has this id, and the
// record with its manifest as stored text, not parsed.
Result<std::optional<StoredInstall>> PackStore::get_install_with_manifest(std::string_view id) const {
  return install_rows::guarded([&]() -> Result<std::optional<StoredInstall>> {
    auto db = connect(*this);
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = common::sqlite::bound_statement(*db, "SELECT * FROM pk_installs WHERE id = ?1", {std::string(id)});
    if (!st) return install_rows::fail(std::move(st.error()));
    // One step is enough, since id is the primary key and at most one row can match.
    auto step = st->step();
    if (!step) return install_rows::fail(std::move(step.error()));
    if (*step == common::sqlite::Step::done) return std::optional<StoredInstall>{};
    auto install = read_install_row(*st);
    if (!install) return std::unexpected(std::move(install.error()));
    // Read separately because read_install_row leaves this column out, which spares list_installs
    // from copying the manifest texts.
    auto manifest = install_rows::text_column(*st, "manifest_json");
    if (!manifest) return install_rows::fail(std::move(manifest.error()));
    return std::optional<StoredInstall>{StoredInstall{std::move(*install), std::move(*manifest)}};
  });
}

}  // namespace packs
