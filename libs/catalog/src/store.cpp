// Opening catalog.db, its connections, transactions and the built-in providers.

#include <array>
#include <iostream>
#include <map>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/time.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"
#include "wire/schema.hpp"

namespace catalog {

// Only the last three kinds carry detail: a conflict with the message "x" reads "conflict: x". The
// return after the switch is reached only if kind holds a value outside the four cases.
std::string CatalogError::text() const {
  switch (kind) {
    case Kind::NotFound: return "not found";
    case Kind::Invalid: return "invalid: " + message;
    case Kind::Conflict: return "conflict: " + message;
    case Kind::Sqlite: return "sqlite: " + sqlite.message;
  }
  return {};
}

namespace detail {

// IMMEDIATE takes SQLite's write lock at once, so a clash with another writer shows up here and
// not halfway through the caller's work. The caller must end the transaction with
// finish_transaction or abandon.
Result<void> begin(sql::Connection& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(storage(std::move(r.error())));
  return {};
}

// The in_transaction test lets error paths call this even after finish_transaction has rolled
// back. The result of ROLLBACK is dropped because the caller already holds the error it will
// report.
void abandon(sql::Connection& db) {
  if (db.is_open() && db.in_transaction()) (void)db.exec("ROLLBACK");
}

// Text that does not parse as a list of strings gives an empty list, so callers cannot tell
// damaged text from an empty list.
std::vector<std::string> read_text_list(std::string_view text) {
  auto list = wire::read_text<std::vector<std::string>>(text);
  if (!list) return {};
  return std::move(*list);
}

// Columns are read by position. A query that feeds this must select them in exactly this order,
// since a swapped column would land in the wrong field without a compile error.
CatalogSnapshot read_snapshot_row(Row& st) {
  CatalogSnapshot s;
  s.id = st.text(0);
  s.patch = st.text(1);
  s.state = st.text(2);
  s.source = st.text(3);
  s.providerId = st.text(4);
  s.baseSnapshotId = st.text(5);
  s.entityCount = st.integer(6);
  s.changedCount = st.integer(7);
  s.conflictCount = st.integer(8);
  s.integrity = st.text(9);
  s.note = st.text(10);
  s.createdBy = st.text(11);
  s.createdAt = st.text(12);
  s.promotedAt = st.text(13);
  s.promotedBy = st.text(14);
  return s;
}

// Bound to the column order of its query in the same way. Column 3 holds JSON, and damaged JSON
// there leaves the provider without kinds instead of failing the row.
CatalogProvider read_provider_row(Row& st) {
  CatalogProvider p;
  p.id = st.text(0);
  p.label = st.text(1);
  p.state = st.text(2);
  p.kinds = read_text_list(st.text(3));
  p.attribution = st.text(4);
  p.termsNote = st.text(5);
  p.enabledAt = st.text(6);
  p.lastSyncAt = st.text(7);
  p.lastError = st.text(8);
  p.precedence = st.integer(9);
  p.recordCount = st.integer(10);
  return p;
}

// Gives one mutex per database path, for this process only. Normalizing makes "data/./catalog.db"
// and "data/catalog.db" share a lock, but it does not resolve links or make a path absolute.
// Entries are never erased and std::map does not move its nodes, so the returned reference stays
// valid.
std::mutex& import_lock(const std::filesystem::path& path) {
  static std::mutex guard;
  static std::map<std::string, std::mutex> locks;
  // Protects only the lookup or insertion in the map; the caller still has to lock the mutex it
  // gets back.
  std::lock_guard hold(guard);
  return locks[path.lexically_normal().string()];
}

}  // namespace detail

using detail::Result;
using detail::storage;

// Ends a transaction opened by begin. A failed COMMIT can leave the transaction open, so it is
// rolled back here, and the caller gets the error of the COMMIT, not that of the ROLLBACK.
std::expected<void, CatalogError> finish_transaction(sql::Connection& db) {
  auto done = db.exec("COMMIT");
  if (done) return {};
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  return std::unexpected(storage(std::move(done.error())));
}

namespace {

// The public domain name of the ship-data supplement.
constexpr std::string_view kFleetyardsDomain = "fleetyards.net";

// The views point at string literals, which live as long as the program, so copies of an entry
// stay valid.
struct BuiltIn {
  std::string_view id;
  std::string_view label;
  std::string_view state;
  std::string_view attribution;
  std::string_view terms_note;
  std::vector<std::string_view> kinds;
};

const std::array<BuiltIn, 4>& built_ins() {
  static const std::array<BuiltIn, 4> list{{
      {"manual", "Manual bundle", "enabled", "Imported by a server admin", "",
       {"ship", "vehicle", "component", "weapon", "armor", "item", "commodity", "location", "starmap_object",
        "mission", "manufacturer", "faction", "shop", "terminal"}},
      {"scwiki", "Star Citizen Wiki API", "disabled", "Data: Star Citizen Wiki (CC BY-SA 4.0)",
       "catalog.terms.scwiki",
       {"ship", "vehicle", "component", "weapon", "armor", "item", "commodity", "location", "starmap_object",
        "mission", "manufacturer", "faction"}},
      {"fleetyards", kFleetyardsDomain, "gated", "", "catalog.terms.fleetyards",
       {"ship", "vehicle", "component", "item", "commodity", "manufacturer"}},
      {"uex", "UEX Corp API 2.0", "gated", "Prices: UEX Corp", "catalog.terms.uex",
       {"commodity", "item", "ship", "vehicle", "location", "terminal", "shop"}},
  }};
  return list;
}

}  // namespace

// Every call opens a new connection. SQLite keeps foreign_keys per connection and ignores a change
// to it inside a transaction, so it has to be set here, before any begin. WAL mode is stored in
// the database file, and setting it again changes nothing.
std::expected<sql::Connection, CatalogError> CatalogStore::connect() const {
  auto db = sql::Connection::open(path_);
  if (!db) return std::unexpected(storage(std::move(db.error())));
  if (auto r = db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !r)
    return std::unexpected(storage(std::move(r.error())));
  return std::move(*db);
}

// OR IGNORE skips a row that would clash with a stored key, so seeding on every start does not
// overwrite what is stored. For the same reason, a label or attribution edited in the list above
// does not reach a row that is already there.
std::expected<void, CatalogError> CatalogStore::seed_providers(sql::Connection& db) {
  const std::string now = common::now_rfc3339();
  detail::Statements st(db);
  for (const auto& p : built_ins()) {
    std::string kinds_json;
    std::vector<std::string> kinds(p.kinds.begin(), p.kinds.end());
    wire::write_text(kinds_json, kinds);
    const std::string attribution =
        p.id == "fleetyards" ? "Ship data supplement: " + std::string(kFleetyardsDomain) : std::string(p.attribution);
    const std::string enabled_at = p.state == "enabled" ? now : "";
    if (auto r = st.run("INSERT OR IGNORE INTO cat_providers (id, label, state, kinds_json, attribution, terms_note, "
                        "enabled_at, precedence) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                        p.id, p.label, p.state, kinds_json, attribution, p.terms_note, enabled_at,
                        source_priority(p.id));
        !r)
      return r;
    // Capabilities name their provider by id, so the provider row goes in first. This loop runs
    // even when that row was already present, so a kind added to the list still gets its
    // capability row.
    for (const auto kind : p.kinds)
      if (auto r = st.run("INSERT OR IGNORE INTO cat_provider_capabilities (provider_id, kind, state, note) "
                          "VALUES (?1,?2,'declared','')",
                          p.id, kind);
          !r)
        return r;
  }
  return {};
}

// The order matters: migrations create the tables that seeding writes to. A failed migration ends
// the call, while a failed seeding is only logged.
std::expected<CatalogStore, migrate::MigrateError> CatalogStore::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (auto done = migrate::run(path, migrations()); !done) return std::unexpected(std::move(done.error()));
  CatalogStore store(path);
  auto seeded = [&]() -> std::expected<void, CatalogError> {
    auto db = store.connect();
    if (!db) return std::unexpected(db.error());
    return seed_providers(*db);
  }();
  // The server still starts; the next start seeds again.
  if (!seeded) std::cerr << "[catalog] WARNING: could not seed providers: " << seeded.error().text() << std::endl;
  return store;
}

}  // namespace catalog
