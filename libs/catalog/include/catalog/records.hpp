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
  nlohmann::json value = nlohmann::json::object();
  friend bool operator==(const FieldMap&, const FieldMap&) = default;
};

namespace detail {
extern const wire::detail::CodecOps field_map_codec;
}

struct CatalogAlias {
  std::string providerId;
  std::string keyKind;
  std::string key;
  std::string confidence;
  friend bool operator==(const CatalogAlias&, const CatalogAlias&) = default;
};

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

struct GamePatch {
  std::string code;
  std::string channel;
  std::string releasedAt;
  bool isDefault = false;
  std::string promotedSnapshotId;
  std::string createdAt;
};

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
  std::string observedAt;
};

struct ImportPrice {
  std::string entityKey;
  std::string terminalKey;
  std::string kind;
  double price = 0.0;
  std::string unit;
  std::optional<double> quantity;
  std::optional<std::int64_t> status;
  std::string observedAt;
  std::string recordId;
  nlohmann::json meta = nlohmann::json::object();
};

struct ImportRelationship {
  std::string fromKey;
  std::string toKey;
  std::string kind;
};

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

struct ImportReport {
  CatalogSnapshot snapshot;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t unchanged = 0;
  std::int64_t rejected = 0;
  std::int64_t conflictsOpened = 0;
  std::map<std::string, std::int64_t> perKind;
  std::vector<common::TrelmLabel> warnings;
  std::string integrity;
};

// --- readers and canonical writers ------------------------------------------------

// Reads a bundle text by the record rules only (no limits, no seal check).
std::expected<CatalogBundle, wire::Error> parse_bundle_json(std::string_view text);

// The canonical compact text of one entity, of an entity list and of an alias.
std::string write_bundle_entity_json(const CatalogBundleEntity& e);
std::string write_bundle_entities_json(const std::vector<CatalogBundleEntity>& list);
std::string write_catalog_alias_json(const CatalogAlias& a);
// A JSON value in the canonical form (sorted keys, bundle number layout).
void append_canonical_json(std::string& out, const nlohmann::json& v);

// A stored conflict value list; unreadable text gives an error.
std::string write_conflict_values_json(const std::vector<ConflictValue>& values);
std::expected<std::vector<ConflictValue>, wire::Error> read_conflict_values_json(std::string_view text);

// The permission as a sorted JSON value; read from a buffered value.
nlohmann::json write_provider_permission_value(const ProviderPermission& p);
std::expected<ProviderPermission, wire::Error> read_provider_permission_value(nlohmann::ordered_json&& v);

}  // namespace catalog

template <>
struct wire::CodecFor<catalog::FieldMap> {
  static constexpr const wire::detail::CodecOps* ops = &catalog::detail::field_map_codec;
};

template <>
struct wire::Schema<catalog::CatalogAlias> {
  using R = catalog::CatalogAlias;
  static constexpr std::string_view name = "CatalogAlias";
  static constexpr auto fields =
      std::tuple{wire::field("providerId", &R::providerId), wire::field("keyKind", &R::keyKind),
                 wire::field("key", &R::key), wire::field("confidence", &R::confidence, wire::defaulted)};
};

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
