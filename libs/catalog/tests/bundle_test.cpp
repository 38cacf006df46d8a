// Bundle records, their canonical text, the seal and validation.

#include <gtest/gtest.h>

#include "catalog/text.hpp"
#include "helpers.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using catalog::CatalogStore;
using nlohmann::json;

// A valid bundle value that each case then breaks in one place.
json valid_bundle() {
  // The tags array holds an object on purpose: objects are refused as direct field values but
  // allowed inside arrays. The alias leaves provider and confidence empty, which must also pass.
  // With externalId "c1" the duplicate cases have something to collide with.
  return json{{"schema", "quorvane.catalog/1"},
              {"patch", "4.1"},
              {"providerId", "manual"},
              {"entities",
               json::array({json{{"kind", "commodity"},
                                 {"name", "Laranite"},
                                 {"externalId", "c1"},
                                 {"fields", json{{"price", 100}, {"tags", json::array({json{{"a", 1}}})}}},
                                 {"aliases", json::array({json{{"providerId", ""},
                                                               {"keyKind", "slug"},
                                                               {"key", "laranite"},
                                                               {"confidence", ""}}})}}})}};
}

// Reduces a result to one string, "ok" or the error message, so that cases can be compared as
// text. It also checks that each failure, including one from the reader, is reported with the kind
// Invalid.
std::string validation_message(const std::string& text) {
  auto read = CatalogStore::validate_bundle(text);
  if (read) return "ok";
  EXPECT_EQ(read.error().kind, catalog::CatalogError::Kind::Invalid);
  return read.error().message;
}

// Writes the value as text first, so these cases pass through the size check and the reader just
// as a stored bundle would.
std::string validation_message(const json& bundle) { return validation_message(wire::to_text(bundle)); }

