// A snapshot written as a sealed bundle of the import's own format, with the
// local overrides of its patch baked into the field values.

#include <set>
#include <unordered_map>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "internal.hpp"

namespace catalog {

using detail::Result;
using detail::Row;
using detail::Statements;

std::expected<CatalogBundle, CatalogError> CatalogStore::export_snapshot(std::string_view snapshot_id,
                                                                         const std::vector<std::string>& kinds,
                                                                         const std::string& now) const {
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto snap = st.collect<std::string>([](Row& r) { return r.text(0); },
                                      "SELECT patch FROM cat_snapshots WHERE id = ?1", snapshot_id);
  if (!snap) return std::unexpected(snap.error());
  if (snap->empty()) return std::unexpected(CatalogError::not_found());
  const std::string patch = snap->front();

  // One row of the snapshot. The fields stay as raw JSON text until the loop below parses them, so
  // members that the kinds filter drops are not parsed.
  struct Member {
    std::string id;
    CatalogBundleEntity entity;
    std::string fields;
  };
  // Sorting by kind and name gives the bundle its entity order, since the later loop walks the
  // members as they come.
  auto members = st.collect<Member>(
      [](Row& r) {
        Member m;
        m.id = r.text(0);
        m.entity.kind = r.text(1);
        m.entity.name = r.text(2);
        m.entity.slug = r.text(3);
        m.entity.className = r.text(4);
        m.entity.manufacturer = r.text(5);
        m.fields = r.text(6);
        m.entity.cigText = r.integer(7) != 0;
        return m;
      },
      "SELECT e.id, e.kind, e.name, e.slug, e.class_name, e.manufacturer, v.fields_json, v.cig_text FROM "
      "cat_snapshot_versions sv JOIN cat_entities e ON e.id = sv.entity_id JOIN cat_entity_versions v ON v.id = "
      "sv.version_id WHERE sv.snapshot_id = ?1 ORDER BY e.kind, e.name",
      snapshot_id);
  if (!members) return std::unexpected(members.error());

  CatalogBundle bundle;
  bundle.schema = "quorvane.catalog/1";
  bundle.patch = patch;
  bundle.providerId = "quorvane-export";
  bundle.providerLabel = "Quorvane catalog export";
  bundle.note = "snapshot " + std::string(snapshot_id);
  bundle.generatedAt = now;
  // The aliases of every member in one ordered read and the patch's overrides
  // in another, merged below: two statements per export instead of two per
  // entity.
  using Keyed = std::pair<std::string, CatalogAlias>;
  // The sort must begin with entity_id: the range scan below relies on all aliases of one entity
  // being adjacent.
  auto aliases = st.collect<Keyed>(
      [](Row& r) { return Keyed{r.text(0), CatalogAlias{r.text(1), r.text(2), r.text(3), r.text(4)}}; },
      "SELECT a.entity_id, a.provider_id, a.key_kind, a.key, a.confidence FROM cat_aliases a WHERE a.entity_id IN "
      "(SELECT entity_id FROM cat_snapshot_versions WHERE snapshot_id = ?1) ORDER BY a.entity_id, a.provider_id, "
      "a.key_kind, a.key",
      snapshot_id);
  if (!aliases) return std::unexpected(aliases.error());
  // Maps an entity id to a half-open index range in the alias rows. The keys are views into those
  // rows, so the vector must not grow or shrink, and its id strings must not be moved from, while
  // the map is in use.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> alias_ranges;
  // Rows for entities A, A, B yield A -> {0, 2} and B -> {2, 3}; each pass starts where the last
  // range ended.
  for (std::size_t i = 0; i < aliases->size();) {
    std::size_t j = i;
    while (j < aliases->size() && (*aliases)[j].first == (*aliases)[i].first) ++j;
    alias_ranges.emplace((*aliases)[i].first, std::pair{i, j});
    i = j;
  }
  struct Override {
    std::string entity;
    std::string field;
    std::string value;
  };
  auto overrides = st.collect<Override>([](Row& r) { return Override{r.text(0), r.text(1), r.text(2)}; },
                                        "SELECT entity_id, field, value_json FROM cat_local_overrides WHERE patch = ?1 "
                                        "ORDER BY entity_id, field",
                                        patch);
  if (!overrides) return std::unexpected(overrides.error());
  // Both the keys and the pointers refer into the overrides vector, which is left untouched from
  // here on.
  std::unordered_multimap<std::string_view, const Override*> overrides_of;
  for (const auto& o : *overrides) overrides_of.emplace(o.entity, &o);

  // Only members that pass the kinds filter add their alias providers here. The set removes
  // duplicates and fixes the order in which attributions are joined.
  std::set<std::string> named;
  for (auto& m : *members) {
    // An empty list of kinds exports everything.
    if (!kinds.empty() && std::ranges::find(kinds, m.entity.kind) == kinds.end()) continue;
    nlohmann::json fields = detail::read_fields_object(m.fields);
    const auto [first, last] = overrides_of.equal_range(m.id);
    // An override replaces the snapshot's value or adds a field it lacked: with {"mass": 10} and
    // an override of 12 for "mass", the bundle carries 12. The stored version is not changed.
    for (auto it = first; it != last; ++it) fields[it->second->field] = detail::read_json_or_null(it->second->value);
    if (auto range = alias_ranges.find(m.id); range != alias_ranges.end())
      for (std::size_t i = range->second.first; i < range->second.second; ++i) {
        // The provider id has to be copied before the alias is moved out on the next line.
        named.insert((*aliases)[i].second.providerId);
        m.entity.aliases.push_back(std::move((*aliases)[i].second));
      }
    // The catalogue's own id serves as the external id; the ids that providers use travel in the
    // aliases.
    m.entity.externalId = m.id;
    m.entity.fields.value = std::move(fields);
    bundle.entities.push_back(std::move(m.entity));
  }

  for (const auto& provider : named) {
    auto attribution = st.text("SELECT attribution FROM cat_providers WHERE id = ?1", provider);
    if (!attribution) return std::unexpected(attribution.error());
    // Providers without a row or without an attribution text are passed over, so no stray
    // separator appears.
    if (!*attribution || (*attribution)->empty()) continue;
    if (!bundle.attribution.empty()) bundle.attribution += " \xC2\xB7 ";
    bundle.attribution += **attribution;
  }
  // Computed last, once aliases and overrides are in place, because any later change to an entity
  // would no longer match it. Only the entities go in, so the note and the generation time have no
  // part in it.
  bundle.integrity = bundle_integrity(bundle.entities);
  return bundle;
}

}  // namespace catalog
