// Who may ask for each logistics step, in the fixed order of the checks; the
// stock rules themselves are the store's.

#include "rpc/ops/logistics_methods.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "auth/permission.hpp"
#include "rpc/ops/logistics_params.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"

namespace ops_rpc {

namespace lg {

using nlohmann::json;

// Page sizes for a request whose limit is 0; any other limit goes to the store as given.
constexpr std::uint64_t kDefaultLedgerLimit = 100;
constexpr std::uint64_t kDefaultHistoryLimit = 50;

bool holds(const OpsCall& call, auth::Permission permission) {
  return call.state.auth->has_permission(call.account_id, permission);
}
bool manages_logistics(const OpsCall& call) { return holds(call, auth::Permission::manageLogistics); }

RpcError refused(std::string_view message) { return RpcError::make(403, message); }
RpcError needs_manage_logistics() { return refused("permission required: manageLogistics"); }
RpcError needs_authority() { return refused("operations authority required"); }

// An exact, non-empty match of an account id.
bool is(std::string_view party, std::string_view account_id) { return !party.empty() && party == account_id; }

// The owner kind must match too: an item of another kind is not the caller's, even if its owner id
// equals the account id.
bool member_owned_by(const operations::LogisticsItem& item, std::string_view account_id) {
  return item.owner_kind == "member" && is(item.owner_id, account_id);
}

// A single-record read: the record or none, a failure as 500 without a log line.
template <class T>
std::expected<std::optional<T>, RpcError> loaded(std::expected<std::optional<T>, operations::OpsError>&& read) {
  // Two outcomes stay apart here: an error is a failed read, while an empty optional means there
  // is no such record. Callers must test both before using the record, and each decides whether a
  // missing one is a 404 or a refusal.
  if (!read) return std::unexpected(storage_failed_error());
  return std::move(*read);
}

// A plain write: its events go out, its record comes back.
template <class T>
RpcResult written(const OpsCall& call, std::expected<operations::Written<T>, operations::OpsError>&& write) {
  if (!write) return std::unexpected(store_error_to_rpc(write.error()));
  nudge_actions(*call.state.hub, write->events);
  return to_reply_value(write->value);
}

// A status write: a change goes out; an unchanged record, and the first
// press's answer to a repeated guarded one, are replied without a frame.
struct StatusReply {
  // Only a reference, so the visitor must not outlive the call; status_written builds it for a
  // single visit.
  const OpsCall& call;
  template <class T>
  json operator()(operations::Changed<T>& changed) const {
    nudge_actions(*call.state.hub, changed.events);
    return to_reply_value(changed.record);
  }
  template <class T>
  json operator()(operations::Unchanged<T>& same) const {
    return to_reply_value(same.record);
  }
  json operator()(operations::Replayed& replayed) const { return std::move(replayed.value); }
};

// Works for outcomes with different sets of alternatives, as long as StatusReply has an overload
// for each.
template <class Outcome>
RpcResult status_written(const OpsCall& call, std::expected<Outcome, operations::OpsError>&& outcome) {
  if (!outcome) return std::unexpected(store_error_to_rpc(outcome.error()));
  // A named rvalue reference is an lvalue, so the visitor receives modifiable references and can
  // move a replayed answer out instead of copying it.
  return std::visit(StatusReply{call}, *outcome);
}

// For writes guarded by the request context. Errors are translated here; a successful outcome is
// handed to finish_guarded_write together with the hub.
template <class T>
RpcResult keyed_write(const OpsCall& call, std::expected<operations::WriteOutcome<T>, operations::OpsError>&& outcome) {
  if (!outcome) return std::unexpected(store_error_to_rpc(outcome.error()));
  return finish_guarded_write(*call.state.hub, std::move(*outcome));
}

// Whether the caller is the fulfiller of the request `id` names; false when
// it names none.
std::expected<bool, RpcError> fulfils(const OpsCall& call, std::string_view request_id) {
  // A reservation need not belong to a request, so an empty id is answered without asking the
  // store.
  if (request_id.empty()) return false;
  auto request = loaded(call.state.ops->get_log_request(request_id));
  if (!request) return std::unexpected(request.error());
  // A request without a fulfiller matches nobody, because an empty party fails the comparison.
  return *request && is((*request)->fulfiller_id, call.account_id);
}

}  // namespace lg

// --- stock, ledger and requirements ----------------------------------------------------

RpcResult logistics_item_upsert(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<operations::ItemParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A member item with an empty owner is the caller's own. For caller "u1", owner "" or "u1" takes
  // the owner's path, while "u2" needs manageLogistics.
  const bool own_member_item = p->owner_kind == "member" && (p->owner_id.empty() || p->owner_id == call.account_id);
  const bool logistics = lg::manages_logistics(call);
  if (own_member_item) {
    // The stored item decides, so nobody turns another's item into their own.
    if (!logistics && !p->id.empty()) {
      auto item = lg::loaded(call.state.ops->get_item(p->id));
      if (!item) return std::unexpected(item.error());
      if (!*item) return std::unexpected(RpcError::make(404, "no such item"));
      if (!lg::member_owned_by(**item, call.account_id))
        return std::unexpected(lg::refused("not the owner of this item"));
    }
  } else if (!logistics) {
    return std::unexpected(lg::needs_manage_logistics());
  }
  // Filled in after the checks, which accept an empty owner as the caller. It applies to logistics
  // managers as well, so their member item without an owner becomes their own.
  if (p->owner_kind == "member" && p->owner_id.empty()) p->owner_id = std::string(call.account_id);
  return lg::written(call, call.state.ops->upsert_item(*p, call.account_id, call.now));
}

// The permission is checked before the params are read, so a caller without it gets a 403 even for
// malformed params.
RpcResult logistics_location_upsert(const OpsCall& call, nlohmann::json&& params) {
  if (!lg::manages_logistics(call)) return std::unexpected(lg::needs_manage_logistics());
  auto p = read_params<operations::LocationParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return lg::written(call, call.state.ops->upsert_location(*p, call.account_id, call.now));
}

// Sets the count at a location and custodian to the given quantity. Logistics managers go straight
// to the store, while others must own the item and hold it themselves.
RpcResult logistics_adjust(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::AdjustParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A missing quantity must stay distinct from 0, or a forgotten field would empty the stock.
  if (!p->quantity)
    return std::unexpected(
        RpcError::make(400, "quantity is required (adjust sets the on-hand count; send 0 to zero it deliberately)"));
  if (!lg::manages_logistics(call)) {
    // Only a count of one's own item held by oneself.
    auto item = lg::loaded(call.state.ops->get_item(p->itemId));
    if (!item) return std::unexpected(item.error());
    // All three conditions are needed: an owner may not correct a count held by another custodian.
    // A missing item gets the same refusal as somebody else's, not a 404.
    if (!*item || !lg::member_owned_by(**item, call.account_id) || p->custodianId != call.account_id)
      return std::unexpected(lg::needs_manage_logistics());
  }
  return lg::written(call, call.state.ops->adjust_stock(p->itemId, p->locationId, p->custodianId, *p->quantity,
                                                        p->reason, call.account_id, call.now));
}

RpcResult logistics_ledger(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::LedgerParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // A limit of 0 asks for 100 entries and a limit of 20 for 20; the start point and the item
  // filter pass through unchanged.
  auto page = call.state.ops->list_ledger(p->after, p->limit == 0 ? lg::kDefaultLedgerLimit : p->limit, p->itemId);
  if (!page) return std::unexpected(storage_failed_error());
  return to_reply_value(*page);
}

RpcResult logistics_history(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::LimitParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // One limit serves both lists separately, so the default asks for 50 requests and 50 transfers.
  // If either read fails, the whole reply fails.
  const std::uint64_t limit = p->limit == 0 ? lg::kDefaultHistoryLimit : p->limit;
  auto requests = call.state.ops->logistics_history(limit);
  if (!requests) return std::unexpected(storage_failed_error());
  auto transfers = call.state.ops->transfer_history(limit);
  if (!transfers) return std::unexpected(storage_failed_error());
  return nlohmann::json{{"requests", to_reply_value(*requests)}, {"transfers", to_reply_value(*transfers)}};
}

RpcResult logistics_readiness(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::OperationIdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto readiness = call.state.ops->operation_logistics(p->operationId);
  if (!readiness) return std::unexpected(storage_failed_error());
  return to_reply_value(*readiness);
}

namespace lg {

// manageLogistics, manageOperations or the operation's commander.
std::optional<RpcError> require_requirement_authority(const OpsCall& call, const operations::Operation& op) {
  // Either authority is enough, and no value means allowed. Callers must have loaded the operation
  // first, because its commander counts.
  if (has_operations_authority(call, op) || manages_logistics(call)) return std::nullopt;
  return needs_authority();
}

}  // namespace lg

// Authority depends on the operation named in the params, so params and operation are read before
// the refusal can be decided.
RpcResult logistics_requirement_upsert(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<operations::RequirementParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto op = load_operation(*call.state.ops, p->operation_id);
  if (!op) return std::unexpected(op.error());
  if (auto refusal = lg::require_requirement_authority(call, *op)) return std::unexpected(std::move(*refusal));
  return lg::written(call, call.state.ops->upsert_requirement(*p, call.account_id, call.now));
}

// The params name only the requirement, so the operation that decides on authority comes from the
// stored record and not from the caller.
RpcResult logistics_requirement_remove(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto requirement = lg::loaded(call.state.ops->get_requirement(p->id));
  if (!requirement) return std::unexpected(requirement.error());
  if (!*requirement) return std::unexpected(RpcError::make(404, "no such requirement"));
  auto op = load_operation(*call.state.ops, (*requirement)->operation_id);
  if (!op) return std::unexpected(op.error());
  if (auto refusal = lg::require_requirement_authority(call, *op)) return std::unexpected(std::move(*refusal));
  auto removed = call.state.ops->delete_requirement(p->id, call.account_id, call.now);
  if (!removed) return std::unexpected(store_error_to_rpc(removed.error()));
  nudge_actions(*call.state.hub, *removed);
  // The delete yields only events and no record, so the reply repeats the id to tell the caller
  // what went.
  return nlohmann::json{{"removed", p->id}};
}

// --- requests, reservations and transfers ------------------------------------------------

RpcResult logistics_request_create(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<operations::LogRequestParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return lg::written(call, call.state.ops->create_log_request(*p, call.account_id, call.now));
}

// Permission, params and context are checked in this order, and the first one that fails decides
// the answer.
RpcResult logistics_request_decide(const OpsCall& call, nlohmann::json&& params) {
  if (!lg::holds(call, auth::Permission::approveLogistics))
    return std::unexpected(lg::refused("permission required: approveLogistics"));
  auto p = read_params<operations::DecideParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The context goes into the store call, so it must be there before the write.
  if (auto missing = require_context(call)) return std::unexpected(std::move(*missing));
  return lg::keyed_write(call, call.state.ops->decide_log_request(call.context, *p, call.account_id, call.now));
}

// Managers and approvers may ask for any status; the requester and the fulfiller only for those
// that belong to their part. The stored request is loaded first because it names these two.
RpcResult logistics_request_set_status(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::IdStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto request = lg::loaded(call.state.ops->get_log_request(p->id));
  if (!request) return std::unexpected(request.error());
  if (!*request) return std::unexpected(RpcError::make(404, "no such request"));
  const auto one_of = [&](std::initializer_list<std::string_view> statuses) {
    return std::ranges::find(statuses, std::string_view(p->status)) != statuses.end();
  };
  // A requester may ask for "cancelled" but not "ready", a fulfiller for "ready" but not
  // "cancelled", and both for "completed". An account that is both gets the two sets together. The
  // request's current status plays no part in this check.
  const bool allowed =
      lg::manages_logistics(call) || lg::holds(call, auth::Permission::approveLogistics) ||
      (lg::is((*request)->requester_id, call.account_id) && one_of({"submitted", "cancelled", "completed"})) ||
      (lg::is((*request)->fulfiller_id, call.account_id) && one_of({"ready", "failed", "completed"}));
  if (!allowed) return std::unexpected(lg::needs_authority());
  if (auto missing = require_context(call)) return std::unexpected(std::move(*missing));
  return lg::status_written(
      call, call.state.ops->set_log_request_status(call.context, p->id, p->status, call.account_id, call.now));
}

// Three kinds of caller get through: a logistics manager, the fulfiller of the request the
// reservation is for, and the member who owns the item at the position.
RpcResult logistics_reserve(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<operations::ReserveParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!lg::manages_logistics(call)) {
    // Kept for both branches below: whether the position exists or not, a fulfiller is let through
    // to the store.
    auto fulfiller = lg::fulfils(call, p->request_id);
    if (!fulfiller) return std::unexpected(fulfiller.error());
    auto position = lg::loaded(call.state.ops->get_position(p->position_id));
    if (!position) return std::unexpected(position.error());
    // A fulfiller goes on to the store, which refuses what does not exist.
    if (*position) {
      auto item = lg::loaded(call.state.ops->get_item((*position)->item_id));
      if (!item) return std::unexpected(item.error());
      // An item that cannot be found counts as not owned, so only a fulfiller passes in that case.
      if (!*fulfiller && !(*item && lg::member_owned_by(**item, call.account_id)))
        return std::unexpected(lg::needs_manage_logistics());
    } else if (!*fulfiller) {
      return std::unexpected(lg::needs_manage_logistics());
    }
  }
  return lg::written(call, call.state.ops->reserve_stock(*p, call.account_id, call.now));
}

