#pragma once
// Catalogue sync runs: the start (check, run row and registry entry under one
// lock per provider), the process-wide registry of running runs with their
// cancel flags, the run's own thread, the UEX fetch, the finishing of a run
// and the "catalogSync" event that tells every client how it ended.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/provider_http.hpp"
#include "catalog/records.hpp"
#include "catalog/sync.hpp"
#include "records/session.hpp"

namespace catalog {
class CatalogStore;
}
namespace server {
struct AppState;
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
  std::string uexBase;  // https, path ending "/2.0"
  std::string caFile;   // empty: the system's trust store
  // QUORVANE_UEX_API_BASE and QUORVANE_PROVIDER_CA_FILE.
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

// The id of the new run; the run goes on on a thread of its own.
std::expected<std::string, catalog::CatalogError> start_sync_run(const server::AppState& state, SyncJob job);
// Raises the run's cancel flag; false when no such run is executing here.
bool cancel_sync_run(std::string_view run_id);
// Whether this process is executing the run now.
bool is_running(std::string_view run_id);

records::Envelope sync_event_frame(std::string_view run_id, std::string_view provider, std::string_view state,
                                   std::string_view snapshot_id, std::string_view error);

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

// Runs the provider's fetch and finishes the run row and the provider row;
// the finished row, or the failure (a failed run included).
std::expected<RunOutcome, catalog::CatalogError> run_provider(const catalog::CatalogStore& store, const SyncJob& job,
                                                              const catalog::SyncRun& row,
                                                              const ProviderSettings& settings, const Getter& get,
                                                              const SyncClock& clock, const SyncLimits& limits,
                                                              const std::atomic<bool>& cancel);

}  // namespace catalog_sync
