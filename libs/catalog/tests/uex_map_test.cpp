// The UEX mappers: identity and names, the reading rules, locations with their
// parents, terminals, commodities with their aliases, and price rows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/uex_map.hpp"

namespace {

using nlohmann::json;

// A literal that is not valid JSON makes json::parse throw, which fails the test at once instead
// of handing a mapper a null value.
json parse(const char* text) { return json::parse(text); }

TEST(UexReadingRules, PositiveIdsFlagsAndTimes) {
  // Integers and strings of digits both give an id, with a leading plus sign allowed in the
  // string. A float is refused even when whole (7.0), as are zero, negatives and a string that
  // starts with a space. The twenty-digit string is above the largest int64_t,
  // 9223372036854775807, and must give nothing rather than a wrapped number. The last row is an
  // array: a record that is no object gives nothing and does not throw.
  const std::pair<const char*, std::optional<std::int64_t>> ids[] = {
      {R"({})", std::nullopt},          {R"({"id":0})", std::nullopt},     {R"({"id":-3})", std::nullopt},
      {R"({"id":"7a"})", std::nullopt}, {R"({"id":"7"})", 7},              {R"({"id":"+7"})", 7},
      {R"({"id":7})", 7},               {R"({"id":7.0})", std::nullopt},   {R"({"id":" 7"})", std::nullopt},
      {R"({"id":"-7"})", std::nullopt}, {R"({"id":"99999999999999999999"})", std::nullopt},
      {R"({"id":true})", std::nullopt}, {R"([7])", std::nullopt},
  };
  for (const auto& [text, want] : ids) EXPECT_EQ(uex::positive_id(parse(text), "id"), want) << text;

  // Times are whole seconds since 1970, above zero. A quoted number gives an empty text here,
  // although a quoted id is accepted. 951868800 is the day after 29 February 2000, so a leap-year
  // slip would show as a date one day off.
  const std::pair<const char*, const char*> times[] = {
      {R"({"date_modified":1})", "1970-01-01T00:00:01Z"},
      {R"({"date_modified":1767225600})", "2026-01-01T00:00:00Z"},
      {R"({"date_modified":951868800})", "2000-03-01T00:00:00Z"},
      {R"({"date_modified":0})", ""},
      {R"({"date_modified":1.5})", ""},
      {R"({"date_modified":"1767225600"})", ""},
  };
  for (const auto& [text, want] : times) EXPECT_EQ(uex::modified_at(parse(text)), want) << text;

  const std::pair<const char*, const char*> texts[] = {
      {R"({"k":"  Lorville \u00a0"})", "Lorville"}, {R"({"k":42})", "42"}, {R"({"k":2.5})", "2.5"},
      {R"({"k":null})", ""}, {R"({"k":true})", ""}, {R"({})", ""}};
  for (const auto& [text, want] : texts) EXPECT_EQ(uex::text_field(parse(text), "k"), want) << text;
}

TEST(UexLocations, TypesParentsAndFields) {
  struct Case {
    const char* resource;
    const char* record;
    const char* relationship_to;  // nullptr: none
  };
  // The nearest parent with a usable id wins: id_planet "3" beats the system, while id_planet 0
  // counts as absent and the moon falls back to star_systems:4. A star system gets no parent even
  // with id_star_system set, and neither does the wrecks record despite its id_planet.
  const Case cases[] = {
      {"moons", R"({"id":5,"name":"Daymar","id_planet":0,"id_star_system":4})", "star_systems:4"},
      {"moons", R"({"id":5,"name":"Daymar","id_planet":"3","id_star_system":4})", "planets:3"},
      {"star_systems", R"({"id":4,"name":"Stanton","id_star_system":9})", nullptr},
      {"cities", R"({"id":7,"name":"Lorville","id_planet":3})", "planets:3"},
      {"outposts", R"({"id":8,"name":"Shubin"})", nullptr},
      {"wrecks", R"({"id":9,"name":"Hulk","id_planet":3})", nullptr},
  };
  for (const auto& c : cases) {
    auto m = uex::map_location(c.resource, parse(c.record));
    ASSERT_TRUE(m) << c.record;
    EXPECT_EQ(m->relationship.has_value(), c.relationship_to != nullptr) << c.record;
    if (c.relationship_to) {
      EXPECT_EQ(m->relationship->fromKey, m->entity.externalId);
      EXPECT_EQ(m->relationship->toKey, c.relationship_to);
      EXPECT_EQ(m->relationship->kind, "located_at");
    }
  }
  // The resource name itself becomes the type here, where cities turns into "city" and
  // star_systems into "star system".
  EXPECT_EQ(uex::map_location("wrecks", parse(R"({"id":9,"name":"Hulk"})"))->entity.fields.value["locationType"], "wrecks");
  // The name is judged after trimming, so one made of spaces leaves the whole record unmapped,
  // just as a missing id does.
  EXPECT_FALSE(uex::map_location("planets", parse(R"({"id":3,"name":"  "})")));
  EXPECT_FALSE(uex::map_location("planets", parse(R"({"name":"Hurston"})")));

  auto system = uex::map_location("star_systems", parse(R"({"id":4,"name":"Stanton","star_system_name":"X",
      "planet_name":"P","is_visible":2,"is_default":0,"is_landable":"1","is_armistice":1.0,"code":"ST",
      "date_modified":1})"));
  ASSERT_TRUE(system);
  EXPECT_EQ(system->entity.kind, "location");
  EXPECT_EQ(system->entity.externalId, "star_systems:4");
  EXPECT_EQ(system->entity.slug, "");
  EXPECT_EQ(system->entity.observedAt, "1970-01-01T00:00:01Z");
  // The whole object is compared, so a key too many fails as well. Dropped here are is_landable
  // "1" and is_armistice 1.0, a string and a float where a flag is wanted, and planet_name.
  // is_visible 2 reads as true, and systemName is the record's own name, not the "X" of
  // star_system_name.
  EXPECT_EQ(system->entity.fields.value, (json{{"isDefault", false}, {"isVisible", true}, {"locationType", "star system"},
                                              {"systemName", "Stanton"}, {"uexCode", "ST"}}));
  auto city = uex::map_location("cities", parse(R"({"id":7,"name":"Lorville","star_system_name":"Stanton",
      "moon_name":"","planet_name":"Hurston","jurisdiction_name":"Hurston Dynamics","wiki":"w"})"));
  // An empty moon_name is passed over for planet_name. parentName is filled from the names alone:
  // this record carries no parent id.
  EXPECT_EQ(city->entity.fields.value, (json{{"jurisdiction", "Hurston Dynamics"}, {"locationType", "city"},
                                            {"parentName", "Hurston"}, {"systemName", "Stanton"}, {"wikiUrl", "w"}}));
}

TEST(UexTerminals, NamesParentsAndFields) {
  const std::pair<const char*, const char*> names[] = {
      {R"({"id":1,"displayname":"","name":"TDD","nickname":"n"})", "TDD"},
      {R"({"id":1,"nickname":"Nick"})", "Nick"},
      {R"({"id":1,"displayname":"Shown","name":"TDD"})", "Shown"},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(uex::map_terminal(parse(text))->entity.name, want) << text;
  EXPECT_FALSE(uex::map_terminal(parse(R"({"id":1})")));

  auto t = uex::map_terminal(parse(R"({"id":403,"name":"TDD Lorville","slug":"tdd-lorville","type":"commodity",
      "id_city":7,"city_name":"Lorville","id_planet":3,"max_container_size":32,"is_nqa":0,"game_version":"4.0.2"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entity.externalId, "terminals:403");
  EXPECT_EQ(t->entity.slug, "tdd-lorville");
  // With both ids given, the city goes before the planet, and locationExternalId holds the same
  // key as the relationship's toKey.
  EXPECT_EQ(t->entity.fields.value,
            (json{{"cityName", "Lorville"}, {"isNqa", false}, {"locationExternalId", "cities:7"},
                  {"locationName", "Lorville"}, {"maxContainerSizeScu", 32}, {"patch", "4.0.2"},
                  {"terminalType", "commodity"}}));
  EXPECT_EQ(t->relationship->toKey, "cities:7");
  auto lone = uex::map_terminal(parse(R"({"id":2,"name":"Lone"})"));
  EXPECT_FALSE(lone->relationship);
  EXPECT_FALSE(lone->entity.fields.value.contains("locationExternalId"));
}

TEST(UexCommodities, PricesTradeabilityAndAliases) {
  auto c = uex::map_commodity(parse(R"({"id":7,"name":"Agricium","slug":"agricium","uuid":"u-1","price_buy":"2150.5",
      "price_sell":3000,"weight_scu":1,"is_buyable":0,"is_sellable":1,"kind":"Metal"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->externalId, "commodities:7");
  // Through this const reference, f[...] needs the key to be there: nlohmann's const operator[]
  // does not insert a null for a missing one.
  const auto& f = c->fields.value;
  EXPECT_EQ(f["avgPriceBuyAuecPerScu"], 2150.5);
  // The type is checked because JSON 3000 and 3000.0 compare equal, so a comparison of values
  // would not notice a price kept as an integer.
  EXPECT_TRUE(f["avgPriceSellAuecPerScu"].is_number_float());
  EXPECT_EQ(f["isTradeable"], true);
  EXPECT_EQ(f["commodityKind"], "Metal");
  ASSERT_EQ(c->aliases.size(), 2u);
  EXPECT_EQ(c->aliases[0], (catalog::CatalogAlias{"uex", "slug", "agricium", "slug"}));
  EXPECT_EQ(c->aliases[1], (catalog::CatalogAlias{"uex", "external_id", "u-1", "exact"}));

  // One true flag is enough. With neither flag given the field is still written, as false.
  const std::pair<const char*, bool> tradeable[] = {
      {R"({"id":1,"name":"A","is_buyable":false})", false},
      {R"({"id":1,"name":"A","is_buyable":true,"is_sellable":false})", true},
      {R"({"id":1,"name":"A"})", false},
      {R"({"id":1,"name":"A","is_sellable":true})", true},
  };
  for (const auto& [text, want] : tradeable)
    EXPECT_EQ(uex::map_commodity(parse(text))->fields.value["isTradeable"], want) << text;
  // A price that is no number leaves its key out rather than storing zero.
  auto plain = uex::map_commodity(parse(R"({"id":1,"name":"A","price_buy":"n/a"})"));
  EXPECT_FALSE(plain->fields.value.contains("avgPriceBuyAuecPerScu"));
  EXPECT_TRUE(plain->aliases.empty());
}

TEST(UexPrices, SidesMetaAndFallbacks) {
  // A row needs both ids, and a side needs a price above zero. "1250.5" is read as a number, but
  // "1,250" is refused whole, not cut to 1.
  const std::pair<const char*, std::vector<std::string>> sides[] = {
      {R"({"id_commodity":7})", {}},
      {R"({"id_commodity":0,"id_terminal":403,"price_buy":5})", {}},
      {R"({"id_commodity":7,"id_terminal":403,"price_buy":0,"price_sell":1250})", {"sell"}},
      {R"({"id_commodity":7,"id_terminal":403,"price_buy":2100,"price_sell":"1250.5"})", {"buy", "sell"}},
      {R"({"id_commodity":7,"id_terminal":403,"price_sell":"1,250"})", {}},
      {R"({"id_commodity":7,"id_terminal":403,"price_buy":-1})", {}},
  };
  for (const auto& [text, want] : sides) {
    std::vector<std::string> got;
    for (const auto& p : uex::map_prices(parse(text), "rec_1", "2026-01-01T00:00:00Z")) got.push_back(p.kind);
    // Vectors compare in order, so this also fixes that buy comes before sell.
    EXPECT_EQ(got, want) << text;
  }
  auto both = uex::map_prices(parse(R"({"id_commodity":7,"id_terminal":403,"price_buy":2100,"price_sell":"1250.5",
      "price_buy_avg":-3,"price_buy_users":0,"price_sell_users":12.5,"price_buy_users_rows":-2,"scu_sell_stock":40,
      "scu_buy":"10","status_buy":2,"status_sell":"3","container_sizes":"","game_version":"4.0.2"})"),
                              "rec_1", "2026-01-01T00:00:00Z");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].entityKey, "commodities:7");
  EXPECT_EQ(both[0].terminalKey, "terminals:403");
  EXPECT_EQ(both[0].price, 2100.0);
  EXPECT_EQ(both[0].unit, "aUEC/SCU");
  EXPECT_EQ(both[0].quantity, 10.0);
  EXPECT_EQ(both[0].status, 2);
  // status_sell "3" is a string and is not taken, though scu_buy "10" is read as a quantity.
  EXPECT_EQ(both[1].status, std::nullopt);
  // Each side's meta takes its own figures plus the shared container sizes and game version. A
  // negative average or row count is kept and so is the empty containerSizes, but price_buy_users
  // 0 leaves usersAvg out.
  EXPECT_EQ(both[0].meta, (json{{"avg", -3.0}, {"containerSizes", ""}, {"gameVersion", "4.0.2"}, {"usersRows", -2}}));
  EXPECT_EQ(both[1].meta, (json{{"containerSizes", ""}, {"gameVersion", "4.0.2"}, {"stockScu", 40.0}, {"usersAvg", 12.5}}));
  for (const auto& p : both) {
    EXPECT_EQ(p.observedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(p.recordId, "rec_1");
  }
  // The record's own time goes before the one passed in; "x" would show up in the result if the
  // fallback were used.
  auto dated = uex::map_prices(parse(R"({"id_commodity":7,"id_terminal":403,"price_buy":1,"date_modified":1})"), "r", "x");
  EXPECT_EQ(dated.at(0).observedAt, "1970-01-01T00:00:01Z");
}

}  // namespace
