/*
 * Carries a catalogue sync from its start, by a caller or a scheduler pass, to its closing event.
 * A start checks the provider, writes a run row, registers a cancel flag under the run's id and
 * hands the work to a detached thread. That thread runs the provider's fetch, which gathers
 * everything in memory and imports it once at the end; then the run row is closed, the flag is
 * unregistered and the event is broadcast. Cancelling only raises the flag, which the fetch reads
 * between requests. Failures travel as CatalogError values, and their text decides between
 * "failed" and "cancelled".
 */
#include "catalog/catalog_sync.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "catalog/provider_secrets.hpp"
#include "catalog/store.hpp"
#include "catalog/uex.hpp"
#include "catalog/uex_map.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "wire/writer.hpp"

namespace catalog_sync {

namespace {

using catalog::CatalogError;
using Flag = std::shared_ptr<std::atomic<bool>>;

constexpr std::string_view kDefaultUexBase = "https://api.uexcorp.space/2.0";
constexpr std::string_view kDefaultScwikiBase = "https://api.star-citizen.wiki";

// The running runs of this process. The lock is held only for one lookup,
// insert or removal.
struct Registry {
  std::mutex mu;
  // Keyed by run id. The run's thread holds the same shared flag, so erasing an entry never
  // destroys a flag that the fetch still reads.
  std::unordered_map<std::string, Flag> runs;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Erasing an id that is not registered does nothing.
void unregister(const std::string& run_id) {
  std::lock_guard lock(registry().mu);
  registry().runs.erase(run_id);
}

// Check, insert and registration of one provider's start happen under its
// lock, so two starts cannot both pass the check. A fixed set of locks, so
// provider ids that do not exist cost nothing.
std::mutex& start_lock(const std::string& provider_id) {
  static std::array<std::mutex, 16> locks;
  // Two providers can land on one lock, as hashes 5 and 21 both give index 5; their starts then
  // wait for each other, but neither check is weakened.
  return locks[std::hash<std::string>{}(provider_id) % locks.size()];
}

// Removes the run's registry entry when the run's work has returned, however
// it returned.
class RegistryEntry {
 public:
  explicit RegistryEntry(std::string id) : id_(std::move(id)) {}
  ~RegistryEntry() { release(); }
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;
  // Clearing the id makes a second call do nothing, so an early release followed by the destructor
  // unregisters once.
  void release() {
    if (!id_.empty()) unregister(id_);
    id_.clear();
  }

