// The import on a real catalog.db: candidates, promotion, re-imports,
// precedence and conflicts, kind guard, prices, relationships, coverage.

#include <gtest/gtest.h>

#include <thread>

#include "catalog/text.hpp"
#include "helpers.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using catalog_test::bundle_text;
using catalog_test::column;
using catalog_test::entity;
using nlohmann::json;

using catalog_test::kNow;

// Tests refer to these by external id and by position: index 0 is Laranite and index 1 is
// Agricium, so the order must stay. Just these two have a slug, which lets another provider's
// bundle reach them without knowing the external id.
std::vector<catalog::CatalogBundleEntity> fixture_entities() {
  auto laranite = entity("commodity", "Laranite", "c1", json{{"price", 100}, {"legal", true}});
  laranite.slug = "laranite";
  auto agricium = entity("commodity", "Agricium", "c2", json{{"price", 25.5}});
  agricium.slug = "agricium";
  auto quantanium = entity("commodity", "Quantanium", "c3", json{{"volatile", true}});
  auto station = entity("location", "Port Olisar", "l1", json{{"system", "Stanton"}});
  return {laranite, agricium, quantanium, station};
}

// SQLite's own checks of the file and of the full-text index.
void expect_sound(const std::filesystem::path& path) {
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto db = common::sqlite::Connection::open(path);
  // A fatal assertion returns from this helper only, and needs it to return void. The calling test
  // goes on, marked as failed.
  ASSERT_TRUE(db);
  // FTS5 takes commands as an insert into the column named after the table. This one stores no
  // row; it makes the statement fail when the index disagrees with its content.
  auto fts = db->exec("INSERT INTO cat_fts(cat_fts) VALUES('integrity-check')");
  EXPECT_TRUE(fts) << (fts ? "" : fts.error().message);
  // One search row per entity.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM cat_fts"), column(path, "SELECT COUNT(*) FROM cat_entities"));
}

