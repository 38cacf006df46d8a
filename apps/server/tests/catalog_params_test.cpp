// The catalogue methods' parameter records in both forms: element i of the
// array form is field i, every field may be left out, null is a wrong type
// except for an override's value.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "rpc/catalog/catalog_params.hpp"
#include "wire/entry.hpp"

namespace {

using nlohmann::json;

// Each check sends a JSON value through read, which passes it to wire::read_params under the
// invented method name catalog.m, and then looks at the record or the refusal that comes back. A
// null in place of the whole parameters counts as an empty object there. The record type is the
// only thing that changes between calls, so the tests pin down field order, field types and
// defaults of each record.
template <class R>
std::expected<R, wire::ParamsError> read(json params) {
  return wire::read_params<R>("catalog.m", std::move(params), wire::NullParams::as_empty_object);
}

TEST(CatalogParams, ScopeParamsArrayAndObjectForms) {
  auto empty = read<catalog_rpc::ScopeParams>(json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->patch, "");
  EXPECT_EQ(empty->limit, 0u);
  EXPECT_TRUE(empty->kinds.empty());

  // Ten elements fill the ten fields in order: "snap" at index 1 becomes snapshotId, "kk" at index
  // 4 keyKind, 50 at index 8 limit. A field inserted or moved in the record shifts these.
  auto full = read<catalog_rpc::ScopeParams>(json::array({"4.1", "snap", "id", "prov", "kk", "k", "ship", "enabled",
                                                          50, json::array({"a", "b"})}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->snapshotId, "snap");
  EXPECT_EQ(full->keyKind, "kk");
  EXPECT_EQ(full->state, "enabled");
  EXPECT_EQ(full->limit, 50u);
  EXPECT_EQ(full->kinds, (std::vector<std::string>{"a", "b"}));

  auto null_params = read<catalog_rpc::ScopeParams>(nullptr);
  ASSERT_TRUE(null_params);
  EXPECT_EQ(null_params->id, "");

  // In turn: one element more than there are fields, a null element, a negative and a fractional
  // number for an unsigned field, text in place of a list, a list holding a number, and a value
  // that is neither array nor object.
  const json refused[] = {
      json::array({"", "", "", "", "", "", "", "", 0, json::array(), "eleventh"}),
      json::array({nullptr}),
      json{{"limit", -1}},
      json{{"limit", 2.5}},
      json{{"kinds", "ship"}},
      json{{"kinds", json::array({1})}},
      json("text"),
  };
  for (const auto& p : refused) {
    auto r = read<catalog_rpc::ScopeParams>(p);
    ASSERT_FALSE(r) << p;
    // The refusal names the method but not the field at fault, so the text is the same for all the
    // cases.
    EXPECT_EQ(r.error().message, "invalid catalog.m params") << p;
  }
}

TEST(CatalogParams, OverrideValueTakesAnyJsonAndImportBundleIsText) {
  // The array stops before value, which then holds JSON null. An explicit null is accepted too,
  // while a null note is refused.
  auto three = read<catalog_rpc::OverrideParams>(json::array({"cat_1", "4.1", "price"}));
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->value.is_null());
  EXPECT_EQ(three->note, "");
  auto object = read<catalog_rpc::OverrideParams>(json{{"value", json{{"a", json::array({1, nullptr})}}}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->value, (json{{"a", json::array({1, nullptr})}}));
  EXPECT_TRUE(read<catalog_rpc::OverrideParams>(json{{"value", nullptr}}));
  EXPECT_FALSE(read<catalog_rpc::OverrideParams>(json{{"note", nullptr}}));

  // The bundle is text that happens to hold JSON; the same content given as an object is refused.
  auto one = read<catalog_rpc::ImportParams>(json::array({"{\"schema\":1}"}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bundle, "{\"schema\":1}");
  EXPECT_FALSE(one->promote);
  EXPECT_FALSE(read<catalog_rpc::ImportParams>(json{{"bundle", json::object()}}));
  EXPECT_FALSE(read<catalog_rpc::ImportParams>(json{{"promote", "yes"}}));

  EXPECT_FALSE(read<catalog_rpc::ResolveParams>(json::array({nullptr, "keep"})));
  auto patch = read<catalog_rpc::PatchParams>(json::array({"4.1", "live", "2026-01-01"}));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->releasedAt, "2026-01-01");
  auto scope = read<catalog_rpc::EntityScopeParams>(json::array({"cat_1", "", "snap"}));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->snapshotId, "snap");
}

TEST(CatalogParams, SearchAndPriceQueries) {
  auto search = read<catalog::CatalogSearchQuery>(json::array({"agri", json::array({"commodity"}), "4.1", "Maker", 10, 20}));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->manufacturer, "Maker");
  EXPECT_EQ(search->offset, 20u);
  auto prices = read<catalog::CatalogPricesQuery>(json::array({"cat_1", "cat_t", "4.1", "snap", json::array({"buy"}), 5}));
  ASSERT_TRUE(prices);
  EXPECT_EQ(prices->terminalEntityId, "cat_t");
  EXPECT_EQ(prices->kinds, std::vector<std::string>{"buy"});
  EXPECT_EQ(prices->limit, 5u);
  EXPECT_FALSE(read<catalog::CatalogSearchQuery>(json{{"offset", -5}}));
  // All seven elements are of acceptable types, so it is the count alone, one past limit, that
  // refuses them.
  EXPECT_FALSE(read<catalog::CatalogPricesQuery>(json::array({"", "", "", "", json::array(), 0, 1})));
}

}  // namespace
