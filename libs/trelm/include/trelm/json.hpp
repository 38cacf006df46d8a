#pragma once
// The JSON form of the home overview, compiled once in the library. Values
// only: keys in byte order at every depth (an action's "type" among them).

#include <nlohmann/json_fwd.hpp>

#include "trelm/records.hpp"

namespace trelm {

// The reply of "trelm.snapshot"; null should the record not be written.
nlohmann::json write_snapshot_value(const TrelmSnapshot& snapshot);
nlohmann::json write_item_value(const TrelmItem& item);
nlohmann::json write_action_value(const TrelmAction& action);

}  // namespace trelm
