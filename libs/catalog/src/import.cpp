// The import: a bundle's entities become a candidate snapshot of their patch
// on top of the promoted one, matched to the catalogue's entities, merged by
// provider precedence, with conflicts, prices, relationships, coverage and
// the search rows brought up to date in one transaction.

#include <cmath>
#include <map>
#include <mutex>
#include <unordered_set>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/id.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "internal.hpp"
#include "wire/parse.hpp"

namespace catalog {

using detail::Result;
using detail::Statements;
using detail::storage;

namespace {

using Warnings = std::vector<common::TrelmLabel>;

common::TrelmLabel label(std::string key, std::initializer_list<std::pair<const std::string, std::string>> args) {
  return common::TrelmLabel{std::move(key), std::map<std::string, std::string>(args)};
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (x == s) return true;
  return false;
}

// Kinds whose class name may identify an entity in match_entity. The class name is bound as an
// alias for other kinds too, but not used to match them.
bool class_name_kind(std::string_view k) {
  return one_of(k, {"ship", "vehicle", "item", "armor", "weapon", "component"});
}
// Adds commodities and manufacturers, which can match by slug but not by class name. Any kind
// outside both lists matches by external id or name alone.
bool slug_kind(std::string_view k) { return class_name_kind(k) || k == "commodity" || k == "manufacturer"; }

// Same JSON type and same content; 1 and 1.0 differ, the two integer
// representations of one value do not.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  const auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integral(a.type()) && integral(b.type())) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their keys sorted, so walking both in step compares like with like; the first
      // differing key ends it.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
      return true;
    }
    case T::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // NaN does not equal itself, so without the second test an unchanged NaN would look like a
      // new value on every import.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    default: return a == b;
  }
}

// Where a field's current value came from: the provider, its record and the time of observation.
// Kept per field, because one version can mix values from several providers.
struct Provenance {
  std::string provider;
  std::string record;
  std::string observed;
};
using ProvenanceMap = std::map<std::string, Provenance>;

// Looks only among the provider's own aliases, and only at entities of the same kind.
constexpr char kMatchOwn[] =
    "SELECT a.entity_id FROM cat_aliases a JOIN cat_entities en ON en.id = a.entity_id WHERE a.provider_id = ?1 AND "
    "a.key_kind = ?2 AND a.key = ?3 AND en.kind = ?4";
// Takes the same four bindings as kMatchOwn so the calls look alike. The condition ?1 = ?1 holds
// for any provider id, so aliases of all providers count.
constexpr char kMatchAny[] =
    "SELECT a.entity_id FROM cat_aliases a JOIN cat_entities en ON en.id = a.entity_id WHERE a.key_kind = ?2 AND "
    "a.key = ?3 AND en.kind = ?4 AND ?1 = ?1 LIMIT 1";

// Carries the state of a single import. The request, actor and time are held by reference and must
// outlive the object. The caller owns the transaction: run neither begins nor commits one, so any
// error it returns must lead to a rollback by import_bundle.
class Import {
 public:
  Import(sql::Connection& db, const ImportRequest& request, const std::string& actor, const std::string& now)
      : st_(db), req_(request), actor_(actor), now_(now) {}

  Result<std::string> run(ImportReport& report);

 private:
  Result<std::optional<std::string>> match_entity(const CatalogBundleEntity& e, const std::string& key);
  Result<void> bind_alias(const std::string& provider, std::string_view key_kind, const std::string& key,
                          const std::string& entity, std::string_view confidence);
  Result<bool> record_conflict(const std::string& entity, const std::string& field,
                               const std::vector<ConflictValue>& values, const std::string& current);
  Result<void> entity(std::size_t index, const ImportEntity& item, ImportReport& report);
  Result<void> prices_and_relationships(ImportReport& report);

  Statements st_;
  const ImportRequest& req_;
  const std::string& actor_;
  const std::string& now_;
  // Id of the snapshot being built. Set by run before the first call to entity, which reads and
  // writes the candidate's rows.
  std::string candidate_;
  // The patch's promoted snapshot, or empty when there is none; then nothing is carried over.
  std::string base_;
  // Precedence of the importing provider, read once in run and compared with that of other
  // providers during the merge.
  std::int64_t precedence_ = 0;
  // Moved into the report only at the end of run, so a failed import hands back no warnings.
  Warnings warnings_;
};

