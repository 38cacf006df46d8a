// The Star Citizen Wiki mappers: identity and the name rule, the kind each
// record becomes, the fields of every kind, descriptions, aliases and the
// reading rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/scwiki_map.hpp"
#include "catalog/text.hpp"
#include "common/text.hpp"

namespace {

using nlohmann::json;

// Malformed text makes json::parse throw, which gtest reports as a failure of the running test, so
// a typo in a record can't pass as "yields nothing".
json parse(const std::string& text) { return json::parse(text); }

// Takes the record as JSON text, so a test can give null, a wrong type or a missing member exactly
// as written. An empty optional means the mapper took no entity from the record.
std::optional<catalog::CatalogBundleEntity> map(std::string_view path, const std::string& record) {
  return scwiki::map_record(path, parse(record));
}

// A number is accepted as an identity and turned into text (12 becomes "12", 7.5 becomes "7.5"),
// while null, a boolean or a missing member yields nothing. Star systems take their code as the
// identity even when a uuid is there. Manufacturers need both: the uuid is the identity, but an
// empty or missing code still drops the record.
TEST(ScwikiIdentity, IdentityTextsAndRequiredMembers) {
  struct Case {
    const char* path;
    const char* record;
    const char* external_id;  // nullptr: yields nothing
  };
  const Case cases[] = {
      {"items", R"({"name":"P4-AR","uuid":12})", "12"},
      {"items", R"({"name":"P4-AR","uuid":"a-1"})", "a-1"},
      {"items", R"({"name":"P4-AR","uuid":null})", nullptr},
      {"items", R"({"name":"P4-AR"})", nullptr},
      {"items", R"({"name":"","uuid":"a-1"})", nullptr},
      {"items", R"({"name":"   ","uuid":"a-1"})", nullptr},  // nothing left to name it
      {"items", R"(["P4-AR","a-1"])", nullptr},
      {"vehicles", R"({"name":"Cutlass","uuid":true})", nullptr},
      {"missions", R"({"title":"Deliver","uuid":"m-1"})", "m-1"},
      {"missions", R"({"name":"Deliver","uuid":"m-1"})", nullptr},  // missions are named by "title"
      {"starsystems", R"({"name":"Stanton","code":"STANTON","uuid":"x"})", "STANTON"},
      {"celestial-objects", R"({"name":"Hurston","uuid":"x"})", nullptr},  // star-map objects need a code
      {"manufacturers", R"({"name":"Drake","uuid":"d-1","code":"DRAK"})", "d-1"},
      {"manufacturers", R"({"name":"Drake","uuid":"d-1","code":""})", nullptr},
      {"manufacturers", R"({"name":"Drake","uuid":"d-1"})", nullptr},
      {"commodities", R"({"name":"Agricium","uuid":7.5})", "7.5"},
      {"nowhere", R"({"name":"Agricium","uuid":"c-1"})", nullptr},
  };
  for (const auto& c : cases) {
    const auto e = map(c.path, c.record);
    // Has to be an ASSERT: if a row that expects nothing did yield an entity, going on would
    // compare its externalId with a null pointer.
    ASSERT_EQ(e.has_value(), c.external_id != nullptr) << c.path << " " << c.record;
    if (e) {
      EXPECT_EQ(e->externalId, c.external_id) << c.record;
    }
  }
}

// The limit is 200 characters, counted before any trimming. A name within it is trimmed on both
// sides, the no-break space (C2 A0) included. A longer one is cut first and then loses only its
// trailing blanks. So 199 letters plus "  tail" is 205 characters, is cut to 199 letters and one
// blank, and ends as 199 letters.
TEST(ScwikiIdentity, NameRuleCountsCharactersAndTrims) {
  const std::string a200(200, 'a');
  // 201 characters take 402 bytes. The expected cut is the first 400 bytes, which is 200 whole
  // characters. Counting bytes instead would cut this name at half that length.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "\xC3\xA4";  // 201 two-byte characters
    return s;
  }();
  struct Case {
    std::string name;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"  Cutlass Black \xC2\xA0", "Cutlass Black", false},
      {" " + std::string(198, 'a') + " ", std::string(198, 'a'), false},  // 200 characters: only trimmed
      {a200 + "b", a200, true},
      {std::string(199, 'a') + "  tail", std::string(199, 'a'), true},  // trailing blank of the cut removed
      {"  " + std::string(199, 'a'), "  " + std::string(198, 'a'), true},  // leading blanks stay
      {umlauts, umlauts.substr(0, 400), true},
  };
  for (const auto& c : cases) {
    // Calls make_entity directly with an empty fields object, so nameTruncated can only come from
    // the name rule.
    const auto e = scwiki::make_entity("item", c.name, "x", "", "", "", json::object(), false, "");
    EXPECT_EQ(e.name, c.want) << c.name;
    // For a name that wasn't cut the flag must be missing altogether, not stored as false. The row
    // with exactly 200 characters checks that trimming alone doesn't count as truncation.
    EXPECT_EQ(e.fields.value.contains("nameTruncated"), c.truncated) << c.name;
    if (c.truncated) {
      EXPECT_EQ(e.fields.value["nameTruncated"], true);
    }
    // Cutting a name doesn't keep the full form as an alias.
    EXPECT_TRUE(e.aliases.empty());
  }
}

