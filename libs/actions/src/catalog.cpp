/*
 * Turns one operations snapshot into the sorted list of calls a single viewer is offered.
 * available_actions walks orders, transfers, requests, operations, participations and missions in
 * turn, drops records the query excludes, works out the viewer's standing towards each remaining
 * one and hands it to the rule function of its kind. Those functions append rows built by
 * new_action, nearly all with the fact shown on the button added through with_meta. Standing that
 * depends on an operation comes from Relations, whose maps borrow from the snapshot. The finished
 * list is sorted by action_order, so the order of the walks does not decide the order of the
 * reply.
 */
#include "actions/catalog.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "operations/logistics.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"

namespace actions {

namespace {

using nlohmann::json;

// group_rank compares against these two words, so a group spelled any other way, such as
// "escalation", sorts after both.
constexpr std::string_view kPrimary = "primary";
constexpr std::string_view kSecondary = "secondary";

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// Gates the escalation and participation rows only; orders, transfers, requests and missions are
// judged by their own status, whatever state their operation is in.
bool operation_running(std::string_view status) { return one_of(status, {"staging", "live", "completing"}); }

// The order of a transfer's stages up to its delivery.
constexpr std::array<std::string_view, 10> kStages{"draft",      "assigned", "ready",     "loading",      "loaded",
                                                   "in_transit", "arrived",  "unloading", "verification", "completed"};

// Empty for the last stage and for a status outside the chain, such as "partial" or "cancelled".
// For example "loaded" gives "in_transit", and "completed" gives an empty view.
std::string_view next_stage(std::string_view stage) {
  const auto it = std::ranges::find(kStages, stage);
  return it == kStages.end() || it + 1 == kStages.end() ? std::string_view{} : *(it + 1);
}

// The fallback key covers stages the label table leaves out, such as "verification", so a row
// never ends up with an empty label key.
std::string stage_label(std::string_view stage) {
  return std::string(transfer_stage_label(stage).value_or("actions.transfer.next"));
}

// Callers pass a braced list of pairs whose first element is a string, which nlohmann::json turns
// into an object, the form ActionRpc requires of its params.
ActionRpc call(std::string_view method, json params) { return ActionRpc{std::string(method), std::move(params)}; }

// The next quarter strictly above the current progress, capped at 100. Integer division drops to
// the quarter below: 60 gives 50, then 75; a mission at exactly 50 also gets 75. The min with 75
// holds the result at 100 for 99 and for anything higher.
std::int64_t next_progress(std::int64_t progress) { return std::min<std::int64_t>((progress / 25) * 25, 75) + 25; }

std::int64_t group_rank(std::string_view group) {
  if (group == kPrimary) return 0;
  if (group == kSecondary) return 1;
  return 2;
}

// The record's operation, target type and target id against the query.
bool passes(const AvailableParams& q, std::string_view operation_id, std::string_view target_type,
            std::string_view target_id) {
  // The three conditions are joined, so a query with only targetType "order" matches orders of all
  // operations, while adding an operationId narrows it to one.
  return (q.operationId.empty() || q.operationId == operation_id) &&
         (q.targetType.empty() || q.targetType == target_type) && (q.targetId.empty() || q.targetId == target_id);
}

// The relations the rules ask about, found once per computation.
struct Relations {
  // Keys and pointers refer into the snapshot's own strings and records, so a Relations must not
  // outlive the snapshot, and the snapshot must not change while it is in use.
  std::unordered_map<std::string_view, const operations::Operation*> operations;
  std::unordered_set<std::string_view> participating;  // operations the viewer takes part in

