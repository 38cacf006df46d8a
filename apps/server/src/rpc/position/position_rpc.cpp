/*
 * Answers the three position methods and sends position frames to the accounts entitled to see a
 * member. A request goes from handle_position_rpc through parameter reading and
 * load_position_context to its handler, which works on state.positions and returns a JSON value.
 * Visibility rests on position_visible_to: list applies it to one viewer and many reporters,
 * resolve_position_viewer to one reporter and many viewers, so the two must stay in step. The
 * hooks at the end change the shared position store first where they have something to change,
 * then publish views, removals or resync frames. Code that narrows who may see a member has to
 * collect the viewers before the change, because those who drop out need a removal frame.
 */
#include "rpc/position/position_rpc.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "operations/store.hpp"
#include "position/json.hpp"
#include "position/store.hpp"
#include "rpc/position/position_params.hpp"
#include "wire/entry.hpp"

namespace catalog_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace position_detail {

using nlohmann::json;
using operations::Operation;
using operations::Participation;
using rpc::RpcError;
using rpc::RpcResult;

constexpr std::string_view kPrefix = "position.";
// The two scope values a client may set; share_set refuses other strings, and position_visible_to
// lets an unrecognised scope through to nobody beyond the reporter, commander and managers.
constexpr std::string_view kScopeUnit = "unit";
constexpr std::string_view kScopeOperation = "operation";
// Units a "unit" walk visits: the viewer's own and 63 ancestors.
constexpr int kUnitWalkSteps = 64;
// Upper bound on the positions in one "position.list" answer; list stops collecting once it is
// reached.
constexpr std::size_t kMaxListed = 256;

RpcError storage_failed() { return RpcError::make(500, "operations storage failed"); }
RpcError join_first() { return RpcError::make(403, "join the operation before sharing your position"); }

// Turns the store's reason for refusing an observation into the client's error. Three reasons
// share 409, and the "stale" kind sets an out-of-order report apart from sharing that is off or
// paused.
RpcError rejection_error(const position::ReportRejection& r) {
  using K = position::RejectionKind;
  switch (r.kind) {
    case K::NotEnabled: return RpcError::make(409, "position sharing is not enabled for this operation");
    case K::Paused: return RpcError::make(409, "position sharing is paused");
    case K::RateLimited: return RpcError::make(429, "rate limited: position reports");
    case K::OutOfOrder: return RpcError::with_kind(409, "out-of-order position observation", "stale");
    case K::TooOld: return RpcError::make(400, "observation too old");
    case K::InFuture: return RpcError::make(400, "observation is in the future");
    case K::InvalidObservation: return RpcError::make(400, "invalid observation field: " + r.field);
    case K::BadObservedAt: return RpcError::make(400, "observedAt must be RFC 3339");
  }
  // Reached only if the kind holds a value outside the cases above; the switch has no default.
  return RpcError::make(400, "observedAt must be RFC 3339");
}

template <class R>
std::expected<R, RpcError> read_params(std::string_view method, json&& params) {
  // Null params are refused here, so a method whose fields may all be left out still needs an
  // object.
  auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::refuse, wire::ParamsWording::for_);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

// A hook's read of an operation: none when absent or unreadable.
std::optional<Operation> read_operation(const server::AppState& state, std::string_view operation_id) {
  // Two layers are tested: the outer one is a failed read, the inner one an operation that does
  // not exist. Hooks treat both alike.
  auto op = state.ops->get_operation(operation_id);
  if (!op || !*op) return std::nullopt;
  return std::move(**op);
}

records::Envelope update_frame(std::string_view operation_id, std::string_view member,
                               const std::optional<position::PositionReport>& view, bool removed) {
  // The last field is the resync flag, which only send_position_resync sets.
  return hub::position_update_frame(
      position::PositionUpdate{std::string(operation_id), std::string(member), view, removed, false});
}

void send_to_each(const server::AppState& state, std::span<const std::string> accounts,
                  const records::Envelope& frame) {
  if (accounts.empty()) return;
  // The set collapses repeated accounts, so a caller's list may hold duplicates.
  state.hub->send_to_users(std::set<std::string>(accounts.begin(), accounts.end()), frame);
}

// Removal frames for the accounts of `before` that are not in `after` (nor `except`).
void send_lost_sight(const server::AppState& state, std::string_view operation_id, std::string_view member,
                     std::span<const std::string> before, const std::vector<std::string>& after,
                     std::string_view except) {
  // The views point into `after`, which outlives this set; nothing may change that vector while it
  // is in use.
  const std::unordered_set<std::string_view> still(after.begin(), after.end());
  std::vector<std::string> lost;
  for (const auto& v : before)
    if (v != except && !still.contains(v)) lost.push_back(v);
  send_to_each(state, lost, position_removed_update(operation_id, member));
}

// Publishes the current view of each key whose operation can be read.
void publish_views(const server::AppState& state, const std::vector<position::PositionKey>& keys,
                   std::uint64_t now_ms) {
  for (const auto& key : keys) {
    const auto op = read_operation(state, key.operation_id);
    if (!op) continue;
    // The caller's clock reading is used again here, so the view is judged at the same moment as
    // the state change that led to it.
    auto view = state.positions->member_view(key.operation_id, key.account_id, now_ms);
    if (!view) continue;
    publish_position(state, *op, key.account_id, view, false);
  }
}

// The pointer leads into `list` and is good only while that vector lives unchanged; null means the
// account does not take part.
const Participation* find_participation(const std::vector<Participation>& list, std::string_view account) {
  const auto it = std::ranges::find(list, account, &Participation::account_id);
  return it == list.end() ? nullptr : &*it;
}

// --- the three methods ----------------------------------------------------------------

RpcResult share_set(const server::AppState& state, std::string_view caller, ShareSetParams& p) {
  auto ctx = load_position_context(state, p.operationId, caller);
  if (!ctx) return std::unexpected(ctx.error());
  // Only enabling needs participation: a commander or manager without one can still send enabled
  // false.
  if (p.enabled && !ctx->participant()) return std::unexpected(join_first());
  if (p.scope && *p.scope != kScopeUnit && *p.scope != kScopeOperation)
    return std::unexpected(RpcError::make(400, "invalid scope"));

  const std::string& op_id = ctx->operation.id;
  const std::string updated_at = common::now_rfc3339();
  // The view and its viewers are taken before set_share, because afterwards the old scope can no
  // longer be asked for. With no view beforehand nobody was shown anything, and no frame is sent
  // below.
  const auto before = state.positions->member_view(op_id, caller, unix_now_ms());
  const auto viewers_before = before ? resolve_position_viewer(state, ctx->operation, caller)
                                     : std::vector<std::string>{};
  // Stays empty when the client named no scope, which lets the store tell an omitted scope from a
  // chosen one. The view points into p.scope, which outlives the call.
  std::optional<std::string_view> scope;
  if (p.scope) scope = *p.scope;
  const auto change = state.positions->set_share(op_id, caller, p.enabled, p.paused, scope, updated_at);

  // With the track gone there is no view left to send, so everyone who could see it before gets a
  // removal.
  if (change.track_removed) {
    send_to_each(state, viewers_before, position_removed_update(op_id, caller));
  } else if (before) {
    if (auto after = state.positions->member_view(op_id, caller, unix_now_ms())) {
      const auto viewers_after = resolve_position_viewer(state, ctx->operation, caller);
      // Narrowing the scope shows why both lists are needed: if A, B and C saw the member under
      // "operation" and only A and C do under "unit", B gets a removal while A and C get the new
      // view. The empty `except` excludes nobody, since viewer lists hold no empty ids.
      send_lost_sight(state, op_id, caller, viewers_before, viewers_after, {});
      send_to_each(state, viewers_after, update_frame(op_id, caller, after, false));
    }
  }
  return position::write_position_share_status_value(change.status);
}

RpcResult report(const server::AppState& state, std::string_view caller, ReportParams& p) {
  // Checked before the operation is read, so a report without an observation costs no store
  // access.
  if (!p.observation) return std::unexpected(RpcError::make(400, "observation required"));
  auto ctx = load_position_context(state, p.operationId, caller);
  if (!ctx) return std::unexpected(ctx.error());
  if (!ctx->participant()) return std::unexpected(join_first());

  const std::string received_at = common::now_rfc3339();
  // Callsign and unit come from the stored participation and not from the client, so a reporter
  // cannot choose the labels shown to others.
  auto accepted = state.positions->report(ctx->operation.id, caller, ctx->participation.callsign,
                                          ctx->participation.unit_id, *p.observation, unix_now_ms(), received_at);
  if (!accepted) return std::unexpected(rejection_error(accepted.error()));
  publish_position(state, ctx->operation, caller, *accepted, false);
  return position::write_position_report_value(*accepted);
}

RpcResult list(const server::AppState& state, std::string_view caller, ListParams& p) {
  auto ctx = load_position_context(state, p.operationId, caller);
  if (!ctx) return std::unexpected(ctx.error());
  const std::string& op_id = ctx->operation.id;
  auto units = state.ops->list_units(op_id);
  auto participations = state.ops->list_participations(op_id);
  if (!units || !participations) return std::unexpected(storage_failed());
  const UnitTree tree(std::move(*units));
  // Null for a commander or manager who has not joined; the scope rules then do not apply to them,
  // and they see others by command or permission alone.
  const Participation* own = ctx->participant() ? &ctx->participation : nullptr;

  // Asked once, and only when the cheaper rules do not already decide.
  std::optional<bool> manages;
  auto caller_manages = [&] {
    if (!manages) manages = state.auth->has_permission(caller, auth::Permission::manageOperations);
    return *manages;
  };

  position::PositionBoard board;
  board.operation_id = op_id;
  for (auto& view : state.positions->operation_views(op_id, unix_now_ms())) {
    // The cap counts positions accepted so far, not views examined, so hidden ones do not use up
    // places.
    if (board.positions.size() >= kMaxListed) break;
    const auto scope = state.positions->share_scope(op_id, view.account_id);
    if (!scope) continue;
    const Participation* reporter = find_participation(*participations, view.account_id);
    // A reporter without a participation in this operation is left out for everyone, managers
    // included.
    if (reporter == nullptr) continue;
    // The viewer is passed as not managing, so the free rules run first and the permission is
    // looked up only when they say no, at most once per request.
    if (position_visible_to({caller, false}, ctx->operation.commander_id, tree, own, *reporter, *scope) ||
        caller_manages())
      board.positions.push_back(std::move(view));
  }
  // The caller's own share status is filled in separately, so it is present even if the cap kept
  // their position out of the board.
  board.own = state.positions->share_status(op_id, caller);
  board.server_time = common::now_rfc3339();
  return position::write_position_board_value(board);
}

}  // namespace position_detail

