// Reading a promoted snapshot on a real catalog.db: summaries, search, entity
// detail with overrides, relationships, prices, conflicts, coverage.

#include <gtest/gtest.h>

#include "catalog/text.hpp"
#include "helpers.hpp"
#include "wire/writer.hpp"

namespace {

using catalog_test::bundle_text;
using catalog_test::column;
using catalog_test::entity;
using nlohmann::json;

using catalog_test::kNow;

// Runs SQL on a connection of its own, for states the store's calls do not produce. It returns
// void because the ASSERT macros need that; a failure in here leaves this helper but does not stop
// the calling test.
void exec(const std::filesystem::path& path, const std::string& sql) {
  auto db = common::sqlite::Connection::open(path);
  ASSERT_TRUE(db);
  auto r = db->exec(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// Most tests follow one path: build entities, import them as a snapshot, promote it, then read
// through the store. The helpers return values, so they report failures with EXPECT and hand back
// something empty that the test can go on with.
class Reads : public testing::Test, public catalog_test::CatalogFixture {
 protected:
  // Imports and promotes; returns the promoted snapshot's id.
  std::string promote(const std::string& provider, std::vector<catalog::CatalogBundleEntity> entities,
                      const std::string& patch = "4.1") {
    // Import creates a candidate snapshot, and promotion then makes it the one that reads use by
    // default. Without a report there is no id to promote, hence the early return.
    auto report = store().import(bundle_text(provider, patch, std::move(entities)), "acc_admin", kNow);
    EXPECT_TRUE(report) << report.error().text();
    if (!report) return {};
    auto done = store().promote_snapshot(report->snapshot.id, "acc_admin", kNow);
    EXPECT_TRUE(done) << done.error().text();
    return report->snapshot.id;
  }
  // The same two steps for a request built by hand, which can also carry relationships and prices.
  std::string promote_request(const catalog::ImportRequest& req) {
    auto report = store().import_bundle(req, "acc_admin", kNow);
    EXPECT_TRUE(report) << report.error().text();
    if (!report) return {};
    EXPECT_TRUE(store().promote_snapshot(report->snapshot.id, "acc_admin", kNow));
    return report->snapshot.id;
  }
  // Turns a provider's external id into the catalog's entity id. Both the call and the optional
  // inside must hold a value; otherwise the check fails and the result is an empty string.
  std::string id_of(const std::string& provider, const std::string& external_id) {
    auto id = store().resolve_alias(provider, "external_id", external_id);
    EXPECT_TRUE(id && *id) << external_id;
    return id && *id ? **id : std::string();
  }
  // For queries that should succeed. Tests that expect a refusal call store().search() directly,
  // since this helper would report the error as a failure.
  catalog::CatalogSearchResult search(catalog::CatalogSearchQuery q) {
    auto r = store().search(q);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : catalog::CatalogSearchResult{};
  }
  // Keeps the order of the hits, so comparing names also checks ranking and sorting.
  static std::vector<std::string> names(const catalog::CatalogSearchResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.name);
    return out;
  }
};

TEST(EntitySummary, KindListsAndTheFourFieldFallback) {
  // One set of fields serves all kinds, so the differences in the results come from the kind
  // alone. It includes an array and an object to exercise the fallback.
  const json fields{{"role", "fighter"}, {"crewMax", 1},  {"itemType", "Cooler"}, {"size", 2},
                    {"tier", "A"},       {"code", "AEGS"}, {"tags", json::array({"x"})}, {"objectType", "planet"},
                    {"lawful", true},    {"zeta", json{{"n", 1}}}};
  struct Case {
    const char* kind;
    json want;
  };
  // Sorted by key, the fields start with code, crewMax, itemType and lawful, which is the fallback
  // for "mission". "Ship" gets the same four because kinds are matched case-sensitively and so it
  // misses the list for "ship".
  const Case cases[] = {
      {"ship", {{"role", "fighter"}, {"crewMax", 1}, {"size", 2}}},
      {"vehicle", {{"role", "fighter"}, {"crewMax", 1}, {"size", 2}}},
      {"component", {{"itemType", "Cooler"}, {"size", 2}}},
      {"armor", {{"itemType", "Cooler"}, {"size", 2}}},
      {"commodity", {{"tier", "A"}}},
      {"manufacturer", {{"code", "AEGS"}}},
      {"faction", {{"lawful", true}}},
      {"starmap_object", {{"objectType", "planet"}}},
      // No list, or none of its fields: the first four non-array fields by key.
      {"mission", {{"code", "AEGS"}, {"crewMax", 1}, {"itemType", "Cooler"}, {"lawful", true}}},
      {"Ship", {{"code", "AEGS"}, {"crewMax", 1}, {"itemType", "Cooler"}, {"lawful", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::entity_summary(c.kind, fields), c.want) << c.kind;
  // Objects count among the four; arrays never do.
  EXPECT_EQ(catalog::entity_summary("location", json{{"a", json::array()}, {"b", json{{"x", 1}}}, {"c", 1}}),
            (json{{"b", json{{"x", 1}}}, {"c", 1}}));
  // With no fields at all the summary is an empty object, not null.
  EXPECT_EQ(catalog::entity_summary("ship", json::object()), json::object());
}

TEST_F(Reads, NothingPromotedAnswersTheConflictOfResolution) {
  // An empty query is otherwise a valid plain listing, so the error comes from the missing
  // snapshot and not from the query.
  auto r = store().search({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, catalog::CatalogError::Kind::Conflict);
  EXPECT_EQ(r.error().message, "no promoted catalog snapshot yet \xE2\x80\x94 import and promote a bundle");
}

TEST_F(Reads, SearchRanksNameOverSlugOverClassName) {
  // Each of the three matching ships carries the word in a different place: className, slug or
  // name. The names Beta and Alpha do not contain it, so their rank rests on the other field.
  auto by_class = entity("ship", "Beta", "s3");
  by_class.className = "VANTA_C";
  auto by_slug = entity("ship", "Alpha", "s2");
  by_slug.slug = "vanta-x";
  auto by_name = entity("ship", "Vantage", "s1");
  auto other = entity("ship", "Cutlass", "s4");
  // The import order differs from the expected ranking, so insertion order cannot produce the
  // right answer by chance.
  promote("manual", {by_class, by_slug, other, by_name});

  auto r = search({.query = "vant"});
  EXPECT_EQ(names(r), (std::vector<std::string>{"Vantage", "Alpha", "Beta"}));
  EXPECT_EQ(r.total, 3);
  // Ranks of text hits are negative and the best hit has the lowest value, so sorting is
  // ascending.
  for (const auto& h : r.hits) EXPECT_LT(h.rank, 0.0) << h.name;
  EXPECT_LT(r.hits[0].rank, r.hits[1].rank);
  EXPECT_LT(r.hits[1].rank, r.hits[2].rank);
  // Folded like the index: case, accents, apostrophes; every word must match.
  EXPECT_EQ(names(search({.query = "V\xC3\x81NT'"})), (std::vector<std::string>{"Vantage", "Alpha", "Beta"}));
  // Each word matches some ship, but no ship matches both, so the result is empty.
  EXPECT_EQ(names(search({.query = "vant cut"})), std::vector<std::string>{});
  // Quotes typed by the user are not taken as an exact phrase: "cut" still finds Cutlass by its
  // beginning.
  EXPECT_EQ(names(search({.query = "\"cut\""})), std::vector<std::string>{"Cutlass"});
}

TEST_F(Reads, SearchFiltersPagesAndPlainListing) {
  std::vector<catalog::CatalogBundleEntity> list;
  // 520 commodities exceed the largest page of 500. Counting from 1000 gives all names four
  // digits, so sorting by name is also sorting by number.
  for (int i = 0; i < 520; ++i) {
    auto e = entity("commodity", "Ore " + std::to_string(1000 + i), "c" + std::to_string(i),
                    json{{"tier", i % 3}, {"extra", "x"}});
    list.push_back(e);
  }
  auto gladius = entity("ship", "Gladius", "s1", json{{"role", "fighter"}, {"crewMax", 1}});
  gladius.manufacturer = "Aegis Dynamics";
  auto arrow = entity("ship", "Arrow", "s2", json{{"role", "light fighter"}});
  arrow.manufacturer = "Anvil Aerospace";
  list.push_back(gladius);
  list.push_back(arrow);
  promote("manual", list);

  struct Page {
    std::uint64_t limit;
    std::size_t hits;
  };
  // A limit of 0 means the default of 50, and 5000 is cut to 500. The total stays 522 (520
  // commodities and 2 ships) whatever the page size.
  for (const auto& p : {Page{0, 50}, Page{5000, 500}, Page{7, 7}}) {
    auto r = search({.limit = p.limit});
    EXPECT_EQ(r.hits.size(), p.hits) << p.limit;
    EXPECT_EQ(r.total, 522);
  }
  // Plain listing: kind, then name; rank 0.
  auto first = search({.limit = 3});
  EXPECT_EQ(names(first), (std::vector<std::string>{"Ore 1000", "Ore 1001", "Ore 1002"}));
  EXPECT_EQ(first.hits[0].rank, 0.0);
  // Ore 1000 has i = 0 and so tier 0. The field "extra" is stored too, but is not in the summary
  // list for commodities.
  EXPECT_EQ(first.hits[0].summary, (json{{"tier", 0}}));
  // Offset 519 skips Ore 1000 to Ore 1518, which leaves three rows although five were asked for.
  // The ships follow because "commodity" sorts before "ship".
  auto last = search({.limit = 5, .offset = 519});
  EXPECT_EQ(names(last), (std::vector<std::string>{"Ore 1519", "Arrow", "Gladius"}));
  // A page past the end is empty but still reports the full total.
  auto beyond = search({.limit = 5, .offset = 100000});
  EXPECT_TRUE(beyond.hits.empty());
  EXPECT_EQ(beyond.total, 522);
  // Only punctuation and apostrophes: the plain listing.
  EXPECT_EQ(search({.query = "'\"?!", .limit = 1}).total, 522);

  // Kinds and manufacturer filters, also with text.
  EXPECT_EQ(names(search({.kinds = {"ship"}})), (std::vector<std::string>{"Arrow", "Gladius"}));
  // The manufacturer filter ignores case, unlike the kind filter.
  EXPECT_EQ(names(search({.manufacturer = "aegis dynamics"})), std::vector<std::string>{"Gladius"});
  // Words match by their beginning: "1" fits each number from 1000 to 1519, so all 520 ores count
  // while the page holds two.
  auto text = search({.query = "ore 1", .kinds = {"commodity"}, .limit = 2});
  EXPECT_EQ(text.total, 520);
  EXPECT_EQ(text.hits.size(), 2u);
  // Text and kind must both match, and no ship has "ore" at the start of a word.
  EXPECT_EQ(search({.query = "ore", .kinds = {"ship"}}).total, 0);

  // One unknown kind refuses the whole search, even next to a valid one, and the message names the
  // offender.
  auto bad = store().search({.kinds = {"ship", "Ship"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, catalog::CatalogError::Kind::Invalid);
  EXPECT_EQ(bad.error().message, "unknown kind Ship");

  // An override shows in the summary; open conflicts are counted per hit.
  ASSERT_TRUE(store().set_local_override(id_of("manual", "s1"), "4.1", "role", "racer", "acc_admin", kNow, ""));
  auto g = search({.query = "gladius"});
  ASSERT_EQ(g.hits.size(), 1u);
  // The override was set after promotion and shows at once, without a new import; crewMax keeps
  // its imported value.
  EXPECT_EQ(g.hits[0].summary, (json{{"crewMax", 1}, {"role", "racer"}}));
  EXPECT_EQ(g.hits[0].openConflicts, 0);
  EXPECT_EQ(g.hits[0].manufacturer, "Aegis Dynamics");
}

TEST_F(Reads, EntityDetailWithOverridesAndScopes) {
  auto laranite = entity("commodity", "Laranite", "c1", json{{"price", 100}, {"legal", true}});
  // The second alias names no provider and is stored under the importing one, as the list below
  // shows.
  laranite.aliases = {{"uex", "slug", "lara", ""}, {"", "class_name", "LARA", "exact"}};
  const std::string snap = promote("manual", {laranite});
  const std::string id = id_of("manual", "c1");

  // An empty patch and an empty snapshot id select the promoted snapshot.
  auto plain = store().entity(id, "", "");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->patch, "4.1");
  EXPECT_EQ(plain->snapshotId, snap);
  EXPECT_EQ(plain->fields, (json{{"legal", true}, {"price", 100}}));
  // There is one entry per field, ordered by field name, so "legal" comes before "price".
  ASSERT_EQ(plain->provenance.size(), 2u);
  EXPECT_EQ(plain->provenance[0].field, "legal");
  EXPECT_EQ(plain->provenance[0].providerId, "manual");
  // Every alias of the entity, by provider, key kind, key.
  std::vector<std::string> aliases;
  for (const auto& a : plain->aliases) aliases.push_back(a.providerId + "/" + a.keyKind + "/" + a.key);
  // Two of these were not in the alias list: the external id and the name, which is stored folded
  // to lower case.
  EXPECT_EQ(aliases, (std::vector<std::string>{"manual/class_name/LARA", "manual/external_id/c1",
                                               "manual/name/laranite", "uex/slug/lara"}));

  // An override adds a field, one replaces a value, one is unreadable; one of
  // another patch is not seen.
  ASSERT_TRUE(store().set_local_override(id, "4.1", "hazard", "low", "acc_m", "2026-03-01T00:00:00Z", "n"));
  ASSERT_TRUE(store().set_local_override(id, "4.1", "price", 120, "acc_m", "2026-03-01T00:00:00Z", ""));
  ASSERT_TRUE(store().set_local_override(id, "4.0", "legal", false, "acc_m", kNow, ""));
  // Written straight into the table, since set_local_override takes a JSON value and could not
  // store this broken text.
  exec(db_path(), "INSERT INTO cat_local_overrides (entity_id, patch, field, value_json, set_by, set_at) VALUES ('" +
                      id + "', '4.1', 'broken', '{not json', 'acc_m', 'x')");
  auto detail = store().entity(id, "4.1", "");
  ASSERT_TRUE(detail) << detail.error().text();
  // The unreadable override gives null instead of failing the read. "legal" stays true because its
  // override belongs to patch 4.0.
  EXPECT_EQ(detail->fields, (json{{"broken", nullptr}, {"hazard", "low"}, {"legal", true}, {"price", 120}}));
  std::vector<std::string> provenance;
  for (const auto& p : detail->provenance) provenance.push_back(p.field + "<" + p.providerId + "," + p.recordId + ">");
  EXPECT_EQ(provenance.size(), 4u);
  // For an overridden field the provider is given as "override" and the record id is the account
  // that set it.
  EXPECT_EQ(provenance[0], "broken<override,acc_m>");
  EXPECT_EQ(provenance[1], "hazard<override,acc_m>");
  // The rest of the record id is generated, so the comparison stops after its first letter: 14
  // characters in all.
  EXPECT_EQ(provenance[2].substr(0, 14), "legal<manual,r");
  EXPECT_EQ(provenance[3], "price<override,acc_m>");
  // For an override, the observation time is the time it was set.
  EXPECT_EQ(detail->provenance[3].observedAt, "2026-03-01T00:00:00Z");

  // Clearing restores the imported value and its provenance.
  ASSERT_TRUE(store().set_local_override(id, "4.1", "price", nullptr, "acc_m", kNow, ""));
  ASSERT_TRUE(store().set_local_override(id, "4.1", "price", nullptr, "acc_m", kNow, ""));  // nothing left: fine
  auto cleared = store().entity(id, "4.1", "");
  ASSERT_TRUE(cleared);
  // A null value deletes the override instead of storing null, so the price falls back from 120 to
  // the imported 100.
  EXPECT_EQ(cleared->fields["price"], 100);

  // A candidate's entity is only seen through the candidate.
  auto next = store().import(bundle_text("manual", "4.1", {entity("commodity", "Gold", "c9")}), "acc", kNow);
  ASSERT_TRUE(next);
  // Aliases resolve as soon as a bundle is imported, so the id is known although the snapshot is
  // not promoted.
  const std::string gold = id_of("manual", "c9");
  auto missing = store().entity(gold, "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, catalog::CatalogError::Kind::NotFound);
  // The same id is found once the candidate snapshot is named; the default read above uses the
  // promoted one, which lacks it.
  EXPECT_TRUE(store().entity(gold, "", next->snapshot.id));
  EXPECT_EQ(store().entity("cat_nope", "", "").error().kind, catalog::CatalogError::Kind::NotFound);

  // Override rules: field name length and an unknown entity.
  EXPECT_EQ(store().set_local_override(id, "4.1", "", 1, "a", kNow, "").error().message, "field name required");
  // A name of 65 characters is refused with the same message as an empty one.
  EXPECT_EQ(store().set_local_override(id, "4.1", std::string(65, 'f'), 1, "a", kNow, "").error().message,
            "field name required");
  // The entity must exist before an override can be attached to it.
  EXPECT_EQ(store().set_local_override("cat_nope", "4.1", "f", 1, "a", kNow, "").error().kind,
            catalog::CatalogError::Kind::NotFound);
  // Set twice: one row with the second values.
  ASSERT_TRUE(store().set_local_override(id, "4.1", "hazard", "high", "acc_z", "t2", "second"));
  // Joins the four columns into one string per row, so a single result proves both that no second
  // row was added and that each value was replaced. The quotes around high belong to the stored
  // JSON.
  EXPECT_EQ(column(db_path(), "SELECT value_json || set_by || set_at || note FROM cat_local_overrides WHERE field = "
                              "'hazard'"),
            std::vector<std::string>{"\"high\"acc_zt2second"});
}

TEST_F(Reads, RelationshipsAliasesAndCoverage) {
  catalog::ImportRequest req;
  req.providerId = "manual";
  req.patch = "4.1";
  req.source = "manual";
  for (const auto& [kind, key, name] : {std::tuple{"terminal", "t1", "Admin"}, {"location", "l1", "Lorville"},
                                        {"location", "l2", "Area18"}, {"commodity", "c1", "Gold"}})
    req.entities.push_back({entity(kind, name, key), "", kNow});
  // Relationships refer to the external ids of this request, given as from, to and kind. The last
  // one links the terminal to itself.
  req.relationships = {{"t1", "l1", "located_at"}, {"t1", "l2", "located_at"}, {"c1", "t1", "sold_at"},
                       {"t1", "t1", "self"}};
  promote_request(req);
  const std::string t1 = id_of("manual", "t1");

  auto rels = store().relationships(t1, "", "");
  ASSERT_TRUE(rels) << rels.error().text();
  std::vector<std::string> seen;
  for (const auto& r : *rels) seen.push_back(r.kind + " " + r.name + " " + r.direction);
  // Seen from the terminal, three links go out and the sale of Gold comes in. The link to itself
  // is listed once, as "out", and not a second time as "in".
  EXPECT_EQ(seen, (std::vector<std::string>{"located_at Area18 out", "located_at Lorville out", "self Admin out",
                                            "sold_at Gold in"}));
  // For an incoming link the entity id is that of the other end, here the commodity.
  EXPECT_EQ((*rels)[3].entityId, id_of("manual", "c1"));
  // An unknown entity has an empty list of relationships; entity() answers the same id with
  // NotFound.
  auto none = store().relationships("cat_nope", "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Key kinds are compared case-sensitively. A miss is a successful call with an empty optional.
  auto alias = store().resolve_alias("manual", "EXTERNAL_ID", "t1");
  ASSERT_TRUE(alias);
  EXPECT_FALSE(*alias);

  auto cov = store().coverage("", "", kNow);
  ASSERT_TRUE(cov) << cov.error().text();
  // The totals count entities by kind, whichever provider they came from.
  EXPECT_EQ(cov->totals, (json{{"commodity", 1}, {"location", 2}, {"terminal", 1}}));
  EXPECT_EQ(cov->generatedAt, kNow);
  // Ordered by kind, then provider; no fields, so nothing is "covered".
  ASSERT_FALSE(cov->rows.empty());
  // No armor was imported, so coverage also has rows for kinds without entities.
  EXPECT_EQ(cov->rows.front().kind, "armor");
  // The projection turns a row into a pair, which compares by kind first and by provider among
  // equal kinds.
  EXPECT_TRUE(std::ranges::is_sorted(cov->rows, {}, [](const catalog::CoverageRow& r) {
    return std::pair{r.kind, r.providerId};
  }));
  const auto uex = std::ranges::find_if(cov->rows, [](const auto& r) {
    return r.kind == "commodity" && r.providerId == "uex";
  });
  ASSERT_NE(uex, cov->rows.end());
  // The one commodity came from manual, so uex has a count of 0 and the status "unknown", with a
  // message key giving the reason.
  EXPECT_EQ(*uex, (catalog::CoverageRow{"commodity", "uex", "unknown", 0, "catalog.coverage.gated"}));
  // Coverage never rebuilt: no rows, the totals still.
  exec(db_path(), "DELETE FROM cat_coverage");
  cov = store().coverage("4.1", "", kNow);
  ASSERT_TRUE(cov);
  EXPECT_TRUE(cov->rows.empty());
  // The totals do not depend on the deleted table: commodity, location and terminal are still
  // counted.
  EXPECT_EQ(cov->totals.size(), 3u);
}

TEST_F(Reads, Prices) {
  catalog::ImportRequest req;
  req.providerId = "uex";
  req.patch = "4.1";
  req.source = "uex";
  req.entities.push_back({entity("commodity", "Gold", "c1"), "", kNow});
  req.entities.push_back({entity("commodity", "Agricium", "c2"), "", kNow});
  req.entities.push_back({entity("terminal", "TDD", "t1", json{{"locationName", "Area18"}}), "", kNow});
  // A locationName that is a number, to check that reading prices copes with it.
  req.entities.push_back({entity("terminal", "Odd", "t2", json{{"locationName", 7}}), "", kNow});
  // Odd i goes to t1 and even i to t2; multiples of 3 are "sell" and the others "buy". The price
  // is 1000 + i, so a row can be traced back to its i. The row for i = 0 has neither quantity nor
  // status.
  for (int i = 0; i < 1100; ++i)
    req.prices.push_back({"c1", i % 2 ? "t1" : "t2", i % 3 ? "buy" : "sell", 1000.0 + i, "scu",
                          i == 0 ? std::optional<double>{} : std::optional<double>(i), i == 0 ? std::optional<std::int64_t>{} : 2,
                          kNow, "", json{{"i", i}}});
  // A single price for a second commodity at t1, so that asking by terminal spans more than one
  // entity.
  req.prices.push_back({"c2", "t1", "sell", 5.0, "scu", 1.0, 1, kNow, "", json::object()});
  promote_request(req);
  const std::string gold = id_of("uex", "c1");
  const std::string t1 = id_of("uex", "t1");

  auto all = store().prices({.entityId = gold});
  ASSERT_TRUE(all) << all.error().text();
  // The total counts all matches, while the page stops at 200 when no limit is given.
  EXPECT_EQ(all->total, 1100);
  EXPECT_EQ(all->rows.size(), 200u);
  EXPECT_EQ(all->providerIds, std::vector<std::string>{"uex"});
  // Kind, then price from the highest.
  EXPECT_EQ(all->rows[0].kind, "buy");
  // The highest i is 1099: it is no multiple of 3, so it is a "buy", and it is odd, so it sits at
  // t1, the terminal named TDD. Its price is 1000 + 1099.
  EXPECT_EQ(all->rows[0].price, 2099.0);
  EXPECT_GT(all->rows[0].price, all->rows[1].price);
  EXPECT_EQ(all->rows[0].terminalName, "TDD");
  EXPECT_EQ(all->rows[0].locationName, "Area18");
  EXPECT_EQ(all->rows[0].entityName, "Gold");
  EXPECT_EQ(all->rows[0].meta, (json{{"i", 1099}}));
  // A larger limit is cut to 1000, although 1100 rows match.
  EXPECT_EQ(store().prices({.entityId = gold, .limit = 5000})->rows.size(), 1000u);

  auto sells = store().prices({.entityId = gold, .kinds = {"sell"}, .limit = 1000});
  ASSERT_TRUE(sells);
  // The multiples of 3 from 0 to 1098 are 367 rows, which fit on one page, so the last row really
  // is the cheapest.
  EXPECT_EQ(sells->total, 367);
  EXPECT_TRUE(std::ranges::all_of(sells->rows, [](const auto& p) { return p.kind == "sell"; }));
  // The observation without quantity and status, at a terminal whose
  // locationName is not text.
  const auto& lowest = sells->rows.back();
  EXPECT_EQ(lowest.price, 1000.0);
  EXPECT_FALSE(lowest.quantity);
  EXPECT_FALSE(lowest.status);
  EXPECT_EQ(lowest.terminalName, "Odd");
  EXPECT_EQ(lowest.locationName, "");
  // The keys must be present with null values. Reading a missing key from a const json object is
  // not allowed, so leaving them out would break these checks.
  const json written = wire::write_value(lowest);
  EXPECT_TRUE(written["quantity"].is_null());
  EXPECT_TRUE(written["status"].is_null());

  // Only the terminal: every entity priced there, by entity name.
  auto at_t1 = store().prices({.terminalEntityId = t1, .limit = 1});
  ASSERT_TRUE(at_t1);
  // The 550 odd values of i plus the one price for Agricium.
  EXPECT_EQ(at_t1->total, 551);
  ASSERT_EQ(at_t1->rows.size(), 1u);
  EXPECT_EQ(at_t1->rows[0].entityName, "Agricium");
  EXPECT_EQ(at_t1->rows[0].locationName, "Area18");

  // A terminal without an entity row keeps the row, with empty names.
  exec(db_path(), "INSERT INTO cat_price_observations (id, entity_id, terminal_entity_id, provider_id, patch, kind, "
                  "price, snapshot_id) SELECT 'prc_x', '" + gold + "', 'cat_gone', 'uex', '4.1', 'sell', 1e9, "
                  "promoted_snapshot_id FROM cat_game_patches WHERE code = '4.1'");
  // At 1e9 the added row outprices the rest, so a limit of 1 returns it. It carries the promoted
  // snapshot's id, which keeps it within what the read covers.
  auto top = store().prices({.entityId = gold, .kinds = {"sell"}, .limit = 1});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->rows[0].id, "prc_x");
  EXPECT_EQ(top->rows[0].terminalName, "");
  EXPECT_EQ(top->rows[0].locationName, "");

  // At least one of the two ids has to be given; prices cannot be listed without a starting point.
  EXPECT_EQ(store().prices({}).error().message, "entityId or terminalEntityId required");
  // Price kinds are case-sensitive, and one unknown kind refuses the whole request.
  EXPECT_EQ(store().prices({.entityId = gold, .kinds = {"sell", "BUY"}}).error().message, "unknown price kind BUY");
}

TEST_F(Reads, ConflictsResolveKeepOrTakeAPartysValue) {
  // Both providers describe the same commodity with the same name and slug, but differ in price
  // and tier. That gives one conflict per differing field.
  auto mine = entity("commodity", "Agricium", "c1", json{{"price", 25}, {"tier", "B"}});
  mine.slug = "agricium";
  promote("manual", {mine});
  auto theirs = entity("commodity", "Agricium", "u1", json{{"price", 30}, {"tier", "C"}});
  theirs.slug = "agricium";
  promote("uex", {theirs});
  const std::string id = id_of("manual", "c1");

  auto open = store().list_conflicts("", "open", 200);
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_EQ(open->size(), 2u);
  for (const auto& c : *open) {
    EXPECT_EQ(c.entityName, "Agricium");
    EXPECT_EQ(c.kind, "commodity");
    // The provider promoted first keeps the current value while the conflict is open; the later
    // one is listed as the other party.
    EXPECT_EQ(c.currentProviderId, "manual");
    ASSERT_EQ(c.values.size(), 2u);
    EXPECT_EQ(c.values[1].providerId, "uex");
  }
  // A limit of 0 is raised to 1, so one of the two conflicts comes back.
  EXPECT_EQ(store().list_conflicts("", "", 0)->size(), 1u);
  EXPECT_EQ(store().list_conflicts("4.0", "", 10)->size(), 0u);
  // The state is compared case-sensitively, and an unknown one matches nothing instead of being
  // refused.
  EXPECT_EQ(store().list_conflicts("", "Open", 10)->size(), 0u);
  auto detail = store().entity(id, "", "");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->openConflicts, 2);

  // Both references point into the list held by "open", which therefore has to stay unchanged
  // until the end of the test.
  const auto& price = *std::ranges::find(*open, std::string("price"), &catalog::CatalogConflict::field);
  const auto& tier = *std::ranges::find(*open, std::string("tier"), &catalog::CatalogConflict::field);

  // A resolution is either "keep" or the id of a provider that has a value in the conflict.
  auto bad = store().resolve_conflict(price.id, "nobody", "acc_m", kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "nobody is not a party to this conflict");
  EXPECT_EQ(store().resolve_conflict("cfl_nope", "keep", "acc_m", kNow).error().kind,
            catalog::CatalogError::Kind::NotFound);

  // A failure after the override was written leaves neither table changed.
  exec(db_path(), "CREATE TRIGGER no_resolve BEFORE UPDATE ON cat_conflicts BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto failed = store().resolve_conflict(price.id, "uex", "acc_m", kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, catalog::CatalogError::Kind::Sqlite);
  // The count of 0 shows that the override and the conflict's new state are written together or
  // not at all.
  EXPECT_EQ(column(db_path(), "SELECT COUNT(*) FROM cat_local_overrides"), std::vector<std::string>{"0"});
  // The trigger would also abort the next resolutions, so it has to go first.
  exec(db_path(), "DROP TRIGGER no_resolve");

  // The same choice as in the failed attempt now succeeds, so the failure left the conflict open.
  auto taken = store().resolve_conflict(price.id, "uex", "acc_m", "2026-03-01T00:00:00Z");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->state, "resolved");
  EXPECT_EQ(taken->resolution, "uex");
  EXPECT_EQ(taken->resolvedBy, "acc_m");
  EXPECT_EQ(taken->resolvedAt, "2026-03-01T00:00:00Z");
  // Taking a party's value works by writing an override: 30 is the price from uex, and the note
  // records which conflict it came from.
  EXPECT_EQ(column(db_path(), "SELECT value_json || '|' || note FROM cat_local_overrides"),
            std::vector<std::string>{"30|conflict " + price.id + ": chose uex"});

  auto kept = store().resolve_conflict(tier.id, "keep", "acc_m", kNow);
  ASSERT_TRUE(kept);
  // Keeping the current value closes the conflict as "dismissed", not "resolved".
  EXPECT_EQ(kept->state, "dismissed");
  EXPECT_EQ(kept->resolution, "keep");
  // "manual" is a party to this conflict, so the refusal comes from its closed state alone.
  auto again = store().resolve_conflict(tier.id, "manual", "acc_m", kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, catalog::CatalogError::Kind::Conflict);
  EXPECT_EQ(again.error().message, "conflict already closed");

  detail = store().entity(id, "", "");
  ASSERT_TRUE(detail);
  // The price now comes from the override, while tier keeps the value B from manual.
  EXPECT_EQ(detail->fields, (json{{"price", 30}, {"tier", "B"}}));
  EXPECT_EQ(detail->openConflicts, 0);
  // Provenance is ordered by field name, so the first entry is the one for "price".
  EXPECT_EQ(detail->provenance[0].providerId, "override");
}

}  // namespace
