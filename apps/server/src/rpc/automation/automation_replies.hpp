#pragma once
// Reply records of the automation methods that are not store records: the
// automation state and the dry run's result. Written as values (keys in byte
// order), every key present.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "automation/records.hpp"
#include "wire/schema.hpp"

namespace packs_rpc {

// "automation.state": every rule (by name) and every execution waiting for a
// decision (oldest first); both empty for a member without operations authority.
struct AutomationState {
  std::vector<automation::AutomationRule> rules;
  std::vector<automation::RuleExecution> approvals;
  std::string computed_at;
  friend bool operator==(const AutomationState&, const AutomationState&) = default;
};

// "automation.dryRun": how many trigger events were simulated and what the
// definition would have recorded for them (source "dryRun").
struct DryRunResult {
  std::uint64_t triggers_scanned = 0;
  std::vector<automation::RuleExecution> executions;
  friend bool operator==(const DryRunResult&, const DryRunResult&) = default;
};

}  // namespace packs_rpc

template <>
struct wire::Schema<packs_rpc::AutomationState> {
  using R = packs_rpc::AutomationState;
  static constexpr std::string_view name = "AutomationState";
  static constexpr auto fields = std::tuple{wire::field("rules", &R::rules), wire::field("approvals", &R::approvals),
                                            wire::field("computedAt", &R::computed_at)};
};

template <>
struct wire::Schema<packs_rpc::DryRunResult> {
  using R = packs_rpc::DryRunResult;
  static constexpr std::string_view name = "DryRunResult";
  static constexpr auto fields = std::tuple{wire::field("triggersScanned", &R::triggers_scanned),
                                            wire::field("executions", &R::executions)};
};