// Tries the keys from strongest to weakest and stops at the first hit: the provider's own external
// id, the external ids among the bundle's aliases, the class name, the slug and last the name.
// Each lookup also demands the same kind. An empty optional means no match, and the caller creates
// a new entity.
Result<std::optional<std::string>> Import::match_entity(const CatalogBundleEntity& e, const std::string& key) {
  const auto& provider = req_.providerId;
  auto found = st_.text(kMatchOwn, provider, "external_id", key, e.kind);
  // One test serves two exits: a storage error and a hit are both returned as they are. The same
  // pattern ends each step below.
  if (!found || *found) return found;
  for (const auto& a : e.aliases) {
    if (a.keyKind != "external_id" || a.key.empty()) continue;
    found = st_.text(kMatchAny, provider, "external_id", a.key, e.kind);
    if (!found || *found) return found;
  }
  if (class_name_kind(e.kind) && !e.className.empty()) {
    found = st_.text(kMatchAny, provider, "class_name", e.className, e.kind);
    if (!found || *found) return found;
  }
  if (slug_kind(e.kind) && !e.slug.empty()) {
    found = st_.text(kMatchAny, provider, "slug", e.slug, e.kind);
    if (!found || *found) return found;
  }
  // The name counts only when the record brings no external id. A record with an id of its own
  // that is not yet known becomes a new entity even if the name is already taken. The lookup stays
  // within this provider's names.
  if (e.externalId.empty()) {
    const std::string folded = fold_text(e.name);
    if (!folded.empty()) return st_.text(kMatchOwn, provider, "name", folded, e.kind);
  }
  return std::optional<std::string>{};
}

// The first binding of a key wins. A key already bound to this entity is left alone, and one bound
// to another entity is not moved but reported, so a repeated import does not shift aliases around.
Result<void> Import::bind_alias(const std::string& provider, std::string_view key_kind, const std::string& key,
                                const std::string& entity, std::string_view confidence) {
  // Without this, all entities lacking a slug or class name would compete for the one empty key.
  if (key.empty()) return {};
  auto bound = st_.text("SELECT entity_id FROM cat_aliases WHERE provider_id = ?1 AND key_kind = ?2 AND key = ?3",
                        provider, key_kind, key);
  if (!bound) return std::unexpected(bound.error());
  if (*bound) {
    // Different entities may well share a name, so a taken name raises no warning.
    if (**bound != entity && key_kind != "name")
      warnings_.push_back(
          label("catalog.warn.aliasBound", {{"provider", provider}, {"keyKind", std::string(key_kind)}, {"key", key}}));
    return {};
  }
  return st_.run("INSERT INTO cat_aliases (provider_id, key_kind, key, entity_id, confidence, created_at) "
                 "VALUES (?1,?2,?3,?4,?5,?6)",
                 provider, key_kind, key, entity, confidence, now_);
}

// Returns true only when a new conflict row was written, which is what entity counts in
// conflictsOpened. The lookup for an open row makes repeated imports refresh one conflict per
// entity, patch and field instead of piling up new ones.
Result<bool> Import::record_conflict(const std::string& entity, const std::string& field,
                                     const std::vector<ConflictValue>& values, const std::string& current) {
  auto open = st_.text("SELECT id FROM cat_conflicts WHERE entity_id = ?1 AND patch = ?2 AND field = ?3 AND state = "
                       "'open'",
                       entity, req_.patch, field);
  if (!open) return std::unexpected(open.error());
  const std::string values_json = write_conflict_values_json(values);
  if (!*open) {
    if (auto r = st_.run("INSERT INTO cat_conflicts (id, entity_id, patch, field, values_json, current_provider_id, "
                         "state, created_at) VALUES (?1,?2,?3,?4,?5,?6,'open',?7)",
                         common::new_id("cfl"), entity, req_.patch, field, values_json, current, now_);
        !r)
      return std::unexpected(r.error());
    return true;
  }
  // The id and creation time stay, so a reference to the open conflict remains good while its
  // values follow the latest import.
  if (auto r = st_.run("UPDATE cat_conflicts SET values_json = ?2, current_provider_id = ?3 WHERE id = ?1", **open,
                       values_json, current);
      !r)
    return std::unexpected(r.error());
  return false;
}

