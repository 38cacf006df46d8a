#pragma once
// Catalogue sync runs: the start (check, run row and registry entry under one
// lock per provider), the process-wide registry of running runs with their
// cancel flags, the run's own thread, the UEX fetch, the finishing of a run
// and the "catalogSync" event that tells every client how it ended.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/provider_http.hpp"
#include "catalog/records.hpp"
#include "catalog/store.hpp"
#include "catalog/sync.hpp"
#include "records/session.hpp"

namespace server {
struct AppState;
}
namespace boost::asio {
class io_context;
class thread_pool;
}

namespace catalog_sync {

struct SyncJob {
  std::string providerId;
  std::string patch;               // empty: the provider's live patch
  std::vector<std::string> kinds;  // empty: every kind
  std::string startedBy;           // an account id, or "scheduler"
  HeaderList headers;              // replaced by the provider's own at the start
  bool dryRun = false;
};

// Where the providers are and whom their certificates must come from.
struct ProviderSettings {
  std::string uexBase;     // https, path ending "/2.0"
  std::string caFile;      // empty: the system's trust store
  std::string scwikiBase;  // https, no trailing slash
  // QUORVANE_UEX_API_BASE, QUORVANE_PROVIDER_CA_FILE and QUORVANE_SCWIKI_API_BASE.
  static ProviderSettings from_env();
};

// What a provider fetch fills for its run.
struct RunOutcome {
  catalog::SyncRun run;
  std::optional<catalog::ImportReport> report;
  std::map<std::string, std::uint64_t> perKind;
  std::uint64_t rawNew = 0;
  std::uint64_t deduplicated = 0;
};

// Makes a run's single-request function from the settings; the default one
// sends over an HttpAgent of the run.
using GetterFactory = std::function<Getter(const ProviderSettings&)>;

// The id of the new run; the run goes on on a thread of its own.
std::expected<std::string, catalog::CatalogError> start_sync_run(const server::AppState& state, SyncJob job,
                                                                 GetterFactory make_getter = {});
// Raises the run's cancel flag; false when no such run is executing here.
bool cancel_sync_run(std::string_view run_id);
// Whether this process is executing the run now.
bool is_running(std::string_view run_id);

// One pass of the automatic refresh: starts a run, as "scheduler", of every
// provider due at `now_ms`; the ids of the runs started. Only logs failures,
// whatever it meets.
std::vector<std::string> check_auto_refresh(const server::AppState& state, std::int64_t now_ms);
// Starts the detached scheduler task on `ioc`: the first check 30 s after
// now, then hourly, each check on `pool`.
void spawn_auto_refresh(const server::AppState& state, boost::asio::io_context& ioc, boost::asio::thread_pool& pool);

records::Envelope sync_event_frame(std::string_view run_id, std::string_view provider, std::string_view state,
                                   std::string_view snapshot_id, std::string_view error);

// A fetch's own failure: a conflict with the message.
inline std::unexpected<catalog::CatalogError> conflict(std::string text) {
  return std::unexpected(catalog::CatalogError::conflict(std::move(text)));
}
inline bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Everything a provider fetch works with.
struct FetchContext {
  const catalog::CatalogStore& store;
  const SyncJob& job;
  std::string runId;
  std::string base;  // the provider's base address
  const Getter& get;
  const SyncClock& clock;
  const SyncLimits& limits;
  const std::atomic<bool>& cancel;
  RequestPacer& pacer;
  std::vector<std::string>& log;
  RunOutcome& outcome;
};

// The UEX Corp API's records of the job's kinds into one candidate snapshot.
std::expected<void, catalog::CatalogError> fetch_uex(FetchContext& cx);
// The Star Citizen Wiki API's list resources of the job's kinds, page by
// page, into one candidate snapshot.
std::expected<void, catalog::CatalogError> fetch_scwiki(FetchContext& cx);

// Keeps one answer's raw records on the run's connection in one transaction
// and counts them as new or already kept; their references in order.
std::expected<std::vector<catalog::ProviderRecordRef>, catalog::CatalogError> keep_raw_records(
    FetchContext& cx, common::sqlite::Connection& db, std::string_view patch, std::string_view fetched_at,
    const std::vector<catalog::RawRecord>& raw);
// Imports the run's entities as one candidate snapshot of `patch`, logs its
// counts and keeps its report; nothing to import is a failure.
std::expected<void, catalog::CatalogError> import_candidate(
    FetchContext& cx, const std::string& patch, const std::string& note, std::vector<catalog::ImportEntity> entities,
    std::vector<catalog::ImportPrice> prices = {}, std::vector<catalog::ImportRelationship> relationships = {});

// Runs the provider's fetch and finishes the run row and the provider row;
// the finished row, or the failure (a failed run included).
std::expected<RunOutcome, catalog::CatalogError> run_provider(const catalog::CatalogStore& store, const SyncJob& job,
                                                              const catalog::SyncRun& row,
                                                              const ProviderSettings& settings, const Getter& get,
                                                              const SyncClock& clock, const SyncLimits& limits,
                                                              const std::atomic<bool>& cancel);
// The same for a Star Citizen Wiki run: its error and log are stored as they
// are, and a failed run returns the fetch's own error.
std::expected<RunOutcome, catalog::CatalogError> run_scwiki_sync(const catalog::CatalogStore& store,
                                                                 const SyncJob& job, const catalog::SyncRun& row,
                                                                 const ProviderSettings& settings, const Getter& get,
                                                                 const SyncClock& clock, const SyncLimits& limits,
                                                                 const std::atomic<bool>& cancel);

}  // namespace catalog_sync