// A known classification prefix wins over the endpoint: "FPS.Armor.Torso" read from "weapons" is
// armor. Weapons, turrets and missiles under "Ship." become weapons while "Ship.Cooler" is a
// component, so the narrower prefixes have to win over the general one. With an empty, missing or
// unknown classification the endpoint decides, as for "Food" from "vehicle-items", which gives a
// component.
TEST(ScwikiItems, ClassificationDecidesTheKind) {
  struct Case {
    const char* path;
    const char* classification;  // nullptr: none
    const char* kind;
  };
  const Case cases[] = {
      {"weapons", "FPS.Armor.Torso", "armor"},
      {"items", "Ship.Cooler", "component"},
      {"items", "Ship.Turret.Manned", "weapon"},
      {"items", "Ship.Missile", "weapon"},
      {"armor", "FPS.Weapon.Rifle", "weapon"},
      {"vehicle-items", "Ship.Weapon.Gun", "weapon"},
      {"vehicle-weapons", "", "weapon"},
      {"items", "", "item"},
      {"items", nullptr, "item"},
      {"vehicle-items", "Food", "component"},
      {"armor", "fps.armor", "armor"},  // prefixes are case-sensitive: the endpoint decides
      {"weapons", "FPS.Armo", "weapon"},
  };
  for (const auto& c : cases) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    json record{{"name", "Thing"}, {"uuid", "u-1"}};
    // nullptr leaves the member out and "" stores an empty text. They are separate rows because
    // both have to fall back to the endpoint's kind.
    if (c.classification) record["classification"] = c.classification;
    const auto e = scwiki::map_record(c.path, record);
    ASSERT_TRUE(e);
    // The "-" stands in for a null classification, since a null char pointer must not be streamed
    // into the failure message.
    EXPECT_EQ(e->kind, c.kind) << c.path << " " << (c.classification ? c.classification : "-");
  }
}

