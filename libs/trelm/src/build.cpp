/*
 * Turns one viewer's inputs into the home overview. build_snapshot wraps the inputs in a
 * TrelmIndex, and the helpers look records up through it, filter them by status and by the
 * viewer's part in them, and append items to lists. Intermediate lists hold pointers into the
 * inputs, which must stay alive and unchanged during the build. The order of the parts counts:
 * needs_action is sorted before logistics_risks appends to it, and commander_risks runs before
 * logistics_risks so that a shortage is listed once. Sorts are stable, so entries of equal rank
 * keep the order in which they were made.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "trelm/build.hpp"

namespace trelm {

namespace build_detail {

using operations::Operation;
using Ops = std::vector<const Operation*>;

// Exact, case-sensitive match; an empty or unknown word is simply not in the list, so the status
// tests below answer false for it.
bool word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// "no" is an answer like any other here; what a refusal switches off is decided separately, in the
// check-in conditions.
bool unanswered(std::string_view rsvp) { return rsvp.empty() || rsvp == "none"; }

common::TrelmLabel label(std::string key) { return common::TrelmLabel::make(std::move(key)); }
common::TrelmLabel named(std::string key, const Operation& op) {
  return label(std::move(key)).with_arg("name", op.name);
}

void sort_by_schedule(Ops& ops) {
  std::ranges::stable_sort(ops, [](const auto* a, const auto* b) { return compare_operations_by_schedule(*a, *b); });
}

// Keeps snapshot order and returns pointers into snapshot.operations, so the snapshot must outlive
// the result and its vector must not be changed meanwhile.
Ops operations_where(const operations::OpsSnapshot& snapshot, auto&& keep) {
  Ops out;
  for (const auto& op : snapshot.operations)
    if (keep(op)) out.push_back(&op);
  return out;
}

action::OpenOperation open_operation(const Operation& op, std::string tab) { return {op.id, std::move(tab)}; }

// The latest update among records, as an instant ("" for none).
template <class Records>
std::string latest_update(const Records& records) {
  // A view into the records avoids a copy per step; the text is copied once on return. The first
  // record's text is taken as it stands, and later_time decides from the second on.
  std::string_view latest;
  bool first = true;
  for (const auto* r : records) {
    latest = first ? std::string_view(r->updated_at) : later_time(latest, r->updated_at);
    first = false;
  }
  return std::string(latest);
}

// "member" is there for everyone and the others follow in a fixed order. Either logistics
// permission opens the lane, although logistics_risks then shows different items for managing and
// for approving.
std::vector<std::string> lanes_of(const TrelmIndex& index, bool commander) {
  const TrelmInputs& in = index.inputs();
  std::vector<std::string> lanes{"member"};
  if (commander) lanes.emplace_back("commander");
  if (in.manage_logistics || in.approve_logistics) lanes.emplace_back("logistics");
  if (in.manage_server || in.administrator) lanes.emplace_back("admin");
  return lanes;
}

// Anyone who may manage operations commands even with no operations at all. Otherwise one
// operation that has not ended is enough, whatever its other status. This is wider than
// is_commanded_announced_operation, so a viewer can have the commander lane and still get no
// commander risks.
bool viewer_commands(const TrelmIndex& index) {
  const TrelmInputs& in = index.inputs();
  if (in.manage_operations) return true;
  return std::ranges::any_of(in.snapshot.operations, [&](const Operation& op) {
    return !status_ended(op.status) && (op.commander_id == in.viewer_id || index.led_ops().contains(op.id));
  });
}

// Items of lane "member" for one joined operation, in the order they arise.
void personal_items(const TrelmIndex& index, const Operation& op, std::vector<TrelmItem>& out) {
  // Requires that the viewer has a participation in op: the pointer is dereferenced unchecked.
  // needs_action ensures it by filtering with is_joined_announced_operation.
  const operations::Participation& part = *index.my_part(op.id);
  // "staging" is both upcoming and mustering, so a member who has neither answered nor checked in
  // gets an RSVP item and a check-in item for the same operation.
  if (status_upcoming(op.status) && unanswered(part.rsvp))
    out.push_back(TrelmItem::make("rsvp:" + op.id, "member", "action", "operations", named("trelm.item.rsvp", op),
                                  op.id, op.id, op.updated_at, 1, action::Rsvp{op.id}));
  // One item per order, not per operation. An order of priority "critical" is the one case here
  // that reaches the top rank; the other priorities all become "action" and keep their relative
  // order from sorted_pending_orders.
  for (const operations::Order* order : sorted_pending_orders(index, op.id))
    out.push_back(TrelmItem::make("order:" + order->id, "member", order->priority == "critical" ? "critical" : "action",
                                  "orders", named("trelm.item.order", op).with_arg("text", order->text), op.id,
                                  order->id, order->updated_at, 1, action::AckOrder{order->id, op.id}));
  // A member who declined is not asked to check in, but one who has not answered is.
  if (status_mustering(op.status) && part.rsvp != "no" && part.checked_in_at.empty())
    out.push_back(TrelmItem::make("checkin:" + op.id, "member", "action", "operations",
                                  named("trelm.item.checkin", op), op.id, op.id, op.updated_at, 1,
                                  action::CheckIn{op.id}));
  // Asked for after check-in, and just when the operation has assets to choose from. This excludes
  // the check-in item above, so a member sees one or the other. As a "warning" it sorts ahead of
  // RSVP and check-in items.
  if (status_mustering(op.status) && !part.checked_in_at.empty() && part.current_asset_id.empty() &&
      !index.group(op.id).event_assets.empty())
    out.push_back(TrelmItem::make("asset:" + op.id, "member", "warning", "operations", named("trelm.item.asset", op),
                                  op.id, op.id, part.updated_at, 1, open_operation(op, "assets")));
}

// Collects the member items operation by operation in schedule order, then the requests the viewer
// handles, and sorts by urgency at the end. Within one urgency the earlier scheduled operation
// therefore comes first. Transfers the viewer crews are added later by logistics_risks, after this
// sort.
std::vector<TrelmItem> needs_action(const TrelmIndex& index) {
  const TrelmInputs& in = index.inputs();
  std::vector<TrelmItem> out;
  Ops joined =
      operations_where(in.snapshot, [&](const Operation& op) { return is_joined_announced_operation(index, op); });
  sort_by_schedule(joined);
  for (const Operation* op : joined) personal_items(index, *op, out);
  // Requests are matched by handler alone, so the viewer need not have joined the operation and
  // its status does not matter. If the operation is not in the index, the title gets an empty
  // name.
  for (const auto& r : in.snapshot.requests) {
    if (r.handler_id != in.viewer_id || !word_in(r.status, {"in_progress", "acknowledged"})) continue;
    const Operation* op = index.operation(r.operation_id);
    auto title = label("trelm.item.handling").with_arg("kind", r.kind).with_arg("name", op ? op->name : "");
    out.push_back(TrelmItem::make("handling:" + r.id, "member", "info", "requests", std::move(title), r.operation_id,
                                  r.id, r.updated_at, 1, action::OpenOperation{r.operation_id, "requests"}));
  }
  std::ranges::stable_sort(out, compare_items_by_urgency);
  return out;
}

// Shared by the commander and logistics lanes. The id does not contain the lane, which lets
// logistics_risks recognise an operation already reported to the viewer as commander.
TrelmItem shortage(const Operation& op, std::string lane, std::uint64_t count) {
  return TrelmItem::make("shortage:" + op.id, std::move(lane), "warning", "logistics",
                         named("trelm.risk.shortage", op), op.id, op.id, op.updated_at, count,
                         action::OpenLogistics{"operations", op.id});
}

// Adds up to five risks per announced operation the viewer commands, at most one of each kind,
// with the number of affected records in count. The list is left unsorted across operations;
// build_snapshot orders it by urgency.
void commander_risks(const TrelmIndex& index, std::vector<TrelmItem>& risks) {
  const TrelmInputs& in = index.inputs();
  Ops commanded =
      operations_where(in.snapshot, [&](const Operation& op) { return is_commanded_announced_operation(index, op); });
  sort_by_schedule(commanded);
  for (const Operation* op_ptr : commanded) {
    const Operation& op = *op_ptr;
    const OperationGroup& g = index.group(op.id);
    const auto leaderless = std::ranges::count_if(g.units, [](const auto* u) { return u->leader_id.empty(); });
    if (leaderless > 0)
      risks.push_back(TrelmItem::make("leaderless:" + op.id, "commander", "warning", "operations",
                                      named("trelm.risk.leaderless", op), op.id, op.id, op.updated_at,
                                      static_cast<std::uint64_t>(leaderless), open_operation(op, "units")));
    // Counts orders, not receipts: one order with three receipts, two of them still pending, adds
    // 1. The time shown is the latest update among these orders, not that of the operation.
    std::vector<const operations::Order*> unacked;
    for (const auto* o : g.orders)
      if (is_unacknowledged_order(*o, op.id)) unacked.push_back(o);
    if (!unacked.empty())
      risks.push_back(TrelmItem::make("unacked:" + op.id, "commander", "warning", "orders",
                                      named("trelm.risk.unacked", op), op.id, op.id, latest_update(unacked),
                                      unacked.size(), open_operation(op, "orders")));
    const auto open = open_tactical_requests(std::span<const operations::TacticalRequest* const>(g.requests), op.id);
    if (!open.empty()) {
      // One critical request raises the whole item to "critical", ahead of the warnings; without
      // one it stays at "action", below them. With four open requests, one of them critical, there
      // is a single critical item with count 4.
      const bool critical = std::ranges::any_of(open, [](const auto* r) { return r->priority == "critical"; });
      risks.push_back(TrelmItem::make("requests:" + op.id, "commander", critical ? "critical" : "action", "requests",
                                      named("trelm.risk.requests", op), op.id, op.id, latest_update(open),
                                      open.size(), open_operation(op, "requests")));
    }
    // Missing answers matter while the operation is "staging" or "published"; once it is live they
    // are no longer reported.
    if (status_upcoming(op.status)) {
      const auto missing = std::ranges::count_if(g.participations, [](const auto* p) { return unanswered(p->rsvp); });
      if (missing > 0)
        risks.push_back(TrelmItem::make("rsvp-missing:" + op.id, "commander", "info", "operations",
                                        named("trelm.risk.rsvpMissing", op), op.id, op.id, op.updated_at,
                                        static_cast<std::uint64_t>(missing), open_operation(op, "roster")));
    }
    if (const std::uint64_t short_of = index.missing_requirement_count(op.id); short_of > 0)
      risks.push_back(shortage(op, "commander", short_of));
  }
}

// The operation and object ids stay empty because the item sums up records of the whole server, so
// the id is a fixed word instead of a prefix and an object id.
TrelmItem server_wide(std::string id, std::string urgency, std::string key, std::string at, std::uint64_t count,
                      std::string tab) {
  return TrelmItem::make(std::move(id), "logistics", std::move(urgency), "logistics", label(std::move(key)), "", "",
                         std::move(at), count, action::OpenLogistics{std::move(tab), ""});
}

// Approving and managing are separate permissions: approvals need the first; fulfilment, transfers
// and shortages need the second. Transfers crewed by the viewer go to carried instead of risks,
// and for these neither flag is asked again. The caller enters with at least one of the two set.
void logistics_risks(const TrelmIndex& index, std::vector<TrelmItem>& risks, std::vector<TrelmItem>& carried) {
  const TrelmInputs& in = index.inputs();
  const operations::OpsSnapshot& s = in.snapshot;
  if (in.approve_logistics) {
    const auto waiting = requests_awaiting_decision(s.log_requests);
    if (!waiting.empty())
      risks.push_back(server_wide("log-approvals", "action", "trelm.risk.approvals", latest_update(waiting),
                                  waiting.size(), "approvals"));
  }
  // Gathered before the permission check because both the manager's summary and the crew items at
  // the end use it.
  std::vector<const operations::Transfer*> moving;
  for (const auto& t : s.transfers)
    if (is_transfer_in_progress(t)) moving.push_back(&t);
  if (in.manage_logistics) {
    std::vector<const operations::LogisticsRequest*> fulfilling;
    for (const auto& r : s.log_requests)
      if (is_awaiting_fulfilment(r)) fulfilling.push_back(&r);
    if (!fulfilling.empty())
      risks.push_back(server_wide("log-fulfilment", "info", "trelm.risk.fulfilment", latest_update(fulfilling),
                                  fulfilling.size(), "requests"));
    if (!moving.empty())
      risks.push_back(server_wide("log-transfers", "info", "trelm.risk.transfers", latest_update(moving),
                                  moving.size(), "transfers"));
    // Holds copies of the ids, not views: the loop below appends to risks, and when that vector
    // grows its items move and views into their texts could dangle.
    std::set<std::string, std::less<>> listed;
    for (const auto& item : risks)
      if (item.id.starts_with("shortage:")) listed.insert(item.id);
    // Goes through every announced operation, including those the viewer does not command. If
    // operations A and B both lack something and the viewer commands A, A is already in listed
    // under "commander" and B alone is added here.
    for (const auto& op : s.operations) {
      if (!status_announced(op.status)) continue;
      const std::uint64_t short_of = index.missing_requirement_count(op.id);
      if (short_of == 0 || listed.contains("shortage:" + op.id)) continue;
      risks.push_back(shortage(op, "logistics", short_of));
    }
  }
  // Appended in snapshot order behind the items needs_action has already sorted; no further sort
  // follows.
  for (const operations::Transfer* t : moving) {
    if (std::ranges::find(t->crew_ids, in.viewer_id) == t->crew_ids.end()) continue;
    auto title = label("trelm.item.transfer").with_arg("status", t->status).with_arg("carrier", t->carrier_label);
    carried.push_back(TrelmItem::make("transfer:" + t->id, "logistics", "action", "logistics", std::move(title),
                                      t->operation_id, t->id, t->updated_at, 1,
                                      action::OpenLogistics{"transfers", t->operation_id}));
  }
}

// The online entry is added every time, even with zero users, so a viewer of the admin lane always
// has at least one risk entry. Its count is users, while connections appear just in the label.
void admin_risks(const TrelmInputs& in, std::vector<TrelmItem>& risks) {
  if (!in.voice_configured)
    risks.push_back(TrelmItem::make("voice-unconfigured", "admin", "warning", "server",
                                    label("trelm.risk.voiceUnconfigured"), "", "", in.generated_at, 1,
                                    action::OpenStatus{}));
  auto online = label("trelm.risk.online")
                    .with_arg("users", std::to_string(in.online_users))
                    .with_arg("connections", std::to_string(in.connections));
  risks.push_back(TrelmItem::make("server-online", "admin", "info", "server", std::move(online), "", "",
                                  in.generated_at, in.online_users, action::OpenStatus{}));
}

// Mixes calls, operations and missions in one list sorted by count, larger first. The counts
// differ in kind: people in the call, members checked in, and members of the mission.
std::vector<TrelmLiveEntry> live_now(const TrelmIndex& index) {
  const TrelmInputs& in = index.inputs();
  std::vector<TrelmLiveEntry> out;
  for (const auto& call : in.calls) {
    if (call.participant_ids.empty()) continue;
    common::TrelmLabel title;
    // A call on a comms group's channel is titled with the group and its operation. Other calls
    // use the channel name handed over by the caller, which may be empty.
    if (const operations::CommsGroup* group = index.comms_on_channel(call.channel_id)) {
      const Operation* op = index.operation(group->operation_id);
      title = label("trelm.live.net").with_arg("name", group->name).with_arg("operation", op ? op->name : "");
    } else {
      title = label("trelm.live.call").with_arg("name", call.channel_name);
    }
    out.push_back(TrelmLiveEntry{"call:" + call.channel_id, "call", std::move(title), call.participant_ids.size(), 0,
                                 action::OpenChannel{call.channel_id}});
  }
  for (const auto& op : in.snapshot.operations) {
    if (op.status != "live") continue;
    const auto& parts = index.group(op.id).participations;
    // The count is those checked in and the capacity is all participations: 12 participants of
    // whom 5 have checked in show as 5 of 12.
    const auto checked_in = std::ranges::count_if(parts, [](const auto* p) { return !p->checked_in_at.empty(); });
    TrelmAction open = op.tactical_board_id.empty() ? TrelmAction{open_operation(op, "roster")}
                                                    : TrelmAction{action::OpenTactical{op.tactical_board_id}};
    out.push_back(TrelmLiveEntry{"op:" + op.id, "operation", named("trelm.live.operation", op),
                                 static_cast<std::uint64_t>(checked_in), parts.size(), std::move(open)});
  }
  // Slots below 1 become capacity 0; without the test a negative number would turn into a huge
  // unsigned value in the cast.
  for (const auto& m : in.snapshot.missions) {
    if (m.status != "active") continue;
    out.push_back(TrelmLiveEntry{"mission:" + m.id, "mission", label("trelm.live.mission").with_arg("title", m.title),
                                 m.members.size(), m.team_slots < 1 ? 0 : static_cast<std::uint64_t>(m.team_slots),
                                 action::OpenMission{m.id}});
  }
  std::ranges::stable_sort(out, compare_live_entries);
  return out;
}

// Applied after both sources are merged and sorted, so it keeps the newest entries and not the
// first ones found.
constexpr std::size_t kRecentLimit = 8;

// Gives one item per operation, its last status change. An operation that went "live" at 10:00 and
// "completed" at 12:00 appears once, at 12:00, with the status "completed". The newest-first sort
// must come before the loop, since the first entry met for an operation is the one that counts.
std::vector<TrelmItem> recent(const TrelmIndex& index) {
  const operations::OpsSnapshot& s = index.inputs().snapshot;
  // Status changes only: a comms entry (provisioned, torn down) has no status
  // to show and would hide the operation's last change.
  std::vector<const operations::LifecycleEntry*> entries;
  for (const auto& e : s.lifecycle)
    if (e.kind == "status") entries.push_back(&e);
  std::ranges::stable_sort(entries,
                           [](const auto* a, const auto* b) { return compare_lifecycle_newest_first(*a, *b); });
  std::vector<TrelmItem> out;
  IdSet seen;
  for (const auto* e : entries) {
    // The id is recorded before the operation is looked up, so an operation skipped for a missing
    // record or empty name is not tried again with an older entry, nor by the completed loop
    // below.
    if (!seen.insert(e->operation_id).second) continue;
    const Operation* op = index.operation(e->operation_id);
    if (op == nullptr || op->name.empty()) continue;
    out.push_back(TrelmItem::make("lifecycle:" + e->operation_id, "member", "info", "operations",
                                  named("trelm.recent.lifecycle", *op).with_arg("status", e->to_status),
                                  e->operation_id, e->operation_id, e->at, 1, open_operation(*op, "roster")));
  }
  // Covers completed operations without a status entry in the lifecycle, using their own
  // completion time. Skipping the seen ones prevents a second item for the same operation.
  for (const auto& op : s.operations)
    if (op.status == "completed" && !seen.contains(op.id))
      out.push_back(TrelmItem::make("completed:" + op.id, "member", "info", "operations",
                                    named("trelm.recent.completed", op), op.id, op.id, op.completed_at, 1,
                                    open_operation(op, "roster")));
  std::ranges::stable_sort(out, compare_items_by_time);
  if (out.size() > kRecentLimit) out.resize(kRecentLimit);
  return out;
}

TrelmCheck check(std::string key, bool done, bool applicable, std::optional<TrelmAction> act) {
  return TrelmCheck{std::move(key), done, applicable, std::move(act)};
}

}  // namespace build_detail

using build_detail::word_in;

// Takes operation_id before object_id, while the struct declares them the other way round; the
// initialiser swaps them. Both are strings, so a mix-up at a call would compile. The detail is
// left null.
TrelmItem TrelmItem::make(std::string id, std::string lane, std::string urgency, std::string domain,
                          common::TrelmLabel title, std::string operation_id, std::string object_id, std::string at,
                          std::uint64_t count, TrelmAction action) {
  return TrelmItem{std::move(id), std::move(lane),      std::move(urgency), std::move(domain),
                   std::move(title), std::nullopt,      std::move(object_id), std::move(operation_id),
                   std::move(at),  count,               std::move(action)};
}

// The groups overlap. "staging" is underway, announced, upcoming and mustering; "live" is all of
// these but upcoming; "published" is announced and upcoming; "completing" is underway and
// announced. A status outside all five groups shows up in none of the announced lists, yet still
// counts as not ended in viewer_commands.
bool status_ended(std::string_view s) { return word_in(s, {"aborted", "cancelled", "completed", "archived"}); }
bool status_underway(std::string_view s) { return word_in(s, {"live", "staging", "completing"}); }
bool status_announced(std::string_view s) { return word_in(s, {"live", "staging", "published", "completing"}); }
bool status_upcoming(std::string_view s) { return word_in(s, {"staging", "published"}); }
bool status_mustering(std::string_view s) { return word_in(s, {"live", "staging"}); }

bool is_active_for_viewer(const TrelmIndex& index, const operations::Operation& op) {
  return status_underway(op.status) && index.involved(op);
}

// An involved operation in "staging" is also underway and so already among the active ones. With
// the ids build_snapshot passes, what remains as a candidate is "published".
bool is_next_candidate(const TrelmIndex& index, const operations::Operation& op, const IdSet& active_ids) {
  return status_upcoming(op.status) && index.involved(op) && !active_ids.contains(op.id);
}

bool is_joined_announced_operation(const TrelmIndex& index, const operations::Operation& op) {
  return status_announced(op.status) && index.my_part(op.id) != nullptr;
}

bool is_commanded_announced_operation(const TrelmIndex& index, const operations::Operation& op) {
  const TrelmInputs& in = index.inputs();
  return status_announced(op.status) &&
         (in.manage_operations || op.commander_id == in.viewer_id || index.led_ops().contains(op.id));
}

// One receipt still "pending" or "delivered" is enough, whoever it belongs to. An order without
// receipts is not unacknowledged.
bool is_unacknowledged_order(const operations::Order& order, std::string_view operation_id) {
  return order.operation_id == operation_id && order.status == "issued" &&
         std::ranges::any_of(order.receipts, [](const operations::OrderReceipt& r) {
           return r.state == "delivered" || r.state == "pending";
         });
}

bool is_awaiting_fulfilment(const operations::LogisticsRequest& request) {
  return word_in(request.status, {"approved", "allocated", "in_fulfillment", "partially_approved"});
}

bool is_transfer_in_progress(const operations::Transfer& transfer) {
  return word_in(transfer.status,
                 {"ready", "loaded", "loading", "arrived", "assigned", "unloading", "in_transit", "verification"});
}

// Serves both the order items and the operation card, so the order offered on the card is the
// first of that operation's orders in the member items too. The pointers refer to the snapshot.
std::vector<const operations::Order*> sorted_pending_orders(const TrelmIndex& index, std::string_view operation_id) {
  auto pending = pending_orders_for(std::span<const operations::Order* const>(index.group(operation_id).orders),
                                    operation_id, index.inputs().viewer_id);
  std::ranges::stable_sort(pending, [](const auto* a, const auto* b) { return compare_pending_orders(*a, *b); });
  return pending;
}

// Used for each active operation and for next, which may be one the viewer has not joined. In that
// case part is null, the personal fields keep their defaults, and the checks that depend on taking
// part are not applicable.
TrelmActiveOperation build_active_operation(const TrelmIndex& index, const operations::Operation& op) {
  const TrelmInputs& in = index.inputs();
  const operations::Participation* part = index.my_part(op.id);
  const bool takes_part = part != nullptr;
  const OperationGroup& g = index.group(op.id);

  TrelmActiveOperation card;
  card.operation_id = op.id;
  card.name = op.name;
  card.kind = op.kind;
  card.status = op.status;
  card.scheduled_at = op.scheduled_at;
  card.started_at = op.started_at;
  card.tactical_board_id = op.tactical_board_id;
  card.revision = op.revision;
  card.participating = takes_part;
  card.commanding = in.manage_operations || op.commander_id == in.viewer_id || index.led_ops().contains(op.id);
  if (part) {
    card.rsvp = part->rsvp;
    card.checked_in = !part->checked_in_at.empty();
    card.unit_id = part->unit_id;
    // The unit name stays empty both without an assignment and when the unit id is not found;
    // unit_id still shows the id in the second case.
    if (const operations::Unit* u = part->unit_id.empty() ? nullptr : index.unit(part->unit_id))
      card.unit_name = u->name;
    card.role = part->role;
    card.callsign = part->callsign;
    card.operational_state = part->operational_state;
    card.asset_label = part->current_asset_label;
    card.crew_station = part->crew_station;
  }
  // Unit leadership alone does not open every net.
  const bool sees_all = in.manage_operations || op.commander_id == in.viewer_id;
  card.comms = visible_comms(std::span<const operations::CommsGroup* const>(g.comms_groups), op.id, in.viewer_id,
                             sees_all, takes_part);

  const auto pending = sorted_pending_orders(index, op.id);
  card.pending_orders = pending.size();
  if (!pending.empty()) {
    card.pending_order_id = pending.front()->id;
    card.pending_order_text = pending.front()->text;
  }

  const bool mustering = status_mustering(op.status);
  const std::string rsvp = part ? part->rsvp : "";
  const bool checked_in = card.checked_in;
  // Looks at receipts in whatever state, unlike pending. With two issued orders and one
  // acknowledged, the check applies and is not done; after the second it still applies and is
  // done. Testing pending alone would make the check vanish from the total once everything is
  // acknowledged.
  const bool has_receipt = std::ranges::any_of(g.orders, [&](const operations::Order* o) {
    return o->operation_id == op.id && o->status == "issued" &&
           std::ranges::any_of(o->receipts, [&](const auto& r) { return r.account_id == in.viewer_id; });
  });
  // An iterator into card.comms, used until the checks are built, so the list must not change in
  // between.
  const auto with_channel =
      std::ranges::find_if(card.comms, [](const TrelmCommsEntry& c) { return !c.channel_id.empty(); });
  // Being in the call of one visible net is enough for the check, though the action offers the
  // first net that has a channel.
  const bool in_call = std::ranges::any_of(card.comms, [&](const TrelmCommsEntry& c) {
    return !c.channel_id.empty() && index.my_calls().contains(c.channel_id);
  });

  // The checks keep this fixed order. The first four carry their action even when done or not
  // applicable, so applicable must be read before offering it; orders and comms have a null action
  // when there is nothing to open. Testing takes_part first keeps part from being dereferenced
  // when null.
  card.checks.push_back(build_detail::check("rsvp", takes_part && !build_detail::unanswered(rsvp),
                                            takes_part && status_upcoming(op.status), action::Rsvp{op.id}));
  card.checks.push_back(build_detail::check("assignment", takes_part && !part->unit_id.empty(), takes_part,
                                            build_detail::open_operation(op, "roster")));
  card.checks.push_back(build_detail::check("checkin", checked_in, takes_part && mustering && rsvp != "no",
                                            action::CheckIn{op.id}));
  card.checks.push_back(build_detail::check("asset", takes_part && !part->current_asset_id.empty(),
                                            takes_part && mustering && !g.event_assets.empty(),
                                            build_detail::open_operation(op, "assets")));
  std::optional<TrelmAction> ack;
  if (!pending.empty()) ack = action::AckOrder{pending.front()->id, op.id};
  card.checks.push_back(build_detail::check("orders", pending.empty(), has_receipt, std::move(ack)));
  std::optional<TrelmAction> open_channel;
  if (with_channel != card.comms.end()) open_channel = action::OpenChannel{with_channel->channel_id};
  card.checks.push_back(
      build_detail::check("comms", in_call, mustering && with_channel != card.comms.end(), std::move(open_channel)));
  // Checks that do not apply count neither way, so ready cannot exceed total. Take a live
  // operation whose member has a unit and has checked in, with no event assets or orders, and a
  // net they have not joined: assignment, check-in and comms apply, giving ready 2 of total 3.
  for (const TrelmCheck& c : card.checks) {
    if (!c.applicable) continue;
    ++card.total;
    if (c.done) ++card.ready;
  }

  // These two figures cover everyone in the operation, not just the viewer.
  card.participants = g.participations.size();
  card.checked_in_count = static_cast<std::uint64_t>(
      std::ranges::count_if(g.participations, [](const auto* p) { return !p->checked_in_at.empty(); }));
  return card;
}

// Builds the whole overview for one viewer. The index and the pointer lists work on in, so it must
// stay unchanged until the return.
TrelmSnapshot build_snapshot(const TrelmInputs& in) {
  using build_detail::Ops;
  const TrelmIndex index(in);
  const operations::OpsSnapshot& s = in.snapshot;
  TrelmSnapshot out;
  out.generated_at = in.generated_at;
  out.ops_seq = s.seq;
  out.viewer_id = in.viewer_id;

  const bool commander = build_detail::viewer_commands(index);
  out.lanes = build_detail::lanes_of(index, commander);

  // Filtered first, then sorted, so the cards come out live first. The ids are kept because next
  // must not repeat an operation already shown here.
  Ops active = build_detail::operations_where(s, [&](const auto& op) { return is_active_for_viewer(index, op); });
  std::ranges::stable_sort(active, [](const auto* a, const auto* b) { return compare_active_operations(*a, *b); });
  for (const auto* op : active) out.active.push_back(build_active_operation(index, *op));
  const IdSet active_ids = operation_id_set(active);

  Ops next =
      build_detail::operations_where(s, [&](const auto& op) { return is_next_candidate(index, op, active_ids); });
  // Without a candidate the viewer is involved in, other published operations are considered, so
  // next can show one with participating false. It stays null when this list is empty too.
  if (next.empty()) next = published_not_active(s.operations, active_ids);
  // Earliest schedule first and unscheduled last, so front() is an operation without a date just
  // when none of the candidates has one.
  build_detail::sort_by_schedule(next);
  if (!next.empty()) out.next = build_active_operation(index, *next.front());

  // Must run before logistics_risks, which appends to the list; assigning it afterwards would drop
  // the transfer items.
  out.needs_action = build_detail::needs_action(index);
  // Runs ahead of logistics_risks, which reads the shortage ids already in out.risks. In the
  // reverse order, a viewer with both roles would get the same shortage twice.
  if (commander) build_detail::commander_risks(index, out.risks);
  if (in.manage_logistics || in.approve_logistics) build_detail::logistics_risks(index, out.risks, out.needs_action);
  // Reported to every viewer, while the matching risk entry from admin_risks needs an admin
  // permission.
  if (!in.voice_configured) out.degraded.emplace_back("voice");
  if (in.manage_server || in.administrator) build_detail::admin_risks(in, out.risks);
  // Sorted once all lanes are in. Within one urgency the commander entries come first, then
  // logistics, then admin.
  std::ranges::stable_sort(out.risks, compare_items_by_urgency);

  out.live_now = build_detail::live_now(index);
  out.recent = build_detail::recent(index);
  // The operations entry carries the snapshot's sequence number, the same as ops_seq, and the
  // other two carry 0. Calls are marked "unavailable" under the same condition that adds "voice"
  // to degraded.
  out.sources = {common::TrelmSource{"operations", in.generated_at, s.seq, "live"},
                 common::TrelmSource{"calls", in.generated_at, 0, in.voice_configured ? "live" : "unavailable"},
                 common::TrelmSource{"server", in.generated_at, 0, "live"}};
  return out;
}

}  // namespace trelm