// Brings one bundle entity into the candidate: kind guard, match or create, aliases, field merge,
// entity row, and a new version only if something changed. Returning without an error does not
// mean that it was accepted; a rejected entity is counted and warned about, and the import goes
// on.
Result<void> Import::entity(std::size_t index, const ImportEntity& item, ImportReport& report) {
  const auto& e = item.entity;
  const auto& provider = req_.providerId;
  const std::string key = effective_external_id(e);

  // Kind guard: the provider's key already names an entity of another kind.
  using Found = std::pair<std::string, std::string>;
  auto known = st_.collect<Found>([](detail::Row& r) { return Found{r.text(0), r.text(1)}; },
                                "SELECT en.id, en.kind FROM cat_aliases a JOIN cat_entities en ON en.id = "
                                "a.entity_id WHERE a.provider_id = ?1 AND a.key_kind = 'external_id' AND a.key = ?2",
                                provider, key);
  if (!known) return std::unexpected(known.error());
  // match_entity filters by kind and would miss this alias, so a second entity could be created
  // whose external id is already taken. The guard therefore runs before anything is written for
  // the entity.
  if (!known->empty() && known->front().second != e.kind) {
    warnings_.push_back(label("catalog.warn.kindMismatch", {{"name", e.name},
                                                            {"index", std::to_string(index)},
                                                            {"existing", known->front().second},
                                                            {"bundle", e.kind},
                                                            {"entityId", known->front().first}}));
    ++report.rejected;
    return {};
  }

  auto matched = match_entity(e, key);
  if (!matched) return std::unexpected(matched.error());
  // Taken before the id is moved out of the match; the entity row and the final count both depend
  // on it.
  const bool created = !*matched;
  std::string id;
  const std::string name(common::trim_ws(e.name));
  if (created) {
    id = common::new_id("cat");
    if (auto r = st_.run("INSERT INTO cat_entities (id, kind, name, slug, class_name, manufacturer, created_at, "
                         "updated_at, revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?7,1)",
                         id, e.kind, name, e.slug, e.className, e.manufacturer, now_);
        !r)
      return r;
  } else {
    id = std::move(**matched);
  }

  // Aliases, in binding order.
  if (auto r = bind_alias(provider, "external_id", key, id, "exact"); !r) return r;
  if (auto r = bind_alias(provider, "class_name", e.className, id, "class_name"); !r) return r;
  if (auto r = bind_alias(provider, "slug", e.slug, id, "slug"); !r) return r;
  if (auto r = bind_alias(provider, "name", fold_text(e.name), id, "name"); !r) return r;
  // Bound after the provider's own keys, so those come first if both name the same key. An alias
  // without a provider belongs to the importing one.
  for (const auto& a : e.aliases)
    if (auto r = bind_alias(a.providerId.empty() ? provider : a.providerId, a.keyKind, a.key, id,
                            a.confidence.empty() ? std::string_view("manual") : std::string_view(a.confidence));
        !r)
      return r;

  // The version the candidate carried over from the base.
  nlohmann::json fields = nlohmann::json::object();
  // Filled from the carried-over version and written out in full with the new one.
  ProvenanceMap provenance;
  bool previous_cig = false;
  // Stays true when the candidate has no version of this entity yet, so a new entity gets one even
  // with no fields at all.
  bool changed = true;
  {
    // Reads the candidate, not the base. It already holds the base's versions, copied by run, and
    // also those written earlier in this import. If two bundle entries match the same entity, the
    // second therefore merges on top of the first instead of discarding it.
    auto q = st_.bound("SELECT v.id, v.fields_json, v.cig_text FROM cat_snapshot_versions sv JOIN cat_entity_versions "
                       "v ON v.id = sv.version_id WHERE sv.snapshot_id = ?1 AND sv.entity_id = ?2",
                       candidate_, id);
    if (!q) return std::unexpected(q.error());
    auto step = (*q)->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::row) {
      changed = false;
      detail::Row row(**q);
      const std::string version = row.text(0);
      // Text that is not a JSON object leaves the fields empty, and each incoming field is then
      // treated as new.
      if (auto parsed = wire::parse_json(row.text(1)); parsed && parsed->is_object()) fields = std::move(*parsed);
      previous_cig = row.integer(2) != 0;
      (*q)->reset();
      // Column reads do not return their errors one by one, so they are checked here, after the
      // last read and before the values are used further.
      if (row.error()) return std::unexpected(*row.error());
      auto rows = st_.collect<std::pair<std::string, Provenance>>(
          [](detail::Row& r) {
            return std::pair{r.text(0), Provenance{r.text(1), r.text(2), r.text(3)}};
          },
          "SELECT field, provider_id, record_id, observed_at FROM cat_field_provenance WHERE version_id = ?1",
          version);
      if (!rows) return std::unexpected(rows.error());
      for (auto& [field, p] : *rows) provenance.emplace(std::move(field), std::move(p));
    }
  }

  // Field merge, in ascending order of field name.
  const Provenance mine{provider, item.recordId, item.observedAt};
  // Only fields present in the bundle are visited. A field that the bundle leaves out keeps its
  // value and provenance.
  for (auto it = e.fields.value.begin(); it != e.fields.value.end(); ++it) {
    const std::string& field = it.key();
    auto previous = fields.find(field);
    // An equal value changes nothing, not even the provenance: the field stays credited to whoever
    // supplied it first.
    if (previous != fields.end() && same_value(*previous, it.value())) continue;
    if (previous == fields.end()) {
      fields[field] = it.value();
      provenance[field] = mine;
      changed = true;
      continue;
    }
    auto source = provenance.find(field);
    // A provider may revise its own value freely; a conflict needs two different sources.
    if (source != provenance.end() && source->second.provider == provider) {
      *previous = it.value();
      source->second = mine;
      changed = true;
      continue;
    }
    // A field without a provenance row is treated as coming from an empty provider id, and its
    // precedence is looked up under that.
    const Provenance other = source != provenance.end() ? source->second : Provenance{};
    auto q = detail::provider_precedence(st_, other.provider);
    if (!q) return std::unexpected(q.error());
    // Strictly greater, so a tie keeps the value already there. At 50 against 50 the old value
    // stays; at 60 against 50 the new one replaces it. The conflict is recorded in both cases.
    const bool wins = precedence_ > *q;
    // Must be built before the winning value is written over the old one, or both sides of the
    // conflict would show the new value.
    std::vector<ConflictValue> values{{other.provider, *previous, other.record, other.observed},
                                      {provider, it.value(), item.recordId, item.observedAt}};
    // The provider named as current is the one whose value the candidate will hold after this
    // merge step.
    auto opened = record_conflict(id, field, values, wins ? provider : other.provider);
    if (!opened) return std::unexpected(opened.error());
    if (*opened) ++report.conflictsOpened;
    // A losing value leaves the changed flag alone, so a conflict by itself does not produce a new
    // version.
    if (wins) {
      *previous = it.value();
      provenance[field] = mine;
      changed = true;
    }
  }

  // Entity row: a lower-precedence provider only fills empty key fields. The
  // "+" keeps the planner on the entity's aliases instead of every external id.
  auto highest = st_.count("SELECT COALESCE((SELECT p.precedence FROM cat_aliases a JOIN cat_providers p ON p.id = "
                           "a.provider_id WHERE a.entity_id = ?1 AND +a.key_kind = 'external_id' ORDER BY "
                           "p.precedence DESC LIMIT 1), 0)",
                           id);
  if (!highest) return std::unexpected(highest.error());
  // The importing provider's own external id was bound above and normally counts towards the
  // highest value, so the top provider compares equal and takes the full update. An entity created
  // just now goes there too; its values already match, so its revision stays at 1.
  if (!created && precedence_ < *highest) {
    // Name, update time and revision are left as they are here; only gaps are filled.
    if (auto r = st_.run("UPDATE cat_entities SET slug = CASE WHEN slug = '' THEN ?2 ELSE slug END, class_name = "
                         "CASE WHEN class_name = '' THEN ?3 ELSE class_name END, manufacturer = CASE WHEN "
                         "manufacturer = '' THEN ?4 ELSE manufacturer END WHERE id = ?1",
                         id, e.slug, e.className, e.manufacturer);
        !r)
      return r;
  } else if (auto r = st_.run("UPDATE cat_entities SET name = ?2, slug = CASE WHEN ?3 = '' THEN slug ELSE ?3 END, "
                              "class_name = CASE WHEN ?4 = '' THEN class_name ELSE ?4 END, manufacturer = CASE WHEN "
                              "?5 = '' THEN manufacturer ELSE ?5 END, updated_at = ?6, revision = revision + CASE "
                              "WHEN name <> ?2 OR (?3 <> '' AND slug <> ?3) OR (?5 <> '' AND manufacturer <> ?5) "
                              "THEN 1 ELSE 0 END WHERE id = ?1",
                              id, name, e.slug, e.className, e.manufacturer, now_);
             !r) {
    return r;
  }

  // The search row is rewritten once per entity at the end of the import.
  if (auto r = st_.run("INSERT OR IGNORE INTO temp.cat_touched (entity_id) VALUES (?1)", id); !r) return r;
  // Counts accepted entities, changed or not. Rejected ones returned earlier.
  ++report.perKind[e.kind];

  // Gaining the cigText flag is enough for a new version even when no field changed. Losing it is
  // not, because the flag sticks once set.
  if (!changed && !(e.cigText && !previous_cig)) {
    ++report.unchanged;
    return {};
  }
  std::string fields_json;
  append_canonical_json(fields_json, fields);
  // A new row rather than an update: the base and older snapshots may still point at the previous
  // version and must keep their content.
  const std::string version = common::new_id("ver");
  // The hash covers exactly the text stored in fields_json. The flag is the old one or the
  // incoming one, whichever is set.
  if (auto r = st_.run("INSERT INTO cat_entity_versions (id, entity_id, snapshot_id, patch, fields_json, hash, "
                       "cig_text, created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                       version, id, candidate_, req_.patch, fields_json, common::sha256_hex(fields_json),
                       std::int64_t{previous_cig || e.cigText ? 1 : 0}, now_);
      !r)
    return r;
  // The whole map is written, including fields this import did not touch. The next import reads
  // provenance by version id and would otherwise lose track of who supplied the unchanged fields.
  for (const auto& [field, p] : provenance)
    if (auto r = st_.run("INSERT OR REPLACE INTO cat_field_provenance (version_id, field, provider_id, record_id, "
                         "observed_at) VALUES (?1,?2,?3,?4,?5)",
                         version, field, p.provider, p.record, p.observed);
        !r)
      return r;
  // Points the candidate at the new version in place of the one copied from the base. The base
  // snapshot has rows of its own and is not affected.
  if (auto r = st_.run("INSERT OR REPLACE INTO cat_snapshot_versions (snapshot_id, entity_id, version_id) VALUES "
                       "(?1,?2,?3)",
                       candidate_, id, version);
      !r)
    return r;
  // Decided per bundle entry: if two entries match one new entity and both bring changes, it
  // counts once as created and once as updated.
  ++(created ? report.created : report.updated);
  return {};
}