// Finds the entity through manual's external_id alias, so it works only for ids that manual has
// bound, whichever provider supplied the field. The result is JSON text: a number reads as 100, a
// string would keep its quotes.
std::string field_in(const std::filesystem::path& path, const std::string& snapshot, const std::string& external_id,
                     const std::string& field) {
  auto rows = column(path, "SELECT v.fields_json FROM cat_snapshot_versions sv JOIN cat_entity_versions v ON v.id = "
                           "sv.version_id JOIN cat_aliases a ON a.entity_id = sv.entity_id AND a.provider_id = "
                           "'manual' AND a.key_kind = 'external_id' WHERE sv.snapshot_id = '" +
                               snapshot + "' AND a.key = '" + external_id + "'");
  // Zero or several rows come back as a marker such as "<0 rows>", so the caller's comparison
  // fails with the reason in its message.
  if (rows.size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
  auto v = wire::parse_json(rows[0]);
  // Checking first matters because operator[] on a mutable JSON object would insert a null for a
  // missing key. Unparsable text and an absent field give the same marker.
  if (!v || !v->contains(field)) return "<none>";
  return wire::to_text((*v)[field]);
}

class Import : public testing::Test, public catalog_test::CatalogFixture {};

// Follows one bundle through its states: candidate, promoted, then the base of a later import.
// Counters, the stored snapshot and the row counts are checked at each stage.
TEST_F(Import, CandidatePromotionAndUnchangedReimport) {
  const std::string text = bundle_text("manual", "4.1", fixture_entities(), "first");
  auto first = store().import(text, "acc_admin", kNow);
  ASSERT_TRUE(first) << first.error().text();
  expect_sound(db_path());
  EXPECT_EQ(first->created, 4);
  EXPECT_EQ(first->updated + first->unchanged + first->rejected + first->conflictsOpened, 0);
  EXPECT_EQ(first->perKind, (std::map<std::string, std::int64_t>{{"commodity", 3}, {"location", 1}}));
  EXPECT_TRUE(first->warnings.empty());
  EXPECT_EQ(first->snapshot.state, "candidate");
  // The base is the snapshot promoted for the patch. None is promoted yet, so it is empty and all
  // four entities count as changed.
  EXPECT_EQ(first->snapshot.baseSnapshotId, "");
  EXPECT_EQ(first->snapshot.entityCount, 4);
  EXPECT_EQ(first->snapshot.changedCount, 4);
  EXPECT_EQ(first->snapshot.source, "manual");
  EXPECT_EQ(first->snapshot.note, "first");
  EXPECT_EQ(first->snapshot.createdBy, "acc_admin");
  EXPECT_EQ(first->snapshot.integrity.size(), 64u);
  auto bundle = catalog::CatalogStore::validate_bundle(text);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(first->integrity, catalog::bundle_integrity(bundle->entities));

  // A second candidate of the same base, then the first is promoted.
  auto second = store().import(bundle_text("manual", "4.1", fixture_entities()), "acc_admin", kNow);
  ASSERT_TRUE(second);
  // Both candidates have the same content but different ids, so equal integrity shows that it is
  // computed from the content and not from the snapshot.
  EXPECT_EQ(second->snapshot.integrity, first->snapshot.integrity);
  EXPECT_EQ(second->conflictsOpened, 0);
  // Promotion has a side effect on the patch's other candidates: the second snapshot, never
  // touched directly, ends up rejected with a note below.
  auto promoted = store().promote_snapshot(first->snapshot.id, "acc_admin", kNow);
  ASSERT_TRUE(promoted) << promoted.error().text();
  EXPECT_EQ(promoted->state, "promoted");
  EXPECT_EQ(promoted->promotedBy, "acc_admin");
  auto patches = store().list_patches();
  ASSERT_TRUE(patches);
  ASSERT_EQ(patches->size(), 1u);
  EXPECT_EQ((*patches)[0].promotedSnapshotId, first->snapshot.id);
  EXPECT_TRUE((*patches)[0].isDefault);
  auto loser = store().snapshot(second->snapshot.id);
  ASSERT_TRUE(loser);
  EXPECT_EQ(loser->state, "rejected");
  EXPECT_EQ(loser->note, "superseded by a newer promotion");

  // The same bundle on top of the promoted snapshot changes nothing.
  auto again = store().import(text, "acc_admin", kNow);
  ASSERT_TRUE(again);
  expect_sound(db_path());
  EXPECT_EQ(again->unchanged, 4);
  EXPECT_EQ(again->created + again->updated, 0);
  // changedCount counts the difference from the base, entityCount the whole content. An import
  // without changes therefore still makes a full snapshot: 0 changed, 4 held.
  EXPECT_EQ(again->snapshot.changedCount, 0);
  EXPECT_EQ(again->snapshot.entityCount, 4);
  EXPECT_EQ(again->snapshot.baseSnapshotId, first->snapshot.id);
  EXPECT_EQ(again->snapshot.integrity, first->snapshot.integrity);
  // The raw records were found again by their content.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_provider_records"), std::vector<std::string>{"4"});
  // Three imports of four entities each leave four rows, as the later ones match the existing
  // entities, even those from a candidate that was not promoted.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_entities"), std::vector<std::string>{"4"});

  auto twice = store().promote_snapshot(first->snapshot.id, "acc_admin", kNow);
  // Promotion is not idempotent. Repeating it on the promoted snapshot gives a conflict error, so
  // a caller that retries must expect this answer.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "conflict: snapshot is promoted, only candidates can be promoted");
}

// A provider of lower precedence may add fields but not replace a higher one's value. The
// differing value is kept as a conflict for the record, and the winner stays in the snapshot.
TEST_F(Import, LowerPrecedenceProviderOpensAConflictAndKeepsTheManualValue) {
  auto manual = store().import(bundle_text("manual", "4.1", fixture_entities()), "acc_admin", kNow);
  ASSERT_TRUE(manual);
  // The promotion puts manual's values into the base. The uex import that follows is merged
  // against that base, which is where its price finds something to disagree with.
  ASSERT_TRUE(store().promote_snapshot(manual->snapshot.id, "acc_admin", kNow));

  // uex knows Laranite by its own id; the slug leads it to the same entity.
  auto laranite = entity("commodity", "LARANITE (raw)", "uex-77", json{{"price", 140}, {"density", 2.5}});
  laranite.slug = "laranite";
  auto report = store().import(bundle_text("uex", "4.1", {laranite}), "scheduler", kNow);
  ASSERT_TRUE(report) << report.error().text();
  expect_sound(db_path());
  // Must be fatal, because the next lines index the first warning.
  ASSERT_FALSE(report->warnings.empty());
  EXPECT_EQ(report->warnings[0].key, "catalog.warn.gatedProviderData");
  EXPECT_EQ(report->warnings[0].args, (std::map<std::string, std::string>{{"provider", "uex"}}));
  EXPECT_EQ(report->conflictsOpened, 1);
  // The refused price would leave the entity unchanged; the accepted density makes it updated. One
  // entity can thus count both as updated and as having a conflict.
  EXPECT_EQ(report->updated, 1);
  EXPECT_EQ(report->created, 0);
  EXPECT_EQ(report->snapshot.conflictCount, 1);
  // The uex bundle holds one entity. The other three are carried over from the base, so a partial
  // bundle does not shrink the catalogue.
  EXPECT_EQ(report->snapshot.entityCount, 4);
  const auto& id = report->snapshot.id;
  EXPECT_EQ(field_in(db_path(), id, "c1", "price"), "100");     // precedence 100 over 60
  EXPECT_EQ(field_in(db_path(), id, "c1", "density"), "2.5");   // a new field is taken
  // The name stays manual's: uex ranks below a provider that knows the entity.
  EXPECT_EQ(column(db_path(), "SELECT name || '|' || revision FROM cat_entities WHERE name LIKE '%aranite%'"),
            std::vector<std::string>{"Laranite|1"});
  // Both sides of the disagreement are stored with the raw record each came from, and the provider
  // whose value is in force is named separately. Record ids are generated, so the expected text
  // looks them up instead of spelling them out.
  EXPECT_EQ(column(db_path(), "SELECT values_json || '|' || current_provider_id FROM cat_conflicts"),
            std::vector<std::string>{
                "[{\"providerId\":\"manual\",\"value\":100,\"recordId\":\"" +
                column(db_path(), "SELECT id FROM cat_provider_records WHERE provider_id = 'manual' AND "
                                  "external_id = 'c1'")[0] +
                "\",\"observedAt\":\"2026-01-02T03:04:05Z\"},{\"providerId\":\"uex\",\"value\":140,\"recordId\":\"" +
                column(db_path(), "SELECT id FROM cat_provider_records WHERE provider_id = 'uex'")[0] +
                "\",\"observedAt\":\"2026-01-02T03:04:05Z\"}]|manual"});
  // Provenance names each field's own source.
  EXPECT_EQ(column(db_path(), "SELECT fp.field || '=' || fp.provider_id FROM cat_snapshot_versions sv JOIN "
                              "cat_field_provenance fp ON fp.version_id = sv.version_id JOIN cat_entities e ON e.id = "
                              "sv.entity_id WHERE sv.snapshot_id = '" + id + "' AND e.name = 'Laranite' ORDER BY 1"),
            (std::vector<std::string>{"density=uex", "legal=manual", "price=manual"}));

  // The same disagreement again updates the open conflict in place.
  auto repeat = store().import(bundle_text("uex", "4.1", {laranite}), "scheduler", kNow);
  // The first uex snapshot was not promoted, so this import meets the same base and the same 100
  // against 140. conflictsOpened counts new conflicts only, hence 0 with one row in the table.
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->conflictsOpened, 0);
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_conflicts"), std::vector<std::string>{"1"});

  // The manual provider corrects its own value without a conflict and wins.
  auto fix = entity("commodity", "Laranite", "c1", json{{"price", 120}});
  // The bundle gives just the price. It differs from the base value, but that value is manual's
  // own, and a provider replacing its own value is a correction rather than a disagreement.
  auto corrected = store().import(bundle_text("manual", "4.1", {fix}), "acc_admin", kNow);
  ASSERT_TRUE(corrected);
  EXPECT_EQ(corrected->conflictsOpened, 0);
  EXPECT_EQ(field_in(db_path(), corrected->snapshot.id, "c1", "price"), "120");
}

