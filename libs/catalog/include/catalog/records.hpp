/*
 * Holds the plain value types that the catalogue passes around, and the compile-time tables that
 * map their members to JSON keys. Bundles come in as text and become CatalogBundle; an import
 * takes an ImportRequest and answers with an ImportReport; search, price, conflict and coverage
 * types carry what is read back from a snapshot. Records refer to each other by id or key texts,
 * not by pointers, so they can be copied freely. The wire::Schema specialisations at the end must
 * be kept in step with the structs by hand, and FieldMap has a codec of its own instead.
 */
#pragma once
// The catalogue's records: the bundle format with its canonical text, the
// provider, patch and snapshot records as the store reads them, and the
// import's request and report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/label.hpp"
#include "wire/schema.hpp"

namespace catalog {

// A JSON object of field values. Read strictly as an object; written with its
// keys in ascending byte order at every depth and numbers in the bundle's
// canonical form (exponents without a plus sign).
struct FieldMap {
  // Starts as an empty object because a default-constructed nlohmann::json is null, which would
  // not be an object of fields.
  nlohmann::json value = nlohmann::json::object();
  // nlohmann compares numbers by value across integer and floating types, so 1 and 1.0 are equal
  // here. Equality of two maps is therefore not a promise that their written texts are the same.
  friend bool operator==(const FieldMap&, const FieldMap&) = default;
};

namespace detail {
// A declaration is enough here: CodecFor below needs just the address, which is a constant
// expression for an object of static storage. The program must contain exactly one definition.
extern const wire::detail::CodecOps field_map_codec;
}

// Equality takes in the confidence, so two aliases with the same provider, key kind and key but
// different confidence count as different. Code that removes duplicates by key has to compare
// those three members itself.
struct CatalogAlias {
  std::string providerId;
  std::string keyKind;
  std::string key;
  std::string confidence;
  friend bool operator==(const CatalogAlias&, const CatalogAlias&) = default;
};

// Equality covers all ten members, including observedAt and the order of the aliases. The same
// entity observed at two times, or with two aliases swapped, is unequal, so == is stricter than a
// test for changed content.
struct CatalogBundleEntity {
  std::string kind;
  std::string name;
  std::string externalId;
  std::string slug;
  std::string className;
  std::string manufacturer;
  FieldMap fields;
  std::vector<CatalogAlias> aliases;
  bool cigText = false;
  std::string observedAt;
  friend bool operator==(const CatalogBundleEntity&, const CatalogBundleEntity&) = default;
};

// Owns its entities by value, so copying a bundle copies the whole list with its JSON fields; pass
// it by reference or move it. Unlike its entities it has no equality operator.
struct CatalogBundle {
  std::string schema;
  std::string patch;
  std::string providerId;
  std::string providerLabel;
  std::string attribution;
  std::string note;
  std::string generatedAt;
  std::vector<CatalogBundleEntity> entities;
  std::string integrity;
};

// One provider's candidate value of a disputed field.
struct ConflictValue {
  std::string providerId;
  // Holds JSON of whatever type the disputed field has, and starts as null, not as an object.
  // Equality of two candidates also compares provider, record and time, so providers that agree on
  // the value still give unequal entries; compare this member alone to find agreement.
  nlohmann::json value;
  std::string recordId;
  std::string observedAt;
  friend bool operator==(const ConflictValue&, const ConflictValue&) = default;
};

// The owner's recorded permission to use a gated provider.
struct ProviderPermission {
  std::string reference;
  std::string recordedBy;
  std::string recordedAt;
  std::string note;
  friend bool operator==(const ProviderPermission&, const ProviderPermission&) = default;
};

// Carries no permission: ProviderPermission is a separate record with its own reader and writer,
// so a provider's state has to be looked at together with it where permission matters.
struct CatalogProvider {
  std::string id;
  std::string label;
  std::string state;
  std::vector<std::string> kinds;
  std::string attribution;
  std::string termsNote;
  std::string enabledAt;
  std::string lastSyncAt;
  std::string lastError;
  std::int64_t precedence = 0;
  std::int64_t recordCount = 0;
};

// A stored raw provider record without its payload.
struct ProviderRecord {
  std::string id;
  std::string providerId;
  std::string kind;
  std::string externalId;
  std::string patch;
  std::string hash;
  std::string observedAt;
  std::int64_t bytes = 0;
};

// Points to a snapshot by its id text alone. Nothing in the type ties promotedSnapshotId to the
// promotedAt and promotedBy of that snapshot, so code that promotes one has to update both
// records.
struct GamePatch {
  std::string code;
  std::string channel;
  std::string releasedAt;
  bool isDefault = false;
  std::string promotedSnapshotId;
  std::string createdAt;
};

// The state and the source are free text as far as this type goes; a misspelt value compiles and
// is written out unchanged. The three counts start at 0, so a snapshot not yet counted looks the
// same as one with nothing in it.
struct CatalogSnapshot {
  std::string id;
  std::string patch;
  std::string state;
  std::string source;
  std::string providerId;
  std::string baseSnapshotId;
  std::int64_t entityCount = 0;
  std::int64_t changedCount = 0;
  std::int64_t conflictCount = 0;
  std::string integrity;
  std::string note;
  std::string createdBy;
  std::string createdAt;
  std::string promotedAt;
  std::string promotedBy;
};

// --- the import's request and report ------------------------------------------

struct ImportEntity {
  CatalogBundleEntity entity;
  std::string recordId;
  // The wrapped entity has an observedAt too. They are two independent members, and setting one
  // leaves the other as it was.
  std::string observedAt;
};

struct ImportPrice {
  std::string entityKey;
  std::string terminalKey;
  std::string kind;
  double price = 0.0;
  std::string unit;
  // Optional, so that a quantity of 0 stays distinct from no quantity at all; the same goes for
  // the status. Test has_value() before reading either, since dereferencing an empty optional is
  // undefined behaviour.
  std::optional<double> quantity;
  std::optional<std::int64_t> status;
  std::string observedAt;
  std::string recordId;
  nlohmann::json meta = nlohmann::json::object();
};

// Directed: swapping the two keys describes a different link. A reader later sees one link from
// both ends, so a link from A to B shows as "out" when A is asked for and as "in" when B is.
struct ImportRelationship {
  std::string fromKey;
  std::string toKey;
  std::string kind;
};

// Prices and relationships name their ends by key text and not by position in the entities list,
// so the three lists can be sorted or filtered without renumbering anything.
struct ImportRequest {
  std::string providerId;
  std::string patch;
  std::string source;
  std::string note;
  std::string syncRunId;
  std::vector<ImportEntity> entities;
  std::vector<ImportPrice> prices;
  std::vector<ImportRelationship> relationships;
};

// Has no wire::Schema; its JSON comes from write_import_report_value, so a new member must be
// added there by hand to appear in the reply.
struct ImportReport {
  CatalogSnapshot snapshot;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t rejected = 0;
  std::int64_t conflictsOpened = 0;
  // A std::map iterates in ascending key order, so the kinds come out in the same order whatever
  // order they were counted in.
  std::map<std::string, std::int64_t> perKind;
  std::vector<common::TrelmLabel> warnings;
  // The snapshot above has an integrity member as well. Both must be filled; assigning the
  // snapshot does not set this one.
  std::string integrity;
};

// --- what readers of a snapshot see -------------------------------------------------

// Where one field value came from: a provider's record, or "override".
struct FieldProvenance {
  std::string field;
  // Handle "override" before looking the id up among the providers, since it marks a local value
  // and not a provider.
  std::string providerId;
  std::string recordId;
  std::string observedAt;
  friend bool operator==(const FieldProvenance&, const FieldProvenance&) = default;
};

// One entity as a snapshot shows it, local overrides laid over its fields.
struct CatalogEntity {
  std::string id;
  std::string kind;
  std::string name;
  std::string slug;
  std::string className;
  std::string manufacturer;
  std::string patch;
  std::string snapshotId;
  // Plain JSON and not a FieldMap, so the strict object rule of that codec does not apply here.
  // The provenance entries refer to these values by field name, and finding one takes a search
  // through the list.
  nlohmann::json fields = nlohmann::json::object();
  std::vector<FieldProvenance> provenance;
  std::vector<CatalogAlias> aliases;
  std::int64_t openConflicts = 0;
  bool cigText = false;
  std::string updatedAt;
  std::int64_t revision = 0;
};

// A relationship seen from the entity asked for: the other side and whether
// the link points away from ("out") or to ("in") the asked entity.
struct CatalogRelationship {
  std::string kind;
  std::string entityId;
  std::string name;
  std::string direction;
  friend bool operator==(const CatalogRelationship&, const CatalogRelationship&) = default;
};

// The empty initialisers let a caller set just the members it needs. Limit and offset are unsigned
// while the result's total is signed, so convert before subtracting: a total of 5 minus an offset
// of 20 would wrap to 18446744073709551601.
struct CatalogSearchQuery {
  std::string query{};
  std::vector<std::string> kinds{};
  std::string patch{};
  std::string manufacturer{};
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

struct CatalogSearchHit {
  std::string id;
  std::string kind;
  std::string name;
  std::string slug;
  std::string manufacturer;
  nlohmann::json summary = nlohmann::json::object();
  std::int64_t openConflicts = 0;
  // A sort by relevance goes ascending, so -7.5 comes before -2.0. In a plain listing the equal
  // zeros give no order.
  double rank = 0.0;  // bm25, smaller is better; 0 in a plain listing
};

struct CatalogSearchResult {
  std::string patch;
  std::string snapshotId;
  // Kept apart from the number of hits because a query can carry a limit and an offset; loop over
  // hits, not up to this count.
  std::int64_t total = 0;
  std::vector<CatalogSearchHit> hits;
};

// Filters by ids, where the search query takes text. It has a limit but no offset, so it offers no
// way to ask for a later page.
struct CatalogPricesQuery {
  std::string entityId{};
  std::string terminalEntityId{};
  std::string patch{};
  std::string snapshotId{};
  std::vector<std::string> kinds{};
  std::uint64_t limit = 0;
};

struct PriceObservation {
  std::string id;
  std::string entityId;
  std::string entityName;
  std::string entityKind;
  std::string terminalEntityId;
  std::string terminalName;
  std::string locationName;
  std::string providerId;
  std::string kind;
  double price = 0.0;
  std::string unit;
  std::optional<double> quantity;
  std::optional<std::int64_t> status;
  std::string observedAt;
  std::string patch;
  std::string snapshotId;
  // Has no initialiser and so starts as null, while ImportPrice::meta starts as an empty object.
  // Code that fills a row by hand must set it if an object is expected.
  nlohmann::json meta;
};

struct PriceReport {
  std::string patch;
  std::string snapshotId;
  std::vector<PriceObservation> rows;
  std::vector<std::string> providerIds;
  // A count of its own, not derived from rows; a query with a limit may return fewer rows.
  std::int64_t total = 0;
};

// The candidates carry their own provider ids, and currentProviderId is a separate text that the
// type does not check against them. Code that looks up the current value must cope with finding no
// match.
struct CatalogConflict {
  std::string id;
  std::string entityId;
  std::string entityName;
  std::string kind;
  std::string patch;
  std::string field;
  std::vector<ConflictValue> values;
  std::string currentProviderId;
  std::string state;
  std::string resolution;
  std::string resolvedBy;
  std::string resolvedAt;
  std::string createdAt;
};

struct CoverageRow {
  std::string kind;
  std::string providerId;
  std::string state;
  std::int64_t count = 0;
  std::string note;
  friend bool operator==(const CoverageRow&, const CoverageRow&) = default;
};

struct CoverageReport {
  std::string patch;
  std::string snapshotId;
  std::vector<CoverageRow> rows;
  // As this is JSON and not a map, look a kind up with find() or value(): the const operator[] of
  // nlohmann::json is undefined for a missing key.
  nlohmann::json totals = nlohmann::json::object();  // kind -> number of entities
  std::string generatedAt;
};

// The short summary of a search hit: the kind's summary fields that are
// present, or else the first four non-array fields in key order.
nlohmann::json entity_summary(std::string_view kind, const nlohmann::json& fields);

// The reply value of an import report (keys sorted at every depth).
nlohmann::json write_import_report_value(const ImportReport& report);

// --- readers and canonical writers ------------------------------------------------

// Reads a bundle text by the record rules only (no limits, no seal check).
std::expected<CatalogBundle, wire::Error> parse_bundle_json(std::string_view text);

// The canonical compact text of one entity, of an entity list and of an alias.
std::string write_bundle_entity_json(const CatalogBundleEntity& e);
// The order of the list is part of the text: canonical form sorts object keys, but a JSON array
// keeps its sequence, so the same entities in another order give another text.
std::string write_bundle_entities_json(const std::vector<CatalogBundleEntity>& list);
std::string write_catalog_alias_json(const CatalogAlias& a);
// A JSON value in the canonical form (sorted keys, bundle number layout).
void append_canonical_json(std::string& out, const nlohmann::json& v);

// A stored conflict value list; unreadable text gives an error.
std::string write_conflict_values_json(const std::vector<ConflictValue>& values);
// Counterpart of the writer above. The result must be tested before use, because calling value()
// on a failed std::expected throws.
std::expected<std::vector<ConflictValue>, wire::Error> read_conflict_values_json(std::string_view text);

// The permission as a sorted JSON value; read from a buffered value.
nlohmann::json write_provider_permission_value(const ProviderPermission& p);
// Takes the buffered value by rvalue reference, so the caller gives it up with std::move and
// should not count on its content afterwards.
std::expected<ProviderPermission, wire::Error> read_provider_permission_value(nlohmann::ordered_json&& v);

}  // namespace catalog

// Sends FieldMap to its own codec, so the map appears as the JSON object itself and not as a
// record with a "value" key. A specialisation must be declared before the first use that would
// instantiate the general template, so keep it ahead of the schemas that contain a FieldMap.
template <>
struct wire::CodecFor<catalog::FieldMap> {
  static constexpr const wire::detail::CodecOps* ops = &catalog::detail::field_map_codec;
};

// The key text and the member pointer are paired by hand, so renaming a member leaves the JSON key
// alone. Field order matters too: a record may also be given as an array, which is read by
// position.
template <>
struct wire::Schema<catalog::CatalogAlias> {
  using R = catalog::CatalogAlias;
  static constexpr std::string_view name = "CatalogAlias";
  static constexpr auto fields =
      std::tuple{wire::field("providerId", &R::providerId), wire::field("keyKind", &R::keyKind),
                 wire::field("key", &R::key), wire::field("confidence", &R::confidence, wire::defaulted)};
};

// Kind and name are the two fields without wire::defaulted, and a plain field that is missing
// makes the read fail.
template <>
struct wire::Schema<catalog::CatalogBundleEntity> {
  using R = catalog::CatalogBundleEntity;
  static constexpr std::string_view name = "CatalogBundleEntity";
  static constexpr auto fields = std::tuple{
      wire::field("kind", &R::kind),
      wire::field("name", &R::name),
      wire::field("externalId", &R::externalId, wire::defaulted),
      wire::field("slug", &R::slug, wire::defaulted),
      wire::field("className", &R::className, wire::defaulted),
      wire::field("manufacturer", &R::manufacturer, wire::defaulted),
      wire::field("fields", &R::fields, wire::defaulted),
      wire::field("aliases", &R::aliases, wire::defaulted),
      wire::field("cigText", &R::cigText, wire::defaulted),
      wire::field("observedAt", &R::observedAt, wire::defaulted)};
};

// Schema, patch, providerId and entities are plain, so a bundle without entities must still say so
// with an empty array. Adding a new field without the mark would make existing bundles unreadable.
template <>
struct wire::Schema<catalog::CatalogBundle> {
  using R = catalog::CatalogBundle;
  static constexpr std::string_view name = "CatalogBundle";
  static constexpr auto fields = std::tuple{wire::field("schema", &R::schema),
                                            wire::field("patch", &R::patch),
                                            wire::field("providerId", &R::providerId),
                                            wire::field("providerLabel", &R::providerLabel, wire::defaulted),
                                            wire::field("attribution", &R::attribution, wire::defaulted),
                                            wire::field("note", &R::note, wire::defaulted),
                                            wire::field("generatedAt", &R::generatedAt, wire::defaulted),
                                            wire::field("entities", &R::entities),
                                            wire::field("integrity", &R::integrity, wire::defaulted)};
};

// The value is plain while the record id and time are marked, so a candidate that leaves out its
// value is refused instead of being taken as null.
template <>
struct wire::Schema<catalog::ConflictValue> {
  using R = catalog::ConflictValue;
  static constexpr std::string_view name = "ConflictValue";
  static constexpr auto fields =
      std::tuple{wire::field("providerId", &R::providerId), wire::field("value", &R::value),
                 wire::field("recordId", &R::recordId, wire::defaulted),
                 wire::field("observedAt", &R::observedAt, wire::defaulted)};
};

template <>
struct wire::Schema<catalog::ProviderPermission> {
  using R = catalog::ProviderPermission;
  static constexpr std::string_view name = "ProviderPermission";
  static constexpr auto fields =
      std::tuple{wire::field("reference", &R::reference), wire::field("recordedBy", &R::recordedBy),
                 wire::field("recordedAt", &R::recordedAt), wire::field("note", &R::note, wire::defaulted)};
};

// All eleven members are listed. A member added to the struct but not here still compiles and is
// silently left out of the JSON.
template <>
struct wire::Schema<catalog::CatalogProvider> {
  using R = catalog::CatalogProvider;
  static constexpr std::string_view name = "CatalogProvider";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),           wire::field("label", &R::label),
      wire::field("state", &R::state),     wire::field("kinds", &R::kinds),
      wire::field("attribution", &R::attribution), wire::field("termsNote", &R::termsNote),
      wire::field("enabledAt", &R::enabledAt),     wire::field("lastSyncAt", &R::lastSyncAt),
      wire::field("lastError", &R::lastError),     wire::field("precedence", &R::precedence),
      wire::field("recordCount", &R::recordCount)};
};

