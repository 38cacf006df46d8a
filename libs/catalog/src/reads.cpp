// Reading one snapshot: entity detail with its resolved fields, relationships,
// alias lookup, prices and coverage.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "catalog/store.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"

namespace catalog {

using detail::Result;
using detail::Row;
using detail::Statements;

namespace detail {

// Text that fails to parse, or parses to anything but an object, comes back as an empty object, so
// callers can index the result by field name without testing its type. Both "[1]" and a broken
// string give {}.
nlohmann::json read_fields_object(std::string_view text) {
  auto v = wire::parse_json(text);
  if (!v || !v->is_object()) return nlohmann::json::object();
  return std::move(*v);
}

// Unlike read_fields_object this keeps whatever JSON type was stored: "5" stays the number 5.
// Unparseable text becomes null, so the caller cannot tell it from a stored null.
nlohmann::json read_json_or_null(std::string_view text) {
  auto v = wire::parse_json(text);
  if (!v) return nullptr;
  return std::move(*v);
}

// Changes fields in place, and only once all rows are read, so a failed query leaves it as it was.
// An override replaces a field of the same name or adds a new one. The caller must pass an object
// or null, because indexing any other JSON type by name throws. The table's primary key gives one
// row per field, so the unordered query is enough.
Result<void> lay_overrides(Statements& st, std::string_view entity_id, std::string_view patch,
                           nlohmann::json& fields) {
  using Override = std::pair<std::string, std::string>;
  auto rows = st.collect<Override>([](Row& r) { return Override{r.text(0), r.text(1)}; },
                                   "SELECT field, value_json FROM cat_local_overrides WHERE entity_id = ?1 AND "
                                   "patch = ?2",
                                   entity_id, patch);
  if (!rows) return std::unexpected(rows.error());
  for (auto& [field, value] : *rows) fields[field] = read_json_or_null(value);
  return {};
}

// The partial unique index cat_conflicts_open allows one open row per entity, patch and field, so
// this equals the number of fields in dispute. Conflicts in any other state are not counted.
Result<std::int64_t> open_conflicts(Statements& st, std::string_view entity_id, std::string_view patch) {
  return st.count("SELECT COUNT(*) FROM cat_conflicts WHERE entity_id = ?1 AND patch = ?2 AND state = 'open'",
                  entity_id, patch);
}

}  // namespace detail

namespace {

constexpr std::string_view kAliasesOfEntity =
    "SELECT provider_id, key_kind, key, confidence FROM cat_aliases WHERE entity_id = ?1 ORDER BY provider_id, "
    "key_kind, key";

// Reads by position, so it must keep the column order of kAliasesOfEntity.
CatalogAlias read_alias(Row& r) { return CatalogAlias{r.text(0), r.text(1), r.text(2), r.text(3)}; }

}  // namespace

// Builds the detail in layers: the entity row, the version this snapshot links to, the provenance
// of that version, then the local overrides, aliases and conflict count. The first failure ends
// the call with its error, so a caller never gets a half-filled entity.
std::expected<CatalogEntity, CatalogError> CatalogStore::entity(std::string_view id, std::string_view patch,
                                                                std::string_view snapshot_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto scope = resolve_snapshot(*db, patch, snapshot_id);
  if (!scope) return std::unexpected(scope.error());
  Statements st(*db);
  auto rows = st.collect<CatalogEntity>(
      [](Row& r) {
        // These columns come from cat_entities, which has no snapshot column: name, slug and
        // revision read the same whichever snapshot was asked for. Only the version row read below
        // depends on the snapshot.
        CatalogEntity e;
        e.id = r.text(0);
        e.kind = r.text(1);
        e.name = r.text(2);
        e.slug = r.text(3);
        e.className = r.text(4);
        e.manufacturer = r.text(5);
        e.updatedAt = r.text(6);
        e.revision = r.integer(7);
        return e;
      },
      "SELECT id, kind, name, slug, class_name, manufacturer, updated_at, revision FROM cat_entities WHERE id = ?1",
      id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CatalogError::not_found());
  CatalogEntity e = std::move(rows->front());
  // The later queries use the resolved patch and snapshot, not the arguments as the caller gave
  // them.
  e.patch = scope->first;
  e.snapshotId = scope->second;

  struct Version {
    std::string id;
    std::string fields;
    bool cig = false;
  };
  // The primary key (snapshot_id, entity_id) of the link table yields one row at most, so front()
  // is the version. Several snapshots may link to the same version row, which is why the lookup
  // goes through the link and not through the version's own snapshot_id.
  auto version = st.collect<Version>([](Row& r) { return Version{r.text(0), r.text(1), r.integer(2) != 0}; },
                                     "SELECT v.id, v.fields_json, v.cig_text FROM cat_snapshot_versions sv JOIN "
                                     "cat_entity_versions v ON v.id = sv.version_id WHERE sv.snapshot_id = ?1 AND "
                                     "sv.entity_id = ?2",
                                     e.snapshotId, e.id);
  if (!version) return std::unexpected(version.error());
  // An entity that exists but is not part of this snapshot gets the same error as an unknown id.
  if (version->empty()) return std::unexpected(CatalogError::not_found());
  e.fields = detail::read_fields_object(version->front().fields);
  e.cigText = version->front().cig;

  auto provenance = field_provenance(*db, version->front().id);
  if (!provenance) return std::unexpected(provenance.error());
  for (auto& [field, p] : *provenance) e.provenance.push_back(std::move(p));
  // Has to follow the fields and the provenance, since it replaces entries in both. Run before the
  // assignment to e.fields, the overridden values would be lost.
  if (auto r = local_overrides(*db, e.id, e.patch, e); !r) return std::unexpected(r.error());

  auto aliases = st.collect<CatalogAlias>(read_alias, kAliasesOfEntity, e.id);
  if (!aliases) return std::unexpected(aliases.error());
  e.aliases = std::move(*aliases);
  // Conflicts are kept by patch, so two snapshots of one patch show the same count.
  auto conflicts = detail::open_conflicts(st, e.id, e.patch);
  if (!conflicts) return std::unexpected(conflicts.error());
  e.openConflicts = *conflicts;
  return e;
}

// The query has no ORDER BY; the map puts the fields in name order, which entity() keeps when it
// copies the values into its list.
std::expected<std::map<std::string, FieldProvenance>, CatalogError> CatalogStore::field_provenance(
    sql::Connection& db, std::string_view version_id) {
  Statements st(db);
  auto rows = st.collect<FieldProvenance>(
      [](Row& r) { return FieldProvenance{r.text(0), r.text(1), r.text(2), r.text(3)}; },
      "SELECT field, provider_id, record_id, observed_at FROM cat_field_provenance WHERE version_id = ?1",
      version_id);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, FieldProvenance> out;
  for (auto& p : *rows) {
    // The key is copied out first because the next line moves p, and with it p.field.
    std::string field = p.field;
    out.insert_or_assign(std::move(field), std::move(p));
  }
  return out;
}

// Lays the same rows as detail::lay_overrides, but also records who set each value, so a change to
// how overrides apply concerns both functions. It expects detail to hold its imported fields and
// provenance already.
std::expected<void, CatalogError> CatalogStore::local_overrides(sql::Connection& db, std::string_view entity_id,
                                                                std::string_view patch, CatalogEntity& detail) {
  Statements st(db);
  struct Override {
    std::string field;
    std::string value;
    std::string by;
    std::string at;
  };
  auto rows = st.collect<Override>(
      [](Row& r) { return Override{r.text(0), r.text(1), r.text(2), r.text(3)}; },
      "SELECT field, value_json, set_by, set_at FROM cat_local_overrides WHERE entity_id = ?1 AND patch = ?2",
      entity_id, patch);
  if (!rows) return std::unexpected(rows.error());
  for (auto& o : *rows) {
    // An override whose text does not parse sets the field to null; the imported value does not
    // show through.
    detail.fields[o.field] = detail::read_json_or_null(o.value);
    // Drops the imported source first, so that an overridden field ends with one provenance entry
    // and not two.
    std::erase_if(detail.provenance, [&](const FieldProvenance& p) { return p.field == o.field; });
    // The provenance slots are reused: "override" stands in for the provider, the person who set
    // it for the record id, and the time of setting for the time of observation.
    detail.provenance.push_back(FieldProvenance{o.field, "override", std::move(o.by), std::move(o.at)});
  }
  // Overrides were appended at the end. With "mass" and "size" imported and "mass" overridden, the
  // list reads size, mass at this point, and the sort restores mass, size.
  std::ranges::stable_sort(detail.provenance, {}, &FieldProvenance::field);
  return {};
}

// An entity without links, or an unknown id, gives an empty list and not a not-found error. A link
// from A to B shows as "out" with B's name when A is asked for, and as "in" with A's name when B
// is. The inner joins leave out links whose other end has no entity row.
std::expected<std::vector<CatalogRelationship>, CatalogError> CatalogStore::relationships(
    std::string_view entity_id, std::string_view patch, std::string_view snapshot_id) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto scope = resolve_snapshot(*db, patch, snapshot_id);
  if (!scope) return std::unexpected(scope.error());
  Statements st(*db);
  // Two halves, each on its own index; a link from the entity to itself is
  // listed once, as "out".
  return st.collect<CatalogRelationship>(
      [](Row& r) { return CatalogRelationship{r.text(0), r.text(1), r.text(2), r.text(3)}; },
      "SELECT kind, other, name, direction FROM (SELECT r.kind, r.to_entity AS other, e.name, 'out' AS direction "
      "FROM cat_relationships r JOIN cat_entities e ON e.id = r.to_entity WHERE r.snapshot_id = ?1 AND "
      "r.from_entity = ?2 UNION ALL SELECT r.kind, r.from_entity, e.name, 'in' FROM cat_relationships r JOIN "
      "cat_entities e ON e.id = r.from_entity WHERE r.snapshot_id = ?1 AND r.to_entity = ?2 AND r.from_entity <> "
      "?2) ORDER BY kind, name",
      scope->second, entity_id);
}

