/*
 * Answers the catalogue's RPC methods. A request is looked up in a sorted method table, checked
 * for the manageServer right where the entry asks for it, has its JSON turned into a parameter
 * record, and then runs as one or a few calls on the catalogue store or the sync module. Store
 * errors become RPC errors in one place. Several of the writes also broadcast a change frame, add
 * an audit entry, or both, and do so only after the store has accepted the change.
 */
#include "rpc/catalog/catalog_rpc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "catalog/catalog_sync.hpp"
#include "catalog/provider_secrets.hpp"
#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "rpc/catalog/catalog_params.hpp"
#include "wire/entry.hpp"

namespace catalog_rpc {

namespace {

using nlohmann::json;
using rpc::RpcError;
using rpc::RpcResult;

// What one call carries into its method.
struct Call {
  std::string_view method;
  // Moved out by read(), so a call can read its parameters only once.
  json params;
  const server::AppState& state;
  // Stored with the writes and audit entries as the one who made the change.
  std::string actor;
  std::string now;  // the request time, handed to every store write of the call

  // Dereferenced without a check: the state must hold a catalogue before a call is handled.
  const catalog::CatalogStore& store() const { return *state.catalog; }

  template <class R>
  std::expected<R, RpcError> read() {
    // Null params count as an empty object, so a method whose fields are all optional can be
    // called without any.
    auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::as_empty_object);
    if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
    return std::move(*read);
  }