template <>
struct wire::Schema<catalog::ProviderRecord> {
  using R = catalog::ProviderRecord;
  static constexpr std::string_view name = "ProviderRecord";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id),       wire::field("providerId", &R::providerId),
                 wire::field("kind", &R::kind),   wire::field("externalId", &R::externalId),
                 wire::field("patch", &R::patch), wire::field("hash", &R::hash),
                 wire::field("observedAt", &R::observedAt), wire::field("bytes", &R::bytes)};
};

template <>
struct wire::Schema<catalog::GamePatch> {
  using R = catalog::GamePatch;
  static constexpr std::string_view name = "GamePatch";
  static constexpr auto fields =
      std::tuple{wire::field("code", &R::code),           wire::field("channel", &R::channel),
                 wire::field("releasedAt", &R::releasedAt), wire::field("isDefault", &R::isDefault),
                 wire::field("promotedSnapshotId", &R::promotedSnapshotId), wire::field("createdAt", &R::createdAt)};
};

template <>
struct wire::Schema<catalog::CatalogSnapshot> {
  using R = catalog::CatalogSnapshot;
  static constexpr std::string_view name = "CatalogSnapshot";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("patch", &R::patch),
      wire::field("state", &R::state),
      wire::field("source", &R::source),
      wire::field("providerId", &R::providerId),
      wire::field("baseSnapshotId", &R::baseSnapshotId),
      wire::field("entityCount", &R::entityCount),
      wire::field("changedCount", &R::changedCount),
      wire::field("conflictCount", &R::conflictCount),
      wire::field("integrity", &R::integrity),
      wire::field("note", &R::note),
      wire::field("createdBy", &R::createdBy),
      wire::field("createdAt", &R::createdAt),
      wire::field("promotedAt", &R::promotedAt),
      wire::field("promotedBy", &R::promotedBy)};
};

