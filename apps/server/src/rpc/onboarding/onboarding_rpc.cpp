// The "onboarding." method table and its methods.

#include "rpc/onboarding/onboarding_rpc.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "onboarding/archetypes.hpp"
#include "onboarding/checklist.hpp"
#include "onboarding/store.hpp"
#include "operations/error.hpp"
#include "operations/store.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "schedule/store.hpp"
#include "wire/entry.hpp"

namespace ops_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace onboarding_methods {

using nlohmann::json;
using rpc::RpcError;
using rpc::RpcResult;

// The trailing dot is part of the prefix: a bare "onboarding" is declined, and "onboarding.x" is
// answered here even though no row has that name.
constexpr std::string_view kPrefix = "onboarding.";

// The views and the reference borrow the arguments of handle_onboarding, so a call must not
// outlive that function or be handed to another thread. Only the time is owned; it is read once,
// and the marks and applications written by the call carry it.
struct OnboardingCall {
  std::string_view method;
  const server::AppState& state;
  std::string_view caller;
  std::string now;
};

using OnboardingMethod = RpcResult (*)(const OnboardingCall& call, json&& params);

// Ignores its params altogether, so a malformed value cannot make this method fail.
RpcResult state_now(const OnboardingCall& call, json&&) { return build_onboarding_state(call.state, call.caller); }

// Has no authority check of its own and relies on needs_authority in its table row. It parses,
// stores the mark, announces it and then builds a fresh state for the reply. If that last read
// fails, the caller gets an error although the mark is stored and announced.
RpcResult org_step(const OnboardingCall& call, json&& params) {
  auto p = parse_onboarding_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto marked = onboarding::set_org_step(*call.state.onboarding, p->step, p->status, p->note, call.caller, call.now);
  if (!marked) return std::unexpected(onboarding_error_to_rpc(marked.error()));
  // Sent after the store accepted the mark, so a client that asks again on this frame finds the
  // new value. It goes to everyone because the mark is the organisation's.
  call.state.hub->broadcast(onboarding_changed_frame());
  return build_onboarding_state(call.state, call.caller);
}

// The member marked is the caller, taken from the call and not from the params, so nobody can mark
// a step for someone else and no authority is needed.
RpcResult member_step(const OnboardingCall& call, json&& params) {
  auto p = parse_onboarding_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto marked =
      onboarding::set_member_step(*call.state.onboarding, call.caller, p->step, p->status, p->note, call.now);
  if (!marked) return std::unexpected(onboarding_error_to_rpc(marked.error()));
  // A personal mark changes only this member's checklist, so the other members are not made to ask
  // for their state again.
  call.state.hub->send_to_user(std::string(call.caller), onboarding_changed_frame());
  return build_onboarding_state(call.state, call.caller);
}

RpcResult org_preview(const OnboardingCall& call, json&& params) {
  auto p = parse_archetype_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // Any member may ask: the kept picture, not a whole read each time.
  auto snapshot = current_ops_picture(call.state);
  if (!snapshot) return std::unexpected(storage_failed_error());
  // The first star takes the handle out of the expected, the second reaches the picture behind it.
  // The handle stays in this function until the preview is computed.
  auto preview = onboarding::preview_archetype(p->archetype, **snapshot);
  if (!preview) return std::unexpected(onboarding_error_to_rpc(preview.error()));
  return wire::reply_with(*preview);
}

RpcResult org_apply(const OnboardingCall& call, json&& params) {
  auto p = parse_archetype_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto applied =
      onboarding::apply_archetype(*call.state.onboarding, p->archetype, *call.state.ops, call.caller, call.now);
  if (!applied) return std::unexpected(onboarding_error_to_rpc(applied.error()));
  // Its "opsEvent" frames went out from its commits, without the quick-actions
  // nudge: an application is not a quick-action change.
  call.state.hub->broadcast(onboarding_changed_frame());
  // Replies with what was applied and not with the checklist state, unlike the step methods; the
  // broadcast frame is what makes clients ask for the state.
  return wire::reply_with(applied->applied);
}

// One method as the table knows it. The authority flag defaults to false, so a row for a method
// that needs the permission has to say true.
struct MethodRow {
  std::string_view name;
  bool needs_authority = false;  // manageOperations, checked before params are read
  OnboardingMethod run = nullptr;
};

// Sorted by name (byte order) for the lookup.
constexpr std::array<MethodRow, 5> kMethods{{
    {"onboarding.member.step", false, &member_step},
    {"onboarding.org.apply", true, &org_apply},
    {"onboarding.org.preview", false, &org_preview},
    {"onboarding.org.step", true, &org_step},
    {"onboarding.state", false, &state_now},
}};

// Checked at compile time: a row added out of order stops the build, where otherwise the bisection
// could miss a name that is listed.
static_assert(std::ranges::is_sorted(kMethods, {}, &MethodRow::name), "the method table is looked up by bisection");

// The bisection gives the first name not less than the one asked for, so the equality test is
// needed: "onboarding.org" lands on "onboarding.org.apply" and must still count as unknown. A name
// past the last row gives end(), which is tested before it is read. The pointer refers to the
// constant table and stays valid.
const MethodRow* find_method(std::string_view method) {
  const auto it = std::ranges::lower_bound(kMethods, method, {}, &MethodRow::name);
  if (it == kMethods.end() || it->name != method) return nullptr;
  return &*it;
}

// Stored profiles carry the time of their last write; the bare profile of a
// member who never wrote one has none.
bool has_profile(const operations::MemberProfile& profile) { return !profile.updated_at.empty(); }

}  // namespace onboarding_methods