 private:
  std::string id_;
};

// A run that cannot be finished normally is at least not left "running".
void force_failed(const catalog::CatalogStore& store, std::string_view run_id, std::string_view error,
                  std::string_view at) {
  auto db = store.connect();
  if (!db) return;
  // The state condition keeps a run that was already closed as it is, so this may be called when
  // it is unclear how far the run got. The values are bound in the order of ?1, ?2 and ?3.
  auto st = db->prepare("UPDATE cat_sync_runs SET state = 'failed', error = ?2, finished_at = ?3 "
                        "WHERE id = ?1 AND state = 'running'");
  if (!st || !st->bind_all(run_id, error, at)) return;
  (void)st->run();
}

// Closes the run row, trying a second time when the first write fails. If both fail, the row is
// forced to "failed" with the second error as its text, and that error is returned even when the
// fetch itself succeeded.
std::expected<catalog::SyncRun, CatalogError> finish_run(const catalog::CatalogStore& store, std::string_view run_id,
                                                        std::string_view state, std::int64_t requests,
                                                        std::int64_t records, std::string_view error,
                                                        const std::vector<std::string>& log, std::string_view at,
                                                        const std::vector<common::TrelmLabel>& warnings) {
  auto done = store.finish_sync_run(run_id, state, requests, records, error, log, at, warnings);
  if (!done) done = store.finish_sync_run(run_id, state, requests, records, error, log, at, warnings);
  if (!done) force_failed(store, run_id, done.error().text(), at);
  return done;
}

// Looks at the two ends of the address only. ProviderSettings::from_env has already cut trailing
// slashes, so a setting that ends in "/2.0/" passes too.
bool valid_uex_base(std::string_view base) { return base.starts_with("https://") && base.ends_with("/2.0"); }

// The name is the request path, the log label and the perKind key; the kind is what a job's kinds
// are matched against.
struct Resource {
  std::string_view name;
  std::string_view kind;
};

constexpr Resource kUexResources[] = {
    {"star_systems", "location"}, {"planets", "location"}, {"moons", "location"},    {"space_stations", "location"},
    {"cities", "location"},       {"outposts", "location"}, {"commodities", "commodity"}, {"terminals", "terminal"}};

// No value means the element cannot be mapped, and the caller skips it without failing the run.
// Commodities never carry a relationship; terminals and locations may.
std::optional<uex::MappedEntity> map_record(std::string_view resource, const nlohmann::json& element) {
  if (resource == "terminals") return uex::map_terminal(element);
  if (resource == "commodities") {
    auto e = uex::map_commodity(element);
    if (!e) return std::nullopt;
    return uex::MappedEntity{std::move(*e), std::nullopt};
  }
  return uex::map_location(resource, element);
}

// A commodity terminal that prices are asked for.
std::optional<std::int64_t> price_terminal(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto type = element.find("type");
  if (type == element.end() || !type->is_string() || (*type != "commodity" && *type != "commodity_raw"))
    return std::nullopt;
  // Only an integer 0 hides a terminal; a missing is_visible, or one of another type, counts as
  // visible.
  if (const auto visible = element.find("is_visible");
      visible != element.end() && visible->is_number_integer() && *visible == 0)
    return std::nullopt;
  return uex::positive_id(element, "id");
}

}  // namespace

ProviderSettings ProviderSettings::from_env() {
  ProviderSettings s;
  s.uexBase = common::env_var("QUORVANE_UEX_API_BASE").value_or(std::string(kDefaultUexBase));
  while (s.uexBase.size() > 8 && s.uexBase.ends_with('/')) s.uexBase.pop_back();
  s.caFile = common::env_var("QUORVANE_PROVIDER_CA_FILE").value_or("");
  s.scwikiBase = common::env_var("QUORVANE_SCWIKI_API_BASE").value_or(std::string(kDefaultScwikiBase));
  while (s.scwikiBase.size() > 8 && s.scwikiBase.ends_with('/')) s.scwikiBase.pop_back();
  return s;
}

// All five keys are present in every event; a run without a snapshot or an error sends an empty
// string for it.
records::Envelope sync_event_frame(std::string_view run_id, std::string_view provider, std::string_view state,
                                   std::string_view snapshot_id, std::string_view error) {
  return hub::event_frame("catalogSync", nlohmann::json{{"runId", std::string(run_id)},
                                                        {"provider", std::string(provider)},
                                                        {"state", std::string(state)},
                                                        {"snapshotId", std::string(snapshot_id)},
                                                        {"error", std::string(error)}});
}

// True means that the flag was raised, not that the run will end as cancelled: a run past its last
// check of the flag still finishes normally.
bool cancel_sync_run(std::string_view run_id) {
  std::lock_guard lock(registry().mu);
  const auto it = registry().runs.find(std::string(run_id));
  if (it == registry().runs.end()) return false;
  it->second->store(true);
  return true;
}

// Turns false once the run's work has returned, which is shortly before its closing event goes
// out.
bool is_running(std::string_view run_id) {
  std::lock_guard lock(registry().mu);
  return registry().runs.contains(std::string(run_id));
}

std::expected<std::vector<catalog::ProviderRecordRef>, CatalogError> keep_raw_records(
    FetchContext& cx, common::sqlite::Connection& db, std::string_view patch, std::string_view fetched_at,
    const std::vector<catalog::RawRecord>& raw) {
  // An answer without usable records, and every answer of a dry run, ends here without touching
  // the store.
  if (raw.empty()) return std::vector<catalog::ProviderRecordRef>{};
  auto refs = cx.store.store_provider_records(db, cx.job.providerId, patch, fetched_at, cx.runId, raw);
  if (!refs) return refs;
  // A record the store already had is counted as deduplicated, yet its reference is returned like
  // that of a new one.
  for (const auto& r : *refs) ++(r.inserted ? cx.outcome.rawNew : cx.outcome.deduplicated);
  return refs;
}

std::expected<void, CatalogError> import_candidate(FetchContext& cx, const std::string& patch, const std::string& note,
                                                   std::vector<catalog::ImportEntity> entities,
                                                   std::vector<catalog::ImportPrice> prices,
                                                   std::vector<catalog::ImportRelationship> relationships) {
  // Prices or relationships alone do not make a snapshot; without one entity the run fails.
  if (entities.empty()) return conflict("provider returned no records");
  catalog::ImportRequest batch;
  batch.providerId = cx.job.providerId;
  batch.patch = patch;
  batch.source = "sync";
  batch.note = note;
  // Ties the import to the run that fetched it.
  batch.syncRunId = cx.runId;
  batch.entities = std::move(entities);
  batch.prices = std::move(prices);
  batch.relationships = std::move(relationships);
  auto report = cx.store.import_bundle(batch, cx.job.startedBy, catalog::sync::now_rfc3339());
  if (!report) return std::unexpected(report.error());
  // The signs stand for created (+), updated (~), unchanged (=) and rejected (!), so 3 new, 1
  // changed and 40 equal entities read "+3 ~1 =40 !0". The line is built before the report is
  // moved into the outcome.
  cx.log.push_back(fmt::format("candidate {}: +{} ~{} ={} !{} conflicts {}", report->snapshot.id, report->created,
                               report->updated, report->unchanged, report->rejected, report->conflictsOpened));
  cx.outcome.report = std::move(*report);
  return {};
}

// Any failed request, unreadable answer or cancellation returns at once, so no partial snapshot is
// imported. Raw records of earlier answers have been stored by then and stay.
std::expected<void, CatalogError> fetch_uex(FetchContext& cx) {
  const auto& job = cx.job;
  // Every request of the run goes through here, so spacing, retries, the cancel flag and the run's
  // log apply to all of them alike.
  const auto request = [&](const std::string& url) {
    return fetch_with_retry(cx.get, cx.clock, cx.limits, cx.pacer, cx.cancel, url, job.headers, cx.log);
  };
  // Checked here and not at the start, so a bad setting shows up as a failed run with this
  // message.
  if (!valid_uex_base(cx.base))
    return conflict("QUORVANE_UEX_API_BASE must be an https:// address whose path ends in /2.0");

  // 1-2: the patch, recorded on the run.
  std::string patch;
  // A patch named by the job is used without asking the provider; otherwise the provider's live
  // version decides.
  if (!job.patch.empty()) {
    auto p = cx.store.ensure_patch(job.patch, "", "", catalog::sync::now_rfc3339());
    if (!p) return std::unexpected(p.error());
    patch = p->code;
  } else {
    auto answer = request(cx.base + "/game_versions");
    if (!answer) return conflict(answer.error());
    auto data = uex::unwrap_envelope(answer->body, "game_versions");
    if (!data) return conflict(data.error());
    // The answer must be an object before it may be searched; for anything else the iterator is
    // only a placeholder and the next test returns first.
    const auto live = data->is_object() ? data->find("live") : data->end();
    if (!data->is_object() || live == data->end() || !live->is_string() ||
        common::trim_ws(live->get_ref<const std::string&>()).empty())
      return conflict("game_versions returned no live version");
    auto p = cx.store.ensure_patch(common::trim_ws(live->get_ref<const std::string&>()), "LIVE", "",
                                   catalog::sync::now_rfc3339());
    if (!p) return std::unexpected(p.error());
    patch = p->code;
  }
  // One connection for the run's own writes.
  auto db = cx.store.connect();
  if (!db) return std::unexpected(db.error());
  // Recorded before any list is fetched, so a run that fails later still shows its patch.
  if (auto set = catalog::CatalogStore::set_run_patch(*db, cx.runId, patch); !set) return std::unexpected(set.error());
  cx.log.push_back(fmt::format("patch {} (UEX live)", patch));

  std::vector<catalog::ImportEntity> entities;
  std::vector<catalog::ImportRelationship> relationships;
  std::vector<catalog::ImportPrice> prices;
  std::vector<std::int64_t> terminals;
  // Filled by dry runs only; a real run counts what it collects in the three vectors above.
  std::uint64_t would_entities = 0, would_relationships = 0, would_prices = 0;
  const bool all = job.kinds.empty();
  const auto keep = [&](std::vector<catalog::RawRecord>& raw, std::string_view fetched_at) {
    return keep_raw_records(cx, *db, patch, fetched_at, raw);
  };

  // 3: the list resources.
  for (const auto& resource : kUexResources) {
    // Prices need terminal ids, so a job for "commodity" alone still reads the terminals list. Its
    // terminals are counted and their ids collected, but the kind check inside the loop keeps them
    // out of the import.
    if (!all && !has(job.kinds, resource.kind) && !(resource.name == "terminals" && has(job.kinds, "commodity")))
      continue;
    // The word "cancelled" matters: run_fetch looks for it in the error text to tell a cancelled
    // run from a failed one.
    if (cx.cancel.load()) return conflict("cancelled");
    auto answer = request(fmt::format("{}/{}", cx.base, resource.name));
    if (!answer) return conflict(answer.error());
    auto data = uex::unwrap_envelope(answer->body, resource.name);
    if (!data) return conflict(data.error());
    // One time for the whole answer, shared by its raw records and its entities.
    const std::string fetched_at = catalog::sync::now_rfc3339();
    // An answer that is not an array counts as an empty list, not as a failure.
    const nlohmann::json elements = data->is_array() ? std::move(*data) : nlohmann::json::array();

    std::uint64_t count = 0;
    std::vector<catalog::RawRecord> raw;
    std::vector<uex::MappedEntity> mapped;
    for (const auto& element : elements) {
      auto m = map_record(resource.name, element);
      if (!m) continue;
      ++count;
      // Collected before the kind check and the dry-run branch below, since both kinds of job
      // still go on to ask for prices.
      if (resource.name == "terminals")
        if (const auto id = price_terminal(element)) terminals.push_back(*id);
      if (!all && !has(job.kinds, resource.kind)) continue;
      if (job.dryRun) {
        ++would_entities;
        would_relationships += m->relationship ? 1 : 0;
        continue;
      }
      // raw and mapped grow together, one entry each per element; the loop after the store call
      // pairs them by index.
      raw.push_back({m->entity.kind, m->entity.externalId, wire::to_text(element)});
      mapped.push_back(std::move(*m));
    }
    // The references come back in the order of raw, so reference i belongs to mapped[i]. A dry run
    // has left both lists empty.
    auto refs = keep(raw, fetched_at);
    if (!refs) return std::unexpected(refs.error());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      entities.push_back({std::move(mapped[i].entity), (*refs)[i].id, fetched_at});
      if (mapped[i].relationship) relationships.push_back(std::move(*mapped[i].relationship));
    }
    // The log shows the elements received, perKind only those that could be mapped: 120 received
    // with 2 unusable gives "120 records" here and 118 there.
    cx.log.push_back(fmt::format("{}: {} records ({} ms)", resource.name, elements.size(), answer->elapsedMs));
    cx.outcome.perKind[std::string(resource.name)] += count;
  }

