#pragma once
// Trigger events from the operations journal: an operation changing status,
// an order issued, a request raised. One journal event gives at most one
// trigger; a window of the journal replays into the triggers a dry run tests
// a definition against.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automation/trigger.hpp"

namespace operations {
struct OpsEvent;
class OpsStore;
}  // namespace operations

namespace automation {

// The most trigger events one dry run replays, and the most journal events it
// reads to find them.
inline constexpr std::size_t kDryRunMaxTriggers = 200;
inline constexpr std::uint64_t kDryRunMaxJournalEvents = 20'000;
// The window of a dry run, in hours: below 2 is one hour, above 720 is 720.
inline constexpr std::int64_t kDryRunMaxHours = 720;
std::int64_t dry_run_window_hours(std::int64_t hours);

// The trigger of one journal event, if it gives one. `seen_orders` and
// `seen_requests` belong to the caller for one batch of events: an order or
// a request fires only on the first upsert whose id is not in its set yet
// (and its id goes in). Reads no store; cannot fail.
std::vector<AutomationTrigger> trigger_events_from_ops_change(const operations::OpsEvent& event,
                                                              std::set<std::string>& seen_orders,
                                                              std::set<std::string>& seen_requests);

// The triggers of the journal window of `hours` (clamped as above) that ends
// at `now`, derived in journal order and returned newest first, at most
// kDryRunMaxTriggers. A journal that cannot be read gives none.
std::vector<AutomationTrigger> automation_dry_run_events(const operations::OpsStore& ops, std::int64_t hours,
                                                         std::string_view now);

}  // namespace automation