// Slug, class name, manufacturer name and update time go into members of the entity and aren't
// repeated in the fields. The description isn't stored either; it only shows up as cigText.
TEST(ScwikiItems, FieldsIdentityAndDescription) {
  const auto e = map("items", R"({"name":"P4-AR Rifle","uuid":"u-4","slug":"p4-ar","class_name":"behr_rifle_ballistic_01",
    "type":"WeaponPersonal","sub_type":"Rifle","classification":"FPS.Weapon.Rifle","classification_label":"Rifle",
    "size":3,"grade":2,"mass":1.5,"rarity":"","is_base_variant":true,"is_craftable":"yes","is_lootable":false,
    "manufacturer":{"name":"Behring","code":"BEHR"},"version":"4.0.2-LIVE","web_url":"https://wiki.test/p4",
    "updated_at":"2026-01-02T03:04:05Z","description":{"en_EN":"A rifle."}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "weapon");
  EXPECT_EQ(e->name, "P4-AR Rifle");
  EXPECT_EQ(e->slug, "p4-ar");
  EXPECT_EQ(e->className, "behr_rifle_ballistic_01");
  EXPECT_EQ(e->manufacturer, "Behring");
  EXPECT_EQ(e->observedAt, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(e->cigText);
  // The whole object is compared, so an unexpected extra field fails as well as a missing one. The
  // empty rarity and the text "yes" for is_craftable leave no field, while is_lootable false is
  // kept. The numeric grade becomes the text "2", but size stays a number.
  EXPECT_EQ(e->fields.value, parse(R"({"itemType":"WeaponPersonal","subType":"Rifle","classification":"FPS.Weapon.Rifle",
    "classificationLabel":"Rifle","size":3,"grade":"2","massKg":1.5,"isBaseVariant":true,"isLootable":false,
    "manufacturerCode":"BEHR","patch":"4.0.2-LIVE","webUrl":"https://wiki.test/p4"})"));
  // The comparison above treats 3 and 3.0 as equal, so the integer type needs its own check.
  EXPECT_TRUE(e->fields.value["size"].is_number_integer());

  // A string size, a manufacturer without a nested name, no description.
  const auto bare = map("armor", R"({"name":"Helmet","uuid":"u-5","size":"3","mass":"2",
    "manufacturer":"Behring","description":null,"manufacturer_description":"Made well."})");
  ASSERT_TRUE(bare);
  // Numeric fields don't parse text: size "3" and mass "2" are left out. With nothing else to
  // store, the fields are an empty object, not null.
  EXPECT_EQ(bare->fields.value, json::object());
  EXPECT_EQ(bare->manufacturer, "");
  EXPECT_EQ(bare->slug, "");
  EXPECT_TRUE(bare->cigText);  // the manufacturer description counts
}

// A record becomes a vehicle only when is_vehicle is the JSON value true and is_spaceship isn't.
// The text "true" and the number 1 don't count as true, and the text "no" doesn't make a
// spaceship. Whatever is left, a record without flags included, is a ship.
TEST(ScwikiVehicles, FlagsDecideShipOrVehicle) {
  struct Case {
    const char* flags;
    const char* kind;
  };
  const Case cases[] = {
      {R"("is_vehicle":true)", "vehicle"},
      {R"("is_vehicle":true,"is_spaceship":false)", "vehicle"},
      {R"("is_vehicle":true,"is_spaceship":"no")", "vehicle"},
      {R"("is_vehicle":true,"is_spaceship":true)", "ship"},
      {R"("is_vehicle":"true")", "ship"},
      {R"("is_vehicle":1)", "ship"},
      {R"("is_spaceship":false)", "ship"},
      {"", "ship"},
  };
  for (const auto& c : cases) {
    std::string record = R"({"name":"Thing","uuid":"v-1")";
    // The comma is added only when there are flags, as a trailing comma would make the record
    // invalid JSON.
    if (*c.flags) record += std::string(",") + c.flags;
    record += "}";
    // The endpoint has no say in the kind here: "ground-vehicles" without flags gives a ship too.
    for (const char* path : {"vehicles", "ground-vehicles"}) {
      const auto e = map(path, record);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, c.kind) << path << " " << record;
    }
  }
}

