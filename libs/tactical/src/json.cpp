/*
 * Turns tactical records into JSON text and back, and mission phases into names and back. The
 * readers and writers are thin typed fronts over the wire templates, so the shape of the JSON is
 * settled by the wire schema of each type and not here. Readers hand a failure back as a
 * wire::Error in the result.
 */
#include "tactical/json.hpp"

#include <algorithm>

namespace tactical {

// Uses the enum value as an index, so the schema's names must stand in the order of the
// enumerators, counted from zero, with an entry for each phase passed in.
std::string_view mission_phase_name(MissionPhase phase) {
  return wire::Schema<MissionPhase>::names[static_cast<std::size_t>(phase)];
}

// The inverse of the lookup above: the position of the name becomes the enum value, so the third
// name gives value 2. The match is exact, including letter case, and an unknown name gives
// nullopt.
std::optional<MissionPhase> mission_phase_from_name(std::string_view name) {
  const auto& names = wire::Schema<MissionPhase>::names;
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<MissionPhase>(it - names.begin());
}

// Takes the value as an rvalue and passes it on as one, so the caller should not rely on its
// content afterwards.
std::expected<MissionPhase, wire::Error> read_mission_phase(nlohmann::json&& value) {
  return wire::read_value<MissionPhase>(std::move(value));
}

std::expected<TacticalEvent, wire::Error> read_tactical_event_json(std::string_view text) {
  return wire::read_text<TacticalEvent>(text);
}
std::expected<TacticalSnapshot, wire::Error> read_tactical_snapshot_json(std::string_view text) {
  return wire::read_text<TacticalSnapshot>(text);
}
std::expected<CountdownState, wire::Error> read_countdown_state_json(std::string_view text) {
  return wire::read_text<CountdownState>(text);
}
std::expected<ReadyCheckState, wire::Error> read_ready_check_state_json(std::string_view text) {
  return wire::read_text<ReadyCheckState>(text);
}
std::expected<std::vector<Waypoint>, wire::Error> read_waypoint_list_json(std::string_view text) {
  return wire::read_text<std::vector<Waypoint>>(text);
}
std::expected<std::vector<std::string>, wire::Error> read_text_list_json(std::string_view text) {
  return wire::read_text<std::vector<std::string>>(text);
}
std::expected<std::vector<double>, wire::Error> read_number_list_json(std::string_view text) {
  return wire::read_text<std::vector<double>>(text);
}

std::string write_tactical_event_json(const TacticalEvent& event) { return wire::write_text(event); }
std::string write_tactical_snapshot_json(const TacticalSnapshot& snapshot) { return wire::write_text(snapshot); }
std::string write_countdown_state_json(const CountdownState& countdown) { return wire::write_text(countdown); }
std::string write_ready_check_state_json(const ReadyCheckState& check) { return wire::write_text(check); }
std::string write_waypoint_list_json(const std::vector<Waypoint>& waypoints) { return wire::write_text(waypoints); }
std::string write_text_list_json(const std::vector<std::string>& texts) { return wire::write_text(texts); }
std::string write_number_list_json(const std::vector<double>& numbers) { return wire::write_text(numbers); }

}  // namespace tactical