using namespace position_detail;

rpc::ModuleAnswer handle_position_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                      std::string_view user_id) {
  // An empty answer tells the router that the method belongs to another module; past this point
  // every path gives a result or an error.
  if (!method.starts_with(kPrefix)) return std::nullopt;
  if (method == "position.share.set") {
    auto p = read_params<ShareSetParams>(method, std::move(params));
    if (!p) return std::unexpected(p.error());
    return share_set(state, user_id, *p);
  }
  if (method == "position.report") {
    auto p = read_params<ReportParams>(method, std::move(params));
    if (!p) return std::unexpected(p.error());
    return report(state, user_id, *p);
  }
  if (method == "position.list") {
    auto p = read_params<ListParams>(method, std::move(params));
    if (!p) return std::unexpected(p.error());
    return list(state, user_id, *p);
  }
  return std::unexpected(RpcError::make(400, "unsupported method: " + std::string(method)));
}

std::expected<PositionContext, rpc::RpcError> load_position_context(const server::AppState& state,
                                                                    std::string_view operation_id,
                                                                    std::string_view caller) {
  auto op = state.ops->get_operation(operation_id);
  if (!op) return std::unexpected(storage_failed());
  if (!*op) return std::unexpected(RpcError::make(404, "no such operation"));
  // Refers into the operation, so it must not be used after the moves further down.
  const std::string& status = (*op)->status;
  // The lifecycle is checked before membership, so an outsider asking about an archived operation
  // gets 409 and not 403.
  if (status == "aborted" || status == "archived" || status == "cancelled")
    return std::unexpected(RpcError::with_kind(409, "operation is not live for position sharing", "lifecycle"));
  auto part = state.ops->get_participation(operation_id, caller);
  if (!part) return std::unexpected(storage_failed());
  if (*part) return PositionContext{std::move(**op), std::move(**part)};
  // The commander comparison comes first and spares the permission lookup.
  if (caller == (*op)->commander_id || state.auth->has_permission(caller, auth::Permission::manageOperations)) {
    // joined_at stays empty, and that is what makes participant() false for this caller.
    Participation empty;
    empty.operation_id = operation_id;
    empty.account_id = caller;
    return PositionContext{std::move(**op), std::move(empty)};
  }
  return std::unexpected(RpcError::make(403, "operation membership required"));
}