  Relations(const operations::OpsSnapshot& s, std::string_view viewer) {
    // emplace keeps the first record if an id occurs twice.
    for (const auto& op : s.operations) operations.emplace(op.id, &op);
    for (const auto& p : s.participations)
      if (p.account_id == viewer) participating.emplace(p.operation_id);
  }
  // Null when the snapshot holds no operation with that id, so callers have to test the result
  // before using it.
  const operations::Operation* operation(std::string_view id) const {
    const auto it = operations.find(id);
    return it == operations.end() ? nullptr : it->second;
  }
  // An unknown operation has no commander here, so the answer is false rather than an error.
  bool commands(std::string_view operation_id, std::string_view viewer) const {
    const auto* op = operation(operation_id);
    return op != nullptr && op->commander_id == viewer;
  }
  bool participates(std::string_view operation_id) const { return participating.contains(operation_id); }
};

}  // namespace

// Takes the action by value and returns it, so calls can be nested to add several facts, as
// request_actions does for "status" and "kind".
QuickAction QuickAction::with_meta(QuickAction action, std::string key, std::string value) {
  action.meta.insert_or_assign(std::move(key), std::move(value));
  return action;
}

std::optional<std::string_view> transfer_stage_label(std::string_view stage) {
  // Keyed by the stage being entered, not the one being left: a transfer in "assigned" moves to
  // "ready", so its button reads "actions.transfer.claim".
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"ready", "actions.transfer.claim"},
      {"loading", "actions.transfer.loading"},
      {"loaded", "actions.transfer.loaded"},
      {"in_transit", "actions.transfer.depart"},
      {"arrived", "actions.transfer.arrived"},
      {"unloading", "actions.transfer.unloading"},
      {"completed", "actions.transfer.deliver_full"},
      {"partial", "actions.transfer.deliver_partial"},
  };
  for (const auto& [s, label] : kLabels)
    if (s == stage) return label;
  return std::nullopt;
}

QuickAction new_action(std::string_view domain, std::string_view verb, std::string_view target_type,
                       std::string_view target_id, std::string_view operation_id, std::string_view label_key,
                       std::string_view group, std::int64_t weight, ActionRpc rpc, std::uint64_t expected_revision,
                       bool consequential, std::string_view scope) {
  QuickAction a;
  // The id is unique only while one target gets each verb once. Rows that repeat a verb on the
  // same target need an id of their own, as in escalation_actions.
  a.id = std::string(domain) + ':' + std::string(verb) + ':' + std::string(target_id);
  a.domain = domain;
  a.verb = verb;
  a.label = common::TrelmLabel::make(std::string(label_key));
  a.group = group;
  a.weight = weight;
  a.targetType = target_type;
  a.targetId = target_id;
  a.operationId = operation_id;
  a.rpc = std::move(rpc);
  a.expectedRevision = expected_revision;
  a.consequential = consequential;
  a.scope = scope;
  return a;
}

// Weight only counts inside a group: a primary action of weight 30 comes before a secondary one of
// weight 20. The id settles equal weights, which keeps the order independent of how the snapshot
// lists its records.
bool action_order(const QuickAction& a, const QuickAction& b) {
  const auto ra = group_rank(a.group), rb = group_rank(b.group);
  if (ra != rb) return ra < rb;
  if (a.weight != b.weight) return a.weight < b.weight;
  return a.id < b.id;
}

// The rows follow the viewer's own receipt, not the order's status, which the caller has already
// checked. A receipt state named in none of the conditions, such as "completed" or "unable", gives
// no rows.
void order_actions(std::vector<QuickAction>& out, const operations::Order& order, std::string_view receipt_state) {
  const auto add = [&](std::string_view verb, std::string_view target, std::string_view group, std::int64_t weight,
                       bool consequential) {
    // The call carries the order's revision as the expected one, although what it changes is a
    // receipt. The target state goes both into the params and into the "state" fact.
    out.push_back(QuickAction::with_meta(
        new_action("order", verb, "order", order.id, order.operation_id, "actions.order." + std::string(verb), group,
                   weight, call("ops.order.receipt", {{"id", order.id}, {"state", target}}), order.revision,
                   consequential, "action:order"),
        "state", std::string(target)));
  };
  if (one_of(receipt_state, {"pending", "delivered"})) {
    add("acknowledge", "acknowledged", kPrimary, 10, false);
    add("clarify", "clarification_requested", kSecondary, 40, false);
    add("unable", "unable", kSecondary, 50, true);
  }
  if (one_of(receipt_state, {"acknowledged", "clarification_requested"}))
    add("engage", "in_progress", kPrimary, 10, false);
  if (receipt_state == "acknowledged") add("unable", "unable", kSecondary, 50, true);
  if (receipt_state == "in_progress") add("complete", "completed", kPrimary, 10, false);
}