// Runs after all entities, so that prices and relationships can refer by key to entities created
// in this same import. First it carries rows over from the base, then it adds those of the
// request.
Result<void> Import::prices_and_relationships(ImportReport& report) {
  const auto& provider = req_.providerId;
  if (!base_.empty()) {
    // Copies get new ids because each row belongs to one snapshot. If the request has prices, they
    // replace this provider's old ones, which are left behind; if it has none, ?4 is 1 and all are
    // copied. Other providers' prices are carried over either way.
    if (auto r = st_.run("INSERT INTO cat_price_observations (id, entity_id, terminal_entity_id, provider_id, "
                         "record_id, patch, kind, price, unit, observed_at, snapshot_id, quantity, status, meta_json, "
                         "sync_run_id) SELECT 'prc_' || lower(hex(randomblob(12))), entity_id, terminal_entity_id, "
                         "provider_id, record_id, patch, kind, price, unit, observed_at, ?1, quantity, status, "
                         "meta_json, sync_run_id FROM cat_price_observations WHERE snapshot_id = ?2 AND "
                         "(provider_id != ?3 OR ?4 = 1)",
                         candidate_, base_, provider, std::int64_t{req_.prices.empty() ? 1 : 0});
        !r)
      return r;
    // Same idea as for prices, but these rows name no provider. A relationship counts as this
    // provider's when its starting entity has an external id from that provider, and such rows are
    // dropped only if the request brings relationships of its own.
    if (auto r = st_.run("INSERT INTO cat_relationships (id, from_entity, to_entity, kind, snapshot_id, created_at) "
                         "SELECT 'rel_' || lower(hex(randomblob(12))), r.from_entity, r.to_entity, r.kind, ?1, "
                         "r.created_at FROM cat_relationships r WHERE r.snapshot_id = ?2 AND (?3 = 1 OR NOT EXISTS "
                         "(SELECT 1 FROM cat_aliases a WHERE a.entity_id = r.from_entity AND a.provider_id = ?4 AND "
                         "a.key_kind = 'external_id'))",
                         candidate_, base_, std::int64_t{req_.relationships.empty() ? 1 : 0}, provider);
        !r)
      return r;
  }
  std::int64_t written = 0, skipped = 0;
  for (const auto& p : req_.prices) {
    auto entity = detail::entity_by_external_id(st_, provider, p.entityKey);
    if (!entity) return std::unexpected(entity.error());
    auto terminal = detail::entity_by_external_id(st_, provider, p.terminalKey);
    if (!terminal) return std::unexpected(terminal.error());
    // A price needs a known entity, the kind "buy" or "sell" and a finite amount of at least 0.
    // The terminal may be absent, and is then stored as an empty id, but a terminal key that is
    // given and cannot be resolved disqualifies the row.
    const bool ok = *entity && (*terminal || p.terminalKey.empty()) && (p.kind == "buy" || p.kind == "sell") &&
                    std::isfinite(p.price) && !(p.price < 0.0);
    if (!ok) {
      // One unusable price does not fail the import; the total goes into a single warning at the
      // end.
      ++skipped;
      continue;
    }
    std::string meta;
    append_canonical_json(meta, p.meta);
    if (auto r = st_.run("INSERT INTO cat_price_observations (id, entity_id, terminal_entity_id, provider_id, "
                         "record_id, patch, kind, price, unit, observed_at, snapshot_id, quantity, status, meta_json, "
                         "sync_run_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
                         common::new_id("prc"), **entity, terminal->value_or(""), provider, p.recordId, req_.patch,
                         p.kind, p.price, p.unit, p.observedAt, candidate_, p.quantity, p.status, meta,
                         req_.syncRunId);
        !r)
      return r;
    ++written;
  }
  for (const auto& rel : req_.relationships) {
    auto from = detail::entity_by_external_id(st_, provider, rel.fromKey);
    if (!from) return std::unexpected(from.error());
    auto to = detail::entity_by_external_id(st_, provider, rel.toKey);
    if (!to) return std::unexpected(to.error());
    // Both ends must resolve, and the kind must be 1 to 40 bytes long. Other relationships are
    // left out without a warning.
    if (!*from || !*to || rel.kind.empty() || rel.kind.size() > 40) continue;
    if (auto r = st_.run("INSERT INTO cat_relationships (id, from_entity, to_entity, kind, snapshot_id, created_at) "
                         "VALUES (?1,?2,?3,?4,?5,?6)",
                         common::new_id("rel"), **from, **to, rel.kind, candidate_, now_);
        !r)
      return r;
  }
  if (skipped > 0)
    warnings_.push_back(label("catalog.warn.pricesUnresolved",
                              {{"count", std::to_string(skipped)}, {"written", std::to_string(written)}}));
  (void)report;
  return {};
}