// Nested objects such as crew, dimension and speed are flattened into single fields. Their members
// are judged one by one, so a bad one doesn't take its neighbours with it.
TEST(ScwikiVehicles, FieldsFromNestedAndTranslatedMembers) {
  const auto e = map("vehicles", R"({"name":"Cutlass Black","uuid":"v-2","slug":"cutlass-black","class_name":"DRAK_Cutlass",
    "game_name":"Drake Cutlass Black","career":"Combat","role":"Medium Fighter","type":{"en_EN":"Multi-Role","de_DE":"x"},
    "production_status":{"de_DE":"fertig"},"cargo_capacity":46,"vehicle_inventory":4000000,"mass":75000.5,
    "mass_total":90000,"size_class":3,"size":"medium","crew":{"min":1,"max":"3"},
    "dimension":{"length":38,"width":26.5,"height":10},"speed":{"scm":195,"max":1145},"health":7000,
    "shield_hp":null,"msrp":110,"pledge_url":"https://shop.test/cutlass","is_spaceship":true,"is_vehicle":false,
    "is_gravlev":false,"foci":[{"name":"Combat"},"Cargo",7,{"label":"x"}],"manufacturer":{"name":"Drake","code":5},
    "shipmatrix_name":"Cutlass Black","version":"4.0.2","web_url":"https://wiki.test/cutlass",
    "updated_at":"2026-01-01T00:00:00Z","game_description":"Fast."})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "ship");
  EXPECT_EQ(e->manufacturer, "Drake");
  EXPECT_TRUE(e->cigText);
  // Unusable values simply have no field here: crew max "3" is text, shield_hp is null and
  // production_status has no en_EN text. crewMin stays although crewMax is missing. The class
  // comes from size_class, not from the text in size. Of the four foci the number 7 and the object
  // without a name are dropped, which leaves "Combat" and "Cargo".
  EXPECT_EQ(e->fields.value, parse(R"({"gameName":"Drake Cutlass Black","career":"Combat","role":"Medium Fighter",
    "shipType":"Multi-Role","cargoCapacityScu":46,"vehicleInventoryMicroScu":4000000,"massKg":75000.5,
    "massTotalKg":90000,"sizeClass":3,"crewMin":1,"lengthM":38,"widthM":26.5,"heightM":10,"speedScm":195,
    "speedMax":1145,"health":7000,"msrpUsd":110,"pledgeUrl":"https://shop.test/cutlass","isSpaceship":true,
    "isGroundVehicle":false,"isGravlev":false,"foci":["Combat","Cargo"],"shipmatrixName":"Cutlass Black",
    "patch":"4.0.2","webUrl":"https://wiki.test/cutlass"})"));

  // A plain string type; an empty foci list is still stored.
  const auto plain = map("ground-vehicles", R"({"name":"Cyclone","uuid":"v-3","type":"Ground","foci":[],"is_vehicle":true})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->fields.value["shipType"], "Ground");
  EXPECT_EQ(plain->fields.value["foci"], json::array());
  // Without any description the flag stays false.
  EXPECT_FALSE(plain->cigText);
}

// The first two rows come out as STAR_SYSTEM: one has a celestial_objects member, though null, and
// its type moves to systemType; the other has no type at all. In the remaining rows the type
// becomes the objectType and systemName is the code up to its first dot, so "Stanton.Aberdeen"
// gives "Stanton" even without a parent. The slug is the code in lower case with dots turned into
// dashes.
TEST(ScwikiStarmap, SystemsAndCelestialObjects) {
  struct Case {
    const char* record;
    const char* fields;
    const char* slug;
  };
  const Case cases[] = {
      {R"({"name":" Stanton ","code":"STANTON","celestial_objects":null,"type":"Single star","status":"P",
          "affiliation":[{"name":"UEE"},"Banu",4,{"code":"x"}],"age":4.5,"description":{"en_EN":"x"}})",
       R"({"objectType":"STAR_SYSTEM","systemName":" Stanton ","systemType":"Single star","systemStatus":"P",
          "affiliation":["UEE","Banu"],"age":4.5})",
       "stanton"},
      {R"({"name":"Pyro","code":"PYRO","status":"A","affiliation":[]})",
       R"({"objectType":"STAR_SYSTEM","systemName":"Pyro","systemStatus":"A","affiliation":[]})", "pyro"},
      {R"({"name":"Hurston","code":"STANTON.PLANETS.HURSTON","type":"PLANET","subtype":"Terrestrial",
          "designation":"Stanton I","status":"ok","habitable":true,"size":1000,"distance":12.5,
          "affiliation":"UEE","parent":{"code":"STANTON"},"description":null})",
       R"({"objectType":"PLANET","subtype":"Terrestrial","designation":"Stanton I","systemName":"STANTON",
          "systemStatus":"ok","habitable":true,"size":1000,"distance":12.5,"parentCode":"STANTON"})",
       "stanton-planets-hurston"},
      {R"({"name":"Aberdeen","code":"Stanton.Aberdeen","type":"MOON","designation":"Stanton Ib"})",
       R"({"objectType":"MOON","designation":"Stanton Ib","systemName":"Stanton"})", "stanton-aberdeen"},
      {R"({"name":"Ärö","code":"\u00c4R\u00d6","type":"STAR"})", R"({"objectType":"STAR","systemName":"\u00c4R\u00d6"})",
       "\xC3\xA4r\xC3\xB6"},
  };
  for (const auto& c : cases) {
    // Each record goes through both endpoints with the same expectations: the record itself, not
    // the path, tells a system from an object.
    for (const char* path : {"starsystems", "celestial-objects"}) {
      const auto e = map(path, c.record);
      ASSERT_TRUE(e) << c.record;
      EXPECT_EQ(e->kind, "starmap_object");
      // A system's affiliation is a list of names, and an empty list is kept. The planet's plain
      // text "UEE" leaves no field.
      EXPECT_EQ(e->fields.value, parse(c.fields)) << c.record;
      EXPECT_EQ(e->slug, c.slug);
      EXPECT_EQ(e->className, "");
      EXPECT_EQ(e->observedAt, "");
    }
  }
  EXPECT_TRUE(map("starsystems", cases[0].record)->cigText);
  EXPECT_FALSE(map("starsystems", cases[2].record)->cigText);
  // The entity's name is trimmed, while systemName in the same row keeps its blanks.
  EXPECT_EQ(map("starsystems", cases[0].record)->name, "Stanton");
  // The identity keeps the code's capitals and dots; only the slug is rewritten.
  EXPECT_EQ(map("starsystems", cases[2].record)->externalId, "STANTON.PLANETS.HURSTON");
}

