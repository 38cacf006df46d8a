// The snapshot export on a catalog.db written row by row: the bundle text is
// pinned byte for byte, then checked against validation and a re-import.

#include <gtest/gtest.h>

#include "catalog/text.hpp"
#include "common/sha256.hpp"
#include "helpers.hpp"
#include "wire/writer.hpp"

namespace {

using catalog_test::column;

// Each row has a job. The ids run against the name order, so sorting by id would show. ver_c holds
// text that is not JSON, the hazard override holds broken JSON, and the 4.0 override must not
// touch a 4.1 snapshot. cat_e belongs to snap_y, so neither it nor its alias and override may
// appear. The snapshot is rejected, which does not stop an export.
constexpr const char* kFixture = R"sql(
INSERT INTO cat_game_patches (code, created_at) VALUES ('4.1', 't');
INSERT INTO cat_snapshots (id, patch, state, created_by, created_at) VALUES ('snap_x', '4.1', 'rejected', 'a', 't');
INSERT INTO cat_entities (id, kind, name, slug, class_name, manufacturer, created_at, updated_at) VALUES
  ('cat_b', 'ship', 'Zeus', 'zeus', 'RSI_Zeus', 'RSI', 't', 't'),
  ('cat_a', 'commodity', 'Gold', 'gold', '', '', 't', 't'),
  ('cat_c', 'commodity', 'Agricium', '', '', '', 't', 't'),
  ('cat_d', 'ship', 'Avenger', '', '', 'Aegis', 't', 't'),
  ('cat_e', 'location', 'Stanton', '', '', '', 't', 't');
INSERT INTO cat_entity_versions (id, entity_id, snapshot_id, patch, fields_json, hash, cig_text, created_at) VALUES
  ('ver_a', 'cat_a', 'snap_x', '4.1', '{"price":1.5,"legal":true}', 'h', 0, 't'),
  ('ver_b', 'cat_b', 'snap_x', '4.1', '{"role":"explorer","crew":3,"Tags":["a","b"]}', 'h', 1, 't'),
  ('ver_c', 'cat_c', 'snap_x', '4.1', 'not json', 'h', 0, 't'),
  ('ver_d', 'cat_d', 'snap_x', '4.1', '{"size":1e16,"mass":-0.0}', 'h', 0, 't'),
  ('ver_e', 'cat_e', 'snap_y', '4.1', '{}', 'h', 0, 't');
INSERT INTO cat_snapshot_versions (snapshot_id, entity_id, version_id) VALUES
  ('snap_x', 'cat_a', 'ver_a'), ('snap_x', 'cat_b', 'ver_b'), ('snap_x', 'cat_c', 'ver_c'),
  ('snap_x', 'cat_d', 'ver_d'), ('snap_y', 'cat_e', 'ver_e');
INSERT INTO cat_aliases (provider_id, key_kind, key, entity_id, confidence, created_at) VALUES
  ('uex', 'slug', 'gold', 'cat_a', 'slug', 't'),
  ('manual', 'name', 'gold', 'cat_a', 'name', 't'),
  ('manual', 'external_id', 'g1', 'cat_a', 'exact', 't'),
  ('scwiki', 'external_id', 'z9', 'cat_b', 'exact', 't'),
  ('other', 'slug', 'z', 'cat_b', '', 't'),
  ('fleetyards', 'external_id', 'e1', 'cat_e', 'exact', 't');
INSERT INTO cat_local_overrides (entity_id, patch, field, value_json, set_by, set_at) VALUES
  ('cat_a', '4.1', 'price', '2.25', 'm', 't'),
  ('cat_a', '4.0', 'legal', 'false', 'm', 't'),
  ('cat_b', '4.1', 'hazard', '{bad', 'm', 't'),
  ('cat_c', '4.1', 'tier', '"A"', 'm', 't'),
  ('cat_e', '4.1', 'tier', '"B"', 'm', 't');
)sql";