  // Goes to every connection, so call it after the store write has succeeded; a listener that
  // reloads on the frame then finds the new data.
  void announce(std::string_view patch, std::string_view snapshot_id, std::string_view what) const {
    state.hub->broadcast(catalog_changed_frame(patch, snapshot_id, what));
  }
  // Takes detail by value: the actor is added to this copy and does not show up in a reply the
  // caller builds from the same object. Without an audit log in the state the entry is dropped and
  // the method still succeeds.
  void audit(std::string_view action, json detail) const {
    detail["actor"] = actor;
    if (state.audit) state.audit->append(action, std::move(detail));
  }
};

// The usual ending of a method that needs nothing after its store call: the value is written
// through its wire schema, or the error is translated.
template <class T>
RpcResult reply(const std::expected<T, catalog::CatalogError>& r) {
  if (!r) return std::unexpected(catalog_error_to_rpc(r.error()));
  return wire::reply_with(*r);
}

// For methods that must stop halfway, where reply() would not fit because the success value is
// still to be shaped.
RpcResult failed(const catalog::CatalogError& e) { return std::unexpected(catalog_error_to_rpc(e)); }

// --- reads open to every member ------------------------------------------------------

RpcResult get(Call& call, ScopeParams& p) {
  return reply(call.store().entity(p.id, p.patch, p.snapshotId));
}

RpcResult search(Call& call, catalog::CatalogSearchQuery& q) {
  return reply(call.store().search(q));
}

RpcResult prices(Call& call, catalog::CatalogPricesQuery& q) {
  return reply(call.store().prices(q));
}

RpcResult coverage(Call& call, ScopeParams& p) {
  return reply(call.store().coverage(p.patch, p.snapshotId, call.now));
}

RpcResult relationships(Call& call, EntityScopeParams& p) {
  auto list = call.store().relationships(p.entityId, p.patch, p.snapshotId);
  if (!list) return failed(list.error());
  // The entity id is echoed from the request; the store's list does not replace it.
  return json{{"entityId", p.entityId}, {"relationships", wire::reply_with(*list)}};
}

RpcResult resolve(Call& call, ScopeParams& p) {
  auto id = call.store().resolve_alias(p.providerId, p.keyKind, p.key);
  if (!id) return failed(id.error());
  // An alias without a match is a successful answer with a null entityId, not a 404; only a failed
  // lookup is an error.
  return json{{"entityId", *id ? json(**id) : json(nullptr)}};
}

RpcResult patches(Call& call) { return reply(call.store().list_patches()); }

RpcResult snapshots(Call& call, ScopeParams& p) {
  return reply(call.store().list_snapshots(p.patch));
}

RpcResult conflicts(Call& call, ScopeParams& p) {
  // A limit above 0 goes to the store as it is; no upper bound is applied here.
  return reply(call.store().list_conflicts(p.patch, p.state, p.limit == 0 ? 200 : p.limit));
}

// --- bundles, snapshots and curation (manageServer) ------------------------------------

RpcResult validate(Call&, ImportParams& p) {
  // A static check of the text alone: this method makes no call on the state's store, so it can be
  // used to preview a bundle before importing it.
  auto bundle = catalog::CatalogStore::validate_bundle(p.bundle);
  if (!bundle) return failed(bundle.error());
  std::map<std::string, std::int64_t> per_kind;
  // Counts entities by kind: two of kind ship and one of kind weapon give {"ship": 2, "weapon":
  // 1}. A kind with no entity is absent from the object, not 0.
  for (const auto& e : bundle->entities) ++per_kind[e.kind];
  json kinds = json::object();
  for (const auto& [kind, n] : per_kind) kinds[kind] = n;
  return json{{"attribution", bundle->attribution},
              {"entities", static_cast<std::int64_t>(bundle->entities.size())},
              {"integrity", catalog::bundle_integrity(bundle->entities)},
              {"patch", bundle->patch},
              {"perKind", std::move(kinds)},
              {"providerId", bundle->providerId}};
}

// Two store steps, the second optional. The import makes a candidate snapshot; with promote set,
// that same snapshot is promoted straight away under the same actor and time.
RpcResult import_into_candidate(Call& call, ImportParams& p) {
  auto report = call.store().import(p.bundle, call.actor, call.now);
  if (!report) return failed(report.error());
  if (p.promote) {
    // The candidate stays stored when its promotion is refused.
    auto promoted = call.store().promote_snapshot(report->snapshot.id, call.actor, call.now);
    if (!promoted) return failed(promoted.error());
    // The report was made before the promotion, so its snapshot is replaced; the audit entry and
    // the reply then describe the promoted one.
    report->snapshot = std::move(*promoted);
    // Only a promotion is announced; an import that stays a candidate sends no frame.
    call.announce(report->snapshot.patch, report->snapshot.id, "promoted");
  }
  // A refused promotion has returned by now, so "promoted": true here means that it took place.
  call.audit("catalog.import", {{"patch", report->snapshot.patch},
                                {"snapshotId", report->snapshot.id},
                                {"created", report->created},
                                {"updated", report->updated},
                                {"unchanged", report->unchanged},
                                {"rejected", report->rejected},
                                {"conflictsOpened", report->conflictsOpened},
                                {"promoted", p.promote}});
  return catalog::write_import_report_value(*report);
}

// A snapshot id given by the caller wins and the patch is then ignored. Otherwise the promoted
// snapshot of the named patch is exported, or that of the default patch when no patch is named.
RpcResult export_bundle(Call& call, ScopeParams& p) {
  std::string snapshot = p.snapshotId;
  if (snapshot.empty()) {
    auto list = call.store().list_patches();
    if (!list) return failed(list.error());
    const auto chosen = std::ranges::find_if(*list, [&](const catalog::GamePatch& g) {
      return p.patch.empty() ? g.isDefault : g.code == p.patch;
    });
    // An unknown patch, no default patch and a patch with nothing promoted all give the same 409.
    // The end test must come first, since chosen may not be dereferenced there.
    if (chosen == list->end() || chosen->promotedSnapshotId.empty())
      return std::unexpected(RpcError::make(409, "nothing promoted to export"));
    snapshot = chosen->promotedSnapshotId;
  }
  return reply(call.store().export_snapshot(snapshot, p.kinds, call.now));
}

RpcResult promote(Call& call, ScopeParams& p) {
  auto snap = call.store().promote_snapshot(p.id, call.actor, call.now);
  if (!snap) return failed(snap.error());
  // Patch and id come from the stored snapshot, because the request names the snapshot only.
  call.announce(snap->patch, snap->id, "promoted");
  call.audit("catalog.promote", {{"patch", snap->patch}, {"snapshotId", snap->id}});
  return wire::reply_with(*snap);
}

RpcResult reject(Call& call, ScopeParams& p) {
  return reply(call.store().reject_snapshot(p.id, call.actor, call.now));
}

RpcResult rollback(Call& call, ScopeParams& p) {
  auto again = call.store().rollback_patch(p.patch, call.actor, call.now);
  if (!again) return failed(again.error());
  // The store may succeed without handing back a snapshot. The frame and the audit entry then
  // carry an empty id, and the reply has null under "promoted".
  const std::string id = *again ? (*again)->id : std::string();
  call.announce(p.patch, id, "rolledBack");
  call.audit("catalog.rollback", {{"patch", p.patch}, {"promotedSnapshotId", id}});
  return json{{"promoted", *again ? wire::reply_with(**again) : json(nullptr)}};
}

RpcResult ensure_patch(Call& call, PatchParams& p) {
  return reply(call.store().ensure_patch(p.code, p.channel, p.releasedAt, call.now));
}

RpcResult set_default_patch(Call& call, PatchParams& p) {
  auto list = call.store().set_default_patch(p.code);
  if (!list) return failed(list.error());
  // The snapshot id is left empty, since the change concerns the patch and not one snapshot.
  call.announce(p.code, "", "defaultPatch");
  return wire::reply_with(*list);
}

RpcResult resolve_conflict(Call& call, ResolveParams& p) {
  auto conflict = call.store().resolve_conflict(p.id, p.choice, call.actor, call.now);
  if (!conflict) return failed(conflict.error());
  // The request holds just the conflict's id and the choice, so the patch to announce is taken
  // from the stored conflict.
  call.announce(conflict->patch, "", "conflict");
  return wire::reply_with(*conflict);
}

// Answers with the entity read again after the write, so the caller sees the override's effect,
// and not merely that it was stored.
RpcResult set_override(Call& call, OverrideParams& p) {
  if (auto set = call.store().set_local_override(p.entityId, p.patch, p.field, p.value, call.actor, call.now,
                                                 p.note);
      !set)
    return failed(set.error());
  call.announce(p.patch, "", "override");
  // The override stays stored and announced even when this read fails.
  return reply(call.store().entity(p.entityId, p.patch, ""));
}

// --- providers, raw records and sync runs ------------------------------------------

RpcResult providers(Call& call) { return reply(call.store().list_providers()); }

RpcResult provider_permission(Call& call, ScopeParams& p) {
  auto permission = call.store().provider_permission(p.providerId);
  if (!permission) return failed(permission.error());
  // A provider without a permission entry is answered with null, not with an error.
  return json{{"providerId", p.providerId},
              {"permission", *permission ? catalog::write_provider_permission_value(**permission) : json(nullptr)}};
}

RpcResult provider_secret(Call& call, ScopeParams& p) {
  // A server without a secrets directory gets the same 500 text as a failing store, so the caller
  // cannot tell the two apart.
  if (!call.state.secrets_dir) return std::unexpected(RpcError::make(500, "catalog storage failed"));
  return wire::reply_with(provider_secrets::provider_secret_status(*call.state.secrets_dir, p.providerId));
}

RpcResult set_provider_state(Call& call, ScopeParams& p) {
  auto provider = call.store().set_provider_state(p.providerId, p.state, call.now);
  if (!provider) return failed(provider.error());
  call.audit("catalog.setProviderState", {{"providerId", p.providerId}, {"state", p.state}});
  return wire::reply_with(*provider);
}

RpcResult records(Call& call, ScopeParams& p) {
  // The default is chosen first, then the cap, then the cast: 0 becomes 100, 250 stays, 5000
  // becomes 1000. Capping before the cast keeps a huge unsigned value from turning into a negative
  // limit.
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(p.limit == 0 ? 100 : p.limit, 1000));
  return reply(call.store().list_provider_records(p.providerId, p.kind, limit));
}