// The suffix " System" is removed as often as it occurs at the end, so "Stanton System System"
// becomes "Stanton". Unlike on the star map, affiliation is a plain text here.
TEST(ScwikiLocations, SystemSuffixesAndNestedMembers) {
  const auto e = map("locations", R"({"name":"Lorville","uuid":"l-1","slug":"lorville",
    "type":{"name":"City","classification":"Landing zone","valid_quantum_travel_destination":true},
    "system":"Stanton System System","star":{"name":"Stanton"},"parent":{"name":"Hurston","uuid":"p-1","type_name":"Planet"},
    "jurisdiction":{"en_EN":"Hurston Dynamics"},"affiliation":"UEE","amenities":[{"name":"Hospital"},"Shops"],
    "size":120.5,"respawn_location_type":"Hospital","is_scannable":true,"block_travel":false,"hide_in_starmap":false,
    "child_count":4,"mission_count":0,"has_resources":false,"quantum_travel":{"arrival_radius":1000},
    "designation":"HUR-L1","version":"4.0.2","web_url":"https://wiki.test/lorville","updated_at":"2026-01-01T00:00:00Z",
    "description":"A city."})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "location");
  EXPECT_EQ(e->slug, "lorville");
  EXPECT_TRUE(e->cigText);
  // Zero and false are values, not gaps: missionCount 0 and blockTravel false must be stored.
  // Several fields come from inside nested members, such as quantumTravel from type and
  // arrivalRadiusM from quantum_travel.
  EXPECT_EQ(e->fields.value, parse(R"({"locationType":"City","locationClassification":"Landing zone","quantumTravel":true,
    "systemName":"Stanton","starName":"Stanton","parentName":"Hurston","parentExternalId":"p-1","parentType":"Planet",
    "jurisdiction":"Hurston Dynamics","affiliation":"UEE","amenities":["Hospital","Shops"],"sizeM":120.5,
    "respawnLocationType":"Hospital","isScannable":true,"blockTravel":false,"hideInStarmap":false,"childCount":4,
    "missionCount":0,"hasResources":false,"arrivalRadiusM":1000,"designation":"HUR-L1","patch":"4.0.2",
    "webUrl":"https://wiki.test/lorville"})"));

  // The suffix must match exactly and stand at the very end, so the lower-case "system" and the
  // trailing blank keep these names whole. " System" alone leaves an empty text and therefore no
  // field. The number 5 is read as text.
  const std::pair<const char*, const char*> systems[] = {
      {R"(" System")", nullptr}, {R"("Pyro system")", "Pyro system"}, {R"("Nyx System ")", "Nyx System "}, {"5", "5"}};
  for (const auto& [system, want] : systems) {
    // The row's text is put in as raw JSON, which is why the string rows carry their own quotes
    // and 5 doesn't.
    const auto l = map("locations", std::string(R"({"name":"X","uuid":"l-2","system":)") + system + "}");
    ASSERT_TRUE(l);
    // A null want means that the member must be absent, not stored empty.
    if (want)
      EXPECT_EQ(l->fields.value["systemName"], want) << system;
    else
      EXPECT_FALSE(l->fields.value.contains("systemName")) << system;
  }
}

