#pragma once
// The roster directory over the operations store: the operations that name a
// tactical board and the units a board unit may link to.

#include <memory>

#include "rpc/seams/roster_directory.hpp"

namespace operations {
class OpsStore;
}

namespace server {

class OpsRosterDirectory final : public RosterDirectory {
 public:
  explicit OpsRosterDirectory(std::shared_ptr<operations::OpsStore> store) : store_(std::move(store)) {}

  RosterLookup<std::vector<std::string>> operations_for_board(std::string_view board_id) const override;
  RosterLookup<std::optional<RosterUnitRef>> get_unit(std::string_view unit_id) const override;

 private:
  std::shared_ptr<operations::OpsStore> store_;
};

}  // namespace server