RpcResult record_payload(Call& call, ScopeParams& p) {
  auto payload = call.store().provider_record_payload(p.id);
  if (!payload) return failed(payload.error());
  return json{{"id", p.id}, {"payload", std::move(*payload)}};
}

RpcResult sync(Call& call, SyncParams& p) {
  catalog_sync::SyncJob job{p.providerId, p.patch, p.kinds, call.actor, {}, p.dryRun};
  // The id handed back is the one catalog.syncRunLog and catalog.syncCancel take as their id.
  auto id = catalog_sync::start_sync_run(call.state, std::move(job));
  if (!id) return failed(id.error());
  call.audit("catalog.sync", {{"runId", *id}});
  return json{{"runId", *id}, {"httpEnabled", true}};
}

RpcResult sync_cancel(Call& call, ScopeParams& p) {
  // An id that cannot be cancelled is a 404. On success the reply says cancelling, as the request
  // to stop has been taken; whether the run is over is told by "running" in catalog.syncRunLog.
  if (!catalog_sync::cancel_sync_run(p.id)) return std::unexpected(RpcError::make(404, "no such running sync"));
  call.audit("catalog.syncCancel", {{"runId", p.id}});
  return json{{"runId", p.id}, {"cancelling", true}};
}

RpcResult sync_runs(Call& call, ScopeParams& p) {
  // The filter is passed on even when providerId is empty; a limit of 0 asks for 50 runs.
  auto runs = call.store().list_sync_runs(p.providerId, p.limit == 0 ? 50 : p.limit);
  if (!runs) return failed(runs.error());
  json list = json::array();
  for (const auto& run : *runs) list.push_back(catalog::write_sync_run_value(run));
  // Suggested refresh intervals in hours per entity kind.
  static const json refresh_hours{{"armor", 168},   {"commodity", 168}, {"component", 168},   {"faction", 2160},
                                  {"item", 168},    {"location", 720},  {"manufacturer", 2160}, {"mission", 168},
                                  {"ship", 168},    {"starmap_object", 720}, {"vehicle", 168}, {"weapon", 168}};
  // The intervals are advice for the client and the same for every caller; the table is built
  // once, at the first call.
  return json{{"runs", std::move(list)}, {"httpEnabled", true}, {"refreshHours", refresh_hours}};
}