// Stands before the CatalogEntity schema because that one has a list of these records.
template <>
struct wire::Schema<catalog::FieldProvenance> {
  using R = catalog::FieldProvenance;
  static constexpr std::string_view name = "FieldProvenance";
  static constexpr auto fields =
      std::tuple{wire::field("field", &R::field), wire::field("providerId", &R::providerId),
                 wire::field("recordId", &R::recordId), wire::field("observedAt", &R::observedAt)};
};

template <>
struct wire::Schema<catalog::CatalogEntity> {
  using R = catalog::CatalogEntity;
  static constexpr std::string_view name = "CatalogEntity";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("kind", &R::kind),
      wire::field("name", &R::name),
      wire::field("slug", &R::slug),
      wire::field("className", &R::className),
      wire::field("manufacturer", &R::manufacturer),
      wire::field("patch", &R::patch),
      wire::field("snapshotId", &R::snapshotId),
      wire::field("fields", &R::fields),
      wire::field("provenance", &R::provenance),
      wire::field("aliases", &R::aliases),
      wire::field("openConflicts", &R::openConflicts),
      wire::field("cigText", &R::cigText),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<catalog::CatalogRelationship> {
  using R = catalog::CatalogRelationship;
  static constexpr std::string_view name = "CatalogRelationship";
  static constexpr auto fields = std::tuple{wire::field("kind", &R::kind), wire::field("entityId", &R::entityId),
                                            wire::field("name", &R::name), wire::field("direction", &R::direction)};
};

// All six fields carry the mark, matching the struct's empty defaults. A new plain field here
// would break requests that do not send it.
template <>
struct wire::Schema<catalog::CatalogSearchQuery> {
  using R = catalog::CatalogSearchQuery;
  static constexpr std::string_view name = "CatalogSearchQuery";
  static constexpr auto fields = std::tuple{
      wire::field("query", &R::query, wire::defaulted),       wire::field("kinds", &R::kinds, wire::defaulted),
      wire::field("patch", &R::patch, wire::defaulted),       wire::field("manufacturer", &R::manufacturer, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted),       wire::field("offset", &R::offset, wire::defaulted)};
};

template <>
struct wire::Schema<catalog::CatalogSearchHit> {
  using R = catalog::CatalogSearchHit;
  static constexpr std::string_view name = "CatalogSearchHit";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),         wire::field("kind", &R::kind),
      wire::field("name", &R::name),     wire::field("slug", &R::slug),
      wire::field("manufacturer", &R::manufacturer), wire::field("summary", &R::summary),
      wire::field("openConflicts", &R::openConflicts), wire::field("rank", &R::rank)};
};