UnitTree::UnitTree(std::vector<operations::Unit> units) : units_(std::move(units)) {
  // Keys and values are views into units_, so they are built from the member after the move, not
  // from the parameter. This is also why the class cannot be copied. If an id occurs twice, the
  // first unit keeps its parent.
  for (const auto& u : units_) parent_.emplace(u.id, u.parent_id);
}

bool UnitTree::reaches(std::string_view from, std::string_view target) const {
  std::string_view at = from;
  for (int step = 0; step < kUnitWalkSteps && !at.empty(); ++step) {
    // The unit must be known before it is compared, so an unknown id does not even reach itself.
    // With a under b under c, reaches(a, c) visits a, b and c and is true; reaches(c, a) steps
    // from c to an empty parent and is false.
    const auto it = parent_.find(at);
    if (it == parent_.end()) return false;
    if (at == target) return true;
    at = it->second;
  }
  return false;
}

// The rules run from the strongest to the narrowest and the first match decides. Self, managers
// and the commander pass whatever the scope; anyone else must take part in the operation.
bool position_visible_to(const PositionViewer& viewer, std::string_view commander_id, const UnitTree& units,
                         const operations::Participation* viewer_participation,
                         const operations::Participation& reporter, std::string_view scope) {
  if (viewer.account_id == reporter.account_id) return true;
  if (viewer.manages_operations) return true;
  if (viewer.account_id == commander_id) return true;
  if (viewer_participation == nullptr) return false;
  if (scope == kScopeOperation) return true;
  // The walk starts at the viewer's unit, so a position shared with "unit" is seen by members of
  // the reporter's unit and the units below it, not by those in units above. A reporter without a
  // unit is seen by no one through this rule.
  if (scope == kScopeUnit)
    return !reporter.unit_id.empty() && units.reaches(viewer_participation->unit_id, reporter.unit_id);
  return false;
}

