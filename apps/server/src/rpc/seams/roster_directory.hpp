#pragma once
// What linking a board unit to a roster unit asks of the operations side:
// the operations that name a board and the roster unit itself. NoRosters
// answers that no operation names any board.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct RosterUnitRef {
  std::string id;
  std::string operation_id;
};

// Every lookup may fail with a text for the server's log.
template <class T>
using RosterLookup = std::expected<T, std::string>;

class RosterDirectory {
 public:
  virtual ~RosterDirectory() = default;
  // The ids of the operations that are not archived and name the board,
  // oldest first.
  virtual RosterLookup<std::vector<std::string>> operations_for_board(std::string_view board_id) const = 0;
  virtual RosterLookup<std::optional<RosterUnitRef>> get_unit(std::string_view unit_id) const = 0;
};

class NoRosters final : public RosterDirectory {
 public:
  RosterLookup<std::vector<std::string>> operations_for_board(std::string_view) const override { return {}; }
  RosterLookup<std::optional<RosterUnitRef>> get_unit(std::string_view) const override {
    return std::optional<RosterUnitRef>{};
  }
};

}  // namespace server