// Covers the other two outcomes of a disagreement: a stronger provider arriving later takes the
// field over, and among equals the value already in place stays. A conflict is opened in both
// cases.
TEST_F(Import, HigherPrecedenceLaterWinsAndEqualPrecedenceKeepsTheFirst) {
  // Returns the fields of every entity in the snapshot. The one-element lists expected below
  // therefore also check that each patch holds a single entity and that the second provider's ship
  // or helmet was matched, not added.
  auto value_of = [&](const std::string& snapshot) {
    return column(db_path(), "SELECT v.fields_json FROM cat_snapshot_versions sv JOIN cat_entity_versions v ON v.id "
                             "= sv.version_id WHERE sv.snapshot_id = '" + snapshot + "'");
  };
  // uex first, then manual: manual becomes current.
  auto u = entity("ship", "Gladius", "u1", json{{"mass", 1}});
  u.className = "AEGS_Gladius";
  auto uex = store().import(bundle_text("uex", "4.2", {u}), "a", kNow);
  ASSERT_TRUE(uex);
  ASSERT_TRUE(store().promote_snapshot(uex->snapshot.id, "a", kNow));
  // The external ids differ, u1 and m1, so the two records can only meet through the class name or
  // name they share.
  auto m = entity("ship", "Gladius", "m1", json{{"mass", 1.0}});
  m.className = "AEGS_Gladius";
  auto manual = store().import(bundle_text("manual", "4.2", {m}), "a", kNow);
  ASSERT_TRUE(manual);
  // nlohmann's own == treats 1 and 1.0 as equal, so the merge cannot rest on it. Values that are
  // numerically the same but written differently count as a disagreement, and the stored text
  // changes to 1.0.
  EXPECT_EQ(manual->conflictsOpened, 1);  // 1 and 1.0 differ
  EXPECT_EQ(value_of(manual->snapshot.id), std::vector<std::string>{"{\"mass\":1.0}"});
  EXPECT_EQ(column(db_path(), "SELECT current_provider_id FROM cat_conflicts"), std::vector<std::string>{"manual"});

  // Two providers of equal precedence (10): the earlier keeps its value.
  auto a = entity("item", "Helmet", "h1", json{{"armor", 3}});
  a.slug = "helmet";
  auto alpha_import = store().import(bundle_text("alpha", "4.3", {a}), "a", kNow);
  ASSERT_TRUE(alpha_import);
  // Without this promotion alpha's value would not be in the base that beta is merged against.
  ASSERT_TRUE(store().promote_snapshot(alpha_import->snapshot.id, "a", kNow));
  auto b = entity("item", "Helmet", "h9", json{{"armor", 4}});
  b.slug = "helmet";
  auto second = store().import(bundle_text("beta", "4.3", {b}), "a", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->conflictsOpened, 1);
  // Beta's 4 loses to alpha's 3, so the stored fields stay as they were. Opening a conflict does
  // not by itself make an entity updated.
  EXPECT_EQ(second->unchanged, 1);
  EXPECT_EQ(value_of(second->snapshot.id), std::vector<std::string>{"{\"armor\":3}"});
  // The filter is needed because the mass conflict of patch 4.2 is still in the table.
  EXPECT_EQ(column(db_path(), "SELECT current_provider_id FROM cat_conflicts WHERE patch = '4.3'"),
            std::vector<std::string>{"alpha"});
  // A provider created by a bundle: disabled, labelled by its id, precedence 10.
  auto alpha = store().provider("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->state, "disabled");
  EXPECT_EQ(alpha->label, "alpha");
  EXPECT_EQ(alpha->precedence, 10);
  EXPECT_TRUE(alpha->kinds.empty());
  // Records are counted for this provider alone: alpha sent one helmet, and beta's does not add to
  // it.
  EXPECT_EQ(alpha->recordCount, 1);
}

// An external id that leads to an entity of another kind must not change that entity. The record
// is refused with a warning while the rest of the bundle goes in.
TEST_F(Import, KindMismatchIsRejectedAndTheRestImported) {
  // Not promoted on purpose or need: c1 is bound to the commodity as soon as the import succeeds,
  // and that binding is what the next bundle runs into.
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", fixture_entities()), "a", kNow));
  auto wrong = entity("ship", "Laranite Hauler", "c1");
  auto fine = entity("ship", "Cutlass", "s1");
  auto report = store().import(bundle_text("manual", "4.1", {wrong, fine}), "a", kNow);
  ASSERT_TRUE(report) << report.error().text();
  expect_sound(db_path());
  EXPECT_EQ(report->rejected, 1);
  EXPECT_EQ(report->created, 1);
  // perKind counts accepted entities only, so one ship is reported although the bundle had two.
  EXPECT_EQ(report->perKind, (std::map<std::string, std::int64_t>{{"ship", 1}}));
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_EQ(report->warnings[0].key, "catalog.warn.kindMismatch");
  // Looking the entity up by its old name gives the generated id for the warning and also shows
  // that the refused record did not rename it.
  const auto laranite = column(db_path(), "SELECT id FROM cat_entities WHERE name = 'Laranite'");
  ASSERT_EQ(laranite.size(), 1u);
  // Warning arguments are all strings, numbers included. The index is the position in the bundle
  // counted from 0, so "0" points at the first entity.
  EXPECT_EQ(report->warnings[0].args, (std::map<std::string, std::string>{{"name", "Laranite Hauler"},
                                                                          {"index", "0"},
                                                                          {"existing", "commodity"},
                                                                          {"bundle", "ship"},
                                                                          {"entityId", laranite[0]}}));
}

// Walks through the ways an entity is recognised again, from the folded name to another provider's
// key. The parts share one catalogue, so each uses its own kind to keep the row checks apart.
TEST_F(Import, MatchingByNameKeyFoldedNameAndAliases) {
  // Without an external id an entity is keyed by its name, and found again
  // by its folded name when the spelling differs.
  auto first = entity("manufacturer", "Crusader Industries", "");
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", {first}), "a", kNow));
  auto respelled = entity("manufacturer", "CRUSADER - industries!", "");
  auto report = store().import(bundle_text("manual", "4.1", {respelled}), "a", kNow);
  ASSERT_TRUE(report);
  // The two spellings differ in case and punctuation only, which folding removes, so the second
  // import finds the first entity.
  EXPECT_EQ(report->created, 0);
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_entities"), std::vector<std::string>{"1"});

  // A manual entity naming scwiki's external id matches what scwiki knows and
  // binds that key for scwiki.
  auto wiki = entity("vehicle", "Ursa", "w-5");
  ASSERT_TRUE(store().import(bundle_text("scwiki", "4.1", {wiki}), "a", kNow));
  auto linked = entity("vehicle", "Ursa Rover", "m-5");
  // An alias holds provider, key kind, key and confidence. This one names scwiki's key, which
  // leads to the Ursa imported just before although manual has never seen it.
  linked.aliases.push_back({"scwiki", "external_id", "w-5", ""});
  // An empty provider stands for the bundle's own, so this alias appears below as manual:slug.
  linked.aliases.push_back({"", "slug", "ursa", "slug"});
  auto linked_report = store().import(bundle_text("manual", "4.1", {linked}), "a", kNow);
  ASSERT_TRUE(linked_report);
  EXPECT_EQ(linked_report->created, 0);
  // The entity takes the new name because manual ranks above scwiki. In the conflict test, where
  // uex ranks below manual, the name stays.
  EXPECT_EQ(column(db_path(), "SELECT name FROM cat_entities WHERE kind = 'vehicle'"),
            std::vector<std::string>{"Ursa Rover"});
  // The scwiki external id keeps confidence exact although the manual bundle named it with an
  // empty one, and both providers' keys now sit on one entity.
  EXPECT_EQ(column(db_path(), "SELECT provider_id || ':' || key_kind || ':' || confidence FROM cat_aliases a JOIN "
                              "cat_entities e ON e.id = a.entity_id WHERE e.kind = 'vehicle' ORDER BY 1"),
            (std::vector<std::string>{"manual:external_id:exact", "manual:name:name", "manual:slug:slug",
                                      "scwiki:external_id:exact", "scwiki:name:name"}));

  // A slug that this provider already bound elsewhere warns and stays bound.
  auto other = entity("vehicle", "Nox", "m-6");
  // Manual bound this slug to the Ursa a moment ago through the alias list. The unknown external
  // id m-6 matches nothing, so the slug decides.
  other.slug = "ursa";
  auto clash = store().import(bundle_text("manual", "4.1", {other}), "a", kNow);
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->created, 0);  // the slug matched the Ursa entity
  // A commodity never matches by class name.
  auto c1 = entity("commodity", "Gold", "g1");
  c1.className = "GOLD";
  auto c2 = entity("commodity", "Aurum", "g2");
  c2.className = "GOLD";
  auto gold = store().import(bundle_text("manual", "4.1", {c1, c2}), "a", kNow);
  ASSERT_TRUE(gold);
  // Both commodities are created although they share GOLD. The shared class name shows up only as
  // a warning.
  EXPECT_EQ(gold->created, 2);
  // The first commodity binds the class name without a warning. The second finds the key taken, so
  // exactly one warning is raised and the key stays with its first owner.
  ASSERT_EQ(gold->warnings.size(), 1u);
  EXPECT_EQ(gold->warnings[0].key, "catalog.warn.aliasBound");
  EXPECT_EQ(gold->warnings[0].args,
            (std::map<std::string, std::string>{{"provider", "manual"}, {"keyKind", "class_name"}, {"key", "GOLD"}}));
  expect_sound(db_path());
}

