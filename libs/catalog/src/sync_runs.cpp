// Sync runs: the start check, the run rows and their logs, the clean-up of
// runs an earlier process left running, and the raw records a run keeps.

#include <algorithm>

#include <fmt/core.h>

#include "catalog/store.hpp"
#include "common/id.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace catalog {

using detail::Result;
using detail::Statements;

namespace {

// The column order is a contract with read_sync_run_row, which reads by index. Callers append
// their own WHERE. The log is not selected here because sync_run_log reads it separately.
constexpr std::string_view kRunColumns =
    "SELECT id, provider_id, patch, state, started_at, finished_at, requests, records, snapshot_id, error, "
    "started_by, dry_run, warnings_json FROM cat_sync_runs";

SyncRun read_sync_run_row(detail::Row& r) {
  SyncRun run;
  run.id = r.text(0);
  run.providerId = r.text(1);
  run.patch = r.text(2);
  run.state = r.text(3);
  run.startedAt = r.text(4);
  run.finishedAt = r.text(5);
  run.requests = r.integer(6);
  run.records = r.integer(7);
  run.snapshotId = r.text(8);
  run.error = r.text(9);
  run.startedBy = r.text(10);
  run.dryRun = r.integer(11) != 0;
  // Damaged warnings never fail the row; the error of the row is kept apart.
  detail::Row warnings_only = r;
  const auto text = warnings_only.text(12);
  // Two kinds of damage end the same way: a column that cannot be read as text gives an empty list
  // here, and text that does not parse gives one inside read_labels_json.
  run.warnings = warnings_only.error() ? std::vector<common::TrelmLabel>{} : read_labels_json(text);
  return run;
}

std::string log_json(const std::vector<std::string>& lines) {
  const std::size_t skip = lines.size() > 200 ? lines.size() - 200 : 0;
  std::string out = "[";
  for (std::size_t i = skip; i < lines.size(); ++i) {
    // Compares with skip and not with 0, or a shortened log would begin with a comma and be
    // invalid JSON.
    if (i > skip) out += ',';
    wire::append_string(out, lines[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// Only reads, and reserves nothing. start_sync_run does not repeat these checks, so they have to
// be made before it is called.
std::expected<void, CatalogError> CatalogStore::check_sync_start(std::string_view provider_id) const {
  auto p = provider(provider_id);
  if (!p) return std::unexpected(p.error());
  if (p->id != "uex" && p->id != "scwiki")
    return std::unexpected(CatalogError::conflict(fmt::format(
        "{} has no sync adapter in this build (provider state: {}) \xE2\x80\x94 only scwiki and uex can sync", p->id,
        p->state)));
  // The "error" state is let through so that a provider in that state can be synced again.
  if (p->state != "enabled" && p->state != "error")
    return std::unexpected(CatalogError::conflict(fmt::format(
        "provider {} is {} \xE2\x80\x94 enable it first (gated providers cannot be enabled)", p->id, p->state)));
  auto running = running_sync_run(provider_id);
  if (!running) return std::unexpected(running.error());
  // The outer value tells that the query worked, the inner one that a running run exists;
  // **running is its id.
  if (*running)
    return std::unexpected(
        CatalogError::conflict(fmt::format("a sync of {} is already running ({})", p->id, **running)));
  return {};
}

// The inner block closes its connection before sync_run opens another. Reading the row back
// returns what was really stored, including the columns the INSERT leaves to their defaults.
std::expected<SyncRun, CatalogError> CatalogStore::start_sync_run(std::string_view provider_id,
                                                                  std::string_view patch,
                                                                  std::string_view started_by, bool dry_run,
                                                                  std::string_view started_at) const {
  const std::string id = common::new_id("sync");
  {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    Statements st(*db);
    if (auto r = st.run("INSERT INTO cat_sync_runs (id, provider_id, patch, state, started_at, started_by, dry_run) "
                        "VALUES (?1,?2,?3,'running',?4,?5,?6)",
                        id, provider_id, patch, started_at, started_by, std::int64_t{dry_run ? 1 : 0});
        !r)
      return std::unexpected(r.error());
  }
  return sync_run(id);
}

// Updates by id alone, without testing the current state, so a second call overwrites the first
// result. An unknown id changes no row and then comes back as not found from sync_run. The stored
// log is cut by log_json.
std::expected<SyncRun, CatalogError> CatalogStore::finish_sync_run(
    std::string_view run_id, std::string_view state, std::int64_t requests, std::int64_t records,
    std::string_view error, const std::vector<std::string>& log, std::string_view finished_at,
    const std::vector<common::TrelmLabel>& warnings) const {
  {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    Statements st(*db);
    if (auto r = st.run("UPDATE cat_sync_runs SET state = ?2, requests = ?3, records = ?4, error = ?5, log_json = ?6, "
                        "finished_at = ?7, warnings_json = ?8 WHERE id = ?1",
                        run_id, state, requests, records, error, log_json(log), finished_at,
                        write_labels_json(warnings));
        !r)
      return std::unexpected(r.error());
  }
  return sync_run(run_id);
}

std::expected<SyncRun, CatalogError> CatalogStore::sync_run(std::string_view run_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto rows = st.collect<SyncRun>(read_sync_run_row, std::string(kRunColumns) + " WHERE id = ?1", run_id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CatalogError::not_found());
  return std::move(rows->front());
}

// An empty provider_id matches the runs of every provider.
std::expected<std::vector<SyncRun>, CatalogError> CatalogStore::list_sync_runs(std::string_view provider_id,
                                                                               std::uint64_t limit) const {
  // A limit of 0 becomes 1 and 10,000 becomes 500. Clamping before the cast matters: a huge
  // unsigned value could turn negative, and SQLite reads a negative LIMIT as no limit.
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  // Run ids are time-ordered and made with the start time: newest first by id.
  return st.collect<SyncRun>(read_sync_run_row,
                             std::string(kRunColumns) +
                                 " WHERE (?1 = '' OR provider_id = ?1) ORDER BY id DESC LIMIT ?2",
                             provider_id, clamped);
}

// A missing run is reported as not found, but a stored log that does not parse comes back as an
// empty list.
std::expected<std::vector<std::string>, CatalogError> CatalogStore::sync_run_log(std::string_view run_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto text = st.text("SELECT log_json FROM cat_sync_runs WHERE id = ?1", run_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(CatalogError::not_found());
  return detail::read_text_list(**text);
}

// No running run is a normal result, an empty optional and not an error. If several rows are
// running, the newest id is returned.
std::expected<std::optional<std::string>, CatalogError> CatalogStore::running_sync_run(
    std::string_view provider_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return st.text("SELECT id FROM cat_sync_runs WHERE provider_id = ?1 AND state = 'running' ORDER BY id DESC LIMIT 1",
                 provider_id);
}

// Marks every running row of every provider, so it must run before this process starts a sync, or
// it would fail a live one. Without it, a leftover row would make check_sync_start refuse that
// provider.
std::expected<std::int64_t, CatalogError> CatalogStore::fail_interrupted_sync_runs(
    std::string_view finished_at) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  if (auto r = st.run("UPDATE cat_sync_runs SET state = 'failed', error = 'server restarted during the run', "
                      "finished_at = ?1 WHERE state = 'running'",
                      finished_at);
      !r)
    return std::unexpected(r.error());
  // Counts the rows of the latest write on this connection, so it has to be read before another
  // statement writes.
  return db->changes();
}

// Works on the caller's connection and so takes part in a transaction open there. An unknown run
// id is no error; it returns 0.
std::expected<std::int64_t, CatalogError> CatalogStore::set_run_patch(sql::Connection& db, std::string_view run_id,
                                                                      std::string_view patch) {
  Statements st(db);
  if (auto r = st.run("UPDATE cat_sync_runs SET patch = ?2 WHERE id = ?1", run_id, patch); !r)
    return std::unexpected(r.error());
  return db.changes();
}

// Stores all records or none, and returns the references in the order of the input. The connection
// must not be inside a transaction already, because SQLite refuses a nested BEGIN.
std::expected<std::vector<ProviderRecordRef>, CatalogError> CatalogStore::store_provider_records(
    sql::Connection& db, std::string_view provider_id, std::string_view patch, std::string_view observed_at,
    std::string_view sync_run_id, const std::vector<RawRecord>& records) const {
  std::vector<ProviderRecordRef> out;
  out.reserve(records.size());
  // Taken before BEGIN and held until return, so threads that use this lock wait here for each
  // other and not on SQLite's write lock.
  std::lock_guard queue(detail::import_lock(path_));
  if (auto b = detail::begin(db); !b) return std::unexpected(b.error());
  auto stored = [&]() -> Result<void> {
    Statements st(db);
    for (const auto& r : records) {
      auto ref = detail::insert_provider_record(st, provider_id, r.kind, r.externalId, patch, r.payload, observed_at,
                                                sync_run_id);
      if (!ref) return std::unexpected(ref.error());
      out.push_back(std::move(*ref));
    }
    // Committing inside the lambda sends a failed commit down the same path as a failed insert.
    return finish_transaction(db);
  }();
  if (!stored) {
    // Does nothing if finish_transaction has already rolled back. References collected so far are
    // dropped with the error, since their rows no longer exist.
    detail::abandon(db);
    return std::unexpected(stored.error());
  }
  return out;
}

}  // namespace catalog