TEST(BundleValidation, FirstFaultInOrderWithItsText) {
  // edit is a plain function pointer, so the lambdas in the table cannot capture anything. Values
  // they need must be built inside them.
  struct Case {
    const char* what;
    void (*edit)(json&);
    std::string message;
  };
  const auto entity = [](json& b) -> json& { return b["entities"][0]; };
  (void)entity;
  // Several cases come in pairs around a limit: 64 bytes of patch pass and 65 fail. The expected
  // texts are exact, so rewording a message in the validator means changing it here too.
  const Case cases[] = {
      {"valid", [](json&) {}, "ok"},
      {"schema", [](json& b) { b["schema"] = "quorvane.catalog/2"; }, "schema must be quorvane.catalog/1"},
      {"blank patch", [](json& b) { b["patch"] = "   "; }, "patch is required (1\xE2\x80\x93" "64 characters)"},
      {"65-byte patch", [](json& b) { b["patch"] = std::string(65, 'p'); },
       "patch is required (1\xE2\x80\x93" "64 characters)"},
      {"64-byte patch", [](json& b) { b["patch"] = std::string(64, 'p'); }, "ok"},
      {"padded patch", [](json& b) { b["patch"] = " 4.1 "; }, "ok"},
      {"provider with a full stop", [](json& b) { b["providerId"] = "my.provider"; },
       "providerId must be 1\xE2\x80\x93" "32 chars of [A-Za-z0-9-_:]"},
      {"33-byte provider", [](json& b) { b["providerId"] = std::string(33, 'x'); },
       "providerId must be 1\xE2\x80\x93" "32 chars of [A-Za-z0-9-_:]"},
      {"provider charset", [](json& b) { b["providerId"] = " Ab-9_:z "; }, "ok"},
      {"no entities", [](json& b) { b["entities"] = json::array(); }, "bundle has no entities"},
      {"unknown kind", [](json& b) { b["entities"][0]["kind"] = "spaceship"; }, "entity 0: unknown kind spaceship"},
      {"blank name", [](json& b) { b["entities"][0]["name"] = " \t"; },
       "entity 0: name must be 1\xE2\x80\x93" "200 characters"},
      {"long slug", [](json& b) { b["entities"][0]["slug"] = std::string(201, 's'); },
       "entity 0: key fields must be \xE2\x89\xA4 200 characters"},
      {"401 fields",
       [](json& b) {
         // The price and tags fields stay in place, so the entity ends up with 403 fields.
         for (int i = 0; i < 401; ++i) b["entities"][0]["fields"]["f" + std::to_string(i)] = i;
       },
       "entity 0: more than 400 fields"},
      {"field name", [](json& b) { b["entities"][0]["fields"]["bad-name\""] = 1; },
       "entity 0: field name \"bad-name\\\"\" must be 1\xE2\x80\x93" "64 alphanumeric/underscore characters"},
      {"object field", [](json& b) { b["entities"][0]["fields"]["dims"] = json{{"x", 1}}; },
       "entity 0: field dims is an object \xE2\x80\x94 bundles carry scalars/arrays only (normalise first)"},
      {"bad alias kind", [](json& b) { b["entities"][0]["aliases"][0]["keyKind"] = "uuid"; }, "entity 0: bad alias"},
      {"empty alias key", [](json& b) { b["entities"][0]["aliases"][0]["key"] = ""; }, "entity 0: bad alias"},
      {"bad confidence", [](json& b) { b["entities"][0]["aliases"][0]["confidence"] = "sure"; },
       "entity 0: bad alias confidence sure"},
      {"duplicate external id",
       [](json& b) {
         // The new entity has no fields or aliases and is valid alone. The fault is reported for
         // index 1, where the id is seen for the second time.
         b["entities"].push_back(json{{"kind", "commodity"}, {"name", "Other"}, {"externalId", "c1"}});
       },
       "entity 1: duplicate externalId c1 for kind commodity"},
      {"same external id, other kind",
       [](json& b) { b["entities"].push_back(json{{"kind", "ship"}, {"name", "Other"}, {"externalId", "c1"}}); },
       "ok"},
      {"two without external id",
       [](json& b) {
         // Both entities are identical, kind and name included. They pass because an empty
         // external id is kept out of the duplicate check.
         b["entities"].push_back(json{{"kind", "ship"}, {"name", "A"}});
         b["entities"].push_back(json{{"kind", "ship"}, {"name", "A"}});
       },
       "ok"},
      {"upper-case seal",
       [](json& b) {
         // The seal is taken from the entities as the reader delivers them, so it would match if
         // its letters were left alone. The failure then shows that the comparison respects case.
         auto entities = wire::read_value<std::vector<catalog::CatalogBundleEntity>>(json(b["entities"]));
         std::string seal = catalog::bundle_integrity(*entities);
         for (auto& c : seal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b["integrity"] = seal;
       },
       "integrity mismatch \xE2\x80\x94 the bundle was modified after it was written"},
      {"null note", [](json& b) { b["note"] = nullptr; }, "bundle rejected: invalid type: null, expected a string"},
      {"fields not an object", [](json& b) { b["entities"][0]["fields"] = json::array(); },
       "bundle rejected: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    // A fresh bundle for each case, so one edit cannot leak into the next.
    json b = valid_bundle();
    c.edit(b);
    const auto got = validation_message(b);
    // Reader errors are compared by their beginning only, which leaves room for further detail
    // after the expected text. The validator's own messages must match in full.
    if (c.message.rfind("bundle rejected: ", 0) == 0)
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.what;
  }
}

TEST(BundleValidation, SizeAndEntityCountLimits) {
  // One byte over the limit and nothing but spaces. It is not valid JSON either, so getting the
  // size message proves that the size is checked before the text is parsed.
  std::string oversized(67108865, ' ');
  EXPECT_EQ(validation_message(oversized), "bundle exceeds 67108864 bytes");
  // Exactly the limit is read (and fails only later, as a bundle).
  std::string at_limit = wire::to_text(valid_bundle());
  // Trailing spaces are plain JSON whitespace, so the padded text still reads as the same bundle
  // and gives "ok" at exactly 67108864 bytes.
  at_limit.append(67108864 - at_limit.size(), ' ');
  EXPECT_EQ(validation_message(at_limit), "ok");

  json b = valid_bundle();
  json many = json::array();
  // None of these entities has an external id, so the 50001 equal ones cannot fail as duplicates
  // and the count is the only fault.
  for (int i = 0; i < 50001; ++i) many.push_back(json{{"kind", "item"}, {"name", "n"}});
  b["entities"] = many;
  EXPECT_EQ(validation_message(b), "bundle exceeds 50000 entities");
  // Dropping one entity leaves exactly 50000, which shows that the limit itself is allowed.
  b["entities"].erase(b["entities"].size() - 1);
  EXPECT_EQ(validation_message(b), "ok");
}

TEST(BundleValidation, ReturnsTheBundleUntrimmed) {
  json b = valid_bundle();
  b["patch"] = " 4.1 ";
  auto read = CatalogStore::validate_bundle(wire::to_text(b));
  ASSERT_TRUE(read);
  // Validation trims the patch only to judge it. A caller that needs the trimmed form must trim it
  // again.
  EXPECT_EQ(read->patch, " 4.1 ");
}

TEST(BundleSeal, IgnoresLayoutButNotValues) {
  json b = valid_bundle();
  auto entities = wire::read_value<std::vector<catalog::CatalogBundleEntity>>(json(b["entities"]));
  ASSERT_TRUE(entities);
  // Computed from the typed entities rather than from the text, which is why the layout of the
  // text cannot affect it.
  const std::string seal = catalog::bundle_integrity(*entities);
  b["integrity"] = seal;
  // Re-indented, keys in another order and an extra member: still sealed.
  std::string pretty = wire::to_pretty_text(b);
  EXPECT_EQ(validation_message(pretty), "ok");
  // Apart from the new order, the alias here has no confidence member. It reads as the empty
  // string, the value that valid_bundle spells out, so the seal still matches.
  const std::string reordered =
      "{\"integrity\":\"" + seal +
      "\",\"extra\":[1,2],\"entities\":[{\"fields\":{\"tags\":[{\"a\":1}],\"price\":100},\"aliases\":[{\"key\":"
      "\"laranite\",\"keyKind\":\"slug\",\"providerId\":\"\"}],\"externalId\":\"c1\",\"name\":\"Laranite\","
      "\"kind\":\"commodity\"}],\"providerId\":\"manual\",\"patch\":\"4.1\",\"schema\":\"quorvane.catalog/1\"}";
  EXPECT_EQ(validation_message(reordered), "ok");
  // 100 becomes 100.0: a floating value, another seal.
  std::string changed = reordered;
  changed.replace(changed.find("100"), 3, "100.0");
  EXPECT_EQ(validation_message(changed),
            "integrity mismatch \xE2\x80\x94 the bundle was modified after it was written");
  std::string renamed = reordered;
  // The replacement has the same length and differs in one letter, so nothing but the name's value
  // can cause the failure.
  renamed.replace(renamed.find("Laranite"), 8, "Laranitf");
  EXPECT_NE(validation_message(renamed), "ok");
  // An empty seal means an unsealed bundle, which is accepted without comparing anything.
  b["integrity"] = "";
  EXPECT_EQ(validation_message(b), "ok");
}

TEST(CanonicalText, WritesEveryMemberInDeclaredOrder) {
  catalog::CatalogBundleEntity e;
  e.kind = "ship";
  e.name = "Gladius";
  // Members at their defaults are written too: empty texts, an empty object, an empty array and
  // false. Leaving any of them out would change the canonical text.
  EXPECT_EQ(catalog::write_bundle_entity_json(e),
            "{\"kind\":\"ship\",\"name\":\"Gladius\",\"externalId\":\"\",\"slug\":\"\",\"className\":\"\","
            "\"manufacturer\":\"\",\"fields\":{},\"aliases\":[],\"cigText\":false,\"observedAt\":\"\"}");
  // Field keys come out in byte order, so "B" stands before "a" and "a" before "b", and the nested
  // object is sorted as well. The numbers cover the forms that are easy to disturb: 1e16 has no
  // plus sign, and 100.0 keeps its fraction.
  e.fields.value = json{{"b", 1}, {"B", -2}, {"a", json::array({1e16, 1.5e-7, 0.25, 100.0, json{{"z", 1}, {"y", 2}}})}};
  e.aliases.push_back({"", "slug", "gl\xC3\xA4" "d/\"x\"\x01", ""});
  EXPECT_EQ(catalog::write_bundle_entity_json(e),
            "{\"kind\":\"ship\",\"name\":\"Gladius\",\"externalId\":\"\",\"slug\":\"\",\"className\":\"\","
            "\"manufacturer\":\"\",\"fields\":{\"B\":-2,\"a\":[1e16,1.5e-7,0.25,100.0,{\"y\":2,\"z\":1}],\"b\":1},"
            "\"aliases\":[{\"providerId\":\"\",\"keyKind\":\"slug\",\"key\":\"gl\xC3\xA4" "d/\\\"x\\\"\\u0001\","
            "\"confidence\":\"\"}],\"cigText\":false,\"observedAt\":\"\"}");
}

TEST(ConflictValues, RoundTripKeepsNullAndNumberKinds) {
  // One value is null and the other a whole float, the two that a careless round trip would drop
  // or turn into the integer 1.
  std::vector<catalog::ConflictValue> values{{"uex", nullptr, "rec_1", "t1"}, {"manual", 1.0, "", ""}};
  const std::string text = catalog::write_conflict_values_json(values);
  EXPECT_EQ(text, "[{\"providerId\":\"uex\",\"value\":null,\"recordId\":\"rec_1\",\"observedAt\":\"t1\"},"
                  "{\"providerId\":\"manual\",\"value\":1.0,\"recordId\":\"\",\"observedAt\":\"\"}]");
  auto back = catalog::read_conflict_values_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, values);
  // Equality alone would not notice a change of kind, because nlohmann treats 1 and 1.0 as equal.
  EXPECT_TRUE((*back)[1].value.is_number_float());
}

}  // namespace

