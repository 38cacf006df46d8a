// Bundle validation: the limits a bundle must meet before anything is stored.

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "catalog/store.hpp"
#include "catalog/text.hpp"
#include "common/text.hpp"
#include "wire/writer.hpp"

namespace catalog {

namespace {

// 64 MiB, counted on the raw text.
constexpr std::size_t kMaxBundleBytes = 67108864;
constexpr std::size_t kMaxEntities = 50000;

bool provider_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

// Length is counted in bytes and the ranges are plain ASCII, so an accented letter or a hyphen is
// refused whatever the locale.
bool field_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

constexpr std::array<std::string_view, 4> kKeyKinds{"external_id", "class_name", "slug", "name"};
// The empty string is a member, so an alias may leave its confidence unset.
constexpr std::array<std::string_view, 6> kConfidences{"", "exact", "manual", "slug", "name", "class_name"};

// The first fault of one entity, without the "entity N: " prefix.
std::optional<std::string> entity_fault(const CatalogBundleEntity& e) {
  const auto kinds = entity_kinds();
  if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) return "unknown kind " + e.kind;
  // Blankness is judged on the trimmed name but length on the raw bytes, so padding counts toward
  // the 200. The literal is split because the digits of "200" would otherwise be read as part of
  // the \x93 escape.
  if (common::trim_ws(e.name).empty() || e.name.size() > 200) return "name must be 1\xE2\x80\x93" "200 characters";
  if (e.externalId.size() > 200 || e.slug.size() > 200 || e.className.size() > 200 || e.manufacturer.size() > 200)
    return "key fields must be \xE2\x89\xA4 200 characters";
  if (e.fields.value.size() > 400) return "more than 400 fields";
  for (auto it = e.fields.value.begin(); it != e.fields.value.end(); ++it) {
    if (!field_name_ok(it.key())) {
      std::string quoted;
      wire::append_string(quoted, it.key());
      return "field name " + quoted + " must be 1\xE2\x80\x93" "64 alphanumeric/underscore characters";
    }
    // Only the field value itself is checked. An array that holds objects, such as [{"a":1}],
    // passes.
    if (it.value().is_object())
      return "field " + it.key() +
             " is an object \xE2\x80\x94 bundles carry scalars/arrays only (normalise first)";
  }
  for (const auto& a : e.aliases) {
    if (!one_of(a.keyKind, kKeyKinds) || a.key.empty() || a.key.size() > 200) return "bad alias";
    if (!one_of(a.confidence, kConfidences)) return "bad alias confidence " + a.confidence;
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first fault, so the order of the checks decides which message a bundle with several
// faults gets. Success returns the bundle as read, with patch and providerId still untrimmed.
std::expected<CatalogBundle, CatalogError> CatalogStore::validate_bundle(std::string_view text) {
  const auto invalid = [](std::string m) { return std::unexpected(CatalogError::invalid(std::move(m))); };
  // Checked before parsing, so the cost of reading is bounded.
  if (text.size() > kMaxBundleBytes) return invalid(fmt::format("bundle exceeds {} bytes", kMaxBundleBytes));
  auto read = parse_bundle_json(text);
  if (!read) return invalid("bundle rejected: " + read.error().text());
  CatalogBundle& b = *read;
  if (b.schema != "quorvane.catalog/1") return invalid("schema must be quorvane.catalog/1");
  const auto patch = common::trim_ws(b.patch);
  // A patch of blanks is refused, yet the 64 limit applies to the untrimmed text. For providerId
  // below, both tests use the trimmed text.
  if (patch.empty() || b.patch.size() > 64) return invalid("patch is required (1\xE2\x80\x93" "64 characters)");
  const auto provider = common::trim_ws(b.providerId);
  if (provider.empty() || provider.size() > 32 || !std::all_of(provider.begin(), provider.end(), provider_char))
    return invalid("providerId must be 1\xE2\x80\x93" "32 chars of [A-Za-z0-9-_:]");
  if (b.entities.empty()) return invalid("bundle has no entities");
  if (b.entities.size() > kMaxEntities) return invalid(fmt::format("bundle exceeds {} entities", kMaxEntities));
  // The views point into b.entities, which must not change while the set is in use.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (std::size_t i = 0; i < b.entities.size(); ++i) {
    const auto& e = b.entities[i];
    if (auto fault = entity_fault(e)) return invalid(fmt::format("entity {}: {}", i, *fault));
    // Entities without an external id may repeat. The same id under two kinds is no duplicate, as
    // the kind is part of the key.
    if (!e.externalId.empty() && !seen.emplace(e.kind, e.externalId).second)
      return invalid(fmt::format("entity {}: duplicate externalId {} for kind {}", i, e.externalId, e.kind));
  }
  // An empty seal skips the check. The seal is computed from the entities alone, so a changed
  // patch or provider does not break it, and the comparison is case-sensitive.
  if (!b.integrity.empty() && b.integrity != bundle_integrity(b.entities))
    return invalid("integrity mismatch \xE2\x80\x94 the bundle was modified after it was written");
  return std::move(*read);
}

}  // namespace catalog
