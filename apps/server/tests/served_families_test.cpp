// The table of served method families against what the dispatcher really
// routes: its module chain and its own table. Counting by family relies on
// the table naming every family the server answers, and no other.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "app_state.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/served_families.hpp"
#include "support/temp_dir.hpp"

namespace served_families_test {

std::string_view family_of(std::string_view method) { return method.substr(0, method.find('.')); }

const rpc::ServedFamily* row_of(std::string_view family) {
  const auto table = rpc::served_families();
  const auto it = std::ranges::find(table, family, &rpc::ServedFamily::family);
  return it == table.end() ? nullptr : &*it;
}

TEST(ServedFamilies, EveryOwnMethodHasItsFamilyUnderTheOwnTable) {
  std::set<std::string_view> own_families;
  for (std::string_view name : rpc::own_method_names()) {
    const rpc::ServedFamily* row = row_of(family_of(name));
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->module, rpc::kOwnTable) << name;
    own_families.insert(row->family);
  }
  // And the table claims no own family the dispatcher does not answer.
  for (const rpc::ServedFamily& row : rpc::served_families())
    if (row.module == rpc::kOwnTable) {
      EXPECT_TRUE(own_families.contains(row.family)) << row.family;
    }
}

TEST(ServedFamilies, EveryModuleStepOwnsItsFamiliesAndNoOthers) {
  const auto chain = rpc::module_chain();
  for (const rpc::ModuleStep& step : chain) {
    std::set<std::string_view> families;
    for (const rpc::ServedFamily& row : rpc::served_families())
      if (row.module == step.module) families.insert(row.family);
    EXPECT_FALSE(families.empty()) << step.module << " serves no family";
    if (!step.only_prefix.empty()) {
      // A prefixed step can only ever see the one family.
      EXPECT_EQ(families, (std::set<std::string_view>{family_of(step.only_prefix)})) << step.module;
    }
  }
  for (const rpc::ServedFamily& row : rpc::served_families()) {
    if (row.module == rpc::kOwnTable) continue;
    EXPECT_NE(std::ranges::find(chain, row.module, &rpc::ModuleStep::module), chain.end())
        << row.family << " names no module step: " << row.module;
  }
}

// Every step declines the families the table gives to another one: a module
// answering more than the table says would be counted as "other". Declining
// looks at the name only, so an empty state is enough.
TEST(ServedFamilies, EveryModuleStepDeclinesTheOtherFamilies) {
  const server::AppState empty;
  for (const rpc::ModuleStep& step : rpc::module_chain()) {
    ASSERT_NE(step.handler, nullptr) << step.module;
    for (const rpc::ServedFamily& row : rpc::served_families()) {
      if (row.module == step.module) continue;
      const std::string method = std::string(row.family) + ".noSuchMethod";
      if (!step.only_prefix.empty() && !std::string_view(method).starts_with(step.only_prefix)) continue;
      EXPECT_FALSE(step.handler(method, nlohmann::json::object(), empty, "usr_x").has_value())
          << step.module << " answered " << method;
    }
  }
}

// The usage counters take the table as it is: a served family by its name,
// anything else as "other".
TEST(ServedFamilies, MethodsCountUnderAServedFamilyOrOther) {
  support::TempDir dir{"qv-families"};
  auto store = analytics::AnalyticsStore::open(dir / "analytics.db", rpc::served_family_names());
  ASSERT_TRUE(store) << store.error().text();
  struct Case {
    std::string_view method;
    std::string_view family;
  };
  constexpr Case kCases[] = {
      {"ops.mission.setStatus", "ops"},
      {"analytics.report", "analytics"},
      {"castrel.tactical.board.get", "castrel"},
      {"ping", "ping"},
      {"ping.extra", "ping"},
      {"other", "other"},
      {"", "other"},
      {".ops", "other"},
      {"opsx.list", "other"},
      {"OPS.list", "other"},
      {"auth.login", "other"},
      {"made-up-name-17", "other"},
  };
  for (const Case& c : kCases) EXPECT_EQ((*store)->family_of(c.method), c.family) << c.method;
  for (const rpc::ServedFamily& row : rpc::served_families())
    EXPECT_EQ((*store)->family_of(std::string(row.family) + ".x"), row.family);
}

}  // namespace served_families_test