// Either sign is enough: a kind that reads as non-empty text, or has_default_cargo_containers
// being true. The number 3 counts as a kind, and "Metal" outweighs a false container flag.
TEST(ScwikiCommodities, TradeableAndCopiedBoxSizes) {
  struct Case {
    const char* members;
    bool tradeable;
  };
  const Case cases[] = {
      {R"("kind":"","has_default_cargo_containers":null)", false},
      {"", false},
      {R"("has_default_cargo_containers":true)", true},
      {R"("kind":"Metal","has_default_cargo_containers":false)", true},
      {R"("kind":3)", true},
  };
  for (const auto& c : cases) {
    std::string record = R"({"name":"Agricium","uuid":"c-1")";
    if (*c.members) record += std::string(",") + c.members;
    const auto e = map("commodities", record + "}");
    ASSERT_TRUE(e);
    // isTradeable is stored even when it is false, unlike fields that are left out for lack of a
    // value.
    EXPECT_EQ(e->fields.value["isTradeable"], c.tradeable) << record;
  }
  const auto e = map("commodities", R"({"name":"Agricium","uuid":"c-2","slug":"agricium","display_name":"Agri",
    "key":"agri","kind":"Metal","tier":2,"density_g_per_cc":2.5,"box_sizes_scu":[1,2,{"x":4}],"is_mineable":true,
    "has_harvestables":false,"has_salvage":false,"commodity_groups":[{"name":"Metals"}],"systems":["Stanton"],
    "web_url":"https://wiki.test/agri","description":"Metal."})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slug, "agricium");
  EXPECT_TRUE(e->cigText);
  // Box sizes are copied as they come, so even {"x":4} survives. commodity_groups, in contrast, is
  // reduced to the names of its entries.
  EXPECT_EQ(e->fields.value, parse(R"({"displayName":"Agri","key":"agri","commodityKind":"Metal","tier":2,
    "densityGPerCc":2.5,"boxSizesScu":[1,2,{"x":4}],"isMineable":true,"isHarvestable":false,"isSalvage":false,
    "commodityGroups":["Metals"],"systems":["Stanton"],"isTradeable":true,"webUrl":"https://wiki.test/agri"})"));
}

// Missions take their name from title. The debug name is stored twice, as a field and as an alias,
// both times with its blanks untouched.
TEST(ScwikiMissions, DebugNameAlias) {
  const auto e = map("missions", R"({"title":"Deliver Cargo","uuid":"m-1","debug_name":" Deliver_01 ",
    "mission_giver":"Covalex","faction":{"name":"Covalex","uuid":"f-1"},"rank_index":2,"illegal":false,
    "legality_label":"Legal","reward_min":1000,"reward_max":2500.5,"reward_currency":"aUEC","star_systems":["Stanton"],
    "game_version":"4.0.2","time_to_complete_minutes":30,"description":{"en_EN":"Move it."}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "mission");
  EXPECT_EQ(e->name, "Deliver Cargo");
  EXPECT_TRUE(e->cigText);
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(e->aliases, (std::vector<catalog::CatalogAlias>{{"scwiki", "class_name", " Deliver_01 ", "class_name"}}));
  EXPECT_EQ(e->fields.value, parse(R"({"debugName":" Deliver_01 ","missionGiver":"Covalex","faction":"Covalex",
    "factionExternalId":"f-1","rankIndex":2,"illegal":false,"legality":"Legal","rewardMin":1000,"rewardMax":2500.5,
    "rewardCurrency":"aUEC","starSystems":["Stanton"],"patch":"4.0.2","timeToCompleteMinutes":30})"));

  // Empty, null and missing debug names must all give no alias. The unrelated member in the last
  // row keeps the JSON valid after the comma.
  for (const char* debug : {R"("debug_name":"")", R"("debug_name":null)", R"("other":1)"}) {
    const auto none = map("missions", std::string(R"({"title":"T","uuid":"m-2",)") + debug + "}");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->aliases.empty()) << debug;
  }
}

