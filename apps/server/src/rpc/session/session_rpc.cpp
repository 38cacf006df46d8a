/*
 * Answers one request on a blocking thread: methods starting "auth." are handled here, the others
 * go through dispatch_rpc and may be counted for analytics. A session method first loads the
 * account's live sessions and refuses a caller whose own session is not among them; that same list
 * then serves the listing and the voice cleanup. Revocations keep one order: the store, then the
 * connections, then voice, then the hub signal, so a store failure leaves connections and voice
 * untouched. A password change returns steps to run later instead of a finished answer, and those
 * steps share one record.
 */
#include "rpc/session/session_rpc.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/store.hpp"
#include "app_state.hpp"
#include "common/time.hpp"
#include "rpc/core/session_context.hpp"
#include "records/rpc.hpp"
#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/seams/voice_access.hpp"
#include "wire/entry.hpp"

namespace ws {

namespace {

using nlohmann::json;
using rpc::RpcError;
using rpc::RpcResult;

constexpr std::string_view kStoreUnavailable = "session store unavailable - try again";
constexpr std::string_view kPasswordNotChanged =
    "password not changed: the server could not complete it and nothing was changed - try again";

std::unexpected<RpcError> fail(std::int32_t code, std::string_view message) {
  return std::unexpected(RpcError::make(code, message));
}

// A method text of more than four bytes that starts "auth.".
bool is_session_method(const json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("method");
  if (it == payload.end() || !it->is_string()) return false;
  return it->get_ref<const std::string&>().starts_with("auth.");
}

// The method text a dispatched call is counted under; "other" when the
// payload carries none.
std::string_view counted_method(const json& payload) {
  // The view returned points into the payload's own string, so it must not outlive the payload.
  if (payload.is_object())
    if (const auto it = payload.find("method"); it != payload.end() && it->is_string())
      return it->get_ref<const std::string&>();
  return "other";
}

// params.<key> when it is a text, otherwise the empty text; refused when the
// params give it twice.
std::expected<std::string, RpcError> text_param(std::string_view method, const json& params, std::string_view key) {
  // A number, a null and a missing key all read as the empty text, so a caller that needs a value
  // has to test for empty itself, as revoke_session does.
  const auto member = rpc::params_member(method, params, key);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr || !(*member)->is_string()) return std::string();
  return (*member)->get<std::string>();
}

RpcResult list_sessions(const std::vector<auth::LiveSession>& live, const SessionContext& ctx) {
  std::vector<records::SessionView> views;
  views.reserve(live.size());
  for (const auth::LiveSession& row : live) views.push_back(session_list_item(row, ctx.session_id));
  return wire::reply_with(views);
}

RpcResult revoke_session(std::string_view method, const json& params, const server::AppState& state,
                         const SessionContext& ctx) {
  // An id given twice is no id: the method's own answer for params it cannot read.
  const auto read = text_param(method, params, "id");
  if (!read || read->empty()) return fail(400, "id required");
  const std::string& id = *read;
  // The store decides first; on an error nothing has been disconnected yet. Only an internal error
  // is worth a retry and gets 503, while the other codes all read as 404.
  if (auto revoked = state.auth->revoke_session(ctx.user_id, id); !revoked) {
    if (revoked.error() == auth::AuthErrorCode::internal) return fail(503, kStoreUnavailable);
    return fail(404, "no such session");  // not a session of this account
  }
  // Revoking the caller's own session drops its connection too; the reply is
  // still written by the session itself.
  const std::size_t closed = state.hub->disconnect_session(ctx.user_id, id);
  // Runs even when no connection was closed, since the voice session is ended by account and
  // session id and not through a connection.
  voice_access::end_voice_session(state, ctx.user_id, id, common::now_rfc3339(), "voice session ended (revoked)");
  state.hub_changed->signal();
  json out = json::object();
  out["revoked"] = id;
  out["connectionsClosed"] = closed;
  return out;
}

std::vector<std::string> session_ids(const std::vector<auth::LiveSession>& live) {
  std::vector<std::string> ids;
  ids.reserve(live.size());
  for (const auth::LiveSession& row : live) ids.push_back(row.session_id);
  return ids;
}

// The caller's own session is passed as the one to keep at each step: in the store, among the
// connections and in the voice cleanup.
RpcResult revoke_other_sessions(const std::vector<auth::LiveSession>& live, const server::AppState& state,
                                const SessionContext& ctx) {
  const auto revoked = state.auth->revoke_other_sessions(ctx.user_id, ctx.session_id);
  if (!revoked) return fail(503, kStoreUnavailable);
  const std::size_t closed = state.hub->disconnect_other_sessions(ctx.user_id, ctx.session_id);
  // The list was taken before the revocation, so it still names the sessions that have just ended.
  // A listing made at this point would no longer contain them, and their voice would be left
  // running.
  end_voice_of_gone_sessions(state, ctx.user_id, session_ids(live), ctx.session_id,
                             "voice session ended (logged out everywhere else)");
  state.hub_changed->signal();
  json out = json::object();
  out["sessionsRevoked"] = *revoked;
  out["connectionsClosed"] = closed;
  return out;
}

// Serves failures of both the first and the last step of a password change, so one cause gets the
// same answer wherever it appears.
RpcError password_change_error(const auth::ChangePasswordError& error) {
  if (std::holds_alternative<auth::TooManyAttempts>(error))
    return RpcError::make(429, "too many attempts \xE2\x80\x94 try again later");
  // std::get throws when the variant holds another alternative, so TooManyAttempts has to be
  // answered before this line.
  switch (std::get<auth::AuthErrorCode>(error)) {
    case auth::AuthErrorCode::invalidCredentials:
      return RpcError::make(401, "current password is incorrect");
    case auth::AuthErrorCode::weakPassword:
      return RpcError::make(400, "new password is too short or unchanged");
    case auth::AuthErrorCode::internal:
      return RpcError::make(503, kPasswordNotChanged);
    default:
      return RpcError::make(500, "could not change password");
  }
}

// What the password change carries from its first step to its last.
struct PasswordChange {
  std::string stored_hash;
  std::string current;
  std::string next;
  // Starts as an error: if the hashing step never assigns it, the last step hands a failure to the
  // auth service and not an empty hash.
  std::expected<std::string, auth::AuthErrorCode> rehashed = std::unexpected(auth::AuthErrorCode::internal);
};

RpcResult finish_password_change(const PasswordChange& change, const std::vector<auth::LiveSession>& live,
                                 const server::AppState& state, const SessionContext& ctx) {
  // The hashing result is passed on whether it holds a hash or an error, so a failed check of the
  // current password also comes back through this call and gets its answer below.
  const auto revoked = state.auth->finish_password_change(ctx.user_id, ctx.session_id, change.rehashed);
  if (!revoked) return std::unexpected(password_change_error(revoked.error()));
  const std::size_t closed = state.hub->disconnect_other_sessions(ctx.user_id, ctx.session_id);
  end_voice_of_gone_sessions(state, ctx.user_id, session_ids(live), ctx.session_id,
                             "voice session ended (password changed)");
  state.hub_changed->signal();
  json out = json::object();
  out["changed"] = true;
  out["sessionsRevoked"] = *revoked;
  out["connectionsClosed"] = closed;
  return out;
}

// The params are read first, and the stored hash after them; checking the
// current password and hashing the new one is the hashing step, and the
// outcome is stored in the last step.
SessionAnswer change_password(std::string_view method, const json& params, std::vector<auth::LiveSession> live,
                              const server::AppState& state, const SessionContext& ctx) {
  // Both texts are read before the auth service is asked for anything, so a repeated key is
  // refused without starting a change.
  auto current = text_param(method, params, "currentPassword");
  if (!current) return std::unexpected(current.error());
  auto next = text_param(method, params, "newPassword");
  if (!next) return std::unexpected(next.error());
  auto stored = state.auth->begin_password_change(ctx.user_id);
  if (!stored) return std::unexpected(password_change_error(stored.error()));
  // The hashing step writes to this record and the last step reads from it. Shared ownership keeps
  // it alive after this function returns, and a copy of either step still refers to the same
  // object.
  auto change =
      std::make_shared<PasswordChange>(PasswordChange{std::move(*stored), std::move(*current), std::move(*next)});
  // The steps run after this call has ended, so the session list, state and ctx are captured by
  // value; a captured reference could dangle by then.
  return HashingSteps<RpcResult>{
      [change] { change->rehashed = auth::rehash_password(change->stored_hash, change->current, change->next); },
      [change, live = std::move(live), state, ctx] {
        // handle_session_rpc has already returned when this step runs, so its catch no longer
        // covers it. A throw is turned into the same 500 here.
        try {
          return finish_password_change(*change, live, state, ctx);
        } catch (...) {
          return RpcResult(std::unexpected(RpcError::make(500, "request handler task failed")));
        }
      },
      std::unexpected(RpcError::make(503, kPasswordNotChanged)),
  };
}

SessionAnswer session_method(const records::Envelope& request, const server::AppState& state,
                             const SessionContext& ctx) {
  auto read = wire::read_value<records::RpcRequest>(json(request.payload));
  if (!read) return fail(400, "malformed request");
  const records::RpcRequest& req = *read;
  // Members read from the parsed params refuse a repeat the frame shows.
  std::optional<wire::BufferedParamsScope> repeats;
  // The scope has to last until the method has read its params, because text_param depends on it
  // to refuse a repeated key. The later steps of a password change read no params, so it may end
  // with this function.
  rpc::hold_buffered_params(repeats, req.params, request.frame, request.repeats_a_key);

  // This comes before the method is looked at, so an ended session gets 401 even for an unknown
  // "auth." method, which would otherwise get 404.
  auto live = state.auth->list_live_sessions(ctx.user_id);
  if (!live) return fail(503, kStoreUnavailable);
  if (std::ranges::none_of(*live, [&](const auth::LiveSession& s) { return s.session_id == ctx.session_id; }))
    return fail(401, "session ended");

  if (req.method == "auth.sessions.list") return list_sessions(*live, ctx);
  if (req.method == "auth.sessions.revoke") return revoke_session(req.method, req.params, state, ctx);
  if (req.method == "auth.sessions.revokeOthers") return revoke_other_sessions(*live, state, ctx);
  // The list is moved because the last step needs it after this function's own copy is gone.
  if (req.method == "auth.password.change")
    return change_password(req.method, req.params, std::move(*live), state, ctx);
  return fail(404, "unsupported method");
}

}  // namespace