// The search row repeats data from the entity and its aliases, so it must be rewritten whenever
// either changes. The expected text pins how keys are turned into words.
TEST_F(Import, SearchRowsFollowTheEntityAndItsAliases) {
  auto ship = entity("ship", "Cutlass Black", "s1");
  ship.slug = "cutlass-black";
  ship.className = "DRAK_Cutlass_Black";
  ship.manufacturer = "Drake";
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", {ship}), "a", kNow));
  // Hyphens and underscores become spaces so that each part is a word of its own: cutlass-black is
  // indexed as cutlass black. The alias column leaves out the external id s1, and equal phrases
  // are repeated, not merged.
  EXPECT_EQ(column(db_path(), "SELECT kind || '|' || name || '|' || slug || '|' || class_name || '|' || manufacturer "
                              "|| '|' || aliases FROM cat_fts"),
            std::vector<std::string>{"ship|Cutlass Black|cutlass black|DRAK Cutlass Black|Drake|"
                                     "cutlass black cutlass black"});
  // A quoted phrase followed by a star is an FTS5 prefix query, so cutl finds Cutlass.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_fts WHERE cat_fts MATCH '\"cutl\"*'"),
            std::vector<std::string>{"1"});
  // A rename by the manual provider rewrites the row.
  ship.name = "Cutlass Red";
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", {ship}), "a", kNow));
  // The old name's words stay among the aliases after the rename, so a search for the former name
  // still finds the ship.
  EXPECT_EQ(column(db_path(), "SELECT name || '|' || aliases FROM cat_fts"),
            std::vector<std::string>{"Cutlass Red|cutlass black cutlass black cutlass red"});
  // A new entity starts at revision 1, and the rename raises it by one.
  EXPECT_EQ(column(db_path(), "SELECT revision FROM cat_entities"), std::vector<std::string>{"2"});
  expect_sound(db_path());
}