namespace {

TEST(BundleReader, ArrayFormAndStrictTypes) {
  // A bundle may also be an array that gives its members by position. This one stops after three
  // elements and so never reaches the entities, which makes it unreadable.
  EXPECT_FALSE(catalog::parse_bundle_json("[\"quorvane.catalog/1\",\"4.1\",\"manual\"]"));
  // The entities come as the eighth element, so the places before them have to be filled with
  // empty strings. The entity is in array form too and ends after kind and name; the rest take
  // their defaults.
  auto arrayed = catalog::parse_bundle_json(
      "[\"quorvane.catalog/1\",\"4.1\",\"manual\",\"\",\"\",\"\",\"\",[[\"ship\",\"Gladius\"]]]");
  ASSERT_TRUE(arrayed) << arrayed.error().text();
  EXPECT_EQ(arrayed->integrity, "");
  ASSERT_EQ(arrayed->entities.size(), 1u);
  EXPECT_EQ(arrayed->entities[0].name, "Gladius");
  // Fields that were not given must be an empty object and not null, because the code that walks
  // them relies on a map.
  EXPECT_TRUE(arrayed->entities[0].fields.value.is_object());
  // A repeated member, a null text and a non-boolean flag are reading errors.
  EXPECT_FALSE(catalog::parse_bundle_json("{\"schema\":\"a\",\"schema\":\"b\",\"patch\":\"p\",\"providerId\":\"m\","
                                          "\"entities\":[]}"));
  EXPECT_FALSE(catalog::parse_bundle_json("{\"schema\":\"a\",\"patch\":\"p\",\"providerId\":\"m\",\"entities\":[{"
                                          "\"kind\":\"ship\",\"name\":\"n\",\"cigText\":1}]}"));
  auto alias = catalog::parse_bundle_json("{\"schema\":\"a\",\"patch\":\"p\",\"providerId\":\"m\",\"entities\":[{"
                                          "\"kind\":\"ship\",\"name\":\"n\",\"aliases\":[{\"providerId\":\"\","
                                          "\"keyKind\":\"slug\",\"key\":\"k\"}]}]}");
  ASSERT_TRUE(alias);
  // The default is the empty string, which the list of allowed confidences contains, so an alias
  // without this member can also pass validation.
  EXPECT_EQ(alias->entities[0].aliases[0].confidence, "");
}

}  // namespace
