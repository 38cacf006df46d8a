/*
 * Turns each kind of position record into a JSON value by handing it to wire::write_value, so
 * callers can use plain named functions. Nothing is checked or changed on the way through.
 */
#include "position/json.hpp"

#include <nlohmann/json.hpp>

namespace position {

nlohmann::json write_position_observation_value(const PositionObservation& observation) {
  return wire::write_value(observation);
}
nlohmann::json write_position_report_value(const PositionReport& report) { return wire::write_value(report); }
nlohmann::json write_position_share_status_value(const PositionShareStatus& status) {
  return wire::write_value(status);
}
nlohmann::json write_position_board_value(const PositionBoard& board) { return wire::write_value(board); }
nlohmann::json write_position_update_value(const PositionUpdate& update) { return wire::write_value(update); }

}  // namespace position