// The primary key (provider_id, key_kind, key) allows one row at most, so an alias leads to a
// single entity. Aliases carry no snapshot, so none is resolved here.
std::expected<std::optional<std::string>, CatalogError> CatalogStore::resolve_alias(std::string_view provider_id,
                                                                                    std::string_view key_kind,
                                                                                    std::string_view key) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return st.text("SELECT entity_id FROM cat_aliases WHERE provider_id = ?1 AND key_kind = ?2 AND key = ?3",
                 provider_id, key_kind, key);
}

std::expected<PriceReport, CatalogError> CatalogStore::prices(const CatalogPricesQuery& query) const {
  // One id is enough, and with both a row must match both. Each empty id switches its condition
  // off in the query, so without this check a request with neither would read every price in the
  // snapshot.
  if (query.entityId.empty() && query.terminalEntityId.empty())
    return std::unexpected(CatalogError::invalid("entityId or terminalEntityId required"));
  for (const auto& k : query.kinds)
    if (k != "buy" && k != "sell") return std::unexpected(CatalogError::invalid("unknown price kind " + k));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto scope = resolve_snapshot(*db, query.patch, query.snapshotId);
  if (!scope) return std::unexpected(scope.error());
  // Zero means the default of 200, and larger requests are capped: 50 stays 50, 5000 becomes 1000.
  const std::uint64_t limit = query.limit == 0 ? 200 : std::min<std::uint64_t>(query.limit, 1000);
  // An empty list of kinds still means buy and sell only; a row stored under another kind is
  // dropped, as the table itself does not restrict the column.
  const auto wanted = [&](const std::string& kind) {
    if (query.kinds.empty()) return kind == "buy" || kind == "sell";
    return std::ranges::find(query.kinds, kind) != query.kinds.end();
  };

  Statements st(*db);
  // The left join keeps a price whose terminal has no entity row and gives it an empty terminal
  // name. Ordering by id last settles ties, so the cut at the limit picks the same rows each time.
  auto rows = st.collect<PriceObservation>(
      [](Row& r) {
        PriceObservation p;
        p.id = r.text(0);
        p.entityId = r.text(1);
        p.entityName = r.text(2);
        p.entityKind = r.text(3);
        p.terminalEntityId = r.text(4);
        p.terminalName = r.text(5);
        p.providerId = r.text(6);
        p.kind = r.text(7);
        p.price = r.real(8);
        p.unit = r.text(9);
        // Quantity and status are nullable columns; an absent value stays distinct from zero.
        p.quantity = r.opt_real(10);
        p.status = r.opt_integer(11);
        p.observedAt = r.text(12);
        p.patch = r.text(13);
        p.snapshotId = r.text(14);
        p.meta = detail::read_json_or_null(r.text(15));
        return p;
      },
      "SELECT p.id, p.entity_id, e.name, e.kind, p.terminal_entity_id, COALESCE(t.name, ''), p.provider_id, p.kind, "
      "p.price, p.unit, p.quantity, p.status, p.observed_at, p.patch, p.snapshot_id, p.meta_json FROM "
      "cat_price_observations p JOIN cat_entities e ON e.id = p.entity_id LEFT JOIN cat_entities t ON t.id = "
      "p.terminal_entity_id WHERE p.snapshot_id = ?1 AND (?2 = '' OR p.entity_id = ?2) AND (?3 = '' OR "
      "p.terminal_entity_id = ?3) ORDER BY e.name, p.kind, p.price DESC, p.id",
      scope->second, query.entityId, query.terminalEntityId);
  if (!rows) return std::unexpected(rows.error());
  std::erase_if(*rows, [&](const PriceObservation& p) { return !wanted(p.kind); });

  // The total is taken after the kind filter but before the cut: 350 matches with a limit of 200
  // report 350 and return 200 rows.
  PriceReport report{scope->first, scope->second, {}, {}, static_cast<std::int64_t>(rows->size())};
  // Also gathered before the cut, so a provider whose rows all fall past the limit is still
  // listed. The set removes repeats and sorts the ids.
  std::set<std::string> providers;
  for (const auto& p : *rows) providers.insert(p.providerId);
  report.providerIds.assign(providers.begin(), providers.end());
  // Cuts the tail of the query order, so entities late by name go first, whatever their price.
  if (rows->size() > limit) rows->resize(limit);

  // Location names only for the rows returned, each terminal looked up once.
  std::unordered_map<std::string, std::string> locations;
  for (auto& p : *rows) {
    if (p.terminalEntityId.empty()) continue;
    auto known = locations.find(p.terminalEntityId);
    if (known == locations.end()) {
      auto text = st.text(detail::version_fields_sql, report.snapshotId, p.terminalEntityId);
      if (!text) return std::unexpected(text.error());
      // Stays empty if the terminal has no fields text, the text is not an object, or locationName
      // is missing or not a string. The empty name is cached like any other, so such a terminal is
      // not looked up again.
      std::string name;
      if (*text) {
        const auto fields = detail::read_json_or_null(**text);
        if (fields.is_object())
          if (auto it = fields.find("locationName"); it != fields.end() && it->is_string())
            name = it->get<std::string>();
      }
      known = locations.emplace(p.terminalEntityId, std::move(name)).first;
    }
    p.locationName = known->second;
  }
  report.rows = std::move(*rows);
  return report;
}

