// The Star Citizen Wiki fetch of a sync run: the patch, then the list
// resources page by page, each page's raw records kept in one transaction,
// then one import of everything mapped.

#include <algorithm>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_sync.hpp"
#include "catalog/scwiki_map.hpp"
#include "catalog/text.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace catalog_sync {

namespace {

using catalog::CatalogError;
using nlohmann::json;

// One list endpoint of the wiki. The path builds the request URL, picks the mapping and keys the
// run's counts; the kind stored with a raw record is the mapped entity's, not this one.
struct WikiResource {
  std::string_view path;
  std::string_view kind;  // what the job's kinds filter names it by
  // Upper bound on the page size for this resource; the run's own limit can lower it further but
  // never raise it.
  std::uint32_t pageCap;
};

// Fetched in this order. Kinds may repeat: a job filtered to "weapon" fetches both vehicle-weapons
// and weapons, and their counts stay apart because they are kept by path.
constexpr WikiResource kWikiResources[] = {
    {"manufacturers", "manufacturer", 200},   {"factions", "faction", 200},
    {"vehicles", "ship", 50},                 {"ground-vehicles", "vehicle", 200},
    {"vehicle-items", "component", 200},      {"vehicle-weapons", "weapon", 200},
    {"weapons", "weapon", 200},               {"armor", "armor", 200},
    {"items", "item", 200},                   {"commodities", "commodity", 200},
    {"starsystems", "starmap_object", 200},   {"celestial-objects", "starmap_object", 200},
    {"locations", "location", 200},           {"missions", "mission", 200},
};

// The result points into `v`, so it is valid only while that document lives and is unchanged. A
// member holding JSON null still gives a pointer; callers check the type themselves.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Takes a null `v`, and gives "" for a member that is missing or not a string, so optional fields
// never fail the run.
std::string string_member(const json* v, std::string_view key) {
  const json* m = v != nullptr ? member(*v, key) : nullptr;
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// "meta"."last_page" when it is a whole number of at least 0 (saturated to
// the page counter's range); otherwise this page is the last.
std::uint32_t last_page(const json& page, std::uint32_t current) {
  const json* meta = member(page, "meta");
  const json* last = meta != nullptr ? member(*meta, "last_page") : nullptr;
  if (last == nullptr) return current;
  // Tested before the signed case because is_number_integer is true for unsigned values too, and
  // one above the signed range would come out wrong there.
  if (last->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(last->get<std::uint64_t>(),
                                                              std::numeric_limits<std::uint32_t>::max()));
  if (last->is_number_integer() && last->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(last->get<std::int64_t>(), std::numeric_limits<std::uint32_t>::max()));
  return current;
}

}  // namespace

// Errors return at once, so a failure on a late page means no import: the entities gathered so far
// are dropped.
std::expected<void, CatalogError> fetch_scwiki(FetchContext& cx) {
  const auto& job = cx.job;
  const auto request = [&](const std::string& url) {
    return fetch_with_retry(cx.get, cx.clock, cx.limits, cx.pacer, cx.cancel, url, job.headers, cx.log);
  };
  // Paths are appended as "/api/...", so a trailing slash would double it. Checked before the
  // first request, which carries the job's headers.
  if (!cx.base.starts_with("https://") || cx.base.ends_with('/'))
    return conflict("QUORVANE_SCWIKI_API_BASE must be an https:// address without a trailing slash");

  // 1: the patch, the job's or the service's default version.
  std::expected<catalog::GamePatch, CatalogError> settled = std::unexpected(CatalogError::not_found());
  // A patch named by the job needs no request. Both branches assign `settled`, so its initial
  // not_found is never what the caller sees.
  if (!job.patch.empty()) {
    settled = cx.store.ensure_patch(job.patch, "", "", catalog::sync::now_rfc3339());
  } else {
    auto answer = request(cx.base + "/api/game-versions/default");
    if (!answer) return conflict(answer.error());
    auto parsed = wire::parse_json(answer->body);
    if (!parsed) return conflict(fmt::format("game-versions/default: {}", parsed.error().text()));
    const json* data = member(*parsed, "data");
    const json* code = data != nullptr ? member(*data, "code") : nullptr;
    if (code == nullptr || !code->is_string()) return conflict("game-versions/default returned no code");
    settled = cx.store.ensure_patch(code->get<std::string>(), string_member(data, "channel"),
                                    string_member(data, "released_at"), catalog::sync::now_rfc3339());
  }
  if (!settled) return std::unexpected(settled.error());
  // The code as the store keeps it, so records and the import name one patch.
  const std::string patch = settled->code;

  // 2: recorded on the run; the run's writes share this connection.
  auto db = cx.store.connect();
  if (!db) return std::unexpected(db.error());
  if (auto set = catalog::CatalogStore::set_run_patch(*db, cx.runId, patch); !set) return std::unexpected(set.error());
  cx.log.push_back(fmt::format("patch {}", patch));

  // 3: the resources, page by page.
  std::vector<catalog::ImportEntity> entities;
  // Encoded for the query string only; the store and the import get the plain code.
  const std::string version = catalog::sync::percent_encode(patch);
  for (const auto& resource : kWikiResources) {
    // An empty filter means every resource. A skipped one gets no entry in the counts.
    if (!job.kinds.empty() && !has(job.kinds, resource.kind)) continue;
    // With a run limit of 100, vehicles are asked for 50 at a time and the others 100.
    const std::uint32_t size = std::min(cx.limits.maxPageSize, resource.pageCap);
    std::uint64_t count = 0;
    // Pages count from 1; the loop ends only at the break below or by an error.
    for (std::uint32_t page = 1;; ++page) {
      if (cx.cancel.load()) return conflict("cancelled");
      auto answer = request(fmt::format("{}/api/{}?page%5Bnumber%5D={}&page%5Bsize%5D={}&version={}", cx.base,
                                        resource.path, page, size, version));
      if (!answer) return conflict(answer.error());
      auto parsed = wire::parse_json(answer->body);
      if (!parsed)
        return conflict(fmt::format("{} page {}: invalid JSON: {}", resource.path, page, parsed.error().text()));
      const json* data = member(*parsed, "data");
      // A missing "data", or one that is no array, is taken as an empty page, which ends this
      // resource without an error.
      const json elements = data != nullptr && data->is_array() ? *data : json::array();
      const std::uint32_t last = last_page(*parsed, page);
      const std::string fetched_at = catalog::sync::now_rfc3339();

      // Filled in step: entry i of both lists comes from the same element, which the pairing with
      // `refs` below relies on.
      std::vector<catalog::RawRecord> raw;
      std::vector<catalog::CatalogBundleEntity> mapped;
      for (const auto& element : elements) {
        // An element that maps to nothing is neither kept nor counted, though the page's log line
        // includes it in its size.
        auto e = scwiki::map_record(resource.path, element);
        if (!e) continue;
        // Counted before the dry-run check, so that a dry run has a total to report.
        ++count;
        if (job.dryRun) continue;
        // Must come before the move on the next line, which empties `e`.
        raw.push_back({e->kind, catalog::effective_external_id(*e), wire::to_text(element)});
        mapped.push_back(std::move(*e));
      }
      auto refs = keep_raw_records(cx, *db, patch, fetched_at, raw);
      if (!refs) return std::unexpected(refs.error());
      // Each entity carries the id of its raw record, so the raw records have to be stored first.
      for (std::size_t i = 0; i < mapped.size(); ++i)
        entities.push_back({std::move(mapped[i]), (*refs)[i].id, fetched_at});
      cx.log.push_back(fmt::format("{} page {}/{}: {} records ({} ms)", resource.path, page, last, elements.size(),
                                   answer->elapsedMs));
      // With a last_page of 3, pages 1 to 3 are fetched; without one, only page 1. An empty page
      // stops a service that claims more pages than it has. As `last` fits the counter, `page`
      // cannot wrap.
      if (page >= last || elements.empty()) break;
    }
    cx.outcome.perKind[std::string(resource.path)] += count;
  }

  // 4: the dry run's count, or one import.
  if (job.dryRun) {
    // A sum of mapped records, with no check for duplicates: an entity listed by two resources
    // counts twice.
    std::uint64_t would = 0;
    for (const auto& [path, n] : cx.outcome.perKind) would += n;
    cx.log.push_back(fmt::format("dry run: {} entities would be imported; nothing written", would));
    return {};
  }
  const std::string note = fmt::format("sync {} by {} ({} raw new, {} deduplicated)", cx.runId, job.startedBy,
                                       cx.outcome.rawNew, cx.outcome.deduplicated);
  return import_candidate(cx, patch, note, std::move(entities));
}

}  // namespace catalog_sync