// Order matters here: patch and provider rows first, because later queries read them; then the
// candidate with the base's versions, which entity merges into; then prices, search rows and
// coverage; and the totals last, when the candidate's content is final.
Result<std::string> Import::run(ImportReport& report) {
  const auto& provider = req_.providerId;
  // OR IGNORE leaves an existing patch as it is. For a new patch it supplies the row that the
  // promoted snapshot is read from below.
  if (auto r = st_.run("INSERT OR IGNORE INTO cat_game_patches (code, channel, released_at, created_at) VALUES "
                       "(?1,'','',?2)",
                       req_.patch, now_);
      !r)
    return std::unexpected(r.error());
  if (auto r = detail::ensure_provider(st_, provider, "", ""); !r) return std::unexpected(r.error());
  auto state = st_.text("SELECT state FROM cat_providers WHERE id = ?1", provider);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(Statements::no_rows());
  // Only a warning: the data of a gated provider is still imported.
  if (**state == "gated") warnings_.push_back(label("catalog.warn.gatedProviderData", {{"provider", provider}}));
  auto precedence = st_.count("SELECT precedence FROM cat_providers WHERE id = ?1", provider);
  if (!precedence) return std::unexpected(precedence.error());
  precedence_ = *precedence;
  auto base = st_.text("SELECT promoted_snapshot_id FROM cat_game_patches WHERE code = ?1", req_.patch);
  if (!base) return std::unexpected(base.error());
  if (!*base) return std::unexpected(Statements::no_rows());
  base_ = std::move(**base);

  candidate_ = common::new_id("snap");
  if (auto r = st_.run("INSERT INTO cat_snapshots (id, patch, state, source, provider_id, base_snapshot_id, note, "
                       "created_by, created_at) VALUES (?1,?2,'candidate',?3,?4,?5,?6,?7,?8)",
                       candidate_, req_.patch, req_.source, provider, base_, req_.note, actor_, now_);
      !r)
    return std::unexpected(r.error());
  // Copies references to versions, not the versions themselves, so unchanged entities cost one
  // small row each. Must come before the entity loop, which looks for the previous version in the
  // candidate.
  if (!base_.empty())
    if (auto r = st_.run("INSERT INTO cat_snapshot_versions (snapshot_id, entity_id, version_id) SELECT ?1, "
                         "entity_id, version_id FROM cat_snapshot_versions WHERE snapshot_id = ?2",
                         candidate_, base_);
        !r)
      return std::unexpected(r.error());

  // Temporary tables belong to the connection, so the table may already exist there; the DELETE
  // makes sure the list starts empty in that case.
  if (auto r = st_.db().exec("CREATE TEMP TABLE IF NOT EXISTS cat_touched (entity_id TEXT PRIMARY KEY); "
                             "DELETE FROM temp.cat_touched;");
      !r)
    return std::unexpected(storage(std::move(r.error())));
  // Entities are processed in the order of the request, so a later entry sees what an earlier one
  // wrote.
  for (std::size_t i = 0; i < req_.entities.size(); ++i)
    if (auto r = entity(i, req_.entities[i], report); !r) return std::unexpected(r.error());

  if (auto r = prices_and_relationships(report); !r) return std::unexpected(r.error());
  // Works from the list of touched entities, so it has to wait until that list is complete.
  if (auto r = detail::reindex_touched(st_); !r) return std::unexpected(r.error());

  // Counts everything in the candidate, including what was carried over from the base untouched.
  auto entities = st_.count("SELECT COUNT(*) FROM cat_snapshot_versions WHERE snapshot_id = ?1", candidate_);
  if (!entities) return std::unexpected(entities.error());
  // All open conflicts of the patch, including those left from earlier imports, not just the ones
  // opened by this run.
  auto conflicts = st_.count("SELECT COUNT(*) FROM cat_conflicts WHERE patch = ?1 AND state = 'open'", req_.patch);
  if (!conflicts) return std::unexpected(conflicts.error());
  if (auto r = detail::rebuild_coverage(st_, candidate_); !r) return std::unexpected(r.error());
  auto integrity = detail::snapshot_integrity(st_, candidate_);
  if (!integrity) return std::unexpected(integrity.error());
  // The changed count adds created and updated entries. With 3 created, 2 updated and 10 unchanged
  // it is 5.
  if (auto r = st_.run("UPDATE cat_snapshots SET entity_count = ?2, changed_count = ?3, conflict_count = ?4, "
                       "integrity = ?5 WHERE id = ?1",
                       candidate_, *entities, report.created + report.updated, *conflicts, *integrity);
      !r)
    return std::unexpected(r.error());
  // An import without a sync run, such as a manual one, has no run row to link.
  if (!req_.syncRunId.empty())
    if (auto r = st_.run("UPDATE cat_sync_runs SET snapshot_id = ?2 WHERE id = ?1", req_.syncRunId, candidate_); !r)
      return std::unexpected(r.error());
  if (auto r = st_.run("DELETE FROM temp.cat_touched"); !r) return std::unexpected(r.error());
  report.warnings = std::move(warnings_);
  return candidate_;
}

}  // namespace