RpcResult sync_run_log(Call& call, ScopeParams& p) {
  auto log = call.store().sync_run_log(p.id);
  if (!log) return failed(log.error());
  // "running" is asked of the sync module, while the log text comes from the store.
  return json{{"id", p.id}, {"log", std::move(*log)}, {"running", catalog_sync::is_running(p.id)}};
}

RpcResult auto_refresh(Call& call, AutoRefreshParams& p) {
  // One method both reads and writes: with set the given values are stored and the result
  // answered, without it the stored setting is just looked up. Either way the rest of the method
  // works on the same type.
  auto setting = p.set ? call.store().set_auto_refresh(p.providerId, {p.enabled, p.everyHours, p.kinds, p.autoPromote})
                       : call.store().auto_refresh(p.providerId);
  if (!setting) return failed(setting.error());
  json value = catalog::write_auto_refresh_value(*setting);
  value["providerId"] = p.providerId;
  // Audited before httpEnabled is added, so the entry holds the setting and its provider only;
  // reading the setting leaves no entry.
  if (p.set) call.audit("catalog.autoRefresh", value);
  value["httpEnabled"] = true;
  return value;
}

// One row of the method table. manage_server is enforced by handle_catalog before run is called;
// the methods themselves do not check it again.
struct Method {
  std::string_view name;
  bool manage_server;
  // One signature for all rows. Methods with parameters get it through with_params below; patches
  // and providers match it directly and never look at their params.
  RpcResult (*run)(Call&);
};

// Reads the method's parameter record, then runs it.
template <class P, RpcResult (*F)(Call&, P&)>
RpcResult with_params(Call& call) {
  // The record type and the method are template arguments, so each instantiation is a plain
  // function that fits the table. A read error returns here and the method does not run.
  auto params = call.read<P>();
  if (!params) return std::unexpected(params.error());
  return F(call, *params);
}

// Sorted by name (byte order) for the lookup.
constexpr std::array<Method, 30> kMethods{{
    {"catalog.autoRefresh", true, &with_params<AutoRefreshParams, &auto_refresh>},
    {"catalog.conflicts", false, &with_params<ScopeParams, &conflicts>},
    {"catalog.coverage", false, &with_params<ScopeParams, &coverage>},
    {"catalog.ensurePatch", true, &with_params<PatchParams, &ensure_patch>},
    {"catalog.export", true, &with_params<ScopeParams, &export_bundle>},
    {"catalog.get", false, &with_params<ScopeParams, &get>},
    {"catalog.import", true, &with_params<ImportParams, &import_into_candidate>},
    {"catalog.patches", false, &patches},
    {"catalog.prices", false, &with_params<catalog::CatalogPricesQuery, &prices>},
    {"catalog.promote", true, &with_params<ScopeParams, &promote>},
    {"catalog.providerPermission", true, &with_params<ScopeParams, &provider_permission>},
    {"catalog.providerSecret", true, &with_params<ScopeParams, &provider_secret>},
    {"catalog.providers", false, &providers},
    {"catalog.recordPayload", true, &with_params<ScopeParams, &record_payload>},
    {"catalog.records", true, &with_params<ScopeParams, &records>},
    {"catalog.reject", true, &with_params<ScopeParams, &reject>},
    {"catalog.relationships", false, &with_params<EntityScopeParams, &relationships>},
    {"catalog.resolve", false, &with_params<ScopeParams, &resolve>},
    {"catalog.resolveConflict", true, &with_params<ResolveParams, &resolve_conflict>},
    {"catalog.rollback", true, &with_params<ScopeParams, &rollback>},
    {"catalog.search", false, &with_params<catalog::CatalogSearchQuery, &search>},
    {"catalog.setDefaultPatch", true, &with_params<PatchParams, &set_default_patch>},
    {"catalog.setOverride", true, &with_params<OverrideParams, &set_override>},
    {"catalog.setProviderState", true, &with_params<ScopeParams, &set_provider_state>},
    {"catalog.snapshots", false, &with_params<ScopeParams, &snapshots>},
    {"catalog.sync", true, &with_params<SyncParams, &sync>},
    {"catalog.syncCancel", true, &with_params<ScopeParams, &sync_cancel>},
    {"catalog.syncRunLog", true, &with_params<ScopeParams, &sync_run_log>},
    {"catalog.syncRuns", false, &with_params<ScopeParams, &sync_runs>},
    {"catalog.validate", true, &with_params<ImportParams, &validate>},
}};

