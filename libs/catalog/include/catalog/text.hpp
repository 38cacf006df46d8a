#pragma once
// Pure helpers of the catalogue: precedence, folding, search terms, digests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

struct CatalogBundleEntity;

// The built-in precedence of a provider id: "override" 1000, "manual" 100,
// "uex" 60, "scwiki" 50, "fleetyards" 40, any other id 10.
std::int64_t source_priority(std::string_view provider_id);

// Folds a name for matching and search: common accented Latin letters to their
// plain letter, apostrophes dropped, ASCII letters lower-cased, other letters
// and digits kept, every run of anything else one space, no space at either end.
std::string fold_text(std::string_view text);

// The quoted prefix terms of a folded search text, split at spaces.
std::vector<std::string> fts_prefix_terms(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The seal of an entity list: sha256_hex of its canonical list text.
std::string bundle_integrity(const std::vector<CatalogBundleEntity>& entities);

// The entity's key under its provider: its externalId, or "name:" + name.
std::string effective_external_id(const CatalogBundleEntity& entity);

}  // namespace catalog