template <>
struct wire::Schema<catalog::CatalogSearchResult> {
  using R = catalog::CatalogSearchResult;
  static constexpr std::string_view name = "CatalogSearchResult";
  static constexpr auto fields = std::tuple{wire::field("patch", &R::patch), wire::field("snapshotId", &R::snapshotId),
                                            wire::field("total", &R::total), wire::field("hits", &R::hits)};
};

template <>
struct wire::Schema<catalog::CatalogPricesQuery> {
  using R = catalog::CatalogPricesQuery;
  static constexpr std::string_view name = "CatalogPricesQuery";
  static constexpr auto fields = std::tuple{
      wire::field("entityId", &R::entityId, wire::defaulted),
      wire::field("terminalEntityId", &R::terminalEntityId, wire::defaulted),
      wire::field("patch", &R::patch, wire::defaulted),
      wire::field("snapshotId", &R::snapshotId, wire::defaulted),
      wire::field("kinds", &R::kinds, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted)};
};

// Quantity and status are marked wire::optional to match their std::optional members; the other
// fifteen fields are plain.
template <>
struct wire::Schema<catalog::PriceObservation> {
  using R = catalog::PriceObservation;
  static constexpr std::string_view name = "PriceObservation";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("entityId", &R::entityId),
      wire::field("entityName", &R::entityName),
      wire::field("entityKind", &R::entityKind),
      wire::field("terminalEntityId", &R::terminalEntityId),
      wire::field("terminalName", &R::terminalName),
      wire::field("locationName", &R::locationName),
      wire::field("providerId", &R::providerId),
      wire::field("kind", &R::kind),
      wire::field("price", &R::price),
      wire::field("unit", &R::unit),
      wire::field("quantity", &R::quantity, wire::optional),
      wire::field("status", &R::status, wire::optional),
      wire::field("observedAt", &R::observedAt),
      wire::field("patch", &R::patch),
      wire::field("snapshotId", &R::snapshotId),
      wire::field("meta", &R::meta)};
};

