#pragma once
// Compiled JSON forms of the hub records, so frame builders and RPC handlers
// need not instantiate the wire drivers themselves. Values have their object
// keys in ascending byte order.

#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <wire/error.hpp>

#include "hubbus/records.hpp"

namespace hubbus {

nlohmann::json write_hub_state_value(const HubState& state);
nlohmann::json write_hub_snapshot_value(const HubSnapshot& snapshot);
nlohmann::json write_hub_event_value(const HubEvent& event);
nlohmann::json write_hub_events_value(const std::vector<HubEvent>& events);

// One ModuleSnapshot from JSON text (object or array form); only white space
// may follow it.
std::expected<ModuleSnapshot, wire::Error> read_module_snapshot_text(std::string_view text);

}  // namespace hubbus
