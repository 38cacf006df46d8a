/*
 * Holds the plain records that the catalogue methods read their JSON parameters into, followed by
 * one wire::Schema specialisation per record, which pairs each JSON key with the member it fills
 * and says what an absent key reads as. The schema is found through the record's type, so a field
 * added to a record needs its entry in the schema too. Nothing is range-checked here: limits, and
 * what a zero stands for, are settled by the methods.
 */
#pragma once
// Parameter records of the "catalog." methods. Every field may be left out
// and then reads as empty text, an empty list, false or 0.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/schema.hpp"

namespace catalog_rpc {

// The scope or target of most catalogue methods; each uses its own fields.
struct ScopeParams {
  std::string patch;
  std::string snapshotId;
  std::string id;
  std::string providerId;
  std::string keyKind;
  // Looked up together with providerId and keyKind to find the entity behind an alias.
  std::string key;
  std::string kind;
  // Passed to the list query by catalog.conflicts, but the new state to store for
  // catalog.setProviderState.
  std::string state;
  // 0 asks for the method's own default: 200 conflicts, 100 records or 50 sync runs.
  std::uint64_t limit = 0;
  // Of the methods that take this record, only catalog.export uses it.
  std::vector<std::string> kinds;
};

struct ImportParams {
  std::string bundle;  // the bundle's JSON text
  // Acted on by catalog.import; catalog.validate takes the same record and ignores it.
  bool promote = false;
};

struct ResolveParams {
  std::string id;
  std::string choice;
};

struct EntityScopeParams {
  std::string entityId;
  std::string patch;
  std::string snapshotId;
};

struct PatchParams {
  // The one field catalog.setDefaultPatch uses; catalog.ensurePatch passes on all three.
  std::string code;
  std::string channel;
  std::string releasedAt;
};

struct OverrideParams {
  std::string entityId;
  std::string patch;
  std::string field;
  nlohmann::json value;  // null removes the override
  std::string note;
};

// "catalog.sync".
struct SyncParams {
  std::string providerId;
  std::string patch;
  std::vector<std::string> kinds;
  bool dryRun = false;
};

// "catalog.autoRefresh": reads the setting unless `set`.
struct AutoRefreshParams {
  std::string providerId;
  // While false, the fields below have no effect and the stored setting is answered.
  bool set = false;
  bool enabled = false;
  // One week. The same number stands in the schema below as the default for an absent key; change
  // both together, or a record built in code and one read from JSON would differ.
  std::uint64_t everyHours = 168;
  std::vector<std::string> kinds;
  bool autoPromote = false;
};

}  // namespace catalog_rpc

// The keys are spelled as the members are, and each is optional, so a caller sends just the ones
// its method uses.
template <>
struct wire::Schema<catalog_rpc::ScopeParams> {
  using R = catalog_rpc::ScopeParams;
  static constexpr std::string_view name = "ScopeParams";
  static constexpr auto fields = std::tuple{
      wire::field("patch", &R::patch, wire::defaulted),       wire::field("snapshotId", &R::snapshotId, wire::defaulted),
      wire::field("id", &R::id, wire::defaulted),             wire::field("providerId", &R::providerId, wire::defaulted),
      wire::field("keyKind", &R::keyKind, wire::defaulted),   wire::field("key", &R::key, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),         wire::field("state", &R::state, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted),       wire::field("kinds", &R::kinds, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::ImportParams> {
  using R = catalog_rpc::ImportParams;
  static constexpr std::string_view name = "ImportParams";
  static constexpr auto fields =
      std::tuple{wire::field("bundle", &R::bundle, wire::defaulted), wire::field("promote", &R::promote, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::ResolveParams> {
  using R = catalog_rpc::ResolveParams;
  static constexpr std::string_view name = "ResolveParams";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id, wire::defaulted), wire::field("choice", &R::choice, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::EntityScopeParams> {
  using R = catalog_rpc::EntityScopeParams;
  static constexpr std::string_view name = "EntityScopeParams";
  static constexpr auto fields =
      std::tuple{wire::field("entityId", &R::entityId, wire::defaulted), wire::field("patch", &R::patch, wire::defaulted),
                 wire::field("snapshotId", &R::snapshotId, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::PatchParams> {
  using R = catalog_rpc::PatchParams;
  static constexpr std::string_view name = "PatchParams";
  static constexpr auto fields =
      std::tuple{wire::field("code", &R::code, wire::defaulted), wire::field("channel", &R::channel, wire::defaulted),
                 wire::field("releasedAt", &R::releasedAt, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::OverrideParams> {
  using R = catalog_rpc::OverrideParams;
  static constexpr std::string_view name = "OverrideParams";
  static constexpr auto fields =
      std::tuple{wire::field("entityId", &R::entityId, wire::defaulted), wire::field("patch", &R::patch, wire::defaulted),
                 wire::field("field", &R::field, wire::defaulted), wire::field("value", &R::value, wire::defaulted),
                 wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::SyncParams> {
  using R = catalog_rpc::SyncParams;
  static constexpr std::string_view name = "SyncParams";
  static constexpr auto fields =
      std::tuple{wire::field("providerId", &R::providerId, wire::defaulted), wire::field("patch", &R::patch, wire::defaulted),
                 wire::field("kinds", &R::kinds, wire::defaulted), wire::field("dryRun", &R::dryRun, wire::defaulted)};
};

template <>
struct wire::Schema<catalog_rpc::AutoRefreshParams> {
  using R = catalog_rpc::AutoRefreshParams;
  static constexpr std::string_view name = "AutoRefreshParams";
  // everyHours is the one field here with a default of its own: a request that sets enabled and
  // leaves the interval out gets 168, not 0.
  static constexpr auto fields = std::tuple{
      wire::field("providerId", &R::providerId, wire::defaulted), wire::field("set", &R::set, wire::defaulted),
      wire::field("enabled", &R::enabled, wire::defaulted),
      wire::field("everyHours", &R::everyHours, wire::defaulted_to(std::uint64_t{168})),
      wire::field("kinds", &R::kinds, wire::defaulted), wire::field("autoPromote", &R::autoPromote, wire::defaulted)};
};
