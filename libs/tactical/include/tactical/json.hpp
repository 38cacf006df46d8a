#pragma once
// The stored JSON texts of tactical.db: whole event payloads, saved snapshots,
// the board's countdown and ready-check columns and the list columns
// (waypoints, member ids, points). Each reader takes one whole text: only
// white space may follow the value. Writers keep declared order, "type" first
// in a change; a float that is not finite is written as null (see all_finite).

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tactical/event.hpp"
#include "tactical/records.hpp"
#include "wire/error.hpp"
#include "wire/finite.hpp"

namespace tactical {

std::expected<TacticalEvent, wire::Error> read_tactical_event_json(std::string_view text);
std::expected<TacticalSnapshot, wire::Error> read_tactical_snapshot_json(std::string_view text);
std::expected<CountdownState, wire::Error> read_countdown_state_json(std::string_view text);
std::expected<ReadyCheckState, wire::Error> read_ready_check_state_json(std::string_view text);
std::expected<std::vector<Waypoint>, wire::Error> read_waypoint_list_json(std::string_view text);
std::expected<std::vector<std::string>, wire::Error> read_text_list_json(std::string_view text);
std::expected<std::vector<double>, wire::Error> read_number_list_json(std::string_view text);

std::string write_tactical_event_json(const TacticalEvent& event);
std::string write_tactical_snapshot_json(const TacticalSnapshot& snapshot);
std::string write_countdown_state_json(const CountdownState& countdown);
std::string write_ready_check_state_json(const ReadyCheckState& check);
std::string write_waypoint_list_json(const std::vector<Waypoint>& waypoints);
std::string write_text_list_json(const std::vector<std::string>& texts);
std::string write_number_list_json(const std::vector<double>& numbers);

// The mission phase's text, and the phase a text names (exact, case-sensitive).
std::string_view mission_phase_name(MissionPhase phase);
std::optional<MissionPhase> mission_phase_from_name(std::string_view name);
// A phase from a parsed value: its text, or an object whose one key is the
// text and whose value is null ("setPhase" params).
std::expected<MissionPhase, wire::Error> read_mission_phase(nlohmann::json&& value);

// False when a float anywhere inside (a coordinate, a size, a point, an ETA)
// is NaN or infinite. Such a value is written with null in its place and
// would not read back, so the store refuses it before writing a row or an
// event.
using wire::all_finite;

}  // namespace tactical
