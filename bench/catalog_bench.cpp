// Catalogue import figures on a real catalog.db: a 50,000-entity bundle into
// an empty store, the same bundle again, a second provider with 10 % changed
// values, 5,000 new entities on top; the search-row rewrite per entity against
// the batched one; relationship carry-over and listing as history grows.
// Read figures over a promoted snapshot of the same size: search latency by
// query shape, prices of one commodity at 2,000 terminals, the export.
//
//   catalog_bench [entities=50000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "wire/schema.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file that cannot be sized counts as 0 instead of throwing, so a write-ahead log that does not
// exist can be printed like any other size.
double mib(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(n) / (1 << 20);
}

// Entity i of a provider: ~20 fields, 2 aliases, keys by kind.
catalog::CatalogBundleEntity make_entity(std::size_t i, const std::string& provider, bool changed) {
  const auto kinds = catalog::entity_kinds();
  catalog::CatalogBundleEntity e;
  // Kinds are dealt out in turn, so they are spread evenly over a run of consecutive numbers and
  // entity i has the same kind under every provider.
  e.kind = std::string(kinds[i % kinds.size()]);
  e.name = "Entity " + std::to_string(i) + " Mk II";
  e.externalId = provider + "-" + std::to_string(i);
  e.slug = "entity-" + std::to_string(i);
  e.className = "ENT_" + std::to_string(i);
  e.manufacturer = "Maker " + std::to_string(i % 40);
  json f = json::object();
  // The values follow from i alone, so building the same entity twice gives the same fields.
  // Entity 3 gets int_0 = 21 up to int_7 = 28.
  for (int k = 0; k < 8; ++k) f["int_" + std::to_string(k)] = static_cast<std::int64_t>(i * 7 + k);
  for (int k = 0; k < 6; ++k) f["real_" + std::to_string(k)] = static_cast<double>(i) * 0.25 + k;
  for (int k = 0; k < 4; ++k) f["text_" + std::to_string(k)] = "value " + std::to_string(i + k);
  f["flags"] = json::array({true, false, static_cast<std::int64_t>(i % 3)});
  f["size"] = static_cast<std::int64_t>(i % 9);
  // Just one field differs in a changed entity. The plain int_0 is i * 7 and so never negative,
  // which makes -1 a real change even for entity 0.
  if (changed) f["int_0"] = static_cast<std::int64_t>(-1);
  e.fields.value = std::move(f);
  if (provider == "manual") {
    e.aliases.push_back({"", "slug", "alt-" + std::to_string(i), ""});
    e.aliases.push_back({"", "name", "entity " + std::to_string(i) + " alt", "manual"});
  } else {
    // This alias carries the external id that the manual provider gives to its own entity i. It is
    // the link by which a second provider's entity can be matched to the one already stored.
    e.aliases.push_back({"manual", "external_id", "manual-" + std::to_string(i), "exact"});
    e.aliases.push_back({"", "slug", "other-" + std::to_string(i), ""});
  }
  return e;
}

// Returns the bundle as text, the form that import_step hands to the store. With change_tenth, the
// entities whose number divides by ten are changed: 0, 10, 20 and so on, 5,000 of 50,000.
std::string bundle(const std::string& provider, std::size_t first, std::size_t count, bool change_tenth) {
  catalog::CatalogBundle b;
  b.schema = "quorvane.catalog/1";
  b.patch = "4.1";
  b.providerId = provider;
  for (std::size_t i = first; i < first + count; ++i)
    b.entities.push_back(make_entity(i, provider, change_tenth && i % 10 == 0));
  return wire::write_text(b);
}