template <>
struct wire::Schema<catalog::PriceReport> {
  using R = catalog::PriceReport;
  static constexpr std::string_view name = "PriceReport";
  static constexpr auto fields =
      std::tuple{wire::field("patch", &R::patch), wire::field("snapshotId", &R::snapshotId),
                 wire::field("rows", &R::rows), wire::field("providerIds", &R::providerIds),
                 wire::field("total", &R::total)};
};

// The "values" key nests ConflictValue records, so a change to that schema changes this JSON as
// well as the stored conflict lists' record shape.
template <>
struct wire::Schema<catalog::CatalogConflict> {
  using R = catalog::CatalogConflict;
  static constexpr std::string_view name = "CatalogConflict";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("entityId", &R::entityId),
      wire::field("entityName", &R::entityName),
      wire::field("kind", &R::kind),
      wire::field("patch", &R::patch),
      wire::field("field", &R::field),
      wire::field("values", &R::values),
      wire::field("currentProviderId", &R::currentProviderId),
      wire::field("state", &R::state),
      wire::field("resolution", &R::resolution),
      wire::field("resolvedBy", &R::resolvedBy),
      wire::field("resolvedAt", &R::resolvedAt),
      wire::field("createdAt", &R::createdAt)};
};

template <>
struct wire::Schema<catalog::CoverageRow> {
  using R = catalog::CoverageRow;
  static constexpr std::string_view name = "CoverageRow";
  static constexpr auto fields =
      std::tuple{wire::field("kind", &R::kind), wire::field("providerId", &R::providerId),
                 wire::field("state", &R::state), wire::field("count", &R::count), wire::field("note", &R::note)};
};

// Rows go through the CoverageRow schema, while totals is handed over as free JSON whose keys are
// the kinds.
template <>
struct wire::Schema<catalog::CoverageReport> {
  using R = catalog::CoverageReport;
  static constexpr std::string_view name = "CoverageReport";
  static constexpr auto fields =
      std::tuple{wire::field("patch", &R::patch), wire::field("snapshotId", &R::snapshotId),
                 wire::field("rows", &R::rows), wire::field("totals", &R::totals),
                 wire::field("generatedAt", &R::generatedAt)};
};