// Lists whoever should receive frames about the reporter, without repeats: participants, the
// commander and connected managers, the reporter included. It reflects the stores at the moment of
// the call, so callers comparing before and after must call it twice.
std::vector<std::string> resolve_position_viewer(const server::AppState& state, const operations::Operation& operation,
                                                 std::string_view reporter) {
  std::vector<std::string> viewers;
  std::unordered_set<std::string> listed;
  auto add = [&](std::string_view account) {
    if (!account.empty() && listed.emplace(account).second) viewers.emplace_back(account);
  };
  const auto scope = state.positions->share_scope(operation.id, reporter);
  // Without a share scope there is nothing for others to see, and the reporter alone is listed.
  if (!scope) {
    add(reporter);
    return viewers;
  }
  auto read_participations = state.ops->list_participations(operation.id);
  auto read_units = state.ops->list_units(operation.id);
  // A failed read counts as an empty list, which narrows the result: the commander, connected
  // managers and the reporter can still be found.
  const std::vector<Participation> participations =
      read_participations ? std::move(*read_participations) : std::vector<Participation>{};
  const UnitTree tree(read_units ? std::move(*read_units) : std::vector<operations::Unit>{});
  // Stands in when the reporter has no participation. Its unit is empty, so the "unit" scope then
  // matches no participant by unit.
  Participation bare;
  bare.operation_id = operation.id;
  bare.account_id = reporter;
  const Participation* found = find_participation(participations, reporter);
  const Participation& reporter_part = found != nullptr ? *found : bare;

  // Who sees the reporter without the permission; the permission is then
  // asked once, together, for everyone it could still let in.
  std::vector<char> sees(participations.size(), 0);
  // These views point into `participations`, which is const and outlives the set.
  std::unordered_set<std::string_view> seeing;
  std::vector<std::string> ask;
  for (std::size_t i = 0; i < participations.size(); ++i) {
    const Participation& p = participations[i];
    sees[i] = position_visible_to({p.account_id, false}, operation.commander_id, tree, &p, reporter_part, *scope);
    if (sees[i]) {
      seeing.insert(p.account_id);
    } else {
      ask.push_back(p.account_id);
    }
  }
  const auto online = state.hub->online_user_ids();
  // Managers need not take part in the operation, so connected accounts are candidates too. One
  // who is also a participant may be asked for twice, which is harmless because the answer is used
  // as a set.
  for (const auto& account : online)
    if (account != reporter && account != operation.commander_id && !seeing.contains(account))
      ask.push_back(account);
  const auto managers = ask.empty() ? std::unordered_set<std::string>{}
                                    : state.auth->accounts_with_permission(ask, auth::Permission::manageOperations);

  for (std::size_t i = 0; i < participations.size(); ++i)
    if (sees[i] || managers.contains(participations[i].account_id)) add(participations[i].account_id);
  add(operation.commander_id);
  for (const auto& account : online)
    if (account == reporter || account == operation.commander_id || managers.contains(account)) add(account);
  add(reporter);
  return viewers;
}