std::expected<ImportReport, CatalogError> CatalogStore::import_bundle(const ImportRequest& request,
                                                                      const std::string& actor,
                                                                      const std::string& now) const {
  // Checked before the lock and the connection are taken, so an empty request leaves no candidate
  // behind.
  if (request.entities.empty()) return std::unexpected(CatalogError::invalid("nothing to import"));
  ImportReport report;
  std::string candidate;
  {
    // Imports of one file queue here instead of failing each other on the
    // database's busy time-out.
    std::lock_guard queue(detail::import_lock(path_));
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // A large import touches far more pages than the default cache holds.
    if (auto r = db->exec("PRAGMA cache_size = -65536"); !r) return std::unexpected(storage(std::move(r.error())));
    if (auto b = detail::begin(*db); !b) return std::unexpected(b.error());
    // Gathers every way to fail, the commit included, into one result, so the rollback stands in a
    // single place below. The Import object has gone out of scope by the time that runs.
    auto built = [&]() -> Result<std::string> {
      Import import(*db, request, actor, now);
      auto id = import.run(report);
      if (!id) return id;
      if (auto c = finish_transaction(*db); !c) return std::unexpected(c.error());
      return id;
    }();
    if (!built) {
      detail::abandon(*db);
      return std::unexpected(built.error());
    }
    candidate = std::move(*built);
  }
  // Outside the block, so the queue is already free and the candidate committed. If this read
  // fails, the caller gets an error although the import stands.
  auto snap = snapshot(candidate);
  if (!snap) return std::unexpected(snap.error());
  report.snapshot = std::move(*snap);
  return report;
}

