// A snapshot written as a sealed bundle of the import's own format, with the
// local overrides of its patch baked into the field values.

#include <set>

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

  struct Member {
    std::string id;
    CatalogBundleEntity entity;
    std::string fields;
  };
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
  std::set<std::string> named;
  for (auto& m : *members) {
    if (!kinds.empty() && std::ranges::find(kinds, m.entity.kind) == kinds.end()) continue;
    nlohmann::json fields = detail::read_fields_object(m.fields);
    if (auto r = detail::lay_overrides(st, m.id, patch, fields); !r) return std::unexpected(r.error());
    auto aliases = st.collect<CatalogAlias>(
        [](Row& r) { return CatalogAlias{r.text(0), r.text(1), r.text(2), r.text(3)}; },
        "SELECT provider_id, key_kind, key, confidence FROM cat_aliases WHERE entity_id = ?1 ORDER BY provider_id, "
        "key_kind, key",
        m.id);
    if (!aliases) return std::unexpected(aliases.error());
    for (const auto& a : *aliases) named.insert(a.providerId);
    m.entity.externalId = m.id;
    m.entity.fields.value = std::move(fields);
    m.entity.aliases = std::move(*aliases);
    bundle.entities.push_back(std::move(m.entity));
  }

  for (const auto& provider : named) {
    auto attribution = st.text("SELECT attribution FROM cat_providers WHERE id = ?1", provider);
    if (!attribution) return std::unexpected(attribution.error());
    if (!*attribution || (*attribution)->empty()) continue;
    if (!bundle.attribution.empty()) bundle.attribution += " \xC2\xB7 ";
    bundle.attribution += **attribution;
  }
  bundle.integrity = bundle_integrity(bundle.entities);
  return bundle;
}

}  // namespace catalog