void publish_position(const server::AppState& state, const operations::Operation& operation,
                      std::string_view member, const std::optional<position::PositionReport>& view, bool removed) {
  // Viewers are worked out anew for each call, so a frame follows the current scope, units and
  // permissions.
  const auto viewers = resolve_position_viewer(state, operation, member);
  send_to_each(state, viewers, update_frame(operation.id, member, view, removed));
}

void send_position_resync(const server::AppState& state, std::string_view operation_id, std::string_view account) {
  // Carries no member and no view, only the operation and the resync flag, so it discloses no
  // position to an account that has lost sight of someone.
  state.hub->send_to_user(std::string(account),
                          hub::position_update_frame(position::PositionUpdate{std::string(operation_id), {},
                                                                              std::nullopt, false, true}));
}

records::Envelope position_removed_update(std::string_view operation_id, std::string_view member) {
  return update_frame(operation_id, member, std::nullopt, true);
}

void resume_position_shares(const server::AppState& state, std::string_view account) {
  const auto now_ms = unix_now_ms();
  publish_views(state, state.positions->mark_connected(account), now_ms);
}

void mark_position_shares_disconnected(const server::AppState& state, std::string_view account) {
  // One clock reading serves both the marking and the views published from it.
  const auto now_ms = unix_now_ms();
  publish_views(state, state.positions->mark_disconnected(account, now_ms), now_ms);
}

