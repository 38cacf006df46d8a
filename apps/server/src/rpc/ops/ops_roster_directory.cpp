/*
 * Answers roster questions from the operations store, narrowing its records to ids and turning
 * store errors into their text. Both lookups go through the one shared store.
 */
#include "rpc/ops/ops_roster_directory.hpp"

#include "operations/store.hpp"

namespace server {

RosterLookup<std::vector<std::string>> OpsRosterDirectory::operations_for_board(std::string_view board_id) const {
  auto ops = store_->operations_of_board(board_id);
  if (!ops) return std::unexpected(ops.error().text());
  std::vector<std::string> ids;
  ids.reserve(ops->size());
  for (const auto& op : *ops) ids.push_back(op.id);
  return ids;
}

RosterLookup<std::optional<RosterUnitRef>> OpsRosterDirectory::get_unit(std::string_view unit_id) const {
  auto unit = store_->get_unit(unit_id);
  if (!unit) return std::unexpected(unit.error().text());
  // No such unit is a successful lookup with an empty optional; only a failed read is an error.
  if (!*unit) return std::optional<RosterUnitRef>{};
  return std::optional<RosterUnitRef>{RosterUnitRef{(*unit)->id, (*unit)->operation_id}};
}

}  // namespace server
