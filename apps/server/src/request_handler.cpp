#include "net/ws_session.hpp"

namespace ws {

// Every method is unknown until the dispatcher is wired in.
records::RpcReply dispatch_request(const records::Envelope&, const server::AppState&, const SessionContext&) {
  records::RpcReply reply;
  reply.error = records::RpcErrorBody{404, "unsupported method", std::nullopt};
  return reply;
}

}  // namespace ws
