#pragma once
// A fresh catalogue file with some of its providers enabled, for the sync tests.

#include <filesystem>
#include <optional>
#include <string>

#include "catalog/store.hpp"

namespace test_catalog {

// Opens (and migrates) `file` and enables the providers `ids` lists in SQL
// ("'uex', 'scwiki'"); none when either fails.
inline std::optional<catalog::CatalogStore> open_enabled(const std::filesystem::path& file, const std::string& ids) {
  auto opened = catalog::CatalogStore::open(file);
  if (!opened) return std::nullopt;
  auto db = opened->connect();
  if (!db || !db->exec("UPDATE cat_providers SET state = 'enabled' WHERE id IN (" + ids + ")")) return std::nullopt;
  return std::move(*opened);
}

}  // namespace test_catalog