// Open to logistics managers, the assignee and both sides of the linked request. Unlike the
// request and transfer writes it needs no request context.
RpcResult logistics_reservation_set_status(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<ops_params::IdStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto reservation = lg::loaded(call.state.ops->get_reservation(p->id));
  if (!reservation) return std::unexpected(reservation.error());
  if (!*reservation) return std::unexpected(RpcError::make(404, "no such reservation"));
  // Stays false for a reservation without a request, which leaves the assignee and logistics
  // managers.
  bool party = false;
  if (!(*reservation)->request_id.empty()) {
    auto request = lg::loaded(call.state.ops->get_log_request((*reservation)->request_id));
    if (!request) return std::unexpected(request.error());
    // A linked request that no longer exists makes nobody a party; it is not an error, and the
    // assignee can still act.
    party = *request &&
            (lg::is((*request)->requester_id, call.account_id) || lg::is((*request)->fulfiller_id, call.account_id));
  }
  if (!lg::manages_logistics(call) && !party && !lg::is((*reservation)->assignee_id, call.account_id))
    return std::unexpected(lg::needs_authority());
  return lg::status_written(call, call.state.ops->set_reservation_status(p->id, p->status, call.account_id, call.now));
}

// Without manageLogistics, each listed reservation must be the caller's, as its assignee or as
// fulfiller of its request. If two of three qualify, the whole transfer is refused and nothing is
// created.
RpcResult logistics_transfer_create(const OpsCall& call, nlohmann::json&& params) {
  auto p = read_params<operations::TransferCreateParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (!lg::manages_logistics(call)) {
    // The loop below would let an empty list through without checking anything, so a transfer
    // without reservations is reserved for logistics managers.
    if (p->reservation_ids.empty()) return std::unexpected(lg::needs_manage_logistics());
    for (const auto& id : p->reservation_ids) {
      auto reservation = lg::loaded(call.state.ops->get_reservation(id));
      if (!reservation) return std::unexpected(reservation.error());
      // An unknown reservation is answered like a foreign one, with a 403 and not a 404.
      if (!*reservation) return std::unexpected(lg::needs_manage_logistics());
      // The assignee needs no look at the request, which saves a read and also covers reservations
      // without one.
      if (lg::is((*reservation)->assignee_id, call.account_id)) continue;
      auto fulfiller = lg::fulfils(call, (*reservation)->request_id);
      if (!fulfiller) return std::unexpected(fulfiller.error());
      if (!*fulfiller) return std::unexpected(lg::needs_manage_logistics());
    }
  }
  return lg::written(call, call.state.ops->create_transfer(*p, call.account_id, call.now));
}