// The import writes search rows for many entities together, reindex_entity writes one. Both must
// build the same text, or a row would change depending on which path touched it last.
TEST_F(Import, BatchedSearchRowsEqualTheRowsOfOneEntityAtATime) {
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", fixture_entities()), "a", kNow));
  auto renamed = fixture_entities();
  // A rename, an alias of another provider and a lower-ranked provider's bundle give the rows some
  // history, so the two paths are compared on more than freshly created entities.
  renamed[0].name = "Laranite Ore";
  renamed[1].aliases.push_back({"scwiki", "slug", "agri-cium", ""});
  ASSERT_TRUE(store().import(bundle_text("manual", "4.1", renamed), "a", kNow));
  auto other = entity("commodity", "Laranite", "x1");
  other.slug = "laranite";
  ASSERT_TRUE(store().import(bundle_text("alpha", "4.1", {other}), "a", kNow));
  // Joins every column into one line per row. The ordering by entity id is needed because
  // rewriting rows may change the order in which the table returns them.
  const char* dump = "SELECT entity_id || '|' || kind || '|' || name || '|' || slug || '|' || class_name || '|' || "
                     "manufacturer || '|' || aliases FROM cat_fts ORDER BY entity_id";
  const auto batched = column(db_path(), dump);
  // Without this check two empty dumps would compare as equal and the test would prove nothing.
  ASSERT_EQ(batched.size(), 4u);
  auto db = store().connect();
  ASSERT_TRUE(db);
  for (const auto& id : column(db_path(), "SELECT id FROM cat_entities"))
    ASSERT_TRUE(catalog::CatalogStore::reindex_entity(*db, id));
  EXPECT_EQ(column(db_path(), dump), batched);
  // An id without an entity is an error rather than a silent no-op, and its kind is Sqlite, not
  // NotFound.
  auto missing = catalog::CatalogStore::reindex_entity(*db, "cat_none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, catalog::CatalogError::Kind::Sqlite);
  expect_sound(db_path());
}

// The cigText flag is stored with the version but is not part of the field hash, so a change of
// the flag has to be noticed separately.
TEST_F(Import, CigTextAloneMakesANewVersion) {
  auto e = entity("ship", "Avenger", "a1", json{{"crew", 1}});
  auto first = store().import(bundle_text("manual", "4.1", {e}), "a", kNow);
  ASSERT_TRUE(first);
  // Promoted so that the next import has a base to compare the flag with.
  ASSERT_TRUE(store().promote_snapshot(first->snapshot.id, "a", kNow));
  e.cigText = true;
  auto second = store().import(bundle_text("manual", "4.1", {e}), "a", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->updated, 1);
  EXPECT_EQ(second->snapshot.integrity, first->snapshot.integrity);  // same fields, same hash
  // The inner query fixes the order before group_concat joins the flags. The expected "0,1" relies
  // on version ids sorting in the order they were created.
  EXPECT_EQ(column(db_path(), "SELECT group_concat(cig_text) FROM (SELECT cig_text FROM cat_entity_versions ORDER BY "
                              "id)"),
            std::vector<std::string>{"0,1"});
  ASSERT_TRUE(store().promote_snapshot(second->snapshot.id, "a", kNow));
  e.cigText = false;
  auto third = store().import(bundle_text("manual", "4.1", {e}), "a", kNow);
  ASSERT_TRUE(third);
  // The flag is not taken back: a bundle that says false on a base that says true counts as
  // unchanged and makes no new version.
  EXPECT_EQ(third->unchanged, 1);
}

// Uses import_bundle, which takes a request in memory and can carry prices and relationships.
// Three imports in a row show them written, carried over and replaced.
TEST_F(Import, PricesRelationshipsAndCoverage) {
  catalog::ImportRequest req;
  req.providerId = "uex";
  req.patch = "4.1";
  req.source = "uex";
  // The explicit std::pair in the first element gives the whole list its type; the other elements
  // are plain braces and could not.
  for (const auto& [kind, key] : {std::pair{"commodity", "c1"}, {"terminal", "t1"}, {"location", "l1"}})
    req.entities.push_back({entity(kind, std::string("E ") + key, key, json{{"k", key}}), "rec_x", kNow});
  // Two of the seven prices are usable. An empty terminal is allowed, and so is -0.0, which is not
  // below zero. The other five each break one rule: unknown terminal, unknown price kind, negative
  // price, not a number, unknown entity.
  req.prices = {
      {"c1", "t1", "buy", 10.5, "scu", 3.0, 1, kNow, "rec_p", json{{"z", 1}, {"a", 2}}},
      {"c1", "", "sell", -0.0, "scu", std::nullopt, std::nullopt, kNow, "", json::object()},
      {"c1", "t-missing", "buy", 1, "scu", {}, {}, kNow, "", json::object()},
      {"c1", "t1", "rent", 1, "scu", {}, {}, kNow, "", json::object()},
      {"c1", "t1", "buy", -1, "scu", {}, {}, kNow, "", json::object()},
      {"c1", "t1", "buy", std::nan(""), "scu", {}, {}, kNow, "", json::object()},
      {"c-unknown", "", "buy", 1, "scu", {}, {}, kNow, "", json::object()},
  };
  // Only the first can be stored. The second points at an unknown entity and the third has an
  // empty kind.
  req.relationships = {{"t1", "l1", "located_at"}, {"t1", "nowhere", "located_at"}, {"t1", "l1", ""}};
  auto first = store().import_bundle(req, "scheduler", kNow);
  ASSERT_TRUE(first) << first.error().text();
  expect_sound(db_path());
  ASSERT_FALSE(first->warnings.empty());
  EXPECT_EQ(first->warnings.back().key, "catalog.warn.pricesUnresolved");
  // The refused prices share one warning with totals: 5 dropped and 2 written make up the 7
  // requested. The import itself still succeeds.
  EXPECT_EQ(first->warnings.back().args, (std::map<std::string, std::string>{{"count", "5"}, {"written", "2"}}));
  // The report carries a bundle seal only when the input was a bundle text; a request has none.
  EXPECT_TRUE(first->integrity.empty());
  // In SQLite, joining with NULL gives NULL for the whole text, so COALESCE is needed to make the
  // absent quantity and status visible. The result also pins that metadata keys are sorted and
  // that -0.0 reads back as 0.0.
  EXPECT_EQ(column(db_path(), "SELECT kind || '|' || price || '|' || COALESCE(quantity, 'null') || '|' || "
                              "COALESCE(status, 'null') || '|' || meta_json FROM cat_price_observations ORDER BY kind"),
            (std::vector<std::string>{"buy|10.5|3.0|1|{\"a\":2,\"z\":1}", "sell|0.0|null|null|{}"}));
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_relationships"), std::vector<std::string>{"1"});
  // uex is gated: its declared kinds without data are unknown, the others' not provided.
  EXPECT_EQ(column(db_path(), "SELECT kind || ':' || provider_id || ':' || state || ':' || count || ':' || note FROM "
                              "cat_coverage WHERE snapshot_id = '" + first->snapshot.id +
                                  "' AND (provider_id = 'uex' OR (provider_id = 'scwiki' AND kind = 'ship')) ORDER BY "
                                  "1"),
            (std::vector<std::string>{"commodity:uex:covered:1:", "item:uex:unknown:0:catalog.coverage.gated",
                                      "location:uex:covered:1:", "ship:scwiki:not_provided:0:",
                                      "ship:uex:unknown:0:catalog.coverage.gated", "shop:uex:unknown:0:catalog.coverage.gated",
                                      "terminal:uex:covered:1:", "vehicle:uex:unknown:0:catalog.coverage.gated"}));
  // Only a promoted snapshot serves as the base from which the next import can carry prices and
  // relationships over.
  ASSERT_TRUE(store().promote_snapshot(first->snapshot.id, "a", kNow));

  // No prices and no relationships this time: both carry over.
  catalog::ImportRequest bare = req;
  bare.prices.clear();
  bare.relationships.clear();
  auto second = store().import_bundle(bare, "scheduler", kNow);
  ASSERT_TRUE(second);
  // Counts the rows of one snapshot, not of the table, so rows left from an earlier snapshot
  // cannot pass for carried ones.
  const auto count_in = [&](const char* table, const std::string& snap) {
    return column(db_path(), std::string("SELECT COUNT(*) FROM ") + table + " WHERE snapshot_id = '" + snap + "'")[0];
  };
  EXPECT_EQ(count_in("cat_price_observations", second->snapshot.id), "2");
  EXPECT_EQ(count_in("cat_relationships", second->snapshot.id), "1");
  // The underscore is a wildcard in LIKE, so it is escaped to match the literal character after
  // the prefix.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_price_observations WHERE id LIKE 'prc\\_%' ESCAPE '\\' AND "
                              "length(id) = 28"),
            std::vector<std::string>{"2"});
  ASSERT_TRUE(store().promote_snapshot(second->snapshot.id, "a", kNow));
  // New prices and relationships replace this provider's own.
  catalog::ImportRequest fresh = req;
  // One new price removes both old ones, the sell price included: uex's prices are replaced as a
  // set, not merged by terminal or kind. The 7 reads back as 7.0 because the column holds a real
  // number.
  fresh.prices = {{"c1", "", "buy", 7, "scu", {}, {}, kNow, "", json::object()}};
  fresh.relationships = {{"l1", "t1", "has"}};
  auto third = store().import_bundle(fresh, "scheduler", kNow);
  ASSERT_TRUE(third);
  EXPECT_EQ(column(db_path(), "SELECT price FROM cat_price_observations WHERE snapshot_id = '" + third->snapshot.id +
                                  "'"),
            std::vector<std::string>{"7.0"});
  EXPECT_EQ(column(db_path(), "SELECT kind FROM cat_relationships WHERE snapshot_id = '" + third->snapshot.id + "'"),
            std::vector<std::string>{"has"});
  expect_sound(db_path());
}