// Members who are not managers get at most the progress row; every status change is reserved for
// managers. Statuses other than "available" and "active" give nothing.
void mission_actions(std::vector<QuickAction>& out, const operations::Mission& mission, bool manager) {
  const auto action = [&](std::string_view verb, std::string_view group, std::int64_t weight, ActionRpc rpc,
                          bool consequential) {
    return new_action("mission", verb, "mission", mission.id, mission.operation_id,
                      "actions.mission." + std::string(verb), group, weight, std::move(rpc), mission.revision,
                      consequential, "action:order");
  };
  const auto status_row = [&](std::string_view verb, std::string_view target, std::string_view group,
                              std::int64_t weight, bool consequential) {
    // The operations library's transition table has the last word, so a row written below still
    // disappears if the table forbids the step.
    if (!operations::mission_transition_allowed(mission.status, target)) return;
    out.push_back(QuickAction::with_meta(
        action(verb, group, weight, call("ops.mission.setStatus", {{"id", mission.id}, {"status", target}}),
               consequential),
        "status", std::string(target)));
  };
  if (mission.status == "available" && manager) status_row("activate", "active", kPrimary, 10, false);
  if (mission.status != "active") return;
  // At 100 there is no further quarter to offer, so the row is dropped.
  if (mission.progress <= 99) {
    const std::int64_t next = next_progress(mission.progress);
    out.push_back(
        QuickAction::with_meta(action("progress", kPrimary, 10,
                                      call("ops.mission.setProgress", {{"id", mission.id}, {"progress", next}}), false),
                               "progress", std::to_string(next)));
  }
  if (!manager) return;
  // Completing is possible at any progress the table allows, but it moves to the primary group
  // only once progress has reached 100, when no progress row competes with it.
  status_row("complete", "completed", mission.progress >= 100 ? kPrimary : kSecondary, 20, true);
  status_row("fail", "failed", kSecondary, 80, true);
}

void request_actions(std::vector<QuickAction>& out, const operations::TacticalRequest& request, std::string_view viewer,
                     bool participant, bool manager) {
  // Returning early matters for the cancel row at the end, which tests no status itself and would
  // otherwise be offered on closed requests.
  if (one_of(request.status, {"resolved", "cancelled", "expired"})) return;
  const auto add = [&](std::string_view verb, std::string_view target, std::string_view group, std::int64_t weight,
                       bool consequential) {
    out.push_back(QuickAction::with_meta(
        QuickAction::with_meta(new_action("request", verb, "request", request.id, request.operation_id,
                                          "actions.request." + std::string(verb), group, weight,
                                          call("ops.request.setStatus", {{"id", request.id}, {"status", target}}),
                                          request.revision, consequential, "action:request"),
                               "status", std::string(target)),
        "kind", request.kind));
  };
  const bool requester = request.requester_id == viewer;
  const bool may_act = participant || manager;
  // A manager can always carry a request on; a participant only when they are its handler. Being
  // the handler without taking part in the operation is not enough.
  const bool handles = may_act && (request.handler_id == viewer || manager);
  // Requesters can take their own request, but it is shown as secondary so that it does not
  // compete with what others are expected to do.
  if (request.status == "open" && may_act) add("take", "acknowledged", requester ? kSecondary : kPrimary, 20, false);
  if (request.status == "acknowledged" && handles) {
    add("start", "in_progress", kPrimary, 20, false);
    add("resolve", "resolved", kSecondary, 30, false);
  }
  if (request.status == "in_progress" && handles) add("resolve", "resolved", kPrimary, 20, false);
  // Depends on who is asking, not on participation, so a requester who is no longer in the
  // operation can still cancel.
  if (requester || manager) add("cancel", "cancelled", kSecondary, 80, true);
}