// For a faction neither the slug nor the description in the record has any effect: slug stays
// empty and cigText stays false. has_reputation "yes" is dropped because it isn't a boolean.
TEST(ScwikiFactionsAndManufacturers, IdentityFieldsAndNoDescription) {
  const auto f = map("factions", R"({"name":"Nine Tails","uuid":"f-9","faction_type":"Gang","lawful":false,
    "is_npc":true,"has_reputation":"yes","description":"Pirates.","slug":"nine-tails"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "faction");
  EXPECT_FALSE(f->cigText);
  EXPECT_EQ(f->slug, "");
  EXPECT_EQ(f->fields.value, parse(R"({"factionType":"Gang","lawful":false,"isNpc":true})"));

  const auto m = map("manufacturers", R"({"name":"Roberts Space Industries","uuid":"m-7","code":"RSI",
    "known_for":"Constellation","description":{"de_DE":"x"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "manufacturer");
  // The slug is the code in lower case, and the code also serves as the class name. The
  // manufacturer member stays empty, as the entity is itself the manufacturer.
  EXPECT_EQ(m->slug, "rsi");
  EXPECT_EQ(m->className, "RSI");
  EXPECT_EQ(m->manufacturer, "");
  // True even though the description has no en_EN text.
  EXPECT_TRUE(m->cigText);
  EXPECT_EQ(m->fields.value, parse(R"({"code":"RSI","knownFor":"Constellation"})"));
}

// text_field returns a string untrimmed and writes a number out as text. Null, booleans, objects
// and missing members give an empty text, so callers can't tell these cases apart.
TEST(ScwikiReadingRules, TextsTranslationsAndNameLists) {
  const std::pair<const char*, const char*> texts[] = {
      {R"({"k":"  a  "})", "  a  "}, {R"({"k":42})", "42"}, {R"({"k":2.5})", "2.5"},
      {R"({"k":null})", ""},         {R"({"k":false})", ""}, {R"({"k":{"en_EN":"x"}})", ""}, {"{}", ""}};
  for (const auto& [text, want] : texts) EXPECT_EQ(scwiki::text_field(parse(text), "k"), want) << text;

  // localized_text takes a plain string or the en_EN string of an object. It never falls back to
  // another language, and unlike text_field it doesn't accept numbers. A value that isn't an
  // object at all, here an array, gives an empty text.
  const std::pair<const char*, const char*> localized[] = {
      {R"({"k":"plain"})", "plain"}, {R"({"k":{"en_EN":"English","de_DE":"x"}})", "English"},
      {R"({"k":{"de_DE":"x"}})", ""}, {R"({"k":{"en_EN":5}})", ""}, {R"({"k":7})", ""}, {"[]", ""}};
  for (const auto& [text, want] : localized) EXPECT_EQ(catalog::localized_text(parse(text), "k"), want) << text;

  // Order and duplicates are kept, so "B" appears twice. An object counts only if its name is a
  // string.
  EXPECT_EQ(catalog::collect_value_names(parse(R"([{"name":"A"},"B",1,null,{"name":2},{"title":"C"},"B"])")),
            parse(R"(["A","B","B"])"));
  // Anything but an array gives an empty list, not null and not a list of one.
  EXPECT_EQ(catalog::collect_value_names(parse(R"("A")")), json::array());

  // Lowering has to work on characters beyond ASCII, here an umlaut and Greek letters. The
  // star-map slug for "ÄRÖ" expects the same result.
  const std::pair<const char*, const char*> lower[] = {
      {"STANTON.Hurston", "stanton.hurston"}, {"\xC3\x84RO", "\xC3\xA4ro"}, {"", ""}, {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"}};
  for (const auto& [text, want] : lower) EXPECT_EQ(common::unicode_lower(text), want) << text;
}

}  // namespace
