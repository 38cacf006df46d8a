/*
 * Turns a snapshot, an item or an action into a JSON value by handing it to wire::reply_with with
 * the schemas included above.
 */
#include "trelm/json.hpp"

#include <nlohmann/json.hpp>
#include <wire/entry.hpp>

#include "schemas.hpp"

namespace trelm {

nlohmann::json write_snapshot_value(const TrelmSnapshot& snapshot) { return wire::reply_with(snapshot); }

nlohmann::json write_item_value(const TrelmItem& item) { return wire::reply_with(item); }

nlohmann::json write_action_value(const TrelmAction& action) { return wire::reply_with(action); }

}  // namespace trelm