  // 4: prices of the commodity terminals, ten terminals per request.
  if ((all || has(job.kinds, "commodity")) && !terminals.empty()) {
    // Sorting comes first because std::unique removes only neighbouring duplicates; each terminal
    // is then asked for once.
    std::ranges::sort(terminals);
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    std::uint64_t rows_counted = 0;
    for (std::size_t from = 0; from < terminals.size(); from += 10) {
      if (cx.cancel.load()) return conflict("cancelled");
      // The last batch may be shorter: 23 terminals are asked for as 10, 10 and 3.
      const std::size_t to = std::min(terminals.size(), from + 10);
      std::string ids;
      // Builds a list such as "4,9,15", with no comma before the first id; it is percent-encoded
      // as one query value.
      for (std::size_t i = from; i < to; ++i) ids += (i > from ? "," : "") + std::to_string(terminals[i]);
      auto answer =
          request(fmt::format("{}/commodities_prices?id_terminal={}", cx.base, catalog::sync::percent_encode(ids)));
      if (!answer) return conflict(answer.error());
      auto data = uex::unwrap_envelope(answer->body, "commodities_prices");
      if (!data) return conflict(data.error());
      const std::string fetched_at = catalog::sync::now_rfc3339();
      const nlohmann::json rows = data->is_array() ? std::move(*data) : nlohmann::json::array();
      std::vector<catalog::RawRecord> raw;
      std::vector<const nlohmann::json*> kept;
      for (const auto& row : rows) {
        const auto commodity = uex::positive_id(row, "id_commodity");
        const auto terminal = uex::positive_id(row, "id_terminal");
        // A row without both ids can be neither keyed nor linked, so it is dropped and not
        // counted.
        if (!commodity || !terminal) continue;
        ++rows_counted;
        if (job.dryRun) {
          // One row can yield several price observations, so this total may differ from the number
          // of rows counted.
          would_prices += uex::map_prices(row, "", fetched_at).size();
          continue;
        }
        // The key names the terminal first: terminal 12 and commodity 7 give "price:12:7".
        raw.push_back({"price", fmt::format("price:{}:{}", *terminal, *commodity), wire::to_text(row)});
        // Points into rows, which stays unchanged until this batch has been mapped below.
        kept.push_back(&row);
      }
      auto refs = keep(raw, fetched_at);
      if (!refs) return std::unexpected(refs.error());
      // Mapping waits until the raw rows are stored, because each price carries the reference of
      // the row it came from.
      for (std::size_t i = 0; i < kept.size(); ++i)
        for (auto& p : uex::map_prices(*kept[i], (*refs)[i].id, fetched_at)) prices.push_back(std::move(p));
      cx.log.push_back(fmt::format("commodities_prices [{} terminals]: {} rows ({} ms)", to - from, rows.size(),
                                   answer->elapsedMs));
    }
    cx.outcome.perKind["commodities_prices"] += rows_counted;
  }