SessionAnswer handle_session_rpc(const records::Envelope& request, const server::AppState& state,
                                 const SessionContext& ctx) {
  try {
    if (is_session_method(request.payload)) return session_method(request, state, ctx);
    RpcResult result = dispatch_rpc(request.payload, state, ctx.user_id, ctx.session_id, request.frame,
                                     request.repeats_a_key);
    // Counting follows the dispatch because it records whether the call failed. Session methods
    // have returned by now and are not counted, nor is a dispatch that throws.
    if (state.analytics && analytics::telemetry_enabled(*state.analytics))
      analytics::record_call(*state.analytics, counted_method(request.payload), !result.has_value(),
                             common::now_rfc3339());
    return result;
  } catch (...) {
    return std::unexpected(RpcError::make(500, "request handler task failed"));
  }
}

records::SessionView session_list_item(const auth::LiveSession& row, std::string_view requester_session_id) {
  // The values are matched to the view's fields by position, so their order must follow its
  // declaration. A last-seen time of 0 or less becomes an empty text; formatted, 0 would show as
  // the start of 1970.
  return records::SessionView{
      row.session_id,
      row.device_id,
      row.device_name,
      row.device_platform,
      row.created_at,
      row.last_seen_ms <= 0 ? std::string() : common::ms_to_rfc3339(row.last_seen_ms),
      common::ms_to_rfc3339(row.expires_ms),
      row.remembered,
      row.session_id == requester_session_id,
  };
}

}  // namespace ws
