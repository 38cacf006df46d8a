// The position methods' parameter records in both forms: every field may be
// left out, null is a wrong type except for the scope and the observation,
// and null params fail.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rpc/position/position_params.hpp"
#include "wire/entry.hpp"

namespace {

using nlohmann::json;

// Reads params as the named record under a fixed method name, which the error text must repeat.
template <class R>
std::expected<R, wire::ParamsError> read(json params) {
  return wire::read_params<R>("position.m", std::move(params), wire::NullParams::refuse, wire::ParamsWording::for_);
}

// Given by position: x is the 3 after the space, the two nulls are heading and accuracy, and the
// sequence is the 4.
const json kObservation = json::array({"space:a", 3, 2, 1, "m", nullptr, nullptr, 1, 4, "manual", "a1", "t"});

TEST(PositionParams, ReadsAndRefuses) {
  auto empty = read<catalog_rpc::ShareSetParams>(json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->operationId, "");
  EXPECT_FALSE(empty->enabled || empty->paused || empty->scope);

  auto unit = read<catalog_rpc::ShareSetParams>(json::array({"op", true, false, "unit"}));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->scope, "unit");
  // A null scope in object form reads the same as one left out.
  auto no_scope = read<catalog_rpc::ShareSetParams>(json{{"operationId", "op"}, {"scope", nullptr}});
  ASSERT_TRUE(no_scope);
  EXPECT_FALSE(no_scope->scope);

  auto report = read<catalog_rpc::ReportParams>(json::array({"op", kObservation}));
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->observation);
  EXPECT_EQ(report->observation->x, 3.0);
  EXPECT_FALSE(report->observation->heading_deg || report->observation->accuracy_m);
  EXPECT_EQ(report->observation->sequence, 4u);
  for (const json& none : {json::array({"op"}), json::array({"op", nullptr}), json{{"operationId", "op"}}}) {
    auto r = read<catalog_rpc::ReportParams>(none);
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->observation) << none;
  }

  // Besides wrong types, this covers null for a flag, a fifth element where the record has four
  // fields, and params that are neither array nor object.
  const json refused[] = {
      nullptr,
      json::array({"op", true, false, 5}),
      json::array({"op", 1}),
      json::array({"op", true, nullptr}),
      json::array({"op", true, false, "unit", 1}),
      json{{"operationId", nullptr}},
      "op",
  };
  for (const auto& params : refused) {
    auto r = read<catalog_rpc::ShareSetParams>(params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().message, "invalid params for position.m");
    EXPECT_EQ(r.error().code, 400);
  }
  EXPECT_FALSE(read<catalog_rpc::ReportParams>(json::array({"op", "obs"})));
  // The six values given fit their places, but an observation cannot be cut short: kObservation
  // has twelve. Leaving fields out is allowed in the outer record only.
  EXPECT_FALSE(read<catalog_rpc::ReportParams>(json::array({"op", json::array({"space:a", 1, 2, 3, "m", 1})})));
  EXPECT_FALSE(read<catalog_rpc::ListParams>(json::array({"op", 1})));
  // The object form may be empty as well.
  EXPECT_TRUE(read<catalog_rpc::ListParams>(json::object()));
}

}  // namespace
