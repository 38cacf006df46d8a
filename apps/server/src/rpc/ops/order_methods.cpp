// Orders from an operation's leaders to its units and members, the members'
// receipts, and the members' calls for help. A unit leader addresses only
// their own part of the operation; the commander and managers address all.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "operations/authority.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

// A unit leader's order reaches only their unit or units below it, and
// members placed there.
std::optional<RpcError> own_part_refusal(const OpsCall& call, const operations::Operation& op,
                                         const std::vector<operations::Unit>& units,
                                         const operations::OrderIssueParams& p) {
  const auto actor = actor_of(call);
  const operations::UnitIndex index(units);
  if (!p.unit_id.empty() && !operations::may_command_unit(actor, op, index, p.unit_id)) {
    const operations::Unit* unit = index.find(p.unit_id);
    if (unit == nullptr || unit->leader_id != call.account_id)
      return RpcError::make(403, "you may only issue orders to your own unit");
  }
  for (const std::string& recipient : p.recipient_ids) {
    auto part = call.state.ops->get_participation(op.id, recipient);
    if (!part) return storage_failed_error();
    if (!*part || !operations::may_command_participant(actor, op, index, **part))
      return RpcError::make(403, "you may only issue orders to members of your own unit");
  }
  return std::nullopt;
}

}  // namespace

RpcResult order_issue(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::OrderIssueParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto scope = load_operation_scope(*call.state.ops, p->operation_id);
  if (!scope) return std::unexpected(scope.error());
  const operations::Operation& op = scope->operation;
  if (!operations::leads_operation(actor_of(call), op, scope->units)) return std::unexpected(authority_required());
  if (p->recipient_ids.size() > operations::kOrderRecipientsMax)
    return std::unexpected(RpcError::make(
        400, "an order addresses at most " + std::to_string(operations::kOrderRecipientsMax) + " recipients"));
  if (!has_operations_authority(call, op))
    if (auto refused = own_part_refusal(call, op, scope->units, *p)) return std::unexpected(*refused);
  return publish_written(*call.state.hub, call.state.ops->issue_order(*p, call.account_id, call.now));
}

RpcResult order_receipt(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::OrderReceiptParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  // The store takes only the caller's own receipt.
  return finish_guarded_write(
      *call.state.hub, call.state.ops->set_order_receipt_keyed(*call.context, p->id, call.account_id, p->state, p->note,
                                                               call.account_id, call.now));
}

RpcResult order_set_status(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::IdStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto order = found(store.get_order(p->id), "no such order");
  if (!order) return std::unexpected(order.error());
  auto op = load_operation(store, order->operation_id);
  if (!op) return std::unexpected(op.error());
  if (order->issued_by != call.account_id && !has_operations_authority(call, *op))
    return std::unexpected(authority_required());
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  return finish_guarded_write(*call.state.hub,
                              store.set_order_status_keyed(*call.context, p->id, p->status, call.account_id, call.now));
}

RpcResult request_create(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::RequestCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto op = load_operation(store, p->operation_id);
  if (!op) return std::unexpected(op.error());
  auto participant = is_participant(store, op->id, call.account_id);
  if (!participant) return std::unexpected(participant.error());
  if (!*participant && !has_operations_authority(call, *op))
    return std::unexpected(RpcError::make(403, "join the operation before requesting support"));
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  return finish_guarded_write(*call.state.hub,
                              store.create_request_for_rpc(*call.context, *p, call.account_id, call.now));
}

RpcResult request_set_status(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::RequestStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto request = found(store.get_request(p->id), "no such request");
  if (!request) return std::unexpected(request.error());
  auto op = load_operation(store, request->operation_id);
  if (!op) return std::unexpected(op.error());
  auto participant = is_participant(store, op->id, call.account_id);
  if (!participant) return std::unexpected(participant.error());

  const std::string_view status = p->status;
  const bool taking = status == "in_progress" || status == "acknowledged";
  const bool allowed = has_operations_authority(call, *op) ||
                       (request->requester_id == call.account_id && status == "cancelled") ||
                       (*participant && (taking || status == "resolved"));
  if (!allowed) return std::unexpected(authority_required());

  // Taking a request without naming a handler makes the caller its handler.
  std::optional<std::string_view> handler;
  if (p->handlerId)
    handler = *p->handlerId;
  else if (taking)
    handler = call.account_id;
  if (auto missing = require_context(call)) return std::unexpected(*missing);
  return finish_guarded_write(*call.state.hub, store.set_request_status_keyed(*call.context, p->id, p->status, handler,
                                                                              call.account_id, call.now));
}

}  // namespace ops_rpc
