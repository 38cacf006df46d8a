#pragma once
// The blocking job of one "req" envelope: the account's own session methods
// (the "auth." family) are answered here, everything else goes to the RPC
// dispatcher. Its answer becomes the "res" envelope the session sends.

#include <string_view>
#include <variant>

#include "rpc/core/error.hpp"
#include "rpc/core/hashing_steps.hpp"

namespace auth {
struct LiveSession;
}
namespace records {
struct Envelope;
struct SessionView;
}  // namespace records
namespace server {
struct AppState;
}

namespace ws {

// The session and account of the requesting connection (session_context.hpp).
struct SessionContext;

// The answer, or for "auth.password.change" the steps that hash and then
// store the new password.
using SessionAnswer = std::variant<rpc::RpcResult, HashingSteps<rpc::RpcResult>>;

// Runs on the blocking pool. A handler that throws is answered 500
// "request handler task failed"; nothing escapes.
SessionAnswer handle_session_rpc(const records::Envelope& request, const server::AppState& state,
                                 const SessionContext& ctx);

// One row of "auth.sessions.list"; current marks the requester's own session.
records::SessionView session_list_item(const auth::LiveSession& row, std::string_view requester_session_id);

}  // namespace ws
