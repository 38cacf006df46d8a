#pragma once
// A catalogue in a temporary folder and small bundle builders.

#include <string>
#include <vector>

#include "catalog/records.hpp"
#include "catalog/store.hpp"
#include "support/temp_dir.hpp"
#include "wire/schema.hpp"

namespace catalog_test {

// The clock reading the store tests write with.
inline const std::string kNow = "2026-02-01T10:00:00Z";

// A bundle text of `provider` for `patch` holding `entities`.
inline std::string bundle_text(const std::string& provider, const std::string& patch,
                               std::vector<catalog::CatalogBundleEntity> entities, const std::string& note = "") {
  catalog::CatalogBundle b;
  b.schema = "quorvane.catalog/1";
  b.patch = patch;
  b.providerId = provider;
  b.note = note;
  b.generatedAt = "2026-01-02T03:04:05Z";
  b.entities = std::move(entities);
  return wire::write_text(b);
}

inline catalog::CatalogBundleEntity entity(std::string kind, std::string name, std::string external_id,
                                           nlohmann::json fields = nlohmann::json::object()) {
  catalog::CatalogBundleEntity e;
  e.kind = std::move(kind);
  e.name = std::move(name);
  e.externalId = std::move(external_id);
  e.fields.value = std::move(fields);
  return e;
}

// Runs one statement and returns column 0 of every row as text.
inline std::vector<std::string> column(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = common::sqlite::Connection::open(db_path);
  std::vector<std::string> out;
  if (!db) return out;
  auto st = db->prepare(sql);
  if (!st) return {"prepare failed: " + st.error().message};
  while (true) {
    auto step = st->step();
    if (!step || *step == common::sqlite::Step::done) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

class CatalogFixture {
 public:
  CatalogFixture() : store_(open()) {}
  const catalog::CatalogStore& store() const { return store_; }
  std::filesystem::path db_path() const { return dir_ / "catalog.db"; }

 private:
  catalog::CatalogStore open() {
    auto s = catalog::CatalogStore::open(dir_ / "catalog.db");
    return s ? *s : catalog::CatalogStore(dir_ / "catalog.db");
  }
  support::TempDir dir_{"qv-catalog"};
  catalog::CatalogStore store_;
};

}  // namespace catalog_test