// A row added out of order stops the build instead of making some names unreachable at run time.
// Equal names would pass this check, and the lookup would then find only the first.
static_assert(std::ranges::is_sorted(kMethods, {}, &Method::name), "the method table is looked up by bisection");

constexpr std::string_view kPrefix = "catalog.";

}  // namespace

// Declines names of other families with an empty answer, so the caller can try another module.
// Once the prefix matches, the answer is final, even for an unknown method.
rpc::ModuleAnswer try_handle_catalog(std::string_view method, nlohmann::json params, const server::AppState& state,
                                     std::string_view user_id) {
  if (!method.starts_with(kPrefix)) return std::nullopt;
  return handle_catalog(method, std::move(params), state, user_id);
}

rpc::RpcResult handle_catalog(std::string_view method, nlohmann::json params, const server::AppState& state,
                              std::string_view user_id) {
  // The clock is read once, so all writes of a call carry the same time, such as an import and the
  // promotion after it.
  Call call{method, std::move(params), state, std::string(user_id), common::now_rfc3339()};
  // Finds the first name not less than the one asked for, which need not be equal:
  // "catalog.import2" lands on "catalog.patches", and a name past the last row lands on the end.
  // Both tests below are therefore needed.
  const auto it = std::ranges::lower_bound(kMethods, method, {}, &Method::name);
  if (it == kMethods.end() || it->name != method)
    return std::unexpected(RpcError::make(404, "unknown method " + std::string(method)));
  // Before the params are read: a caller without the right always gets 403.
  if (it->manage_server)
    if (auto allowed = require_manage_server(state, user_id); !allowed) return std::unexpected(allowed.error());
  return it->run(call);
}

// Returns nothing on success, so callers test the result and pass the error on.
std::expected<void, rpc::RpcError> require_manage_server(const server::AppState& state, std::string_view user_id) {
  if (state.auth->has_permission(user_id, auth::Permission::manageServer)) return {};
  return std::unexpected(RpcError::make(403, "capability manageServer required"));
}

rpc::RpcError catalog_error_to_rpc(const catalog::CatalogError& error) {
  using Kind = catalog::CatalogError::Kind;
  // The first three kinds are the caller's to handle and return at once; the text of Invalid and
  // Conflict is passed on, that of NotFound is replaced by a fixed one. A database error leaves
  // the switch: its detail goes to standard error and the caller sees only a general 500.
  switch (error.kind) {
    case Kind::NotFound: return RpcError::make(404, "not found");
    case Kind::Invalid: return RpcError::make(400, error.message);
    case Kind::Conflict: return RpcError::make(409, error.message);
    case Kind::Sqlite: break;
  }
  std::cerr << "[catalog] storage error: " + error.sqlite.message + "\n" << std::flush;
  return RpcError::make(500, "catalog storage failed");
}

// The methods here send promoted, rolledBack, defaultPatch, conflict or override as what;
// snapshot_id is empty for the last three. The texts are copied into the JSON, so the views need
// only last for the call.
records::Envelope catalog_changed_frame(std::string_view patch, std::string_view snapshot_id, std::string_view what) {
  return hub::event_frame("catalogChanged", nlohmann::json{{"patch", std::string(patch)},
                                                           {"snapshotId", std::string(snapshot_id)},
                                                           {"what", std::string(what)}});
}

}  // namespace catalog_rpc