void transfer_actions(std::vector<QuickAction>& out, const operations::Transfer& transfer, bool involved,
                      bool can_manage_logistics) {
  if (!involved && !can_manage_logistics) return;
  const std::string_view status = transfer.status;
  const auto add = [&](std::string_view verb, std::string label_key, std::string_view target, std::string_view group,
                       std::int64_t weight, bool consequential, bool checked = true) {
    // Rows are checked against the transition table unless the caller passes checked as false.
    if (checked && !operations::transfer_transition_allowed(status, target)) return;
    out.push_back(QuickAction::with_meta(
        new_action("transfer", verb, "transfer", transfer.id, transfer.operation_id, label_key, group, weight,
                   call("ops.logistics.transfer.setStatus", {{"id", transfer.id}, {"status", target}}),
                   transfer.revision, consequential, "action:logistics"),
        "status", std::string(target)));
  };
  const bool logistics = can_manage_logistics;
  if (status == "draft" && logistics) add("assign", "actions.transfer.assign", "assigned", kPrimary, 10, false);
  // Each of these stages has exactly one forward step, taken from kStages. "unloading" is left out
  // because it ends in a choice between full and partial delivery, where next_stage would give
  // "verification".
  if (one_of(status, {"assigned", "ready", "loading", "loaded", "in_transit", "arrived"})) {
    const std::string_view next = next_stage(status);
    add("stage", stage_label(next), next, kPrimary, 10, false);
  }
  if (status == "unloading") {
    add("deliver_full", stage_label("completed"), "completed", kPrimary, 10, true);
    add("deliver_partial", stage_label("partial"), "partial", kSecondary, 20, true);
  }
  // Verification has its delivery offered whatever the transition table says.
  if (status == "verification") add("deliver_full", stage_label("completed"), "completed", kPrimary, 10, true, false);
  // Both statuses lie outside kStages, so closing is the only row they can get.
  if (one_of(status, {"partial", "discrepancy"}) && logistics)
    add("close", "actions.transfer.close", "completed", kPrimary, 10, true);
  // Membership in kStages keeps cancel away from "partial", "discrepancy" and statuses that are
  // already over, and "completed" is excluded by name because it is the chain's last entry.
  if (logistics && status != "completed" && std::ranges::find(kStages, status) != kStages.end())
    add("cancel", "actions.transfer.cancel", "cancelled", kSecondary, 90, true);
}

void participation_actions(std::vector<QuickAction>& out, const operations::Participation& participation) {
  const std::string& op = participation.operation_id;
  const auto action = [&](std::string_view verb, json params, std::string_view group, std::int64_t weight,
                          bool consequential) {
    // The operation's id doubles as the target id, because the call names the operation and not a
    // participation record. A row's id is then, for example, "participation:rtb:" followed by the
    // operation id.
    return new_action("participation", verb, "participation", op, op, "actions.participation." + std::string(verb),
                      group, weight, call("ops.participation.set", std::move(params)), participation.revision,
                      consequential, "action:order");
  };
  const auto state_row = [&](std::string_view verb, std::string_view state, std::string_view group, std::int64_t weight,
                             bool consequential) {
    out.push_back(QuickAction::with_meta(
        action(verb, {{"operationId", op}, {"operationalState", state}}, group, weight, consequential), "state",
        std::string(state)));
  };
  // Independent of the operational state, so it can appear beside the state rows. Weight 5 is the
  // lowest in the catalogue, which puts checking in ahead of the other primary actions.
  if (participation.checked_in_at.empty())
    out.push_back(action("check_in", {{"operationId", op}, {"checkedIn", true}}, kPrimary, 5, false));
  const std::string_view state = participation.operational_state;
  // An empty state is treated as "active", so someone who has never reported one gets the same
  // choices.
  if (state.empty() || state == "active") {
    state_row("rtb", "rtb", kPrimary, 30, false);
    state_row("servicing", "servicing", kSecondary, 60, false);
    state_row("disabled", "disabled", kSecondary, 70, true);
  } else if (state == "rtb" || state == "servicing") {
    state_row("resume", "active", kPrimary, 30, false);
    // Someone already in "servicing" is not offered it again; only "rtb" leads on to it.
    if (state == "rtb") state_row("servicing", "servicing", kSecondary, 60, false);
    state_row("disabled", "disabled", kSecondary, 70, true);
  } else if (state == "disabled") {
    state_row("resume", "active", kSecondary, 30, false);
  }
}