  // 5-7: the dry run's counts, or one import.
  if (job.dryRun) {
    cx.log.push_back(fmt::format(
        "dry run: {} entities, {} relationships, {} price observations would be imported; nothing written",
        would_entities, would_relationships, would_prices));
    return {};
  }
  // Written before the import call, which moves the prices away and would leave their count
  // unknown.
  const std::string note = fmt::format("sync {} by {} ({} raw new, {} deduplicated, {} price observations)", cx.runId,
                                       job.startedBy, cx.outcome.rawNew, cx.outcome.deduplicated, prices.size());
  auto imported = import_candidate(cx, patch, note, std::move(entities), std::move(prices), std::move(relationships));
  if (!imported) return imported;
  // The report is set here, since import_candidate fills it whenever it succeeds.
  for (const auto& w : cx.outcome.report->warnings) cx.log.push_back("warning " + w.key);
  return {};
}

namespace {

// How a run is closed: a UEX run scrubs bearer tokens from its error and log
// and answers a failure with a conflict of the stored error; a Wiki run keeps
// both as they are and answers with the fetch's own error.
enum class Finish { uex, wiki };

using Fetch = std::expected<void, CatalogError> (*)(FetchContext&);

// Runs one fetch and closes its run whatever the outcome: the run row first, then the provider
// row. A failure to write either is returned in place of the fetch's result.
std::expected<RunOutcome, CatalogError> run_fetch(const catalog::CatalogStore& store, const SyncJob& job,
                                                  const catalog::SyncRun& row, const std::string& base,
                                                  const Getter& get, const SyncClock& clock, const SyncLimits& limits,
                                                  const std::atomic<bool>& cancel, Fetch fetch, Finish style) {
  RunOutcome outcome;
  outcome.run = row;
  // Besides spacing the requests, the pacer counts them; that count goes into the run row.
  RequestPacer pacer = RequestPacer::for_limits(limits);
  std::vector<std::string> log;
  FetchContext cx{store, job, row.id, base, get, clock, limits, cancel, pacer, log, outcome};
  const auto fetched = fetch(cx);

  const std::string finished_at = catalog::sync::now_rfc3339();
  std::string state = "succeeded", error;
  if (!fetched) {
    const std::string message = fetched.error().text();
    // Any message containing "cancelled" marks the run as cancelled, so a fetch must use that word
    // for this case alone.
    state = message.find("cancelled") != std::string::npos ? "cancelled" : "failed";
    error = style == Finish::uex ? uex::redact_bearer(message) : message;
  }
  // Done before finish_run, so that the stored log holds the scrubbed lines.
  if (style == Finish::uex)
    for (auto& line : log) line = uex::redact_bearer(line);
  std::int64_t records = 0;
  // Sums every resource, price rows included: 5 star systems and 40 price rows give 45 records.
  for (const auto& [kind, n] : outcome.perKind) records += static_cast<std::int64_t>(n);
  // A dry run or a failed fetch has no report and so no warnings.
  const auto warnings = outcome.report ? outcome.report->warnings : std::vector<common::TrelmLabel>{};
  auto finished = finish_run(store, row.id, state, pacer.requests, records, error, log, finished_at, warnings);
  if (!finished) return std::unexpected(finished.error());
  outcome.run = std::move(*finished);
  // Only a failure leaves an error on the provider; a cancelled run passes an empty one, like a
  // success.
  if (auto recorded = store.record_provider_sync(job.providerId, finished_at, state == "failed" ? error : "");
      !recorded)
    return std::unexpected(recorded.error());
  // A cancelled run counts as a result, not an error: the caller gets its row and reads the state
  // there.
  if (state != "failed") return outcome;
  if (style == Finish::wiki) return std::unexpected(fetched.error());
  return conflict(outcome.run.error);
}

}  // namespace

std::expected<RunOutcome, CatalogError> run_provider(const catalog::CatalogStore& store, const SyncJob& job,
                                                     const catalog::SyncRun& row, const ProviderSettings& settings,
                                                     const Getter& get, const SyncClock& clock,
                                                     const SyncLimits& limits, const std::atomic<bool>& cancel) {
  // Every id other than "uex" takes the Wiki fetch; no unknown provider is refused here.
  if (job.providerId != "uex") return run_scwiki_sync(store, job, row, settings, get, clock, limits, cancel);
  return run_fetch(store, job, row, settings.uexBase, get, clock, limits, cancel, fetch_uex, Finish::uex);
}

std::expected<RunOutcome, CatalogError> run_scwiki_sync(const catalog::CatalogStore& store, const SyncJob& job,
                                                        const catalog::SyncRun& row, const ProviderSettings& settings,
                                                        const Getter& get, const SyncClock& clock,
                                                        const SyncLimits& limits, const std::atomic<bool>& cancel) {
  return run_fetch(store, job, row, settings.scwikiBase, get, clock, limits, cancel, fetch_scwiki, Finish::wiki);
}

namespace {

// The run's own thread: the provider work, the registry entry's removal, an
// automatic promotion, and the completion event.
void run_sync_task(std::shared_ptr<const catalog::CatalogStore> store, std::shared_ptr<server::Hub> hub,
                   std::shared_ptr<admin::AuditLog> audit, SyncJob job, catalog::SyncRun row,
                   catalog::AutoRefresh refresh, Flag cancel, SyncLimits limits, ProviderSettings settings,
                   GetterFactory make_getter) {
  // A placeholder, replaced on every path through the block below.
  std::expected<RunOutcome, CatalogError> result = conflict("not run");
  {
    // The entry lives for this block only, so the run is unregistered before the event is sent,
    // and a client that reacts to the event no longer finds it running.
    RegistryEntry entry(row.id);
    try {
      // Made inside the try, so an exception while setting up the connection also ends the run as
      // failed.
      const Getter get = make_getter(settings);
      result = run_provider(*store, job, row, settings, get, SyncClock::system(), limits, *cancel);
    } catch (const std::exception& e) {
      result = conflict(uex::redact_bearer(std::string("sync run ended abnormally: ") + e.what()));
      // An exception may have skipped run_fetch's closing step, so the row is closed here; if it
      // was closed already, nothing changes.
      force_failed(*store, row.id, result.error().text(), common::now_rfc3339());
    } catch (...) {
      result = conflict("sync run ended abnormally");
      force_failed(*store, row.id, result.error().text(), common::now_rfc3339());
    }
  }
  // An exception that left a thread's function would end the whole process, so what is thrown
  // while reporting stops here.
  try {
    if (!result) {
      hub->broadcast(sync_event_frame(row.id, job.providerId, "failed", "", result.error().text()));
      return;
    }
    const auto& done = result->run;
    // Uses the setting read when the run started, so a change made during the run does not count.
    // Runs started by an account are never promoted here, even with automatic promotion on.
    if (job.startedBy == "scheduler" && refresh.enabled && refresh.autoPromote && !done.snapshotId.empty() &&
        done.state == "succeeded" && !done.dryRun) {
      auto promoted = store->promote_snapshot(done.snapshotId, "scheduler", common::now_rfc3339());
      // A refused promotion is only logged; the run stays succeeded and its event says so.
      if (!promoted) {
        std::cerr << fmt::format("[catalog] auto-promote of {} refused: {}\n", done.snapshotId,
                                 promoted.error().text())
                  << std::flush;
      } else {
        if (audit)
          audit->append("catalog.promote", {{"actor", "scheduler"},
                                            {"autoPromote", true},
                                            {"providerId", job.providerId},
                                            {"runId", row.id},
                                            {"snapshotId", done.snapshotId}});
        std::cerr << fmt::format("[catalog] auto-refresh promoted {} (run {})\n", done.snapshotId, row.id)
                  << std::flush;
      }
    }
    hub->broadcast(sync_event_frame(row.id, job.providerId, done.state, done.snapshotId, done.error));
  } catch (const std::exception& e) {
    std::cerr << fmt::format("[catalog] sync run {} could not report its end: {}\n", row.id, e.what()) << std::flush;
  }
}

}  // namespace

std::expected<std::string, CatalogError> start_sync_run(const server::AppState& state, SyncJob job,
                                                        GetterFactory make_getter) {
  // The default getter shares one agent among its copies and keeps it alive as long as any copy
  // exists. The agent is built when the run's thread calls this function, not during the start.
  if (!make_getter)
    make_getter = [](const ProviderSettings& settings) -> Getter {
      auto agent = std::make_shared<HttpAgent>(settings.caFile);
      return [agent](const std::string& url, const HeaderList& headers) {
        return provider_get_json(*agent, url, headers);
      };
    };
  const auto& store = *state.catalog;
  // Held until return, so a second start for this provider makes its check only after this one has
  // written its run row or failed.
  std::lock_guard starting(start_lock(job.providerId));
  if (auto allowed = store.check_sync_start(job.providerId); !allowed) return std::unexpected(allowed.error());
  // Replaces whatever headers the caller put in the job; without a secrets directory the run sends
  // none of its own.
  job.headers = state.secrets_dir ? provider_secrets::provider_auth_headers(*state.secrets_dir, job.providerId)
                                  : HeaderList{};
  const SyncLimits limits = SyncLimits::for_provider(job.providerId);
  auto row = store.start_sync_run(job.providerId, job.patch, job.startedBy, job.dryRun, common::now_rfc3339());
  if (!row) return std::unexpected(row.error());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry().mu);
    // Registered before the thread exists. Done later, a quick run could unregister first and
    // leave an entry that nothing removes.
    registry().runs[row->id] = cancel;
  }
  // If the setting cannot be read, the default one is used and the run still starts.
  const catalog::AutoRefresh refresh = store.auto_refresh(job.providerId).value_or(catalog::AutoRefresh{});
  // Copied now because the row is moved into the thread's arguments, while the id is still needed
  // for the clean-up and the return value.
  const std::string id = row->id;
  try {
    // A thread of its own: a run waits out spacing and back-offs for minutes.
    std::thread(run_sync_task, state.catalog, state.hub, state.audit, std::move(job), std::move(*row), refresh,
                cancel, limits, ProviderSettings::from_env(), std::move(make_getter))
        .detach();
  } catch (const std::exception& e) {
    // No thread took over, so the registry entry and the running row are undone here.
    unregister(id);
    force_failed(store, id, std::string("could not start the run: ") + e.what(), common::now_rfc3339());
    return conflict(std::string("could not start the sync run: ") + e.what());
  }
  return id;
}

