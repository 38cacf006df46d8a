#include "net/ws_session.hpp"
#include "rpc/core/error.hpp"
#include "rpc/session/session_rpc.hpp"

namespace ws {

records::RpcReply dispatch_request(const records::Envelope& request, const server::AppState& state,
                                   const SessionContext& ctx) {
  return rpc::to_reply(handle_session_rpc(request, state, ctx));
}

}  // namespace ws