void escalation_actions(std::vector<QuickAction>& out, std::string_view operation_id) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"under_attack", "critical"}, {"rearm", "normal"},     {"refuel", "normal"},
      {"repair", "normal"},         {"medical", "critical"}, {"resupply", "normal"},
  };
  // Counting up from 100 keeps the six kinds in table order, since equal weights would fall back
  // to sorting by id.
  std::int64_t weight = 100;
  for (const auto& [kind, priority] : kKinds) {
    // The target is the operation, as no request exists yet; for the same reason the expected
    // revision is 0. Only the critical kinds are marked consequential.
    QuickAction a =
        new_action("request", "create", "operation", operation_id, operation_id,
                   "actions.request.create." + std::string(kind), "escalation", weight++,
                   call("ops.request.create", {{"operationId", operation_id}, {"kind", kind}, {"priority", priority}}),
                   0, priority == "critical", "action:request");
    // new_action would give all six rows the id "request:create:" plus the operation id, so the
    // kind is inserted to tell them apart.
    a.id = "request:create:" + std::string(kind) + ':' + std::string(operation_id);
    out.push_back(QuickAction::with_meta(std::move(a), "kind", std::string(kind)));
  }
}

AvailableActions available_actions(const ActionContext& cx) {
  const auto& s = cx.snapshot;
  const auto& q = cx.query;
  const std::string_view viewer = cx.viewer;
  const Relations rel(s, viewer);
  std::vector<QuickAction> list;

  for (const auto& order : s.orders) {
    // Only issued orders count, and a viewer without a receipt on the order gets nothing from it,
    // whatever their permissions.
    if (order.status != "issued" || !passes(q, order.operation_id, "order", order.id)) continue;
    const auto receipt = std::ranges::find(order.receipts, viewer, &operations::OrderReceipt::account_id);
    if (receipt != order.receipts.end()) order_actions(list, order, receipt->state);
  }
  for (const auto& t : s.transfers) {
    if (!passes(q, t.operation_id, "transfer", t.id)) continue;
    const bool involved = t.created_by == viewer || std::ranges::find(t.crew_ids, viewer) != t.crew_ids.end();
    if (involved || cx.can_manage_logistics) transfer_actions(list, t, involved, cx.can_manage_logistics);
  }
  for (const auto& r : s.requests) {
    if (!passes(q, r.operation_id, "request", r.id)) continue;
    // The manager flag is the permission or command of that request's own operation; commanding
    // another operation gives no rights here.
    request_actions(list, r, viewer, rel.participates(r.operation_id),
                    cx.can_manage_operations || rel.commands(r.operation_id, viewer));
  }
  for (const auto& op : s.operations) {
    // Escalations are filtered as target type "operation", although their domain is "request". A
    // query for targetType "request" therefore returns rows on existing requests but no
    // escalations.
    if (!operation_running(op.status) || !passes(q, op.id, "operation", op.id)) continue;
    if (rel.participates(op.id) || cx.can_manage_operations || op.commander_id == viewer)
      escalation_actions(list, op.id);
  }
  for (const auto& p : s.participations) {
    // The operation id serves as the target id in the filter too, matching the targetId that
    // participation_actions writes.
    if (p.account_id != viewer || !passes(q, p.operation_id, "participation", p.operation_id)) continue;
    const auto* op = rel.operation(p.operation_id);
    // A participation whose operation is absent from the snapshot is skipped, as there is no
    // status to judge it by.
    if (op != nullptr && operation_running(op->status)) participation_actions(list, p);
  }
  for (const auto& m : s.missions) {
    if (!passes(q, m.operation_id, "mission", m.id)) continue;
    // The test for an empty operation id keeps missions outside any operation out of reach of the
    // operations permission; those are managed by their leader or through the missions permission
    // alone.
    const bool manager =
        m.leader_id == viewer || cx.can_manage_missions ||
        (!m.operation_id.empty() && (cx.can_manage_operations || rel.commands(m.operation_id, viewer)));
    const bool member = std::ranges::find(m.members, viewer, &operations::MissionMember::account_id) != m.members.end();
    if (manager || member) mission_actions(list, m, manager);
  }

  std::ranges::stable_sort(list, action_order);
  // The snapshot's sequence goes into the reply as opsSeq, telling the client which state of the
  // store the actions and their expected revisions were computed from.
  return AvailableActions{cx.now, s.seq, cx.viewer, ActionsQuery{q.operationId, q.targetType, q.targetId},
                          std::move(list)};
}

}  // namespace actions
