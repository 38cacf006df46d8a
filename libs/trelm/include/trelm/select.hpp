#pragma once
// The ranks, sort orders and selections of the home overview. Pure functions
// of their arguments; texts are compared byte for byte. Every list of the
// overview is sorted stably with these predicates, so entries they leave
// equal keep the order in which the builder made them.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "operations/ops_op.hpp"
#include "trelm/records.hpp"

namespace trelm {

// A set of ids that refer to texts of the data they came from.
using IdSet = std::set<std::string_view, std::less<>>;

// "critical" 3, "warning" 2, "action" 1, anything else 0.
int urgency_rank(std::string_view urgency);
// "critical" 3, "high" 2, "normal" 1, anything else 0.
int order_priority_rank(std::string_view priority);

// The instant of a time text in 100-ns ticks; an empty or unreadable text is 0.
std::int64_t time_ticks(std::string_view text);
// The later of two time texts as instants; on the same instant the greater text.
std::string_view later_time(std::string_view a, std::string_view b);

// The sort orders: true when a comes before b.
bool compare_items_by_urgency(const TrelmItem& a, const TrelmItem& b);  // higher urgency first
bool compare_items_by_time(const TrelmItem& a, const TrelmItem& b);     // newest first, then id
bool compare_live_entries(const TrelmLiveEntry& a, const TrelmLiveEntry& b);  // larger count, then id
bool compare_lifecycle_newest_first(const operations::LifecycleEntry& a, const operations::LifecycleEntry& b);
// Higher priority first, then the later issue time.
bool compare_pending_orders(const operations::Order& a, const operations::Order& b);
// "live" first, then started, then scheduled (empty last), then id.
bool compare_active_operations(const operations::Operation& a, const operations::Operation& b);
// Scheduled ascending (empty last, unreadable as 0), then id.
bool compare_operations_by_schedule(const operations::Operation& a, const operations::Operation& b);

// The selections return references into their input, in input order. Each
// comes for a whole snapshot list and for a group already picked out of one.
std::vector<const operations::TacticalRequest*> open_tactical_requests(
    const std::vector<operations::TacticalRequest>& requests, std::string_view operation_id);
std::vector<const operations::TacticalRequest*> open_tactical_requests(
    std::span<const operations::TacticalRequest* const> requests, std::string_view operation_id);

// Requests of every operation waiting for approval.
std::vector<const operations::LogisticsRequest*> requests_awaiting_decision(
    const std::vector<operations::LogisticsRequest>& requests);

// Issued orders of the operation on which the viewer's receipt is pending or delivered.
std::vector<const operations::Order*> pending_orders_for(const std::vector<operations::Order>& orders,
                                                         std::string_view operation_id, std::string_view viewer_id);
std::vector<const operations::Order*> pending_orders_for(std::span<const operations::Order* const> orders,
                                                         std::string_view operation_id, std::string_view viewer_id);

std::vector<const operations::Operation*> published_not_active(const std::vector<operations::Operation>& operations,
                                                               const IdSet& active_ids);
IdSet operation_id_set(std::span<const operations::Operation* const> operations);
IdSet calls_with_member(const std::vector<TrelmCall>& calls, std::string_view viewer_id);
IdSet operations_led_by(const std::vector<operations::Unit>& units, std::string_view viewer_id);

// Copies: what the requirement coverage takes.
std::vector<operations::Reservation> reservations_of(const std::vector<operations::Reservation>& reservations,
                                                     std::string_view operation_id);
std::vector<operations::LogisticsRequest> logistics_requests_of(
    const std::vector<operations::LogisticsRequest>& requests, std::string_view operation_id);

// The operation's comms groups the viewer may see: all of them with
// `sees_all`, else those listing the viewer, and open ones to a participant.
std::vector<TrelmCommsEntry> visible_comms(const std::vector<operations::CommsGroup>& groups,
                                           std::string_view operation_id, std::string_view viewer_id, bool sees_all,
                                           bool participating);
std::vector<TrelmCommsEntry> visible_comms(std::span<const operations::CommsGroup* const> groups,
                                           std::string_view operation_id, std::string_view viewer_id, bool sees_all,
                                           bool participating);

}  // namespace trelm
