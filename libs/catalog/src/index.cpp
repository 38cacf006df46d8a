// Raw provider records, provider rows, the search index, coverage and the
// snapshot digest.

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/id.hpp"
#include "common/sha256.hpp"
#include "internal.hpp"

namespace catalog {

using detail::Result;
using detail::Statements;
using detail::storage;

namespace detail {

// Stores raw provider payloads without duplicates and derives the search rows, coverage counts and
// digest from the catalogue tables. The functions in detail run on the caller's Statements, so a
// longer job can reuse one connection and its prepared statements; the CatalogStore members wrap
// them with a Statements that lives for one call. Nothing here begins or commits a transaction, so
// a delete and the insert after it are one atomic step when the caller has opened one.
Result<ProviderRecordRef> insert_provider_record(Statements& st, std::string_view provider_id, std::string_view kind,
                                                 std::string_view external_id, std::string_view patch,
                                                 std::string_view payload, std::string_view observed_at,
                                                 std::string_view sync_run_id) {
  // The hash represents the content in the lookup: the same bytes under the same provider, kind,
  // external id and patch find the earlier row, while one changed byte or another patch leads to a
  // new row.
  const std::string hash = common::sha256_hex(payload);
  auto found = st.text("SELECT id FROM cat_provider_records WHERE provider_id = ?1 AND kind = ?2 AND external_id = ?3 "
                       "AND patch = ?4 AND hash = ?5",
                       provider_id, kind, external_id, patch, hash);
  if (!found) return std::unexpected(found.error());
  // False marks a row that was already there. Its observed_at and sync_run_id stay as first
  // stored.
  if (*found) return ProviderRecordRef{std::move(**found), false};
  std::string id = common::new_id("rec");
  if (auto r = st.run("INSERT INTO cat_provider_records (id, provider_id, kind, external_id, patch, hash, payload, "
                      "observed_at, bytes, sync_run_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                      id, provider_id, kind, external_id, patch, hash, payload, observed_at,
                      static_cast<std::int64_t>(payload.size()), sync_run_id);
      !r)
    return std::unexpected(r.error());
  return ProviderRecordRef{std::move(id), true};
}

Result<void> ensure_provider(Statements& st, std::string_view id, std::string_view label,
                             std::string_view attribution) {
  auto found = st.text("SELECT id FROM cat_providers WHERE id = ?1", id);
  if (!found) return std::unexpected(found.error());
  // A known provider is left as it is: a different label or attribution passed here is not
  // written, and its state and precedence survive a repeated call.
  if (*found) return {};
  // A new row starts disabled with an empty kinds list. Its precedence is seeded from
  // source_priority, and from then on the stored value is the one provider_precedence returns.
  return st.run("INSERT INTO cat_providers (id, label, state, kinds_json, attribution, precedence) "
                "VALUES (?1,?2,'disabled','[]',?3,?4)",
                id, label.empty() ? id : label, attribution, source_priority(id));
}

Result<std::int64_t> provider_precedence(Statements& st, std::string_view id) {
  // Uses collect rather than count because count reports a missing row as an error, while here an
  // unregistered provider falls back to source_priority.
  auto rows = st.collect<std::int64_t>([](Row& row) { return row.integer(0); },
                                       "SELECT precedence FROM cat_providers WHERE id = ?1", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return source_priority(id);
  return rows->front();
}

Result<std::optional<std::string>> entity_by_external_id(Statements& st, std::string_view provider_id,
                                                         std::string_view key) {
  if (key.empty()) return std::optional<std::string>{};
  return st.text("SELECT entity_id FROM cat_aliases WHERE provider_id = ?1 AND key_kind = 'external_id' AND key = ?2",
                 provider_id, key);
}

// The search row's columns, computed from the entity row and its name and
// slug aliases under every provider.
constexpr char kSearchRowSelect[] =
    "SELECT e.id, e.kind, e.name, replace(e.slug, '-', ' '), replace(e.class_name, '_', ' '), e.manufacturer, "
    "replace(COALESCE((SELECT group_concat(a.key, ' ') FROM cat_aliases a WHERE a.entity_id = e.id AND "
    "a.key_kind IN ('name','slug')), ''), '-', ' ') FROM ";

Result<void> reindex_touched(Statements& st) {
  // The caller must have filled temp.cat_touched on this same connection, since SQLite keeps temp
  // tables private to one. Old rows go first because the insert below only adds; an id without an
  // entity row loses its search row and the join gives it no new one.
  if (auto r = st.run("DELETE FROM cat_fts WHERE entity_id IN (SELECT entity_id FROM temp.cat_touched)"); !r) return r;
  // kSearchRowSelect ends at FROM, so the tail added here must name the entity row e. Its columns
  // match this insert list by position.
  return st.run(std::string("INSERT INTO cat_fts (entity_id, kind, name, slug, class_name, manufacturer, aliases) ") +
                kSearchRowSelect + "temp.cat_touched t JOIN cat_entities e ON e.id = t.entity_id");
}

Result<void> rebuild_coverage(Statements& st, std::string_view snapshot_id) {
  if (auto r = st.run("DELETE FROM cat_coverage WHERE snapshot_id = ?1", snapshot_id); !r) return r;
  // The provenance join can yield several rows for one entity, hence COUNT(DISTINCT): three fields
  // from one provider count the entity once for that provider, and a second provider that supplied
  // another field counts it once too.
  if (auto r = st.run("INSERT INTO cat_coverage (snapshot_id, kind, provider_id, state, count, note) "
                      "SELECT ?1, e.kind, fp.provider_id, 'covered', COUNT(DISTINCT e.id), '' "
                      "FROM cat_snapshot_versions sv JOIN cat_entities e ON e.id = sv.entity_id "
                      "JOIN cat_field_provenance fp ON fp.version_id = sv.version_id "
                      "WHERE sv.snapshot_id = ?1 GROUP BY e.kind, fp.provider_id",
                      snapshot_id);
      !r)
    return r;
  // Runs after the covered rows because OR IGNORE drops a row that clashes with an existing key,
  // so what is already covered is kept. Declared capabilities fill the gaps with count 0, and a
  // gated provider reads as unknown rather than not_provided.
  return st.run("INSERT OR IGNORE INTO cat_coverage (snapshot_id, kind, provider_id, state, count, note) "
                "SELECT ?1, c.kind, c.provider_id, CASE WHEN p.state = 'gated' THEN 'unknown' ELSE 'not_provided' END, "
                "0, CASE WHEN p.state = 'gated' THEN 'catalog.coverage.gated' ELSE '' END "
                "FROM cat_provider_capabilities c JOIN cat_providers p ON p.id = c.provider_id",
                snapshot_id);
}

// Hashes one line per entity in id order, which makes the result repeatable: entity e1 at hash ab
// adds "e1=ab" and a newline. The snapshot id is not hashed, so two snapshots holding the same
// versions share a digest, and one with no rows gets the SHA-256 of empty input.
Result<std::string> snapshot_integrity(Statements& st, std::string_view snapshot_id) {
  auto q = st.bound("SELECT sv.entity_id, v.hash FROM cat_snapshot_versions sv JOIN cat_entity_versions v ON "
                    "v.id = sv.version_id WHERE sv.snapshot_id = ?1 ORDER BY sv.entity_id",
                    snapshot_id);
  if (!q) return std::unexpected(q.error());
  common::Sha256 digest;
  std::string line;
  for (;;) {
    auto step = (*q)->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) break;
    Row row(**q);
    line = row.text(0);
    line += '=';
    line += row.text(1);
    line += '\n';
    // Row.text does not stop at a bad column, it just keeps the error, so this is checked before
    // the line reaches the digest. The reset ends the unfinished read on the cached statement.
    if (row.error()) {
      (*q)->reset();
      return std::unexpected(*row.error());
    }
    digest.update(line);
  }
  return digest.finish_hex();
}

}  // namespace detail

std::expected<ProviderRecordRef, CatalogError> CatalogStore::insert_provider_record(
    sql::Connection& db, std::string_view provider_id, std::string_view kind, std::string_view external_id,
    std::string_view patch, std::string_view payload, std::string_view observed_at, std::string_view sync_run_id) {
  Statements st(db);
  return detail::insert_provider_record(st, provider_id, kind, external_id, patch, payload, observed_at, sync_run_id);
}

std::expected<ProviderRecordRef, CatalogError> CatalogStore::store_provider_record(
    std::string_view provider_id, std::string_view kind, std::string_view external_id, std::string_view patch,
    std::string_view payload, std::string_view observed_at, std::string_view sync_run_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  return insert_provider_record(*db, provider_id, kind, external_id, patch, payload, observed_at, sync_run_id);
}

std::expected<void, CatalogError> CatalogStore::ensure_provider(sql::Connection& db, std::string_view id,
                                                                std::string_view label,
                                                                std::string_view attribution) {
  Statements st(db);
  return detail::ensure_provider(st, id, label, attribution);
}

std::expected<std::int64_t, CatalogError> CatalogStore::provider_precedence(sql::Connection& db,
                                                                            std::string_view id) {
  Statements st(db);
  return detail::provider_precedence(st, id);
}

std::expected<std::optional<std::string>, CatalogError> CatalogStore::entity_by_external_id(
    sql::Connection& db, std::string_view provider_id, std::string_view key) {
  Statements st(db);
  return detail::entity_by_external_id(st, provider_id, key);
}

std::expected<void, CatalogError> CatalogStore::reindex_entity(sql::Connection& db, std::string_view entity_id) {
  Statements st(db);
  // Unlike reindex_touched, which drops the search row of a vanished entity, this looks first and
  // reports a storage error, leaving cat_fts untouched.
  auto found = st.text("SELECT id FROM cat_entities WHERE id = ?1", entity_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Statements::no_rows());
  if (auto r = st.run("DELETE FROM cat_fts WHERE entity_id = ?1", entity_id); !r) return r;
  return st.run(std::string("INSERT INTO cat_fts (entity_id, kind, name, slug, class_name, manufacturer, aliases) ") +
                    detail::kSearchRowSelect + "cat_entities e WHERE e.id = ?1",
                entity_id);
}

std::expected<void, CatalogError> CatalogStore::rebuild_coverage(sql::Connection& db, std::string_view snapshot_id) {
  Statements st(db);
  return detail::rebuild_coverage(st, snapshot_id);
}

std::expected<std::string, CatalogError> CatalogStore::snapshot_integrity(sql::Connection& db,
                                                                          std::string_view snapshot_id) {
  Statements st(db);
  return detail::snapshot_integrity(st, snapshot_id);
}

}  // namespace catalog
