#pragma once
// A what-if roster applied to a copy of the operations snapshot.

#include <string_view>

#include "operations/ops_op.hpp"
#include "preflight/records.hpp"

namespace preflight {

// The snapshot with the scenario's assignments, stations and answers applied
// to `operation_id`; the given snapshot is left as it is.
operations::OpsSnapshot apply_scenario(const operations::OpsSnapshot& snapshot, std::string_view operation_id,
                                       const PreflightScenario& scenario, std::string_view now);

}  // namespace preflight