// Works in two transactions. The first stores each bundle entity as a provider record, and
// import_bundle then builds the candidate with references to those records. If the second fails,
// the stored records remain.
std::expected<ImportReport, CatalogError> CatalogStore::import(std::string_view bundle_text,
                                                               const std::string& actor,
                                                               const std::string& now) const {
  auto bundle = validate_bundle(bundle_text);
  if (!bundle) return std::unexpected(bundle.error());
  // Taken now because the entities are moved into the request further down.
  const std::string integrity = bundle_integrity(bundle->entities);
  // An entity without an observation time falls back to the bundle's generation time, and then to
  // the time of import.
  const std::string default_observed = bundle->generatedAt.empty() ? now : bundle->generatedAt;

  // No prices or relationships are passed, so prices_and_relationships carries all of the base's
  // over.
  ImportRequest request{bundle->providerId, bundle->patch, "manual", bundle->note, "", {}, {}, {}};
  request.entities.reserve(bundle->entities.size());
  {
    // import_bundle takes this same lock again, so the block must end and release it before that
    // call.
    std::lock_guard queue(detail::import_lock(path_));
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    if (auto b = detail::begin(*db); !b) return std::unexpected(b.error());
    auto stored = [&]() -> Result<void> {
      Statements st(*db);
      // Label and attribution are supplied here because Import::run passes both empty.
      if (auto r = detail::ensure_provider(st, bundle->providerId, bundle->providerLabel, bundle->attribution); !r)
        return r;
      for (auto& e : bundle->entities) {
        std::string observed = e.observedAt.empty() ? default_observed : e.observedAt;
        // Serialises the entity and reads its key, so it has to come before the move into the
        // request. The id it returns becomes the record named in the field provenance.
        auto record = detail::insert_provider_record(st, bundle->providerId, e.kind, effective_external_id(e),
                                                     bundle->patch, write_bundle_entity_json(e), observed, "");
        if (!record) return std::unexpected(record.error());
        request.entities.push_back(ImportEntity{std::move(e), std::move(record->id), std::move(observed)});
      }
      return finish_transaction(*db);
    }();
    if (!stored) {
      detail::abandon(*db);
      return std::unexpected(stored.error());
    }
  }
  auto report = import_bundle(request, actor, now);
  if (!report) return report;
  // The integrity of the bundle's entities as submitted. The candidate's own is computed in run
  // and stored with the snapshot.
  report->integrity = integrity;
  return report;
}

}  // namespace catalog
