// The catalogue search: one page of a snapshot's entities, narrowed by kinds,
// manufacturer and free text (FTS5 prefix terms ranked by bm25), each hit with
// a summary of its resolved fields.

#include <algorithm>
#include <array>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "internal.hpp"
#include "wire/writer.hpp"

namespace catalog {

using detail::Result;
using detail::Row;
using detail::Statements;

namespace {

// One row serves up to two kinds and names up to seven fields. Members not given in the
// initializer are empty views, which is what marks the unused slots.
struct SummaryFields {
  std::array<std::string_view, 2> kinds;
  std::array<std::string_view, 7> fields;
};

// Empty slots end a list.
constexpr std::array<SummaryFields, 9> kSummaries{{
    {{"ship", "vehicle"},
     {"role", "career", "cargoCapacityScu", "crewMin", "crewMax", "size", "productionStatus"}},
    {{"item", "armor"}, {"itemType", "subType", "size", "grade", "classification"}},
    {{"weapon", "component"}, {"itemType", "subType", "size", "grade", "classification"}},
    {{"commodity"}, {"commodityKind", "tier", "boxSizesScu", "isMineable", "isHarvestable"}},
    {{"location"}, {"locationType", "parentName", "systemName", "quantumTravel"}},
    {{"shop", "terminal"}, {"terminalType", "locationName", "systemName", "isPlayerOwned", "maxContainerSizeScu"}},
    {{"mission"}, {"missionGiver", "faction", "rewardScope", "rewardMin", "hasHauling", "illegal"}},
    {{"faction"}, {"factionType", "lawful"}},
    {{"manufacturer"}, {"code"}},
}};
constexpr SummaryFields kStarmap{{"starmap_object"}, {"objectType", "systemName", "designation"}};

// Returns a pointer into constant tables, so it stays valid, or nullptr for a kind without a list.
// The empty kind is turned away first because it would equal a blank second slot and return the
// commodity row.
const SummaryFields* summary_of(std::string_view kind) {
  if (kind.empty()) return nullptr;
  if (kind == kStarmap.kinds[0]) return &kStarmap;
  for (const auto& s : kSummaries)
    if (s.kinds[0] == kind || s.kinds[1] == kind) return &s;
  return nullptr;
}

// Shared by both queries in search(), so ?2 and ?3 must keep their meaning in each. '[]' and ''
// switch the filters off. NOCASE folds ASCII letters alone.
constexpr std::string_view kFilters =
    " AND (?2 = '[]' OR e.kind IN (SELECT value FROM json_each(?2))) AND (?3 = '' OR e.manufacturer = ?3 COLLATE "
    "NOCASE)";

}  // namespace

// Copies the listed fields that are present. If none is, or the kind has no list, it falls back to
// the first four fields that are not arrays, so a hit with such fields still shows something.
nlohmann::json entity_summary(std::string_view kind, const nlohmann::json& fields) {
  nlohmann::json out = nlohmann::json::object();
  if (!fields.is_object()) return out;
  if (const SummaryFields* s = summary_of(kind))
    for (std::string_view name : s->fields) {
      // A list with all seven slots filled has no empty one to stop at and ends with the array
      // instead.
      if (name.empty()) break;
      if (auto it = fields.find(name); it != fields.end()) out[std::string(name)] = *it;
    }
  if (!out.empty()) return out;
  for (auto it = fields.begin(); it != fields.end() && out.size() < 4; ++it)
    if (!it->is_array()) out[it.key()] = *it;
  return out;
}

std::expected<CatalogSearchResult, CatalogError> CatalogStore::search(const CatalogSearchQuery& query) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto scope = resolve_snapshot(*db, query.patch, "");
  if (!scope) return std::unexpected(scope.error());
  // No limit given (0) means 50, and larger requests are capped: 600 becomes 500.
  const auto limit = static_cast<std::int64_t>(query.limit == 0 ? 50 : std::min<std::uint64_t>(query.limit, 500));
  // SQLite's bound is a signed 64-bit offset; anything larger is past the end anyway.
  const auto offset = static_cast<std::int64_t>(std::min<std::uint64_t>(query.offset, INT64_MAX));
  const auto known = entity_kinds();
  // An unknown kind is reported as an error; passed on to the filter, it would just match nothing.
  for (const auto& k : query.kinds)
    if (std::ranges::find(known, k) == known.end()) return std::unexpected(CatalogError::invalid("unknown kind " + k));
  // Bound as one JSON text that json_each unpacks, so the SQL stays the same for any number of
  // kinds.
  const std::string kinds = wire::write_text(query.kinds);