// Input that is refused before the import starts must leave no trace, not even the raw records
// that a later failure keeps.
TEST_F(Import, NothingToImportAndValidationFailuresStoreNothing) {
  auto empty = store().import_bundle(catalog::ImportRequest{"manual", "4.1", "manual", "", "", {}, {}, {}}, "a", kNow);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid: nothing to import");
  // The text is cut off before its closing brace and also names a foreign schema; either way the
  // error kind is Invalid.
  auto bad = store().import("{\"schema\":\"x\"", "a", kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, catalog::CatalogError::Kind::Invalid);
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_snapshots"), std::vector<std::string>{"0"});
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_provider_records"), std::vector<std::string>{"0"});
}

// Raw records are stored apart from the rest of the import. When a later step fails, the snapshot
// work is rolled back as a whole, but the records stay and are used again by the next attempt.
TEST_F(Import, AFailedImportLeavesOnlyTheRawRecords) {
  auto db = store().connect();
  ASSERT_TRUE(db);
  // Taking the coverage table away makes the import fail inside SQLite after other tables have
  // been written to, so the empty counts below show a rollback.
  ASSERT_TRUE(db->exec("ALTER TABLE cat_coverage RENAME TO cat_coverage_away"));
  const std::string text = bundle_text("manual", "4.1", fixture_entities());
  auto failed = store().import(text, "a", kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, catalog::CatalogError::Kind::Sqlite);
  for (const char* table : {"cat_snapshots", "cat_entities", "cat_aliases", "cat_entity_versions", "cat_fts",
                            "cat_game_patches"})
    EXPECT_EQ(column(db_path(), std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  // The ids are kept, not just the count, so that the retry can be shown to reuse these very rows
  // instead of writing equal ones again.
  const auto records = column(db_path(), "SELECT id FROM cat_provider_records ORDER BY id");
  EXPECT_EQ(records.size(), 4u);

  // Renaming the table back restores the schema, so the retry differs from the failed attempt in
  // nothing else.
  ASSERT_TRUE(db->exec("ALTER TABLE cat_coverage_away RENAME TO cat_coverage"));
  auto retried = store().import(text, "a", kNow);
  ASSERT_TRUE(retried) << retried.error().text();
  // All four count as created, which shows that the failed attempt left no entity or alias to
  // match against.
  EXPECT_EQ(retried->created, 4);
  EXPECT_EQ(column(db_path(), "SELECT id FROM cat_provider_records ORDER BY id"), records);
  expect_sound(db_path());
}

// Four writers use one store on one file at the same time. SQLite allows a single writer, so the
// others must wait their turn; an import that gave up with a busy error would show here.
TEST_F(Import, ConcurrentImportsQueueInsteadOfFailing) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates. That is why no lock is needed.
  std::vector<std::string> errors(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<catalog::CatalogBundleEntity> list;
      // Names and external ids contain the thread number, as in "Item 2-17" and "2-17", so no
      // import sends the same entity as another and waiting is the only interaction under test.
      for (int i = 0; i < 200; ++i)
        list.push_back(entity("item", "Item " + std::to_string(t) + "-" + std::to_string(i),
                              std::to_string(t) + "-" + std::to_string(i), json{{"n", i}}));
      auto r = store().import(bundle_text("manual", "4.1", list), "a", kNow);
      if (!r) errors[t] = r.error().text();
    });
  // Joining must come before the errors are read, since it makes the threads' writes visible here.
  // Destroying a thread that is still joinable would also end the program.
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // One snapshot per import: none was lost, and none was merged with another.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_snapshots"), std::vector<std::string>{"4"});
  expect_sound(db_path());
}

}  // namespace