// The caller supplies the time to stamp on the report; no clock is read here.
std::expected<CoverageReport, CatalogError> CatalogStore::coverage(std::string_view patch,
                                                                    std::string_view snapshot_id,
                                                                    const std::string& now) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  auto scope = resolve_snapshot(*db, patch, snapshot_id);
  if (!scope) return std::unexpected(scope.error());
  Statements st(*db);
  auto rows = st.collect<CoverageRow>(
      [](Row& r) { return CoverageRow{r.text(0), r.text(1), r.text(2), r.integer(3), r.text(4)}; },
      "SELECT kind, provider_id, state, count, note FROM cat_coverage WHERE snapshot_id = ?1 ORDER BY kind, "
      "provider_id",
      scope->second);
  if (!rows) return std::unexpected(rows.error());
  using Total = std::pair<std::string, std::int64_t>;
  // Totals are counted from the snapshot's entity links, separately from the counts stored in the
  // coverage rows. A kind with no entities in the snapshot is absent from the totals, not listed
  // as zero.
  auto totals = st.collect<Total>([](Row& r) { return Total{r.text(0), r.integer(1)}; },
                                  "SELECT e.kind, COUNT(*) FROM cat_snapshot_versions sv JOIN cat_entities e ON "
                                  "e.id = sv.entity_id WHERE sv.snapshot_id = ?1 GROUP BY e.kind",
                                  scope->second);
  if (!totals) return std::unexpected(totals.error());
  CoverageReport report{scope->first, scope->second, std::move(*rows), nlohmann::json::object(), now};
  for (auto& [kind, count] : *totals) report.totals[kind] = count;
  return report;
}

}  // namespace catalog
