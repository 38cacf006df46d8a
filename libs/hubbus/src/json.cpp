/*
 * Converts hub records to JSON values through the wire library, and reads a ModuleSnapshot back
 * from text with any failure returned as a wire::Error value.
 */
#include "hubbus/json.hpp"

#include <nlohmann/json.hpp>

namespace hubbus {

nlohmann::json write_hub_state_value(const HubState& state) { return wire::write_value(state); }
nlohmann::json write_hub_snapshot_value(const HubSnapshot& snapshot) { return wire::write_value(snapshot); }
nlohmann::json write_hub_event_value(const HubEvent& event) { return wire::write_value(event); }
nlohmann::json write_hub_events_value(const std::vector<HubEvent>& events) { return wire::write_value(events); }

std::expected<ModuleSnapshot, wire::Error> read_module_snapshot_text(std::string_view text) {
  return wire::read_text<ModuleSnapshot>(text);
}

}  // namespace hubbus
