#pragma once
// The engine's pure parts: matching conditions against a trigger's facts, and
// the dry run of a definition, which reads and stores nothing.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "automation/records.hpp"
#include "automation/trigger.hpp"

namespace automation {

using Facts = std::map<std::string, std::string>;

// One condition against the facts (a missing fact is the empty text):
// "eq"/"ne" byte equality, "in" any trimmed comma-separated piece equal,
// "contains" the lower-cased value within the lower-cased fact (an empty
// value always), "gte"/"lte" both read as numbers (false when either does
// not read); any other op is false.
bool condition_matches(const RuleCondition& condition, const Facts& facts);
// Every condition matches (none: true).
bool conditions_match(const RuleDefinition& definition, const Facts& facts);

// The trigger comes from an automation action (fact "source" = "automation")
// and is never evaluated.
bool from_automation(const AutomationTrigger& trigger);

// What a (validated) definition would record for the trigger, with source
// "dryRun", empty ids and revision 0; stops after the first action needing
// an approval. Nothing when the trigger comes from an automation, has another
// kind, or a condition does not match.
std::vector<RuleExecution> dry_run(const RuleDefinition& definition, const AutomationTrigger& trigger,
                                   std::string_view now);

// `now` plus the minutes, as time text.
std::string due_time(std::string_view now, std::int64_t delay_minutes);

}  // namespace automation