using namespace onboarding_methods;

rpc::ModuleAnswer handle_onboarding(std::string_view method, nlohmann::json params, const server::AppState& state,
                                    std::string_view account_id) {
  if (!method.starts_with(kPrefix)) return std::nullopt;
  OnboardingCall call{method, state, account_id, common::now_rfc3339()};
  const bool may_manage = state.auth->has_permission(account_id, auth::Permission::manageOperations);
  const MethodRow* row = find_method(method);
  // Tested before authority, so an unknown name gets 400 whatever the caller's permissions, and
  // the row is not null in the lines below.
  if (row == nullptr) return std::unexpected(RpcError::make(400, "unsupported method: " + std::string(method)));
  if (row->needs_authority && !may_manage) return std::unexpected(authority_required());
  return row->run(call, std::move(params));
}

// Gathers the facts from the stores and lets compute_state judge them. Operations, schedule and
// onboarding storage are essential, and a failure there ends the call with 500. The profile and
// the hangar are not: a failed read leaves their inputs at the initial values and the state is
// still answered.
std::expected<nlohmann::json, rpc::RpcError> build_onboarding_state(const server::AppState& state,
                                                                    std::string_view account_id) {
  onboarding::OnboardingInputs inputs;
  inputs.account_id = std::string(account_id);
  // The picture kept while the operations journal stands, as a fresh read.
  auto ops = current_ops_picture(state);
  if (!ops) return std::unexpected(storage_failed_error());
  inputs.operations = std::move(*ops);
  // The checklist looks at the member's availability only, never at occurrences.
  auto schedule = state.schedule->snapshot_linked(account_id, common::now_rfc3339(), {});
  if (!schedule) return std::unexpected(RpcError::make(500, "schedule storage failed"));
  inputs.schedule = std::move(*schedule);
  if (auto profile = state.ops->get_profile(account_id, account_id); profile && has_profile(*profile)) {
    inputs.callsign = std::move(profile->callsign);
    inputs.profile_visibility = std::move(profile->visibility);
  }
  if (auto hangar = state.ops->list_hangar(account_id, account_id)) inputs.hangar_count = hangar->size();
  // A name made only of whitespace counts as not named.
  inputs.server_named = !common::trim_ws(state.identity->current().name).empty();
  inputs.members = active_member_count(state.auth->list_accounts());
  inputs.voice_configured = state.voice != nullptr;
  // Read through inputs because the picture's handle was moved there from the local variable
  // above.
  inputs.room_templates = inputs.operations->room_templates.size();
  auto computed = onboarding::compute_state(*state.onboarding, inputs, common::now_rfc3339());
  if (!computed) return std::unexpected(RpcError::make(500, "onboarding storage failed"));
  return wire::reply_with(*computed);
}

// The payload is an empty object because the state differs from member to member; each client
// fetches its own.
records::Envelope onboarding_changed_frame() { return hub::event_frame("onboardingChanged", json::object()); }

rpc::RpcError onboarding_error_to_rpc(const operations::OpsError& error) {
  // Only the storage kind is handled here. Its SQLite text goes to the log, while the client gets
  // a fixed message.
  if (error.kind != operations::OpsError::Kind::Storage) return store_error_to_rpc(error);
  std::cerr << "[onboarding] storage error: " << error.sqlite.message << '\n';
  return RpcError::make(500, "onboarding storage failed");
}

std::uint64_t active_member_count(std::vector<auth::Account> accounts) {
  // Counts the accounts whose disabled flag equals false: three accounts with one disabled give 2,
  // an empty list gives 0.
  return static_cast<std::uint64_t>(std::ranges::count(accounts, false, &auth::Account::disabled));
}

std::expected<onboarding::StepParams, rpc::RpcError> parse_onboarding_step_params(std::string_view method,
                                                                                  nlohmann::json&& params) {
  return rpc::params_of<onboarding::StepParams>(method, std::move(params));
}

std::expected<onboarding::ArchetypeParams, rpc::RpcError> parse_archetype_params(std::string_view method,
                                                                                 nlohmann::json&& params) {
  return rpc::params_of<onboarding::ArchetypeParams>(method, std::move(params));
}

}  // namespace ops_rpc
