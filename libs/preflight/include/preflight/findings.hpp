#pragma once
// Building readiness findings: one finding appended with its hint made from a
// key, and the references the checks attach to them.

#include <string>
#include <string_view>
#include <vector>

#include "operations/records.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/records.hpp"

namespace preflight {

// Appends one finding without an override; an empty hint key gives the empty
// hint label.
void push_finding(std::vector<PreflightFinding>& findings, std::string id, std::string_view check,
                  std::string_view severity, TrelmLabel label, std::string_view hint_key,
                  std::vector<PreflightRef> refs, std::string_view provenance, std::string_view observed_at);

// The member as the findings about `operation_id` name it: the callsign of the
// member's first participation there when not empty, else the username from
// the member directory, else the account id.
PreflightRef participant_ref(const ReadinessInput& input, std::string_view operation_id,
                             std::string_view account_id);

PreflightRef operation_ref(const operations::Operation& operation);
PreflightRef unit_ref(const operations::Unit& unit);
PreflightRef event_asset_ref(const operations::EventAsset& asset);

}  // namespace preflight
