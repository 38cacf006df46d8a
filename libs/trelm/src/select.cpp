/*
 * Holds the ranks, sort orders and filters from which the home overview is put together. The
 * comparators answer whether a goes before b and rest on shared helpers that turn words into ranks
 * and texts into ticks. Several filters come in two forms, for a vector of records and for a span
 * of pointers such as a group holds, and both forms run the same template. Filters that return
 * pointers point into the caller's records, which must outlive the result; the others build sets
 * or copies. Input order is kept in the returned vectors.
 */
#include "trelm/select.hpp"

#include <algorithm>
#include <utility>

#include "common/time.hpp"

namespace trelm {

namespace select_detail {

// Lets one template walk both kinds of list. For a pointer both overloads match, and the second is
// chosen as the more specialised. Both return the record itself, not a copy, so its address can be
// stored in a result.
template <class T>
const T& deref(const T& record) {
  return record;
}
template <class T>
const T& deref(const T* record) {
  return *record;
}

// An optional time for ordering: an empty text sorts after every time, a
// text that does not read as one counts as the epoch.
std::pair<bool, std::int64_t> schedule_key(std::string_view text) { return {text.empty(), time_ticks(text)}; }

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

// An order waits for the viewer while it is issued and a receipt of theirs is pending or
// delivered. Acknowledging ends that, and an order without a receipt for the viewer never counts.
bool viewer_pending(const operations::Order& order, std::string_view operation_id, std::string_view viewer_id) {
  if (order.operation_id != operation_id || order.status != "issued") return false;
  return std::ranges::any_of(order.receipts, [&](const operations::OrderReceipt& r) {
    return r.account_id == viewer_id && (r.state == "pending" || r.state == "delivered");
  });
}

template <class List>
auto open_requests_in(const List& requests, std::string_view operation_id) {
  std::vector<const operations::TacticalRequest*> out;
  for (const auto& entry : requests) {
    const operations::TacticalRequest& r = deref(entry);
    if (r.operation_id == operation_id && r.status == "open") out.push_back(&r);
  }
  return out;
}

template <class List>
auto pending_in(const List& orders, std::string_view operation_id, std::string_view viewer_id) {
  std::vector<const operations::Order*> out;
  for (const auto& entry : orders) {
    const operations::Order& o = deref(entry);
    if (viewer_pending(o, operation_id, viewer_id)) out.push_back(&o);
  }
  return out;
}

template <class List>
std::vector<TrelmCommsEntry> comms_in(const List& groups, std::string_view operation_id, std::string_view viewer_id,
                                      bool sees_all, bool participating) {
  std::vector<TrelmCommsEntry> out;
  for (const auto& entry : groups) {
    const operations::CommsGroup& g = deref(entry);
    if (g.operation_id != operation_id) continue;
    const bool member = listed(g.member_ids, viewer_id);
    // A group open to everyone still needs the viewer to take part in the operation. The member
    // flag is stored apart from visibility, so a group seen through sees_all or open_to_all can
    // carry false.
    if (!sees_all && !member && !(g.open_to_all && participating)) continue;
    out.push_back(TrelmCommsEntry{g.id, g.name, g.kind, g.channel_id, member});
  }
  return out;
}

}  // namespace select_detail

using select_detail::schedule_key;

// An unknown word ranks 0, below "action", so it sorts last instead of failing.
int urgency_rank(std::string_view urgency) {
  if (urgency == "critical") return 3;
  if (urgency == "warning") return 2;
  if (urgency == "action") return 1;
  return 0;
}

int order_priority_rank(std::string_view priority) {
  if (priority == "critical") return 3;
  if (priority == "high") return 2;
  if (priority == "normal") return 1;
  return 0;
}

// A text that cannot be read gives 0, the same as the epoch, so callers get a number in every
// case.
std::int64_t time_ticks(std::string_view text) { return common::parse_time_ticks(text).value_or(0); }

// Equal ticks fall back to comparing the texts, so the result does not depend on the order of the
// arguments. An empty text counts as 0 and loses to a readable time after the epoch. The returned
// view is one of the two arguments and lives no longer than its text.
std::string_view later_time(std::string_view a, std::string_view b) {
  const std::int64_t ta = time_ticks(a);
  const std::int64_t tb = time_ticks(b);
  if (ta != tb) return ta > tb ? a : b;
  return a >= b ? a : b;
}

// Items of the same urgency compare as equal, so their earlier order survives only a stable sort.
bool compare_items_by_urgency(const TrelmItem& a, const TrelmItem& b) {
  return urgency_rank(a.urgency) > urgency_rank(b.urgency);
}

// Newest first. The id settles equal times, including several items whose times cannot be read and
// which thus share tick 0.
bool compare_items_by_time(const TrelmItem& a, const TrelmItem& b) {
  const std::int64_t ta = time_ticks(a.at);
  const std::int64_t tb = time_ticks(b.at);
  if (ta != tb) return ta > tb;
  return a.id < b.id;
}

// Higher counts first; with counts of 1 throughout, "call:ch-gen" goes before "mission:m1" and
// "op:L" by id.
bool compare_live_entries(const TrelmLiveEntry& a, const TrelmLiveEntry& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.id < b.id;
}

bool compare_lifecycle_newest_first(const operations::LifecycleEntry& a, const operations::LifecycleEntry& b) {
  return a.seq > b.seq;
}

// Priority outweighs age: a critical order issued at 09:15 stands before a normal one from 09:20.
// Within a priority the newest comes first, and equal times are left undecided.
bool compare_pending_orders(const operations::Order& a, const operations::Order& b) {
  const int ra = order_priority_rank(a.priority);
  const int rb = order_priority_rank(b.priority);
  if (ra != rb) return ra > rb;
  return time_ticks(a.issued_at) > time_ticks(b.issued_at);
}

// Live operations come first, then the earliest start. One that has not started has an empty text
// and goes behind those that have, and the schedule breaks the remaining ties.
bool compare_active_operations(const operations::Operation& a, const operations::Operation& b) {
  const bool live_a = a.status == "live";
  const bool live_b = b.status == "live";
  if (live_a != live_b) return live_a;
  const auto started_a = schedule_key(a.started_at);
  const auto started_b = schedule_key(b.started_at);
  if (started_a != started_b) return started_a < started_b;
  return compare_operations_by_schedule(a, b);
}

// Earliest first, unscheduled last, with the id as the final word so that distinct ids never tie.
bool compare_operations_by_schedule(const operations::Operation& a, const operations::Operation& b) {
  const auto scheduled_a = schedule_key(a.scheduled_at);
  const auto scheduled_b = schedule_key(b.scheduled_at);
  if (scheduled_a != scheduled_b) return scheduled_a < scheduled_b;
  return a.id < b.id;
}

std::vector<const operations::TacticalRequest*> open_tactical_requests(
    const std::vector<operations::TacticalRequest>& requests, std::string_view operation_id) {
  return select_detail::open_requests_in(requests, operation_id);
}

std::vector<const operations::TacticalRequest*> open_tactical_requests(
    std::span<const operations::TacticalRequest* const> requests, std::string_view operation_id) {
  return select_detail::open_requests_in(requests, operation_id);
}

std::vector<const operations::LogisticsRequest*> requests_awaiting_decision(
    const std::vector<operations::LogisticsRequest>& requests) {
  std::vector<const operations::LogisticsRequest*> out;
  for (const auto& r : requests)
    if (r.status == "submitted" || r.status == "under_review") out.push_back(&r);
  return out;
}

std::vector<const operations::Order*> pending_orders_for(const std::vector<operations::Order>& orders,
                                                         std::string_view operation_id, std::string_view viewer_id) {
  return select_detail::pending_in(orders, operation_id, viewer_id);
}

std::vector<const operations::Order*> pending_orders_for(std::span<const operations::Order* const> orders,
                                                         std::string_view operation_id, std::string_view viewer_id) {
  return select_detail::pending_in(orders, operation_id, viewer_id);
}

// An operation already shown as active must not be offered as upcoming too, hence the second
// condition.
std::vector<const operations::Operation*> published_not_active(const std::vector<operations::Operation>& operations,
                                                               const IdSet& active_ids) {
  std::vector<const operations::Operation*> out;
  for (const auto& op : operations)
    if (op.status == "published" && !active_ids.contains(std::string_view(op.id))) out.push_back(&op);
  return out;
}

IdSet operation_id_set(std::span<const operations::Operation* const> operations) {
  IdSet out;
  for (const auto* op : operations) out.insert(op->id);
  return out;
}

// Collects channel ids, not call ids, so the result can be matched against a comms group's
// channel.
IdSet calls_with_member(const std::vector<TrelmCall>& calls, std::string_view viewer_id) {
  IdSet out;
  for (const auto& call : calls)
    if (select_detail::listed(call.participant_ids, viewer_id)) out.insert(call.channel_id);
  return out;
}

// Leading several units of one operation adds its id once, as the result is a set.
IdSet operations_led_by(const std::vector<operations::Unit>& units, std::string_view viewer_id) {
  IdSet out;
  for (const auto& unit : units)
    if (unit.leader_id == viewer_id) out.insert(unit.operation_id);
  return out;
}

// Goes by the reservation's own operation and not by that of the request it belongs to. Copies are
// made because requirement_readiness is given a vector of records.
std::vector<operations::Reservation> reservations_of(const std::vector<operations::Reservation>& reservations,
                                                     std::string_view operation_id) {
  std::vector<operations::Reservation> out;
  for (const auto& r : reservations)
    if (r.operation_id == operation_id) out.push_back(r);
  return out;
}

std::vector<operations::LogisticsRequest> logistics_requests_of(
    const std::vector<operations::LogisticsRequest>& requests, std::string_view operation_id) {
  std::vector<operations::LogisticsRequest> out;
  for (const auto& r : requests)
    if (r.operation_id == operation_id) out.push_back(r);
  return out;
}

std::vector<TrelmCommsEntry> visible_comms(const std::vector<operations::CommsGroup>& groups,
                                           std::string_view operation_id, std::string_view viewer_id, bool sees_all,
                                           bool participating) {
  return select_detail::comms_in(groups, operation_id, viewer_id, sees_all, participating);
}

std::vector<TrelmCommsEntry> visible_comms(std::span<const operations::CommsGroup* const> groups,
                                           std::string_view operation_id, std::string_view viewer_id, bool sees_all,
                                           bool participating) {
  return select_detail::comms_in(groups, operation_id, viewer_id, sees_all, participating);
}

}  // namespace trelm
