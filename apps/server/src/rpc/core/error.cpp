#include "rpc/core/error.hpp"

#include <utility>

#include "records/session.hpp"

namespace rpc {

records::RpcErrorBody to_error_body(const RpcError& error) { return {error.code, error.message, error.kind}; }

records::RpcReply to_reply(RpcResult&& answer) {
  records::RpcReply reply;
  if (answer) {
    reply.result = std::move(*answer);
  } else {
    reply.error = to_error_body(answer.error());
  }
  return reply;
}

}  // namespace rpc