// Times one import of a finished text; building the text is the caller's work and stays outside
// the figure. A failed import is printed and not promoted, and the caller's next step still runs
// against the store as it then stands.
void import_step(const catalog::CatalogStore& store, const char* what, const std::string& text, std::size_t n,
                 bool promote) {
  const auto t = Clock::now();
  auto report = store.import(text, "bench", common::now_rfc3339());
  const double s = seconds_since(t);
  if (!report) {
    std::printf("%-44s FAILED: %s\n", what, report.error().text().c_str());
    return;
  }
  // The file sizes are read after the import but before the promotion, so they do not include what
  // promoting writes. The rate uses the n passed in, not a count from the report.
  std::printf("%-40s %7.2f s %8.0f entities/s  db %6.1f MiB + wal %6.1f MiB  created %lld updated %lld "
              "unchanged %lld conflicts %lld\n",
              what, s, static_cast<double>(n) / s, mib(store.path()), mib(store.path().string() + "-wal"),
              static_cast<long long>(report->created), static_cast<long long>(report->updated),
              static_cast<long long>(report->unchanged), static_cast<long long>(report->conflictsOpened));
  // Promotion is left out of the time. It has to come before the next step, so that the next
  // import meets this snapshot as the promoted one.
  if (promote) (void)store.promote_snapshot(report->snapshot.id, "bench", common::now_rfc3339());
}

