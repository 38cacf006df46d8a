// The qualification readiness matrix.

#include "training/matrix.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/time.hpp"
#include "training/validity.hpp"

namespace training {

// Builds one row per qualification in the snapshot, counting the listed members' valid, expiring
// and expired grants and collecting the qualifications that operations require but nobody covers.
// Grants are first grouped by qualification, so the row loop looks each group up instead of
// rescanning them all. The lookup keys are views into the snapshot and the member list, which must
// stay unchanged during the call.
TrainingMatrix build_training_matrix(const operations::OpsSnapshot& snapshot, std::span<const std::string> member_ids,
                                     const RequirementCounts& requirement_counts, std::string_view requester,
                                     bool names_visible, std::string_view now) {
  const common::i128 now_ms = common::parse_time_ms(now);
  const std::unordered_set<std::string_view> members(member_ids.begin(), member_ids.end());
  // The members' grants by qualification, once, in the snapshot's order.
  std::unordered_map<std::string_view, std::vector<const operations::MemberQualification*>> grants;
  for (const auto& m : snapshot.member_qualifications)
    if (members.contains(m.account_id)) grants[m.qualification_id].push_back(&m);

  TrainingMatrix matrix;
  matrix.rows.reserve(snapshot.qualifications.size());
  for (const auto& q : snapshot.qualifications) {
    MatrixRow row;
    row.qualification_id = q.id;
    row.name = q.name;
    row.category = q.category;
    if (auto held = grants.find(q.id); held != grants.end()) {
      for (const auto* m : held->second) {
        const std::string_view state = qualification_validity(m->expires_at, now_ms);
        if (state == "valid")
          ++row.valid;
        else if (state == "expiring")
          ++row.expiring;
        else
          ++row.expired;
        // Visibility limits the cells only: the counts above include every listed member, so a
        // requester who sees just their own cell still gets full totals.
        if (names_visible || m->account_id == requester)
          row.cells.push_back(MatrixCell{m->account_id, q.id, std::string(state), m->expires_at});
      }
    }
    if (auto count = requirement_counts.find(q.id); count != requirement_counts.end())
      row.required_by_operations = count->second;
    // An expiring grant still covers the requirement. With 2 operations requiring it, 0 valid and
    // 1 expiring give no gap, while 0 valid, 0 expiring and 3 expired give one.
    if (row.required_by_operations > 0 && row.valid == 0 && row.expiring == 0) matrix.gaps.push_back(q.id);
    matrix.rows.push_back(std::move(row));
  }
  std::ranges::stable_sort(matrix.rows, [](const MatrixRow& a, const MatrixRow& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  matrix.members = member_ids.size();
  matrix.names_visible = names_visible;
  matrix.computed_at = std::string(now);
  return matrix;
}

}  // namespace training