std::vector<std::string> check_auto_refresh(const server::AppState& state, std::int64_t now_ms) {
  std::vector<std::string> started;
  const auto failed = [](std::string_view what) {
    std::cerr << fmt::format("[catalog] auto-refresh check failed: {}\n", what) << std::flush;
  };
  // Whatever is thrown is logged and ends this pass, and the ids of runs already started are still
  // returned.
  try {
    auto due = state.catalog->due_auto_refreshes(now_ms);
    if (!due) {
      failed(due.error().text());
      return started;
    }
    for (const auto& d : *due) {
      // The empty patch makes the run ask for the provider's live one, and "scheduler" is the name
      // run_sync_task requires for automatic promotion.
      SyncJob job{d.providerId, "", d.setting.kinds, "scheduler", {}, false};
      auto id = start_sync_run(state, std::move(job));
      if (!id) {
        std::cerr << fmt::format("[catalog] auto-refresh for {} refused: {}\n", d.providerId, id.error().text())
                  << std::flush;
        // One refused provider does not keep the others from starting.
        continue;
      }
      std::cerr << fmt::format("[catalog] auto-refresh started for {} (run {})\n", d.providerId, *id) << std::flush;
      started.push_back(std::move(*id));
    }
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown error");
  }
  return started;
}

}  // namespace catalog_sync