// The process id keeps runs at the same time apart. Removing the directory first clears what an
// earlier process with the same id may have left, so the store starts empty.
fs::path fresh_dir(const char* tag) {
  auto dir = fs::temp_directory_path() / (std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The steps share one store and build on each other, so their order is part of what is measured:
// moving one changes what the following ones find there.
void imports(std::size_t n) {
  const auto dir = fresh_dir("qv-catalog-bench");
  auto store = catalog::CatalogStore::open(dir / "catalog.db");
  if (!store) return void(std::printf("open failed: %s\n", store.error().text().c_str()));
  const std::string first = bundle("manual", 0, n, false);
  std::printf("bundle of %zu entities: %.1f MiB\n", n, static_cast<double>(first.size()) / (1 << 20));
  import_step(*store, "import into an empty store", first, n, true);
  // On request, the twelve largest tables and indexes by the bytes of their pages. The dbstat
  // table exists only in SQLite builds that include it; elsewhere the prepare fails and the loop
  // prints nothing.
  if (std::getenv("QV_BENCH_DBSTAT")) {
    auto db = store->connect();
    auto st = db->prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 12");
    while (st && st->step().value_or(common::sqlite::Step::done) == common::sqlite::Step::row)
      std::printf("  %-40s %8.1f MiB\n", st->column_text(0).c_str(), static_cast<double>(st->column_int64(1)) / (1 << 20));
  }
  import_step(*store, "same bundle again (unchanged)", first, n, true);
  import_step(*store, "second provider, 10 % values changed", bundle("scwiki", 0, n, true), n, true);
  // Numbering starts at n, so no name or external id repeats one from the earlier steps. The rate
  // is worked out over these 5,000, not over the whole store.
  import_step(*store, "5,000 new entities on top", bundle("manual", n, 5000, false), 5000, true);

  // The search row of one entity rewritten on its own (a delete that scans the
  // whole full-text table) against the import's one batched rewrite.
  auto db = store->connect();
  if (!db) return;
  auto ids = db->prepare("SELECT id FROM cat_entities ORDER BY id LIMIT 200");
  std::vector<std::string> sample;
  while (ids && ids->step().value_or(common::sqlite::Step::done) == common::sqlite::Step::row)
    sample.push_back(ids->column_text(0));
  // All rewrites share one transaction that is rolled back, so the figure holds no commit per
  // entity and the search table ends as it was. The rollback itself falls within the time.
  auto t = Clock::now();
  (void)db->exec("BEGIN IMMEDIATE");
  for (const auto& id : sample) (void)catalog::CatalogStore::reindex_entity(*db, id);
  (void)db->exec("ROLLBACK");
  // The mean over the sample is scaled up to n entities below: 2 ms each would be shown as 100 s
  // for 50,000.
  const double per_entity = seconds_since(t) / static_cast<double>(sample.size());
  std::printf("search row rewritten one entity at a time: %.2f ms per entity over %zu rows "
              "(%.0f s for %zu entities)\n",
              per_entity * 1000, n + 5000, per_entity * static_cast<double>(n), n);
  fs::remove_all(dir);
}


// Median and 95th percentile of `fn` over up to `rounds` calls (at most ~5 s).
void latency(const char* what, int rounds, const std::function<bool()>& fn) {
  std::vector<double> ms;
  const auto start = Clock::now();
  // The time limit is checked before a call, never during one, so a slow call can run past it. The
  // first call finds hardly any time gone, which leaves at least one sample for the percentiles.
  for (int i = 0; i < rounds && seconds_since(start) < 5.0; ++i) {
    const auto t = Clock::now();
    if (!fn()) return void(std::printf("%-48s FAILED\n", what));
    ms.push_back(seconds_since(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // Takes the sample at the rounded-down position q * size: of 200 calls, index 100 for the median
  // and 190 for p95. With an even count the median is the upper of the two middle values, not
  // their mean.
  const auto pick = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-48s median %8.2f ms  p95 %8.2f ms  (%zu calls)\n", what, pick(0.5), pick(0.95), ms.size());
}

// Imports from structs instead of text, so no parsing is involved, then promotes the snapshot
// before any read. The reads all run against this one store, whose contents do not change from
// then on.
void reads(std::size_t n) {
  const auto dir = fresh_dir("qv-catalog-bench-reads");
  auto store = catalog::CatalogStore::open(dir / "catalog.db");
  if (!store) return;
  catalog::ImportRequest req;
  req.providerId = "manual";
  req.patch = "4.1";
  req.source = "bench";
  for (std::size_t i = 0; i < n; ++i) req.entities.push_back({make_entity(i, "manual", false), "", "2026-01-01T00:00:00Z"});
  // One commodity priced at 2,000 terminals, both sides.
  constexpr std::size_t kTerminals = 2000;
  catalog::CatalogBundleEntity gold;
  gold.kind = "commodity";
  gold.name = "Gold";
  gold.externalId = "gold";
  req.entities.push_back({gold, "", "2026-01-01T00:00:00Z"});
  // Every terminal gets a buy and a sell price for the same commodity, 4,000 price rows in all.
  // Prices name both ends by external id, so those strings must match the entities added to the
  // same request. The 50 location names are shared by 40 terminals each.
  for (std::size_t t = 0; t < kTerminals; ++t) {
    catalog::CatalogBundleEntity term;
    term.kind = "terminal";
    term.name = "Terminal " + std::to_string(t);
    term.externalId = "term-" + std::to_string(t);
    term.fields.value = json{{"locationName", "Location " + std::to_string(t % 50)}};
    req.entities.push_back({term, "", "2026-01-01T00:00:00Z"});
    for (const char* side : {"buy", "sell"})
      req.prices.push_back({"gold", term.externalId, side, 100.0 + static_cast<double>(t), "scu", 1.0, 1,
                            "2026-01-01T00:00:00Z", "", json::object()});
  }
  // This time runs until the line is printed, so it includes the promotion, unlike the figures of
  // import_step.
  const auto t0 = Clock::now();
  auto report = store->import_bundle(req, "bench", common::now_rfc3339());
  if (!report) return void(std::printf("import failed: %s\n", report.error().text().c_str()));
  (void)store->promote_snapshot(report->snapshot.id, "bench", common::now_rfc3339());
  std::printf("reads over a promoted snapshot of %zu entities (import %.1f s)\n",
              static_cast<std::size_t>(report->snapshot.entityCount), seconds_since(t0));

  // The inner function keeps its own copy of the query, because the parameter is gone by the time
  // latency calls it. Only an error counts as failure; a search that finds nothing is still timed
  // as a success.
  const auto search = [&](catalog::CatalogSearchQuery q) {
    return [&store, q] { return store->search(q).has_value(); };
  };
  latency("search: one-letter prefix \"e\"", 200, search({.query = "e"}));
  latency("search: two words \"entity mk\"", 200, search({.query = "entity mk"}));
  // Entity numbers start at 0, so a run of 31,337 entities or fewer has no entity name with this
  // number in it.
  latency("search: rare word \"31337\"", 200, search({.query = "31337"}));
  latency("search: kinds [ship]", 200, search({.kinds = {"ship"}}));
  latency("search: manufacturer \"maker 7\"", 200, search({.manufacturer = "maker 7"}));
  latency("search: plain listing, offset 0", 200, search({}));
  // The run must be large enough to have 40,000 rows to skip; a small one does not measure a deep
  // page.
  latency("search: plain listing, offset 40,000", 200, search({.offset = 40000}));

  // Two layers to check: the outer one is empty on an error, the inner one when no entity has this
  // alias. Both must hold before the id is taken out.
  const auto gold_id = store->resolve_alias("manual", "external_id", "gold");
  if (!gold_id || !*gold_id) return;
  const std::string id = **gold_id;
  latency("prices: 1 commodity x 2,000 terminals, limit 200", 100,
          [&] { return store->prices({.entityId = id}).has_value(); });
  latency("prices: 1 commodity x 2,000 terminals, limit 1000", 100,
          [&] { return store->prices({.entityId = id, .limit = 1000}).has_value(); });

  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    auto bundle = store->export_snapshot(report->snapshot.id, {}, common::now_rfc3339());
    // Taken before the text is written, so the second figure is the total less this one: 1.4 s in
    // all with 1.0 s here prints as + 0.40 s.
    const double export_s = seconds_since(t);
    if (!bundle) return void(std::printf("export failed: %s\n", bundle.error().text().c_str()));
    const std::string text = wire::write_text(*bundle);
    std::printf("export: %zu entities in %.2f s (+ %.2f s to text), %.1f MiB\n", bundle->entities.size(), export_s,
                seconds_since(t) - export_s, static_cast<double>(text.size()) / (1 << 20));
  }
  fs::remove_all(dir);
}

// Shows how import and listing times move as snapshots pile up. Round 1 brings all entities and
// links; each later round sends a few entities and no links, and is promoted in turn, so the next
// one carries over from it.
void relationship_history() {
  const auto dir = fresh_dir("qv-catalog-bench-rel");
  auto store = catalog::CatalogStore::open(dir / "catalog.db");
  if (!store) return;
  constexpr std::size_t kEntities = 2000;
  catalog::ImportRequest req;
  req.providerId = "manual";
  req.patch = "4.1";
  req.source = "bench";
  for (std::size_t i = 0; i < kEntities; ++i)
    req.entities.push_back({make_entity(i, "manual", false), "", "2026-01-01T00:00:00Z"});
  // Entity i links to i + 7, i + 14 and i + 21, wrapping at the end: 1995 links to 2, 9 and 16.
  // That gives 6,000 links, three out of and three into each entity, none to itself.
  for (std::size_t i = 0; i < kEntities; ++i)
    for (std::size_t k = 1; k <= 3; ++k)
      req.relationships.push_back(
          {"manual-" + std::to_string(i), "manual-" + std::to_string((i + k * 7) % kEntities), "part_of"});
  catalog::ImportRequest later = req;
  later.relationships.clear();  // carried over from the promoted snapshot
  later.entities.resize(10);
  std::printf("relationships: %zu entities, %zu links, re-imported 20 times\n", kEntities, req.relationships.size());
  for (int round = 1; round <= 20; ++round) {
    const auto t = Clock::now();
    auto report = store->import_bundle(round == 1 ? req : later, "bench", common::now_rfc3339());
    const double import_s = seconds_since(t);
    if (!report) return void(std::printf("import failed: %s\n", report.error().text().c_str()));
    (void)store->promote_snapshot(report->snapshot.id, "bench", common::now_rfc3339());
    // The relationship listing of 200 entities in the promoted snapshot.
    auto db = store->connect();
    if (!db) return;
    // One statement with an OR (the planner reads every link of the snapshot),
    // and the same rows read through the two indexes.
    const char* single =
        "SELECT r.kind, CASE WHEN r.from_entity = ?2 THEN r.to_entity ELSE r.from_entity END, e.name, CASE WHEN "
        "r.from_entity = ?2 THEN 'out' ELSE 'in' END FROM cat_relationships r JOIN cat_entities e ON e.id = CASE WHEN "
        "r.from_entity = ?2 THEN r.to_entity ELSE r.from_entity END WHERE r.snapshot_id = ?1 AND (r.from_entity = "
        "?2 OR r.to_entity = ?2) ORDER BY r.kind, e.name";
    // The last condition of the second half skips a link from an entity to itself, which the first
    // half has already given. UNION ALL drops no duplicates, so without it such a link would be
    // listed twice and the row count would differ from the single statement's.
    const char* split =
        "SELECT kind, other, name, direction FROM (SELECT r.kind, r.to_entity AS other, e.name, 'out' AS direction "
        "FROM cat_relationships r JOIN cat_entities e ON e.id = r.to_entity WHERE r.snapshot_id = ?1 AND "
        "r.from_entity = ?2 UNION ALL SELECT r.kind, r.from_entity, e.name, 'in' FROM cat_relationships r JOIN "
        "cat_entities e ON e.id = r.from_entity WHERE r.snapshot_id = ?1 AND r.to_entity = ?2 AND r.from_entity <> "
        "?2) ORDER BY kind, name";
    auto ids = db->prepare("SELECT entity_id FROM cat_snapshot_versions WHERE snapshot_id = ?1 LIMIT 200");
    if (!ids) return;
    (void)ids->bind_all(report->snapshot.id);
    std::vector<std::string> sample;
    while (ids->step().value_or(common::sqlite::Step::done) == common::sqlite::Step::row)
      sample.push_back(ids->column_text(0));
    // Preparing the statement stays outside the time; binding, stepping and counting are inside.
    // The rows are added to the caller's counter, which must start at 0.
    const auto listing = [&](const char* sql, std::size_t& rows) {
      auto list = db->prepare(sql);
      const auto tl = Clock::now();
      for (const auto& id : sample) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before the next id is bound.
        list->reset();
        (void)list->bind_all(report->snapshot.id, id);
        while (list->step().value_or(common::sqlite::Step::done) == common::sqlite::Step::row) ++rows;
      }
      return seconds_since(tl) * 1000;
    };
    // The three counts are printed side by side, so that a listing that is fast because it returns
    // fewer rows shows up.
    std::size_t rows_single = 0, rows_split = 0, rows_store = 0;
    const double single_ms = listing(single, rows_single);
    const double split_ms = listing(split, rows_split);
    const auto tl = Clock::now();
    for (const auto& id : sample)
      if (auto r = store->relationships(id, "4.1", "")) rows_store += r->size();
    const double store_ms = seconds_since(tl) * 1000;
    // The listings run in every round, though only these five are printed.
    if (round == 1 || round == 2 || round == 5 || round == 10 || round == 20) {
      auto c = db->prepare("SELECT COUNT(*) FROM cat_relationships");
      // Shows -1 when the count could not be read, to keep that apart from a table without links.
      const long long stored = c && c->step() ? static_cast<long long>(c->column_int64(0)) : -1;
      std::printf("  import %2d: %6.3f s; listing 200 entities: %7.2f ms one statement, %6.2f ms split, %6.2f ms "
                  "through the store (%zu/%zu/%zu rows); links stored %lld\n",
                  round, import_s, single_ms, split_ms, store_ms, rows_single, rows_split, rows_store, stored);
    }
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each result appear as soon as it is printed, even when the output goes to
  // a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) : 50000;
  const char* only = std::getenv("QV_BENCH_ONLY");  // "imports", "reads" or "relationships"
  // With the variable unset every part runs. A value that matches none of the three names runs
  // nothing.
  const auto wanted = [&](const char* part) { return only == nullptr || std::string(only) == part; };
  if (wanted("imports")) imports(n);
  if (wanted("reads")) reads(n);
  if (wanted("relationships")) relationship_history();
}
