#pragma once
// catalog.db: the game-data catalogue. The handle keeps only the file's path;
// every operation opens its own connection.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/records.hpp"
#include "catalog/sync.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"

namespace catalog {

namespace sql = common::sqlite;

// The catalogue's migrations, versions 1 to 4.
std::span<const migrate::Migration> migrations();

// The 14 entity kinds a bundle may carry.
std::span<const std::string_view> entity_kinds();

// Commits; when the connection is still inside the transaction afterwards it
// is rolled back and the commit's error returned.
std::expected<void, CatalogError> finish_transaction(sql::Connection& db);

struct ProviderRecordRef {
  std::string id;
  bool inserted = false;
};

// One raw provider record to keep (cat_provider_records).
struct RawRecord {
  std::string kind;
  std::string externalId;
  std::string payload;
};

class CatalogStore {
 public:
  // Migrates the file, then seeds the built-in providers (a seeding failure is
  // reported on standard error and repeated at the next start).
  static std::expected<CatalogStore, migrate::MigrateError> open(const std::filesystem::path& path);

  explicit CatalogStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::expected<sql::Connection, CatalogError> connect() const;
  static std::expected<void, CatalogError> seed_providers(sql::Connection& db);

  // --- bundles and import ----------------------------------------------------
  static std::expected<CatalogBundle, CatalogError> validate_bundle(std::string_view text);
  std::expected<ImportReport, CatalogError> import(std::string_view bundle_text, const std::string& actor,
                                                   const std::string& now) const;
  std::expected<ImportReport, CatalogError> import_bundle(const ImportRequest& request, const std::string& actor,
                                                          const std::string& now) const;

  // --- providers ---------------------------------------------------------------
  std::expected<std::vector<CatalogProvider>, CatalogError> list_providers() const;
  std::expected<CatalogProvider, CatalogError> provider(std::string_view id) const;
  std::expected<CatalogProvider, CatalogError> set_provider_state(std::string_view id, std::string_view state,
                                                                  const std::string& now) const;
  std::expected<std::optional<ProviderPermission>, CatalogError> provider_permission(std::string_view id) const;
  std::expected<CatalogProvider, CatalogError> record_provider_permission(std::string_view id,
                                                                          const ProviderPermission& p) const;
  std::expected<CatalogProvider, CatalogError> clear_provider_permission(std::string_view id) const;
  std::expected<void, CatalogError> record_provider_sync(std::string_view id, std::string_view at,
                                                         std::string_view error) const;
  std::expected<std::vector<ProviderRecord>, CatalogError> list_provider_records(std::string_view provider_id,
                                                                                 std::string_view kind,
                                                                                 std::int64_t limit) const;
  std::expected<std::string, CatalogError> provider_record_payload(std::string_view record_id) const;
  std::expected<ProviderRecordRef, CatalogError> store_provider_record(std::string_view provider_id,
                                                                       std::string_view kind,
                                                                       std::string_view external_id,
                                                                       std::string_view patch,
                                                                       std::string_view payload,
                                                                       std::string_view observed_at,
                                                                       std::string_view sync_run_id) const;

  // Keeps one provider response's raw records on the caller's connection in
  // one transaction (queued behind imports of the same file), deduplicated by
  // (provider, kind, external id, patch, payload hash).
  std::expected<std::vector<ProviderRecordRef>, CatalogError> store_provider_records(
      sql::Connection& db, std::string_view provider_id, std::string_view patch, std::string_view observed_at,
      std::string_view sync_run_id, const std::vector<RawRecord>& records) const;

  // --- sync runs ---------------------------------------------------------------
  // NotFound for an unknown provider; Conflict when it has no adapter, is not
  // "enabled" or "error", or has a run in state "running".
  std::expected<void, CatalogError> check_sync_start(std::string_view provider_id) const;
  std::expected<SyncRun, CatalogError> start_sync_run(std::string_view provider_id, std::string_view patch,
                                                      std::string_view started_by, bool dry_run,
                                                      std::string_view started_at) const;
  // Keeps the last 200 log lines.
  std::expected<SyncRun, CatalogError> finish_sync_run(std::string_view run_id, std::string_view state,
                                                       std::int64_t requests, std::int64_t records,
                                                       std::string_view error, const std::vector<std::string>& log,
                                                       std::string_view finished_at,
                                                       const std::vector<common::TrelmLabel>& warnings) const;
  std::expected<SyncRun, CatalogError> sync_run(std::string_view run_id) const;
  // Newest first; the limit is kept within 1..500; an empty id lists every provider.
  std::expected<std::vector<SyncRun>, CatalogError> list_sync_runs(std::string_view provider_id,
                                                                   std::uint64_t limit) const;
  std::expected<std::vector<std::string>, CatalogError> sync_run_log(std::string_view run_id) const;
  std::expected<std::optional<std::string>, CatalogError> running_sync_run(std::string_view provider_id) const;
  // Runs an earlier process left "running" become "failed"; the count changed.
  std::expected<std::int64_t, CatalogError> fail_interrupted_sync_runs(std::string_view finished_at) const;
  // Records the run's game patch on the caller's connection; rows changed.
  static std::expected<std::int64_t, CatalogError> set_run_patch(sql::Connection& db, std::string_view run_id,
                                                                 std::string_view patch);