void sweep_position_shares(const server::AppState& state) {
  const auto now_ms = unix_now_ms();
  auto swept = state.positions->sweep(now_ms);
  // Stale shares still have a view and are sent as updates; the removed ones below go out as
  // removals without a view.
  publish_views(state, swept.stale, now_ms);
  for (const auto& key : swept.removed)
    if (const auto op = read_operation(state, key.operation_id))
      publish_position(state, *op, key.account_id, std::nullopt, true);
}

// With an account given, that account alone is told, along with `further`; without one, the
// participants and commander of each operation holding positions are told as well.
void recheck_position_shares(const server::AppState& state, std::optional<std::string_view> account,
                             std::span<const std::string> further) {
  for (const auto& op_id : state.positions->operations_with_positions()) {
    std::vector<std::string> sent;
    auto resync = [&](std::string_view to) {
      // Keeps to one frame per account and operation. With participants A and B, commander A and
      // further B and C, the frames go to A, B and C once each.
      if (to.empty() || std::ranges::find(sent, to) != sent.end()) return;
      sent.emplace_back(to);
      send_position_resync(state, op_id, to);
    };
    if (!account) {
      const auto op = read_operation(state, op_id);
      // An unreadable operation is skipped whole, `further` included. A failed participation read
      // is milder: the commander and `further` are still told.
      if (!op) continue;
      if (auto participants = state.ops->list_participations(op_id))
        for (const auto& p : *participants) resync(p.account_id);
      resync(op->commander_id);
    } else {
      resync(*account);
    }
    for (const auto& f : further) resync(f);
  }
}

// Meant to run after a member's participation has changed, with viewers_before resolved by the
// caller before that change.
void update_position_share(const server::AppState& state, std::string_view operation_id, std::string_view member,
                           std::span<const std::string> viewers_before) {
  const auto op = read_operation(state, operation_id);
  if (!op) return;
  const auto viewers_after = resolve_position_viewer(state, *op, member);
  // The member is exempt from the removal, because the resync at the end covers their own picture.
  send_lost_sight(state, operation_id, member, viewers_before, viewers_after, member);
  // Labels are updated before the view is read below, so viewers receive the new callsign and
  // unit. If the participation cannot be read, the old labels stay.
  if (auto part = state.ops->get_participation(operation_id, member); part && *part)
    state.positions->update_labels(operation_id, member, (*part)->callsign, (*part)->unit_id);
  if (auto view = state.positions->member_view(operation_id, member, unix_now_ms()))
    publish_position(state, *op, member, view, false);
  send_position_resync(state, operation_id, member);
}

void remove_position_share(const server::AppState& state, std::string_view operation_id, std::string_view member) {
  if (const auto op = read_operation(state, operation_id)) {
    // Resolved before remove_member, since without a share scope resolve_position_viewer would
    // list only the member and the others would keep the position on screen.
    const auto viewers = resolve_position_viewer(state, *op, member);
    if (state.positions->remove_member(operation_id, member))
      send_to_each(state, viewers, position_removed_update(operation_id, member));
  } else {
    // The share is dropped even when the operation cannot be read; only the removal frames are
    // given up, as the viewers cannot be worked out.
    state.positions->remove_member(operation_id, member);
  }
  send_position_resync(state, operation_id, member);
}

std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 gives a negative count, and casting -1 to unsigned would yield
  // 18446744073709551615, a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void push_unique_account(std::vector<std::string>& list, std::string_view account) {
  // A linear search keeps the order of arrival: adding B, A, B and an empty id to an empty list
  // leaves B, A.
  if (account.empty() || std::ranges::find(list, account) != list.end()) return;
  list.emplace_back(account);
}

}  // namespace catalog_rpc
