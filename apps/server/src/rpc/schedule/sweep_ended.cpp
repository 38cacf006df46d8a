// Which operations a sweep's changes ended.

#include <algorithm>
#include <variant>

#include "rpc/schedule/sweep_driver.hpp"

namespace schedule_rpc {

std::vector<std::string> ended_operations(const std::vector<operations::OpsEvent>& changes) {
  std::vector<std::string> ended;
  for (const auto& c : changes) {
    const auto* up = std::get_if<operations::ops_op::UpsertOperation>(&c.op);
    if (up == nullptr) continue;
    const auto& status = up->operation.status;
    if (status != "aborted" && status != "archived" && status != "completed" && status != "cancelled") continue;
    if (std::find(ended.begin(), ended.end(), up->operation.id) == ended.end()) ended.push_back(up->operation.id);
  }
  return ended;
}

}  // namespace schedule_rpc