  // --- automatic refresh ---------------------------------------------------------
  std::expected<AutoRefresh, CatalogError> auto_refresh(std::string_view provider_id) const;
  // The setting as stored: everyHours within 6..720 when enabled, autoPromote
  // only with enabled; enabling needs a provider in "enabled" or "error".
  std::expected<AutoRefresh, CatalogError> set_auto_refresh(std::string_view provider_id,
                                                            AutoRefresh setting) const;
  // Providers whose refresh is due at `now_ms`, in provider listing order.
  std::expected<std::vector<DueProvider>, CatalogError> due_auto_refreshes(std::int64_t now_ms) const;

  // --- patches and snapshots -------------------------------------------------------
  std::expected<GamePatch, CatalogError> ensure_patch(std::string_view code, std::string_view channel,
                                                      std::string_view released_at, const std::string& now) const;
  std::expected<std::vector<GamePatch>, CatalogError> list_patches() const;
  std::expected<std::vector<GamePatch>, CatalogError> set_default_patch(std::string_view code) const;
  // (patch code, snapshot id) a read must use.
  static std::expected<std::pair<std::string, std::string>, CatalogError> resolve_snapshot(
      sql::Connection& db, std::string_view patch, std::string_view snapshot_id);
  std::expected<CatalogSnapshot, CatalogError> snapshot(std::string_view id) const;
  std::expected<std::vector<CatalogSnapshot>, CatalogError> list_snapshots(std::string_view patch) const;
  std::expected<CatalogSnapshot, CatalogError> promote_snapshot(std::string_view id, std::string_view actor,
                                                                std::string_view at) const;
  std::expected<CatalogSnapshot, CatalogError> reject_snapshot(std::string_view id, std::string_view actor,
                                                               std::string_view at) const;
  std::expected<std::optional<CatalogSnapshot>, CatalogError> rollback_patch(std::string_view code,
                                                                             std::string_view actor,
                                                                             std::string_view at) const;

  // --- reading a snapshot ---------------------------------------------------------------
  // The scope (patch, snapshot id) goes to resolve_snapshot unchanged.
  std::expected<CatalogEntity, CatalogError> entity(std::string_view id, std::string_view patch,
                                                    std::string_view snapshot_id) const;
  std::expected<std::vector<CatalogRelationship>, CatalogError> relationships(std::string_view entity_id,
                                                                              std::string_view patch,
                                                                              std::string_view snapshot_id) const;
  std::expected<std::optional<std::string>, CatalogError> resolve_alias(std::string_view provider_id,
                                                                        std::string_view key_kind,
                                                                        std::string_view key) const;
  std::expected<CatalogSearchResult, CatalogError> search(const CatalogSearchQuery& query) const;
  std::expected<PriceReport, CatalogError> prices(const CatalogPricesQuery& query) const;
  // `now` stamps the report's generatedAt.
  std::expected<CoverageReport, CatalogError> coverage(std::string_view patch, std::string_view snapshot_id,
                                                       const std::string& now) const;
  // The snapshot as a sealed bundle, overrides of its patch baked in; empty
  // `kinds` exports every kind. `now` stamps generatedAt.
  std::expected<CatalogBundle, CatalogError> export_snapshot(std::string_view snapshot_id,
                                                             const std::vector<std::string>& kinds,
                                                             const std::string& now) const;

  // --- conflicts and local overrides ---------------------------------------------------
  std::expected<std::vector<CatalogConflict>, CatalogError> list_conflicts(std::string_view patch,
                                                                           std::string_view state,
                                                                           std::uint64_t limit) const;
  // choice "keep" dismisses; a provider id takes that party's value as an override.
  std::expected<CatalogConflict, CatalogError> resolve_conflict(std::string_view id, std::string_view choice,
                                                                std::string_view by, std::string_view at) const;
  // A null value removes the override.
  std::expected<void, CatalogError> set_local_override(std::string_view entity_id, std::string_view patch,
                                                       std::string_view field, const nlohmann::json& value,
                                                       std::string_view by, std::string_view at,
                                                       std::string_view note) const;

  // --- steps on the caller's connection -----------------------------------------------
  static std::expected<ProviderRecordRef, CatalogError> insert_provider_record(
      sql::Connection& db, std::string_view provider_id, std::string_view kind, std::string_view external_id,
      std::string_view patch, std::string_view payload, std::string_view observed_at, std::string_view sync_run_id);
  static std::expected<void, CatalogError> ensure_provider(sql::Connection& db, std::string_view id,
                                                           std::string_view label, std::string_view attribution);
  static std::expected<std::int64_t, CatalogError> provider_precedence(sql::Connection& db, std::string_view id);
  static std::expected<std::optional<std::string>, CatalogError> entity_by_external_id(sql::Connection& db,
                                                                                       std::string_view provider_id,
                                                                                       std::string_view key);
  static std::expected<void, CatalogError> reindex_entity(sql::Connection& db, std::string_view entity_id);
  static std::expected<void, CatalogError> rebuild_coverage(sql::Connection& db, std::string_view snapshot_id);
  // A version's provenance by field name.
  static std::expected<std::map<std::string, FieldProvenance>, CatalogError> field_provenance(
      sql::Connection& db, std::string_view version_id);
  // Lays the patch's overrides over a detail that carries its version's fields
  // and provenance; an overridden field's provenance becomes "override".
  static std::expected<void, CatalogError> local_overrides(sql::Connection& db, std::string_view entity_id,
                                                           std::string_view patch, CatalogEntity& detail);
  static std::expected<std::string, CatalogError> snapshot_integrity(sql::Connection& db,
                                                                     std::string_view snapshot_id);

 private:
  std::filesystem::path path_;
};

}  // namespace catalog