// The export of snap_x as written before its reads were batched.
constexpr const char* kPinned =
    R"({"schema":"quorvane.catalog/1","patch":"4.1","providerId":"quorvane-export","providerLabel":"Quorvane catalog )"
    R"(export","attribution":"Imported by a server admin )" "\xC2\xB7"
    R"( Data: Star Citizen Wiki (CC BY-SA 4.0) )" "\xC2\xB7" R"( Prices: UEX Corp","note":"snapshot snap_x","generatedAt":"2026-05-01T00:00:00Z","entities":[)"
    R"({"kind":"commodity","name":"Agricium","externalId":"cat_c","slug":"","className":"","manufacturer":"",)"
    R"("fields":{"tier":"A"},"aliases":[],"cigText":false,"observedAt":""},)"
    R"({"kind":"commodity","name":"Gold","externalId":"cat_a","slug":"gold","className":"","manufacturer":"",)"
    R"("fields":{"legal":true,"price":2.25},"aliases":[{"providerId":"manual","keyKind":"external_id","key":"g1",)"
    R"("confidence":"exact"},{"providerId":"manual","keyKind":"name","key":"gold","confidence":"name"},)"
    R"({"providerId":"uex","keyKind":"slug","key":"gold","confidence":"slug"}],"cigText":false,"observedAt":""},)"
    R"({"kind":"ship","name":"Avenger","externalId":"cat_d","slug":"","className":"","manufacturer":"Aegis",)"
    R"("fields":{"mass":-0.0,"size":1e16},"aliases":[],"cigText":false,"observedAt":""},)"
    R"({"kind":"ship","name":"Zeus","externalId":"cat_b","slug":"zeus","className":"RSI_Zeus","manufacturer":"RSI",)"
    R"("fields":{"Tags":["a","b"],"crew":3,"hazard":null,"role":"explorer"},"aliases":[{"providerId":"other",)"
    R"("keyKind":"slug","key":"z","confidence":""},{"providerId":"scwiki","keyKind":"external_id","key":"z9",)"
    R"("confidence":"exact"}],"cigText":true,"observedAt":""}],"integrity":")";

// The catalogue base is constructed before gtest calls SetUp, so the store has already opened
// catalog.db when the rows go in. The fixture text has only INSERTs and relies on the tables being
// there. gtest builds a new object for each test, which gives each its own folder.
class Export : public testing::Test, public catalog_test::CatalogFixture {
 protected:
  void SetUp() override {
    auto db = common::sqlite::Connection::open(db_path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-filled
    // catalogue.
    ASSERT_TRUE(db);
    auto r = db->exec(kFixture);
    ASSERT_TRUE(r) << r.error().message;
  }
};

// The pin covers the ordering rules too: entities go by kind and then name (Agricium, Gold,
// Avenger, Zeus), aliases by provider and then key kind, and field names by byte, so Tags comes
// before crew. It also shows the merge: the 4.1 override turns Gold's price from 1.5 into 2.25,
// unreadable fields become an empty object before overrides apply, and an unreadable override
// becomes null.
TEST_F(Export, BundleTextIsPinned) {
  auto bundle = store().export_snapshot("snap_x", {}, "2026-05-01T00:00:00Z");
  ASSERT_TRUE(bundle) << bundle.error().text();
  const std::string text = wire::write_text(*bundle);
  // The tail is 64 hex digits of SHA-256 plus the closing quote and brace, 66 characters. The size
  // is unsigned, so a shorter text would wrap the subtraction and the later substr would throw.
  ASSERT_GT(text.size(), 66u);
  EXPECT_EQ(text.substr(0, text.size() - 66), kPinned);
  // The seal covers the entity list alone, so the note, the attribution and generatedAt can change
  // without changing it.
  EXPECT_EQ(bundle->integrity, common::sha256_hex(catalog::write_bundle_entities_json(bundle->entities)));
  EXPECT_EQ(text.substr(text.size() - 66), bundle->integrity + "\"}");

  // Validation accepts it with the same seal; an import on top of it keeps
  // every field as exported.
  auto read = catalog::CatalogStore::validate_bundle(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(catalog::bundle_integrity(read->entities), bundle->integrity);
  // A second catalogue in its own folder knows none of these entities. All four must therefore
  // count as created rather than match existing rows.
  catalog_test::CatalogFixture other;
  auto imported = other.store().import(text, "acc", "2026-05-01T00:00:00Z");
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->created, 4);
  // The hash is taken over serialized text, so this holds only if values such as -0.0, 1e16 and
  // the null hazard come through parsing and writing with their spelling intact.
  EXPECT_EQ(imported->integrity, bundle->integrity);
}

TEST_F(Export, KindsAndUnknownSnapshots) {
  auto ships = store().export_snapshot("snap_x", {"ship"}, "now");
  ASSERT_TRUE(ships);
  ASSERT_EQ(ships->entities.size(), 2u);
  EXPECT_EQ(ships->entities[0].name, "Avenger");
  // The credits follow the entities that were selected. Zeus is known to scwiki and other, Avenger
  // to no provider; other adds no text, and the manual and uex credits of the full export drop out
  // with Gold.
  EXPECT_EQ(ships->attribution, "Data: Star Citizen Wiki (CC BY-SA 4.0)");

  // A kind without entities is a valid, empty export whose seal is the hash of an empty JSON
  // array. An unknown snapshot id is an error instead, so callers can tell the two apart.
  auto none = store().export_snapshot("snap_x", {"faction"}, "now");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entities.empty());
  EXPECT_EQ(none->attribution, "");
  EXPECT_EQ(none->integrity, common::sha256_hex("[]"));

  auto missing = store().export_snapshot("snap_nope", {}, "now");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, catalog::CatalogError::Kind::NotFound);
  // Nothing was written.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_local_overrides"), std::vector<std::string>{"5"});
}

}  // namespace
