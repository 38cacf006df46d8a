#include "net/ws_session.hpp"
#include "rpc/core/error.hpp"
#include "rpc/session/session_rpc.hpp"

namespace ws {

RequestOutcome dispatch_request(const records::Envelope& request, const server::AppState& state,
                                const SessionContext& ctx) {
  auto answer = handle_session_rpc(request, state, ctx);
  if (auto* result = std::get_if<rpc::RpcResult>(&answer)) return rpc::to_reply(std::move(*result));
  auto& steps = std::get<HashingSteps<rpc::RpcResult>>(answer);
  return HashingSteps<records::RpcReply>{
      std::move(steps.hash),
      [finish = std::move(steps.finish)]() mutable { return rpc::to_reply(finish()); },
      rpc::to_reply(std::move(steps.busy)),
  };
}

}  // namespace ws
