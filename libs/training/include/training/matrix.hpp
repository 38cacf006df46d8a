#pragma once
// The qualification readiness matrix: for every qualification of the
// snapshot, how many members hold it valid, expiring and expired, how many
// readiness requirements of upcoming operations name it, and the required
// qualifications nobody holds usably. Computed on demand; never stored.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "operations/ops_op.hpp"
#include "training/records.hpp"

namespace training {

// Requirement counts by qualification id.
using RequirementCounts = std::map<std::string, std::uint64_t, std::less<>>;

// Counts cover every listed member; the cells are every member's when
// names_visible, else the requester's only. Rows by category, then name, in
// byte order, stable; gaps in the snapshot's qualification order.
TrainingMatrix build_training_matrix(const operations::OpsSnapshot& snapshot, std::span<const std::string> member_ids,
                                     const RequirementCounts& requirement_counts, std::string_view requester,
                                     bool names_visible, std::string_view now);

}  // namespace training
