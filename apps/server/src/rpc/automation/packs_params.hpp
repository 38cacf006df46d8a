#pragma once
// Parameter records of the "automation." methods, read as every record of
// the packs and automation module is (rpc/seams/packs_params.hpp; the packs'
// own records are in rpc/packs/pack_params.hpp). The rule definition inside
// them refuses keys it does not know.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/records.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/packs_params.hpp"
#include "wire/schema.hpp"

namespace packs_rpc {

// "automation.rule.set": an empty id creates a rule.
struct RuleParams {
  std::string id;
  std::string name;
  std::string description;
  automation::RuleDefinition definition;
  friend bool operator==(const RuleParams&, const RuleParams&) = default;
};

// "automation.dryRun": any hours read; the dry run clamps them.
struct DryRunParams {
  automation::RuleDefinition definition;
  std::int64_t hours = 0;
  friend bool operator==(const DryRunParams&, const DryRunParams&) = default;
};

}  // namespace packs_rpc

template <>
struct wire::Schema<packs_rpc::RuleParams> {
  using R = packs_rpc::RuleParams;
  static constexpr std::string_view name = "RuleParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted), wire::field("name", &R::name, wire::defaulted),
      wire::field("description", &R::description, wire::defaulted),
      wire::field("definition", &R::definition, wire::defaulted)};
};

template <>
struct wire::Schema<packs_rpc::DryRunParams> {
  using R = packs_rpc::DryRunParams;
  static constexpr std::string_view name = "DryRunParams";
  static constexpr auto fields = std::tuple{wire::field("definition", &R::definition, wire::defaulted),
                                            wire::field("hours", &R::hours, wire::defaulted)};
};
