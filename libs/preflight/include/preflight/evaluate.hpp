#pragma once
// The readiness evaluation of one operation: ten checks over state the caller
// has loaded, findings with overrides attached, counters and a verdict. Pure:
// reads no clock and no store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/error.hpp"
#include "operations/logistics_records.hpp"
#include "operations/ops_op.hpp"
#include "preflight/records.hpp"
#include "schedule/events.hpp"

namespace preflight {

struct ReadinessInput {
  std::string now;
  const operations::OpsSnapshot& ops;
  const schedule::ScheduleSnapshot& schedule;
  std::vector<PreflightRequirement> requirements;  // the operation's
  std::vector<PreflightOverride> overrides;        // the operation's active ones
  std::vector<MemberSummary> members;              // every account
  std::optional<operations::LogisticsCoverage> logistics;
  std::uint64_t online_users = 0;
  std::uint64_t connections = 0;
  bool voice_configured = false;
};

// NotFound when the snapshot holds no such operation.
std::expected<PreflightResult, operations::OpsError> evaluate(const ReadinessInput& input,
                                                              std::string_view operation_id,
                                                              std::string_view trigger, std::string_view by,
                                                              std::optional<PreflightScenario> scenario);

}  // namespace preflight
