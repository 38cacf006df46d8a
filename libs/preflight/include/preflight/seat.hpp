#pragma once
// What one seat of an operation asks of its holder, the availability rules
// matching reads, and the order in which match candidates are listed.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "preflight/match.hpp"
#include "preflight/records.hpp"
#include "schedule/records.hpp"

namespace preflight {

// A unit seat (unit, possibly empty, and role) or a crew station on an asset.
struct Seat {
  std::string operation_id;
  std::string unit_id;  // the asset's unit for a crew station; may be empty
  std::string role;
  bool crew_station = false;
  std::string station;
};

// Whether the requirement asks something of holders of the seat: same
// operation, no unit or the seat's unit, and a scope that fits the seat
// ("station" for crew stations, whose station matches ignoring ASCII case or is
// empty; "member" for unit seats, and "leader" when the role is "lead" in any
// ASCII case).
bool requirement_applies(const PreflightRequirement& requirement, const Seat& seat);

// The qualification ids the applicable requirements name, each once, in
// ascending byte order.
std::vector<std::string> required_qualifications(std::span<const PreflightRequirement> requirements,
                                                 const Seat& seat);

// The rules of one account, in snapshot order.
std::vector<const schedule::AvailabilityRule*> availability_rules_of(
    std::span<const schedule::AvailabilityRule> rules, std::string_view account_id);

// The rules of kind "window" among one member's rules, in their order.
std::vector<const schedule::AvailabilityRule*> window_rules(
    std::span<const schedule::AvailabilityRule* const> rules);

// The text in full Unicode lower case (language-neutral, final sigma in
// context); a text that is not UTF-8 has its broken bytes read as U+FFFD.
std::string unicode_lower(std::string_view text);

// Stable: candidates not excluded first, then higher total, then callsign by
// the bytes of its Unicode lower case. A total that is not a number sorts below
// every number, so the order stays consistent.
void sort_candidates(std::vector<MatchCandidate>& candidates);

}  // namespace preflight