  std::string match;
  // Terms are joined with AND, so an entity has to match each of them. A query that yields no
  // terms leaves `match` empty and takes the plain listing below.
  for (const auto& term : fts_prefix_terms(fold_text(query.query))) {
    if (!match.empty()) match += " AND ";
    match += term;
  }

  Statements st(*db);
  using Hit = std::pair<std::string, double>;
  Result<std::int64_t> total = 0;
  Result<std::vector<Hit>> page;
  // Refers into `scope`, which must stay unchanged until the result is built.
  const std::string& snapshot = scope->second;
  if (!match.empty()) {
    const std::string from =
        "FROM cat_fts JOIN cat_snapshot_versions sv ON sv.entity_id = cat_fts.entity_id AND sv.snapshot_id = ?1 "
        "JOIN cat_entities e ON e.id = cat_fts.entity_id WHERE cat_fts MATCH ?6" +
        std::string(kFilters);
    // The count uses neither ?4 nor ?5, but the match text sits at ?6, so limit and offset are
    // passed to fill the places before it. The total therefore covers all pages.
    total = st.count("SELECT COUNT(*) " + from, snapshot, kinds, query.manufacturer, limit, offset, match);
    if (!total) return std::unexpected(total.error());
    // bm25 gives lower numbers to better matches, so ascending order puts the best first. Its
    // weights go by the column order of cat_fts: the first two columns count for nothing and the
    // third, at 10.0, for the most.
    page = st.collect<Hit>([](Row& r) { return Hit{r.text(0), r.real(1)}; },
                           "SELECT cat_fts.entity_id, bm25(cat_fts, 0, 0, 10.0, 5.0, 4.0, 2.0, 3.0) AS rank " + from +
                               " ORDER BY rank, e.name COLLATE NOCASE LIMIT ?4 OFFSET ?5",
                           snapshot, kinds, query.manufacturer, limit, offset, match);
  } else {
    const std::string from =
        "FROM cat_snapshot_versions sv JOIN cat_entities e ON e.id = sv.entity_id WHERE sv.snapshot_id = ?1" +
        std::string(kFilters);
    total = st.count("SELECT COUNT(*) " + from, snapshot, kinds, query.manufacturer);
    if (!total) return std::unexpected(total.error());
    // Without search terms there is nothing to rank, so each hit gets 0.0 and the order is by
    // kind, then name.
    page = st.collect<Hit>([](Row& r) { return Hit{r.text(0), 0.0}; },
                           "SELECT e.id " + from + " ORDER BY e.kind, e.name COLLATE NOCASE LIMIT ?4 OFFSET ?5",
                           snapshot, kinds, query.manufacturer, limit, offset);
  }
  if (!page) return std::unexpected(page.error());

  CatalogSearchResult result{scope->first, snapshot, *total, {}};
  result.hits.reserve(page->size());
  for (auto& [id, rank] : *page) {
    auto rows = st.collect<CatalogSearchHit>(
        [](Row& r) {
          CatalogSearchHit h;
          h.kind = r.text(0);
          h.name = r.text(1);
          h.slug = r.text(2);
          h.manufacturer = r.text(3);
          return h;
        },
        "SELECT kind, name, slug, manufacturer FROM cat_entities WHERE id = ?1", id);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) continue;  // the entity row went away between the statements
    CatalogSearchHit hit = std::move(rows->front());
    // `id` is spent after this move; the lookups below use hit.id.
    hit.id = std::move(id);
    hit.rank = rank;
    auto text = st.text(detail::version_fields_sql, snapshot, hit.id);
    if (!text) return std::unexpected(text.error());
    nlohmann::json fields = *text ? detail::read_fields_object(**text) : nlohmann::json::object();
    // Overrides are laid over the stored fields before the summary is taken, so it shows the
    // resolved values. The patch is the one resolved above, as query.patch may be empty.
    if (auto r = detail::lay_overrides(st, hit.id, result.patch, fields); !r) return std::unexpected(r.error());
    hit.summary = entity_summary(hit.kind, fields);
    auto conflicts = detail::open_conflicts(st, hit.id, result.patch);
    if (!conflicts) return std::unexpected(conflicts.error());
    hit.openConflicts = *conflicts;
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace catalog
