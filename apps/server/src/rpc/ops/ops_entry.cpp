/*
 * Routes each "ops." call to its handler and makes the guarded methods repeatable. A call enters
 * at handle_ops_call; a guarded one must carry an idempotency key, and mostly a revision, from
 * which a context is built before anything runs. A recorded answer for that key is returned in
 * place of a second run, otherwise dispatch_ops_method gathers the caller's permissions and the
 * time and calls the handler from a sorted table. The two tables are constant and no state is kept
 * between calls.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/ops/fingerprint.hpp"
#include "rpc/ops/logistics_methods.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

struct GuardedMethod {
  std::string_view name;
  // When false, the context's expected_revision keeps its default, even if the caller sent one.
  bool needs_revision;
  // The handler makes no change without its keyed store write, which looks
  // the key up first in its own transaction and replays a record it finds.
  bool looked_up_in_write = false;
};

// Being listed here is what makes a method guarded. The names are not checked against kMethods at
// compile time: a misspelt one would match no call, and the real method would run with a null
// context.
constexpr std::array<GuardedMethod, 11> kGuarded{{
    {"ops.order.receipt", true},
    {"ops.order.setStatus", true},
    {"ops.request.create", false},
    {"ops.request.setStatus", true},
    {"ops.participation.set", true, true},
    {"ops.mission.setStatus", true},
    {"ops.mission.setProgress", true},
    {"ops.logistics.request.decide", true},
    {"ops.logistics.request.setStatus", true},
    {"ops.logistics.transfer.update", true},
    {"ops.logistics.transfer.setStatus", true},
}};

// The pointer leads into the constant table, so it stays valid for the whole run; null means
// unguarded.
const GuardedMethod* find_guarded(std::string_view method) {
  for (const auto& g : kGuarded)
    if (g.name == method) return &g;
  return nullptr;
}

struct MethodRow {
  std::string_view name;
  OpsMethod handler;  // null: not served yet, answered as an unknown name
};

// Every "ops." method, sorted by name (byte order) for the lookup.
constexpr std::array<MethodRow, 64> kMethods{{
    {"ops.assetDefinition.create", &asset_definition_write},
    {"ops.assetDefinition.delete", &asset_definition_delete},
    {"ops.assetDefinition.update", &asset_definition_write},
    {"ops.comms.recompile", &comms_recompile},
    {"ops.comms.setMembers", &comms_set_members},
    {"ops.eventAsset.commit", &event_asset_commit},
    {"ops.eventAsset.remove", &event_asset_remove},
    {"ops.eventAsset.update", &event_asset_update},
    {"ops.hangar.contributable", &hangar_contributable},
    {"ops.hangar.list", &hangar_list},
    {"ops.hangar.remove", &hangar_remove},
    {"ops.hangar.upsert", &hangar_upsert},
    {"ops.history", &ops_history},
    {"ops.logistics.adjust", &logistics_adjust},
    {"ops.logistics.history", &logistics_history},
    {"ops.logistics.item.upsert", &logistics_item_upsert},
    {"ops.logistics.ledger", &logistics_ledger},
    {"ops.logistics.location.upsert", &logistics_location_upsert},
    {"ops.logistics.readiness", &logistics_readiness},
    {"ops.logistics.request.create", &logistics_request_create},
    {"ops.logistics.request.decide", &logistics_request_decide},
    {"ops.logistics.request.setStatus", &logistics_request_set_status},
    {"ops.logistics.requirement.remove", &logistics_requirement_remove},
    {"ops.logistics.requirement.upsert", &logistics_requirement_upsert},
    {"ops.logistics.reservation.setStatus", &logistics_reservation_set_status},
    {"ops.logistics.reserve", &logistics_reserve},
    {"ops.logistics.transfer.create", &logistics_transfer_create},
    {"ops.logistics.transfer.setStatus", &logistics_transfer_write},
    {"ops.logistics.transfer.update", &logistics_transfer_write},
    {"ops.mission.create", &mission_create},
    {"ops.mission.delete", &mission_delete},
    {"ops.mission.history", &mission_history},
    {"ops.mission.join", &mission_join},
    {"ops.mission.leave", &mission_leave},
    {"ops.mission.setProgress", &mission_set_progress},
    {"ops.mission.setStatus", &mission_set_status},
    {"ops.mission.update", &mission_update},
    {"ops.operation.create", &operation_create},
    {"ops.operation.delete", &operation_delete},
    {"ops.operation.lifecycle", &operation_lifecycle},
    {"ops.operation.setStatus", &operation_set_status},
    {"ops.operation.update", &operation_update},
    {"ops.order.issue", &order_issue},
    {"ops.order.receipt", &order_receipt},
    {"ops.order.setStatus", &order_set_status},
    {"ops.participation.remove", &participation_remove},
    {"ops.participation.set", &participation_set},
    {"ops.profile.cards", &profile_cards},
    {"ops.profile.get", &profile_get},
    {"ops.profile.list", &profile_list},
    {"ops.profile.set", &profile_set},
    {"ops.qualification.delete", &qualification_delete},
    {"ops.qualification.grant", &qualification_grant},
    {"ops.qualification.revoke", &qualification_revoke},
    {"ops.qualification.upsert", &qualification_upsert},
    {"ops.request.create", &request_create},
    {"ops.request.setStatus", &request_set_status},
    {"ops.roomTemplate.create", &room_template_create},
    {"ops.roomTemplate.remove", &room_template_remove},
    {"ops.roomTemplate.update", &room_template_update},
    {"ops.snapshot", &ops_snapshot},
    {"ops.unit.create", &unit_create},
    {"ops.unit.delete", &unit_delete},
    {"ops.unit.update", &unit_update},
}};

// The lookup below is a binary search and would miss rows in an unsorted table. This also catches
// an array size larger than the number of rows: the padding rows have empty names, which sort
// before "ops.". Two equal names pass, and the first would win.
static_assert(std::is_sorted(kMethods.begin(), kMethods.end(),
                             [](const MethodRow& a, const MethodRow& b) { return a.name < b.name; }));

OpsMethod find_method(std::string_view method) {
  // Finds the first row not below the name, which need not be the name itself: "ops.hangar.lost"
  // lands on "ops.hangar.remove", so the names are compared before the handler is used.
  const auto it = std::lower_bound(kMethods.begin(), kMethods.end(), method,
                                   [](const MethodRow& row, std::string_view name) { return row.name < name; });
  if (it == kMethods.end() || it->name != method) return nullptr;
  return it->handler;
}

RpcError bad_request(std::string_view message) { return RpcError::make(400, message); }

// Checks 3 to 5 of a guarded call, in order; the context without its fingerprint.
// Both members are read first: a press that gives either twice is refused as
// its params record would be, before its key or revision is looked at.
std::expected<operations::IdempotencyContext, RpcError> guarded_context(const GuardedMethod& guarded,
                                                                       const json& params,
                                                                       std::string_view account_id) {
  const auto key = rpc::params_member(guarded.name, params, "idempotencyKey");
  if (!key) return std::unexpected(key.error());
  const auto revision = rpc::params_member(guarded.name, params, "expectedRevision");
  if (!revision) return std::unexpected(revision.error());

  // A missing key, a value that is not a string and "" get the same answer.
  if (!*key || !(*key)->is_string() || (*key)->get_ref<const std::string&>().empty())
    return std::unexpected(bad_request("idempotencyKey is required (a non-empty string, at most 128 characters)"));
  const std::string& key_text = (*key)->get_ref<const std::string&>();
  // The limit is inclusive and in characters as char_count counts them: 128 pass, 129 are refused.
  if (operations::char_count(key_text) > 128)
    return std::unexpected(bad_request("idempotencyKey must be at most 128 characters"));

  operations::IdempotencyContext ctx;
  if (guarded.needs_revision) {
    const json* given = *revision;
    if (!given)
      return std::unexpected(
          bad_request("expectedRevision is required (the revision this action was computed against)"));
    // The JSON library parses a non-negative integer as unsigned, but a value built in code from a
    // signed int is a signed one, hence two branches. 7 passes either way; -1, 7.0 and "7" reach
    // the refusal.
    if (given->is_number_unsigned()) {
      ctx.expected_revision = given->get<std::uint64_t>();
    } else if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
      ctx.expected_revision = static_cast<std::uint64_t>(given->get<std::int64_t>());
    } else {
      return std::unexpected(
          bad_request("expectedRevision must be a JSON integer (no strings, floats, null or negatives)"));
    }
  }
  // The context gets its own copies, because params are moved into the handler while the context
  // is still in use. The caller adds the fingerprint.
  ctx.account_id = std::string(account_id);
  ctx.idempotency_key = key_text;
  ctx.method = std::string(guarded.name);
  return ctx;
}

// The answer of the press's idempotency record: none without one (or with an
// expired one), 500 when the lookup fails.
std::optional<RpcResult> recorded_answer(const server::AppState& state, const operations::IdempotencyContext& ctx) {
  // Looked up by account and key together, so the same key sent by two accounts does not collide.
  auto recorded = state.ops->find_idempotency_record(ctx.account_id, ctx.idempotency_key);
  if (!recorded) return std::unexpected(storage_failed_error());
  if (!*recorded) return std::nullopt;
  // The record is matched against this press's context and may be refused; that refusal is then
  // the answer, and the handler does not run in its place.
  auto replay = operations::replay_idempotent_result(**recorded, ctx);
  if (!replay) return std::unexpected(store_error_to_rpc(replay.error()));
  return std::move(*replay);
}

}  // namespace

bool is_guarded_method(std::string_view method) { return find_guarded(method) != nullptr; }

rpc::ModuleAnswer handle_ops_call(std::string_view method, json params, const server::AppState& state,
                                  std::string_view account_id) {
  // An empty answer says the name is not this module's. A name with the prefix but no handler is
  // an error instead, given by dispatch_ops_method.
  if (method.size() < 4 || !method.starts_with("ops.")) return std::nullopt;
  const GuardedMethod* guarded = find_guarded(method);
  if (!guarded) return dispatch_ops_method(method, std::move(params), state, account_id, nullptr);

  auto ctx = guarded_context(*guarded, params, account_id);
  if (!ctx) return std::unexpected(ctx.error());
  // Must come before params are moved away below.
  ctx->fingerprint = quick_action::request_fingerprint(method, params);

  if (guarded->looked_up_in_write) {
    // A lookup of its own here would wait for the commit in flight on the
    // busy file. A success is the write's, fresh or replayed; a refusal is
    // answered as if the lookup had come first: a record found wins.
    auto answer = dispatch_ops_method(method, std::move(params), state, account_id, &*ctx);
    if (answer) return answer;
    // Reached only on a refusal. The context still holds the key although params are gone. With no
    // record the handler's refusal stands; if the lookup itself fails, the storage error replaces
    // it.
    if (auto recorded = recorded_answer(state, *ctx)) return std::move(*recorded);
    return answer;
  }
  // Looking before the handler runs lets a retry succeed after its own change. If a press with
  // expectedRevision 7 moved the record to 8, the retry still says 7; the recorded answer is
  // returned before the handler could find that stale.
  if (auto recorded = recorded_answer(state, *ctx)) return std::move(*recorded);
  return dispatch_ops_method(method, std::move(params), state, account_id, &*ctx);
}

RpcResult dispatch_ops_method(std::string_view method, json&& params, const server::AppState& state,
                              std::string_view account_id, const operations::IdempotencyContext* context) {
  // The time is taken once, so whatever the handler writes with call.now bears the same stamp. The
  // two false values are the permission flags, set below. The call borrows the method name, state,
  // account id and context, so a handler must not keep it past its return.
  OpsCall call{method, state, account_id, false, false, common::now_rfc3339(), context};
  // Both flags from one reading of the caller's roles.
  const std::vector<auth::Role> roles = state.auth->roles_of_account(account_id);
  call.manage_operations = auth::roles_allow(roles, auth::Permission::manageOperations);
  call.manage_missions = auth::roles_allow(roles, auth::Permission::manageMissions);
  const OpsMethod handler = find_method(method);
  // Null stands both for a name without a row and for a row without a handler.
  if (!handler) return std::unexpected(bad_request("unsupported method: " + std::string(method)));
  return handler(call, std::move(params));
}

}  // namespace ops_rpc
