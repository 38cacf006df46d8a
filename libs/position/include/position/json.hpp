#pragma once
// Compiled JSON forms of the position records (object keys in ascending byte
// order), for RPC replies and frame builders.

#include <nlohmann/json_fwd.hpp>

#include "position/records.hpp"

namespace position {

nlohmann::json write_position_observation_value(const PositionObservation& observation);
nlohmann::json write_position_report_value(const PositionReport& report);
nlohmann::json write_position_share_status_value(const PositionShareStatus& status);
nlohmann::json write_position_board_value(const PositionBoard& board);
nlohmann::json write_position_update_value(const PositionUpdate& update);

}  // namespace position