// Serves both the update and the status method. Creator, crew and logistics managers may use
// either; anyone else is refused before the remaining params are looked at.
RpcResult logistics_transfer_write(const OpsCall& call, nlohmann::json&& params) {
  // The transfer and the caller's part in it come before the params record.
  std::string id;
  // The id is copied out because params is handed on by move further down. If it is missing or not
  // a string, it stays empty and the lookup runs with an empty id.
  if (params.is_object())
    if (auto it = params.find("id"); it != params.end() && it->is_string()) id = it->get<std::string>();
  auto transfer = lg::loaded(call.state.ops->get_transfer(id));
  if (!transfer) return std::unexpected(transfer.error());
  if (!*transfer) return std::unexpected(RpcError::make(404, "no such transfer"));
  const auto& crew = (*transfer)->crew_ids;
  if (!lg::is((*transfer)->created_by, call.account_id) && std::ranges::find(crew, call.account_id) == crew.end() &&
      !lg::manages_logistics(call))
    return std::unexpected(lg::needs_authority());

  // Only this exact method name leads to the update; any other method routed here is treated as a
  // status change. Each branch reads its own record type, and params can be consumed only once.
  if (call.method == "ops.logistics.transfer.update") {
    auto p = read_params<operations::TransferUpdateParams>(call, std::move(params));
    if (!p) return std::unexpected(p.error());
    if (auto missing = require_context(call)) return std::unexpected(std::move(*missing));
    return lg::keyed_write(call, call.state.ops->update_transfer(call.context, *p, call.account_id, call.now));
  }
  auto p = read_params<ops_params::TransferStatusParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto missing = require_context(call)) return std::unexpected(std::move(*missing));
  // Goes through status_written, so a repeated press gets its first answer back without another
  // frame.
  return lg::status_written(call, call.state.ops->set_transfer_status(call.context, p->id, p->status, p->delivered,
                                                                      call.account_id, call.now));
}

}  // namespace ops_rpc
